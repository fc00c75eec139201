// The split of protected models into clear fields and an encrypted body: what the parts hold,
// the body as an independent reader sees it, the errors of every step, and key wrapping.

#include "models/protected.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "crypto/crypto.h"
#include "models/board.h"
#include "models/keychain.h"
#include "models/note.h"
#include "models/user.h"
#include "support.h"
#include "support/bytes.h"

namespace {

using namespace models_test;
namespace protected_ = quilm_core::models::protected_;
using quilm_core::QError;
using quilm_core::codec::base64_decode;
using quilm_core::codec::base64_encode;
using quilm_core::crypto::key::Key;
using quilm_core::models::board::Board;
using quilm_core::models::keychain::KeychainEntry;
using quilm_core::models::keychain::KeyRef;
using quilm_core::models::keychain::KeyType;
using quilm_core::models::note::Note;
using quilm_core::models::user::User;

// Keys go to the reference script as base64 text, the same form in which bodies and wrapped keys
// travel.
std::string b64(const Key& k) {
    return base64_encode(k.bytes());
}

// The plaintext of a body as the reference script reads it.
std::string python_open(const Key& key, const std::string& body) {
    // Key and body are both base64, without spaces or quotes, so they stand bare on the command
    // line; JSON plaintexts go through sh() instead. A run that gives no result becomes
    // "<failed>", which fails the comparison with its text instead of dereferencing an empty
    // optional.
    return python("open " + b64(key) + " " + body).value_or("<failed>");
}

// Folds success and failure into one string, so a single comparison covers both: the JSON text of
// the private part (priv true) or the public part (priv false), or "ERR: " and the error's
// display.
std::string part(const auto& m, bool priv) {
    auto p = protected_::get_serializable_data(m, priv);
    return p ? text(*p) : "ERR: " + p.error().display();
}

// Builds the display text of a wrapped error. The inner text is spliced in as it stands, so it
// must already be valid JSON with its quotes escaped. The line number is part of the compared
// text: when the code at that place in the named source moves, the expected numbers in these tests
// must move with it.
std::string wrapped(const std::string& inner, const char* file, int line) {
    return R"({"err":)" + inner + R"(,"file":")" + file + R"(","line":)" + std::to_string(line) +
           R"(,"wrapped":true})";
}

// The file mixes clear fields (id, size) with private ones (name, type, meta), so both halves of
// the split have something to show. There is no board_id, no has_file and no body, which the
// expected texts below depend on.
Note sample_note() {
    Note n = must_read<Note>(R"({"id":"n1","space_id":"S1","user_id":7,"mod":4,
        "title":"Groceries","text":"eggs \"and\" milk","tags":["home","todo"],"color":2,
        "file":{"id":"f1","size":10,"name":"list.txt","type":"text/plain","meta":{"w":1}}})");
    // The key is set after reading, when the file already exists, because set_key hands it on to
    // the file; without a key of its own the file makes seal fail.
    n.set_key(key_of(1));
    return n;
}

TEST(Protected, PartsFollowTheFieldListsInSortedOrder) {
    Note n = sample_note();
    // "file" turns up in both parts, each time cut down by the file's own field lists. "has_file"
    // is a field of its own and stays false here although a file is present.
    EXPECT_EQ(
        part(n, false),
        R"({"board_id":null,"body":null,"file":{"body":null,"id":"f1","size":10},"has_file":false,"id":"n1","mod":4,"space_id":"S1","user_id":7})");
    EXPECT_EQ(
        part(n, true),
        R"({"color":2,"file":{"meta":{"w":1},"name":"list.txt","type":"text/plain"},"tags":["home","todo"],"text":"eggs \"and\" milk","title":"Groceries"})");

    // Without board or mod: "board_id" stays as null, "mod" is left out; no file, no "file".
    Note bare = must_read<Note>(R"({"space_id":"S","user_id":1,"title":"t","tags":["a"],
        "file":{"name":"a"}})");
    // Private fields without a value are left out rather than written as null: no "color", no
    // "text", and no "type" or "meta" inside the file.
    EXPECT_EQ(part(bare, true), R"({"file":{"name":"a"},"tags":["a"],"title":"t"})");
    bare.file.reset();
    // "body" behaves like "board_id" and stays as null while unset, whereas a missing "id" is
    // dropped.
    EXPECT_EQ(part(bare, false),
              R"({"board_id":null,"body":null,"has_file":false,"space_id":"S","user_id":1})");
    // A description with neither name, type nor meta still puts "file" into the private part.
    bare.file = must_read<quilm_core::models::file::File>(R"({"id":"f"})");
    EXPECT_EQ(part(bare, true), R"({"file":{},"tags":["a"],"title":"t"})");

    // The user: settings and privkey only in its data, never in the public part.
    User u = must_read<User>(R"({"username":"ann","id":3,"settings":{"a":1},
        "privkey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})");
    auto data = protected_::data(u);
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->contains("settings") && data->contains("privkey"));
    // The id was read from the integer 3 and is written as the string "3"; "confirmed" appears
    // with its default although the input did not name it.
    EXPECT_EQ(part(u, false), R"({"body":null,"confirmed":false,"id":"3","username":"ann"})");
    EXPECT_EQ(part(u, true),
              R"({"privkey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","settings":{"a":1}})");

    // A writer failure (a user id that is no number) is a generic error.
    Note bad = must_read<Note>(R"({"space_id":"S","user_id":"x"})");
    // Reading accepts any text as user_id. The number is needed only when the model is written, so
    // the failure shows up here and not in must_read.
    EXPECT_TRUE(part(bad, false).starts_with(R"(ERR: {"message":)")) << part(bad, false);
    EXPECT_NE(part(bad, false).find(R"("type":"generic")"), std::string::npos);
    EXPECT_NE(protected_::data_for_storage(bad).error().display().find("generic"),
              std::string::npos);
}

// The body is what an independent reader of the payload format opens with the note key.
TEST(Protected, SerializedNoteOpensInTheReferenceReader) {
    SKIP_WITHOUT_PYTHON();
    Note n = sample_note();
    // seal has two results: it returns the public part and also stores the fresh bodies in the
    // model, in the note and in its file. The checks below compare the two.
    auto pub = protected_::seal(n);
    ASSERT_TRUE(pub) << pub.error().display();
    ASSERT_TRUE(n.body && n.file->body);
    EXPECT_EQ((*pub)["body"], *n.body);
    EXPECT_EQ((*pub)["file"]["body"], *n.file->body);
    EXPECT_FALSE(pub->contains("title"));

    // The file's private fields are sealed twice: inside the note's body under "file", and alone
    // in the file's own body, under the same key.
    EXPECT_EQ(
        python_open(key_of(1), *n.body),
        R"({"color":2,"file":{"meta":{"w":1},"name":"list.txt","type":"text/plain"},"tags":["home","todo"],"text":"eggs \"and\" milk","title":"Groceries"})");
    EXPECT_EQ(python_open(key_of(1), *n.file->body),
              R"({"meta":{"w":1},"name":"list.txt","type":"text/plain"})");

    // A fresh nonce every time: another body, the same text.
    const std::string first = *n.body;
    // This call overwrites n.body, which is why the earlier body was copied first.
    ASSERT_TRUE(protected_::seal(n));
    EXPECT_NE(*n.body, first);
    // The first body was already compared with its literal text above, so this equality cannot
    // pass unnoticed on two "<failed>" results.
    EXPECT_EQ(python_open(key_of(1), *n.body), python_open(key_of(1), first));
    // The private fields stay in memory.
    EXPECT_EQ(n.title, "Groceries");
}

// A body made by the reference writer opens in the core.
TEST(Protected, ReferenceBodyOpens) {
    SKIP_WITHOUT_PYTHON();
    const std::string plain =
        R"({"title":"Plan","tags":["x"],"color":5,"file":{"name":"p.pdf","meta":[1]}})";
    const std::string file_plain = R"({"name":"p.pdf","type":"application/pdf"})";
    auto body = python("seal " + b64(key_of(3)) + " " + sh(plain));
    auto file_body = python("seal " + b64(key_of(3)) + " " + sh(file_plain));
    ASSERT_TRUE(body && file_body);
    // The bodies are spliced straight into the JSON text, which works because base64 has no
    // character that needs escaping.
    Note n = must_read<Note>(R"({"id":"n","space_id":"S","user_id":1,"body":")" + *body +
                             R"(","file":{"id":"f","size":3,"body":")" + *file_body + R"("}})");
    n.set_key(key_of(3));
    auto priv = protected_::open(n);
    ASSERT_TRUE(priv) << priv.error().display();
    // The result joins both bodies: "meta" comes only from the note's body, "type" only from the
    // file's own, and "name" is in both.
    EXPECT_EQ(
        text(*priv),
        R"({"color":5,"file":{"meta":[1],"name":"p.pdf","type":"application/pdf"},"tags":["x"],"title":"Plan"})");
    EXPECT_EQ(n.title, "Plan");
    EXPECT_EQ(n.file->type, "application/pdf");  // from the description's own body
    EXPECT_EQ(n.body, *body);                    // the body stays as it was
}

TEST(Protected, RoundTripKeepsClearFieldsAndRestoresPrivateOnes) {
    Note n = sample_note();
    ASSERT_TRUE(protected_::seal(n));
    // The stored form is written after seal, so it carries the bodies. Reading it back gives a
    // note without title, file name or key, and what open restores can only come from the bodies.
    Note stored = must_read<Note>(text(protected_::data_for_storage(n).value()));
    EXPECT_FALSE(stored.title);
    EXPECT_FALSE(stored.file->name);
    stored.set_key(key_of(1));
    ASSERT_TRUE(protected_::open(stored));
    EXPECT_EQ(written(stored), written(n));

    // A board without a title: the private part is {}, a 35-byte payload, 48 characters.
    Board b = must_read<Board>(R"({"space_id":"S","user_id":1})");
    b.key = key_of(2);
    ASSERT_TRUE(protected_::seal(b));
    // The plaintext "{}" has 2 bytes, so the payload format adds 33. Base64 turns each started
    // group of 3 bytes into 4 characters: 35 bytes make 12 groups, 48 characters.
    EXPECT_EQ(b.body->size(), 48u);
    EXPECT_EQ(base64_decode(*b.body)->size(), 35u);
    auto priv = protected_::open(b);
    ASSERT_TRUE(priv);
    EXPECT_EQ(text(*priv), "{}");
    EXPECT_FALSE(b.title);

    // The keychain entry carries its key "k" only inside the body.
    KeychainEntry e =
        must_read<KeychainEntry>(R"({"id":"e","type":"space","item_id":"S","user_id":3})");
    // Two different keys: k is content that gets sealed, key is what seals it. Distinct values
    // make a mix-up of the two visible.
    e.k = key_of(8);
    e.key = key_of(9);
    auto pub = protected_::seal(e);
    ASSERT_TRUE(pub);
    EXPECT_FALSE(pub->contains("k"));
    // k is cleared in memory so that only the body can bring it back.
    e.k.reset();
    ASSERT_TRUE(protected_::open(e));
    EXPECT_TRUE(e.k && *e.k == key_of(8));
}

TEST(Protected, MissingKeyOrBody) {
    // The flags pick the path: keyed gives the board a key, serialize chooses seal over open. None
    // of the boards has a body.
    struct Case {
        const char* board;  // JSON of the board
        bool keyed;
        bool serialize;
        std::string error;
    };
    // The wording differs by step: seal prints the id as None or Some("42") without the type,
    // while open adds the type and, for a missing body, prints the bare id or "<no id>". The last
    // board lacks both key and body and reports the key, so open checks the key first.
    const std::vector<Case> cases = {
        {R"({"space_id":"S","user_id":1})", false, true,
         wrapped(R"({"message":"model None missing `key`","type":"missing_field"})",
                 "src/models/protected", 294)},
        {R"({"id":"42","space_id":"S","user_id":1})", false, true,
         wrapped(R"({"message":"model Some(\"42\") missing `key`","type":"missing_field"})",
                 "src/models/protected", 294)},
        {R"({"space_id":"S","user_id":1})", true, false,
         wrapped(R"({"message":"model <no id> (board) missing `body`","type":"missing_field"})",
                 "src/models/protected", 334)},
        {R"({"id":"b7","space_id":"S","user_id":1})", true, false,
         wrapped(R"({"message":"model b7 (board) missing `body`","type":"missing_field"})",
                 "src/models/protected", 334)},
        {R"({"space_id":"S","user_id":1})", false, false,
         wrapped(R"({"message":"model None (board) missing `key`","type":"missing_field"})",
                 "src/models/protected", 323)},
    };
    for (const auto& c : cases) {
        Board b = must_read<Board>(c.board);
        if (c.keyed) b.key = key_of(1);
        auto r = c.serialize ? protected_::seal(b) : protected_::open(b);
        ASSERT_FALSE(r) << c.board;
        EXPECT_EQ(r.error().display(), c.error);
        // A failed seal leaves no body behind.
        EXPECT_FALSE(b.body);
    }

    // A note whose description lacks its key: the note's step fails on the description's id.
    Note n = sample_note();
    // Only the file loses its key; the note keeps its own, so the error must come from the file's
    // step.
    n.file->key.reset();
    auto s = protected_::seal(n);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(),
              wrapped(R"({"message":"model Some(\"f1\") missing `key`","type":"missing_field"})",
                      "src/models/protected", 294));
    // The file's failure stops seal before the note gets a body.
    EXPECT_FALSE(n.body);
    n.file->body = "AAAA";
    // The note itself has no body here, yet the error names the file's key: open deals with the
    // file before it asks for the note's own body.
    auto d = protected_::open(n);
    ASSERT_FALSE(d);
    EXPECT_EQ(
        d.error().display(),
        wrapped(R"({"message":"model Some(\"f1\") (file) missing `key`","type":"missing_field"})",
                "src/models/protected", 323));
}

// Failures while opening a body: which error, and that the model keeps its fields.
TEST(Protected, BodiesThatDoNotOpen) {
    // Must exist before the first open, because the log lines of the loop are checked afterwards.
    LogCapture log;
    const std::string secret = "the secret plan";
    // Encrypts arbitrary bytes directly, since protected_::seal writes only JSON and could not
    // produce broken UTF-8 or plain prose.
    auto seal = [](const Key& k, std::string_view plain) {
        auto p = quilm_core::crypto::encrypt(k, quilm_test::bytes_of(plain));
        return base64_encode(*p);
    };
    struct Case {
        std::string body;
        std::string error;  // the start of the error's text
    };
    // The cases fail at successive stages: base64 or decryption, UTF-8, JSON, and last the merge
    // into the board, where the JSON is valid but the title has the wrong type. Offset 20 in the
    // fourth case is the 10 bytes of {"title":" plus the 10 letters; the byte \xc3 opens a
    // two-byte sequence that the following quote does not continue.
    const std::vector<Case> cases = {
        {seal(key_of(2), R"({"title":"x"})"), R"({"message":"crypto: authentication error)"},
        {"not base64!", R"({"message":"crypto: error: invalid byte","type":"crypto_error"})"},
        {seal(key_of(1), "\xff\xfe"),
         R"({"err":{"message":"error decoding UTF8 string: invalid utf-8 sequence of 1 bytes from index 0","type":"bad_value"},"file":"src/models/protected","line":344,"wrapped":true})"},
        // Past the first eight bytes: found, and placed by its offset in the whole text.
        {seal(key_of(1), "{\"title\":\"abcdefghij\xc3\"}"),
         R"({"err":{"message":"error decoding UTF8 string: invalid utf-8 sequence of 1 bytes from index 20","type":"bad_value"},"file":"src/models/protected","line":344,"wrapped":true})"},
        {seal(key_of(1), secret), R"({"err":{"message":"json: parse error: )"},
        {seal(key_of(1), R"({"title":5})"),
         R"({"err":{"message":"json: parse error: invalid type: integer `5`, expected a string","type":"json_error"},"file":"src/models/board","line":15,"wrapped":true})"},
    };
    for (const auto& c : cases) {
        // "meta" is there to show that a failed open leaves fields set earlier untouched.
        Board b = must_read<Board>(R"({"id":"b1","space_id":"S","user_id":1,"meta":{"m":1}})");
        b.key = key_of(1);
        b.body = c.body;
        auto r = protected_::open(b);
        ASSERT_FALSE(r) << c.error;
        // Only the start is compared, since some expected texts stop where the wording of the
        // detail begins.
        EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
        EXPECT_EQ(r.error().display().find(secret), std::string::npos);
        EXPECT_FALSE(b.title);
        EXPECT_EQ(b.meta, (Value{{"m", 1}}));
        EXPECT_EQ(b.body, c.body);
    }
    // Taken before the blocks below, so the line count covers just the six failing bodies.
    const std::string out = log.take();
    // One line, for the body that is not JSON, naming type and id but not the text.
    EXPECT_NE(out.find("[ERROR][quilm_core::models::protected] protected.deserialize() -- error "
                       "parsing JSON for board model Some(\"b1\"): json: parse error: "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

    // Text beyond ASCII opens as it is.
    {
        Board b = must_read<Board>(R"({"space_id":"S","user_id":1})");
        b.key = key_of(1);
        // The e is written as \x65 because a hex escape takes in every hex digit that follows:
        // \x9f and a plain e would be read as \x9fe. The title covers UTF-8 sequences of two,
        // three and four bytes.
        b.body =
            seal(key_of(1), "{\"title\":\"Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x93\x9d\"}");
        ASSERT_TRUE(protected_::open(b));
        EXPECT_EQ(b.title, "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x93\x9d");
    }

    // JSON that is no object opens and merges nothing.
    for (const char* plain : {"[1,2]", "7"}) {
        Board b = must_read<Board>(R"({"space_id":"S","user_id":1,"title":"kept"})");
        b.key = key_of(1);
        b.body = seal(key_of(1), plain);
        auto r = protected_::open(b);
        ASSERT_TRUE(r) << r.error().display();
        // open returns the model's private part after the merge, not the decrypted JSON; that is
        // why the kept title appears here and not [1,2] or 7.
        EXPECT_EQ(text(*r), R"({"title":"kept"})");
    }
}

TEST(Protected, SubkeysWrapTheModelKeyForEachParent) {
    SKIP_WITHOUT_PYTHON();
    Note n = sample_note();
    // An entry from before, to show that generate_subkeys replaces the list: appending would give
    // three entries, not two.
    n.keys = std::vector<KeyRef<std::string>>{{"old", KeyType::Board, "x"}};
    // Parents carry raw keys, while the entries in n.keys carry wrapped ones as base64 text. The
    // order of the parents is the order of the result.
    std::vector<KeyRef<Key>> parents = {{"S1", KeyType::Space, key_of(5)},
                                        {"B1", KeyType::Board, key_of(6)}};
    ASSERT_TRUE(protected_::generate_subkeys(n, parents));
    ASSERT_EQ(n.keys->size(), 2u);
    const auto first = *n.keys;
    EXPECT_EQ(first[0].id, "S1");
    EXPECT_EQ(first[0].ty, KeyType::Space);
    EXPECT_EQ(first[1].ty, KeyType::Board);
    for (size_t i = 0; i < 2; ++i) {
        // A 32-byte key plus the 33 bytes of the payload format is 65 bytes, or 22 base64 groups,
        // 88 characters.
        EXPECT_EQ(first[i].k.size(), 88u);
        // Each entry opens with its own parent's key and gives the note's key, not the parent's.
        EXPECT_EQ(python("unwrap " + b64(parents[i].k) + " " + first[i].k), b64(key_of(1)));
    }
    auto pub = protected_::get_serializable_data(n, false).value();
    // In JSON the type is no separate member: it is the name of the member that holds the id, "s"
    // for a space and "b" for a board, next to the wrapped "k".
    EXPECT_EQ(pub["keys"][0].size(), 2u);
    EXPECT_TRUE(pub["keys"][0].contains("s"));
    EXPECT_TRUE(pub["keys"][1].contains("b"));

    // New nonces every call; an empty list leaves "keys" present and empty.
    ASSERT_TRUE(protected_::generate_subkeys(n, parents));
    EXPECT_NE((*n.keys)[0].k, first[0].k);
    ASSERT_TRUE(protected_::generate_subkeys(n, {}));
    ASSERT_TRUE(n.keys && n.keys->empty());
    // An empty list is not the same as none: an unset "keys" is left out of the public part
    // altogether.
    EXPECT_EQ(protected_::get_serializable_data(n, false).value()["keys"], Value::array());

    // No model key: missing_data, "keys" unchanged.
    Board b = must_read<Board>(R"({"space_id":"S","user_id":1})");
    auto r = protected_::generate_subkeys(b, parents);
    ASSERT_FALSE(r);
    // The raw string needs the delimiter x because the message contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(
        r.error().display(),
        wrapped(
            R"x({"message":"Protected.generate_subkeys() -- missing `key` (type: board, id None)","type":"missing_data"})x",
            "src/models/protected", 361));
    EXPECT_FALSE(b.keys);
}

TEST(Protected, KeyWrapping) {
    // The wrapped key has only 3 bytes: neither wrapping nor unwrapping demands a usable key
    // length, so a caller that needs one has to check it.
    auto wrapped_key = protected_::encrypt_key(key_of(5), Key(std::vector<uint8_t>{7, 7, 7}));
    ASSERT_TRUE(wrapped_key);
    auto back = protected_::decrypt_key(key_of(5), *wrapped_key);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 3u);  // no length check on unwrap
    // A wrong parent key gives an authentication error, not a wrong key.
    auto other = protected_::decrypt_key(key_of(6), *wrapped_key);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), QError::Kind::Crypto);
    EXPECT_TRUE(other.error().display().starts_with(R"({"message":"crypto: authentication error)"));
    // "*" is outside the base64 alphabet, so this fails while decoding, with a crypto message
    // other than the authentication one.
    auto junk = protected_::decrypt_key(key_of(5), "*");
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().display().starts_with(R"({"message":"crypto: error: )"));
    // The parent key's length is checked by the cipher.
    auto short_parent = protected_::encrypt_key(Key(std::vector<uint8_t>(16, 1)), key_of(1));
    ASSERT_FALSE(short_parent);
    EXPECT_EQ(short_parent.error().kind(), QError::Kind::Crypto);
}

TEST(Protected, CloneIsAFullCopyWithTheKey) {
    Note n = sample_note();
    auto c = n.clone();
    ASSERT_TRUE(c);
    EXPECT_EQ(written(*c), written(n));
    // Checked apart from written(), because neither part of a note's JSON shows its key; clone has
    // to carry it over separately, for the file as well.
    EXPECT_TRUE(c->key && *c->key == key_of(1));
    EXPECT_TRUE(c->file->key && *c->file->key == key_of(1));

    User u = must_read<User>(R"({"username":"ann"})");
    u.key = key_of(4);
    u.auth = "abc";
    u.logged_in = true;
    auto cu = u.clone();
    ASSERT_TRUE(cu);
    EXPECT_TRUE(cu->key && *cu->key == key_of(4));
    // The key is copied but the login state is not: a cloned user starts without auth and not
    // logged in.
    EXPECT_FALSE(cu->auth);
    EXPECT_FALSE(cu->logged_in);

    // The user_id "x" can be read but not written as a number. clone goes through the JSON form,
    // so it fails and returns an error; callers must check the result.
    KeychainEntry e = must_read<KeychainEntry>(R"({"type":"space","item_id":"S","user_id":"x"})");
    auto ce = e.clone();
    ASSERT_FALSE(ce);
    EXPECT_TRUE(ce.error().display().starts_with(R"({"err":{"message":"json: stringify error: )"));
    EXPECT_TRUE(ce.error().display().ends_with(
        R"("file":"src/models/keychain","line":100,"wrapped":true})"));
}

TEST(Protected, SetKeyReachesTheDescription) {
    Note n = sample_note();
    n.set_key(key_of(2));
    EXPECT_TRUE(*n.file->key == key_of(2));
    // Clearing does not reach the file: the note loses its key while the file keeps the last one
    // set, here key_of(2).
    n.set_key(std::nullopt);
    EXPECT_FALSE(n.key);
    EXPECT_TRUE(n.file->key && *n.file->key == key_of(2));
}

}  // namespace
