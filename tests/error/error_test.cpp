// The JSON text of every error kind, as the host sees it in error replies.

#include "error/error.h"

#include <gtest/gtest.h>

namespace {

using quilm_core::QError;
using quilm_core::error::Site;

// `make` is a plain function pointer, so the lambdas in the table must not capture anything. The
// errors are built when the test calls it, not while the table is initialized.
struct TextCase {
    const char* name;
    QError (*make)();
    const char* json;
};

// The texts are compared byte for byte: no spaces, and object keys in alphabetical order, also
// inside a nested message, where `{"b":1,"a":2}` comes out as `{"a":2,"b":1}`. For `api` and
// `http` the subtype is the reason phrase of the status, or `unknown` for a code without one, such
// as 599. Rows whose text contains `)"` need the raw string delimiter `j`, as a plain `R"(`
// literal would end there.
const TextCase TEXT_CASES[] = {
    {"connection_required", [] { return QError::connection_required(); },
     R"({"type":"connection_required"})"},
    {"try_again", [] { return QError::try_again(); }, R"({"type":"try_again"})"},
    {"not_implemented", [] { return QError::not_implemented(); }, R"({"type":"not_implemented"})"},
    {"missing_field", [] { return QError::missing_field("logging not set up in config"); },
     R"({"message":"logging not set up in config","type":"missing_field"})"},
    {"msg", [] { return QError::msg("boom"); }, R"({"message":"boom","type":"generic"})"},
    {"bad_value", [] { return QError::bad_value("x"); }, R"({"message":"x","type":"bad_value"})"},
    {"missing_data", [] { return QError::missing_data("x"); },
     R"({"message":"x","type":"missing_data"})"},
    {"missing_command", [] { return QError::missing_command("nope:cmd"); },
     R"({"message":"nope:cmd","type":"missing_command"})"},
    {"not_found", [] { return QError::not_found("file not found"); },
     R"({"message":"file not found","type":"not_found"})"},
    {"permission_denied", [] { return QError::permission_denied("no"); },
     R"({"message":"no","type":"permission_denied"})"},
    {"parse_error", [] { return QError::parse_error("bad"); },
     R"({"message":"bad","type":"parse_error"})"},
    // A text that is JSON as a whole is nested as that value; anything else stays a string.
    {"message_number", [] { return QError::msg("42"); }, R"({"message":42,"type":"generic"})"},
    {"message_true", [] { return QError::msg("true"); }, R"({"message":true,"type":"generic"})"},
    {"message_null", [] { return QError::msg("null"); }, R"({"message":null,"type":"generic"})"},
    {"message_array", [] { return QError::msg("[1,\"a\"]"); },
     R"({"message":[1,"a"],"type":"generic"})"},
    {"message_object", [] { return QError::msg(R"( {"b":1,"a":2} )"); },
     R"({"message":{"a":2,"b":1},"type":"generic"})"},
    {"message_empty", [] { return QError::msg(""); }, R"({"message":"","type":"generic"})"},
    {"message_two_values", [] { return QError::msg("1 2"); },
     R"({"message":"1 2","type":"generic"})"},
    {"message_quoted", [] { return QError::msg(R"("x")"); }, R"({"message":"x","type":"generic"})"},
    {"api_404_null", [] { return QError::api(404, nullptr); },
     R"({"message":null,"subtype":"Not Found","type":"api"})"},
    {"api_413", [] { return QError::api(413, "too big"); },
     R"({"message":"too big","subtype":"Payload Too Large","type":"api"})"},
    {"http_599", [] { return QError::http(599, {{"error", "x"}}); },
     R"({"message":{"error":"x"},"subtype":"unknown","type":"http"})"},
    {"http_418", [] { return QError::http(418, 1); },
     R"({"message":1,"subtype":"I'm a teapot","type":"http"})"},
    {"validation_empty", [] { return QError::validation("note", {}); },
     R"({"errors":[],"subtype":"note","type":"validation"})"},
    // The subtype is never parsed, even when it would be JSON.
    {"validation_subtype_json", [] { return QError::validation("5", {{"a", "b"}, {"c", "d"}}); },
     R"({"errors":[["a","b"],["c","d"]],"subtype":"5","type":"validation"})"},
    {"json_not_found", [] { return QError(ravo::JSONError::not_found("2")); },
     R"({"message":"json: key not found: 2","type":"json_error"})"},
    {"json_dead_end", [] { return QError(ravo::JSONError::dead_end()); },
     R"({"message":"json: lookup dead end","type":"json_error"})"},
    // The boxed kind of a key-path error arrives as the boxed error itself, without its prefix.
    {"json_boxed",
     [] { return QError(ravo::JSONError::boxed_io(dyn_error::IoError::from_errno(2))); },
     R"j({"message":"No such file or directory (os error 2)","type":"generic"})j"},
    {"io", [] { return QError(dyn_error::IoError::from_errno(2)); },
     R"j({"message":"No such file or directory (os error 2)","type":"io_error"})j"},
    {"wrapped_validation",
     [] {
         // The wrapped error is nested as an object under `err`, not as quoted text, and the site
         // supplies `file` and `line`.
         return QError::wrap(
             QError::validation("board", {{"title", "Please give your board a title"}}),
             Site{"src/models/validate", 20});
     },
     R"({"err":{"errors":[["title","Please give your board a title"]],"subtype":"board","type":"validation"},"file":"src/models/validate","line":20,"wrapped":true})"},
};

TEST(QErrorText, EveryKindWritesItsJson) {
    for (const auto& c : TEXT_CASES) {
        // The name is added to the message because one loop covers the whole table and the texts
        // alone may not show which row failed.
        EXPECT_EQ(c.make().display(), c.json) << c.name;
    }
}

TEST(QErrorText, NestedWrappingAndShed) {
    // Built from the inside out: `src/a` wraps the error first and `src/b` wraps the result, so
    // `src/b` is the outer layer in the text.
    QError e =
        QError::wrap(QError::wrap(QError::not_found("x"), Site{"src/a", 1}), Site{"src/b", 2});
    EXPECT_EQ(
        e.display(),
        R"({"err":{"err":{"message":"x","type":"not_found"},"file":"src/a","line":1,"wrapped":true},"file":"src/b","line":2,"wrapped":true})");
    // The kind is that of the outermost layer, so code that branches on the kind of the original
    // error has to shed the wrapping first.
    EXPECT_EQ(e.kind(), QError::Kind::Wrapped);
    // One call takes off both layers, not just the outer one. `e` is moved from here and is not
    // read again.
    QError shed = QError::shed(std::move(e));
    EXPECT_EQ(shed.kind(), QError::Kind::NotFound);
    EXPECT_EQ(shed.display(), R"({"message":"x","type":"not_found"})");

    // An error without wrapping passes through with its kind and status kept.
    QError plain = QError::shed(QError::api(401, nullptr));
    EXPECT_EQ(plain.kind(), QError::Kind::Api);
    EXPECT_EQ(plain.status(), 401);
}

TEST(QErrorText, ReasonPhrasesOfTheRegistry) {
    // Mixes codes that have a phrase with codes that must not get one: 306, 419, 425 and 509 lie
    // between or beside known codes, so a lookup by range would fail here. 0 stands for a number
    // that is no status at all.
    const std::pair<unsigned, const char*> cases[] = {
        {100, "Continue"},
        {102, "Processing"},
        {207, "Multi-Status"},
        {226, "IM Used"},
        {305, "Use Proxy"},
        {306, "unknown"},
        {308, "Permanent Redirect"},
        {414, "URI Too Long"},
        {416, "Range Not Satisfiable"},
        {419, "unknown"},
        {421, "Misdirected Request"},
        {425, "unknown"},
        {451, "Unavailable For Legal Reasons"},
        {509, "unknown"},
        {511, "Network Authentication Required"},
        {0, "unknown"},
    };
    // The phrases are C strings, so the texts must be compared; `EXPECT_EQ` would compare
    // pointers.
    for (auto [code, phrase] : cases) EXPECT_STREQ(dyn_error::http_reason(code), phrase) << code;
    // Checks only that these codes have some phrase, which catches an entry dropped from the
    // lookup; the wording is pinned for the sample above. A code newly given a phrase belongs in
    // this list, and if the sample expects `unknown` for it, as for 425, that row has to change
    // too.
    const unsigned known[] = {100, 101, 102, 200, 201, 202, 203, 204, 205, 206, 207, 208,
                              226, 300, 301, 302, 303, 304, 305, 307, 308, 400, 401, 402,
                              403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414,
                              415, 416, 417, 418, 421, 422, 423, 424, 426, 428, 429, 431,
                              451, 500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511};
    for (unsigned code : known) EXPECT_STRNE(dyn_error::http_reason(code), "unknown") << code;
}

TEST(QErrorText, DebugFormNamesKindAndPayload) {
    EXPECT_EQ(QError::connection_required().debug(), "ConnectionRequired");
    // The payload is quoted and escaped: the text `a"b` is written as `"a\"b"`.
    EXPECT_EQ(QError::not_found("a\"b").debug(), "NotFound(\"a\\\"b\")");
    // The first field is the fixed text `<unimplemented>`; then come the file, the line and the
    // debug form of the inner error. As `TryAgain` has no payload, it appears without parentheses.
    EXPECT_EQ(QError::wrap(QError::try_again(), Site{"src/x", 7}).debug(),
              "Wrapped(\"<unimplemented>\", \"src/x\", 7, TryAgain)");
    // The debug form keeps both levels, the outer kind and the JSON error's own, where the JSON
    // text has a single message.
    EXPECT_EQ(QError(ravo::JSONError::not_found("k")).debug(), "JSON(NotFound(\"k\"))");
}

}  // namespace
