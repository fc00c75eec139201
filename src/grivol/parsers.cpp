// The rule record's readers (JSON values, and YAML text through a JSON value) and the parser
// file behind PARSERS.
//
// YAML is read from libyaml's events rather than through a generic YAML-to-JSON conversion,
// because the file's texts are texts as written: a key path step "0" or a domain "123" stays
// text, while a plain "~" or "null" is an absent field; and a key given twice in one mapping is
// an error, not silently one of the two.

#include <yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "grivol/lib.h"
#include "grivol/log.h"
#include "unicode/utf8.h"

namespace grivol {

namespace {

using ravo::Value;
template <class T>
using ReadResult = std::expected<T, std::string>;

// The order is that of the array form, and the reader below relies on it by number: 0 is the
// domain, 1 to 4 are texts, 5 to 7 key paths and 8 the rewrite. Moving a name means changing those
// numbers too.
constexpr const char* FIELDS[] = {"domain",         "selector_title", "selector_desc",
                                  "selector_image", "re_json",        "jpath_title",
                                  "jpath_desc",     "jpath_img",      "re_image"};
constexpr size_t FIELD_COUNT = std::size(FIELDS);

// The value of field `index`: by name in an object (null when absent), by place in an array.
const Value* field(const Value& v, size_t index) {
    // Valid only because the record's reader has already checked that an array has exactly nine
    // values.
    if (v.is_array()) return &v[index];
    auto it = v.find(FIELDS[index]);
    return it == v.end() ? nullptr : &*it;
}

// Separates three outcomes: a missing or null field succeeds with an empty optional, a readable
// one succeeds with its value, and one of the wrong type fails with the reader's message.
template <class T>
ReadResult<std::optional<T>> optional_field(const Value& v, size_t index) {
    const Value* f = field(v, index);
    if (!f || f->is_null()) return std::optional<T>();
    auto r = ravo::Reader<T>::read(*f);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
}

// Takes an array of exactly two texts; three values give "invalid length 3, expected a tuple of
// size 2". A null never gets here, as the caller treats it as an absent field.
ReadResult<std::pair<std::string, std::string>> read_rewrite(const Value& v) {
    if (!v.is_array()) return std::unexpected(ravo::invalid_type(v, "a tuple of size 2"));
    if (v.size() != 2) {
        return std::unexpected("invalid length " + std::to_string(v.size()) +
                               ", expected a tuple of size 2");
    }
    auto pattern = ravo::Reader<std::string>::read(v[0]);
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    auto replacement = ravo::Reader<std::string>::read(v[1]);
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    return std::pair{std::move(*pattern), std::move(*replacement)};
}

// ---- YAML ----

std::string mark_text(const yaml_mark_t& mark) {
    return "line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

bool is_null_scalar(const yaml_event_t& e) {
    const auto* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
    const std::string_view text(reinterpret_cast<const char*>(e.data.scalar.value),
                                e.data.scalar.length);
    // An explicit tag decides alone, before style and spelling: "!!str ~" is a text, and "!!null
    // x" is null.
    if (tag) return std::string_view(tag) == "tag:yaml.org,2002:null";
    // Quoted and block scalars are texts whatever they spell, so "null" in quotes stays a text.
    if (e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
    // The empty case is a key with nothing after its colon, which libyaml reports as an empty
    // plain scalar.
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Builds one JSON value from the event stream: scalars as texts (or null), sequences as arrays,
// mappings as objects. Aliases copy their anchor's value, within a node budget.
class YamlReader {
public:
    // libyaml keeps a pointer to the input and does not copy it, so the text must outlive the
    // reader.
    explicit YamlReader(std::string_view text) {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~YamlReader() { yaml_parser_delete(&parser_); }
    // The parser struct owns buffers that the destructor frees; a copy would free them a second
    // time.
    YamlReader(const YamlReader&) = delete;
    YamlReader& operator=(const YamlReader&) = delete;

    // Pulls events until the stream ends, so a reader can be used once. For "- a: 1" a sequence
    // and then a mapping are opened, "a" becomes the pending key and "1" its value; the mapping's
    // end puts it into the sequence, and the sequence's end makes that the document.
    ReadResult<Value> read() {
        int documents = 0;
        std::optional<Value> document;
        for (;;) {
            yaml_event_t event;
            if (!yaml_parser_parse(&parser_, &event)) return std::unexpected(parser_error());
            // Copied out because the event is deleted before the loop tests for the end of the
            // stream.
            const yaml_event_type_t type = event.type;
            ReadResult<void> step{};
            if (type == YAML_DOCUMENT_START_EVENT) {
                // Refused as soon as a second document starts, so neither one is silently dropped.
                if (++documents > 1) {
                    yaml_event_delete(&event);
                    return std::unexpected(std::string("more than one YAML document"));
                }
            } else if (type != YAML_STREAM_START_EVENT && type != YAML_DOCUMENT_END_EVENT &&
                       type != YAML_STREAM_END_EVENT) {
                step = on_node_event(event, document);
            }
            // Deleted before the error is returned, so both paths free it. on_node_event must
            // therefore copy any text it wants to keep from the event.
            yaml_event_delete(&event);
            if (!step) return std::unexpected(std::move(step.error()));
            if (type == YAML_STREAM_END_EVENT) break;
        }
        // Empty text, or text of comments alone, has stream events but no document, and is an
        // error here rather than an empty list.
        if (documents == 0 || !document) return std::unexpected(std::string("no YAML document"));
        return std::move(*document);
    }

private:
    // A sequence or mapping whose end has not been seen yet.
    struct Open {
        Value value;
        std::optional<std::string> key;  // mappings: the key whose value comes next
        // Held until the container ends, because only then is its value complete; an alias to a
        // container from inside itself is therefore unknown.
        std::string anchor;
    };

    std::string parser_error() const {
        std::string text = parser_.problem ? parser_.problem : "unknown YAML error";
        text += " at " + mark_text(parser_.problem_mark);
        return text;
    }

    // True only when the innermost container is a mapping with no pending key. It turns false when
    // a key is stored and true again once place has used that key.
    bool expecting_key() const {
        return !open_.empty() && open_.back().value.is_object() && !open_.back().key;
    }

    ReadResult<void> on_node_event(const yaml_event_t& e, std::optional<Value>& document) {
        switch (e.type) {
            case YAML_SCALAR_EVENT: {
                // Built with its length, so a zero byte written as an escape does not cut the text
                // short.
                std::string text(reinterpret_cast<const char*>(e.data.scalar.value),
                                 e.data.scalar.length);
                if (expecting_key()) {
                    Open& map = open_.back();
                    // The first key is already in the mapping by now, since place stored its value
                    // before this key could arrive. Equal keys in nested mappings do not clash,
                    // each mapping having its own entry on the stack.
                    if (map.value.contains(text))
                        return std::unexpected("a key given twice in one mapping at " +
                                               mark_text(e.start_mark));
                    // A key is taken as text even when it is a plain "~", and an anchor on a key
                    // is not recorded, so a later alias to it is unknown.
                    map.key = std::move(text);
                    return {};
                }
                Value v = is_null_scalar(e) ? Value() : Value(std::move(text));
                return place(std::move(v), anchor_of(e.data.scalar.anchor), document);
            }
            case YAML_ALIAS_EVENT: {
                const std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
                auto it = anchors_.find(name);
                // Anchors are recorded as nodes complete, so an alias can only refer to something
                // earlier in the text.
                if (it == anchors_.end())
                    return std::unexpected("an unknown alias at " + mark_text(e.start_mark));
                if (expecting_key())
                    return std::unexpected("an alias as a mapping key at " +
                                           mark_text(e.start_mark));
                nodes_ += it->second.size() + 1;
                if (nodes_ > NODE_LIMIT)
                    return std::unexpected("too many nodes at " + mark_text(e.start_mark));
                // Passes a copy and no anchor name, so the stored value stays whole for further
                // aliases.
                return place(it->second, {}, document);
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                if (expecting_key())
                    return std::unexpected("a mapping key that is not a text at " +
                                           mark_text(e.start_mark));
                // Tested before the push: 64 containers may be open at once, and the start of a
                // 65th is refused.
                if (open_.size() >= DEPTH_LIMIT)
                    return std::unexpected("nesting too deep at " + mark_text(e.start_mark));
                const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
                open_.push_back(Open{
                    seq ? Value::array() : Value::object(), std::nullopt,
                    anchor_of(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor)});
                return {};
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                // Moved out before the pop destroys the entry. After the pop the top of the stack
                // is the parent, which is where place puts the finished value.
                Open done = std::move(open_.back());
                open_.pop_back();
                return place(std::move(done.value), done.anchor, document);
            }
            default:
                return {};
        }
    }

    // No anchor becomes an empty name, which place takes to mean that nothing is to be recorded.
    static std::string anchor_of(const yaml_char_t* anchor) {
        return anchor ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
    }

    // Puts a complete node into the open container (or makes it the document).
    ReadResult<void> place(Value v, const std::string& anchor, std::optional<Value>& document) {
        // Counts scalars, finished containers and aliases, but not keys. The 100,000th node is
        // still accepted.
        if (++nodes_ > NODE_LIMIT) return std::unexpected(std::string("too many nodes"));
        // Copied before the value is moved away below. A name used again replaces the earlier
        // value, so later aliases get the latest one.
        if (!anchor.empty()) anchors_[anchor] = v;
        // With nothing open, this node is the root of the document.
        if (open_.empty()) {
            document = std::move(v);
            return {};
        }
        Open& parent = open_.back();
        if (parent.value.is_array()) {
            parent.value.push_back(std::move(v));
        } else {
            // The key is set here: while it is missing, on_node_event takes a scalar as the key
            // and refuses any other node. Clearing it afterwards makes the next scalar a key
            // again.
            parent.value[*parent.key] = std::move(v);  // NOLINT(bugprone-unchecked-optional-access)
            parent.key.reset();
        }
        return {};
    }

    static constexpr size_t NODE_LIMIT = 100'000;
    static constexpr size_t DEPTH_LIMIT = 64;
    yaml_parser_t parser_{};
    // The containers being built, outermost first; each node goes into the last one.
    std::vector<Open> open_;
    std::map<std::string, Value> anchors_;
    size_t nodes_ = 0;
};

constexpr std::string_view FILE_NAME = "parsers.yaml";

std::string parser_file_path() {
    // Read once, on the thread that loads the list; the core never writes the environment.
    if (const char* env = std::getenv("GRIVOL_PARSERS");  // NOLINT(concurrency-mt-unsafe)
        env && quilm_core::unicode::is_utf8(env))
        return env;
    // The error code form is used so that a missing current directory does not throw.
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    // Without a current directory the name alone is tried, relative to wherever that is.
    return (ec ? std::filesystem::path(FILE_NAME) : cwd / FILE_NAME).string();
}

// The step is given as a verb form, as in "Grivol -- error opening `parsers.yaml`: " followed by
// the reason.
void warn(LogSink log, std::string_view what, const std::string& why) {
    detail::log(log, LogLevel::Warn,
                "Grivol -- error " + std::string(what) + " `parsers.yaml`: " + why);
}

}  // namespace

// Works in two stages, YAML to a value and then the value to rules. The value holds its own copies
// of the texts, so the input need only live during the call.
std::expected<std::vector<CustomParser>, std::string> parse_parser_yaml(std::string_view text) {
    YamlReader reader(text);
    auto value = reader.read();
    if (!value) return std::unexpected(std::move(value).error());
    return ravo::Reader<std::vector<CustomParser>>::read(*value);
}

// Each failing step gives one warning and an empty list, so the caller cannot tell a broken file
// from one without rules except by the warning.
std::vector<CustomParser> load_parser_file(const std::string& path, LogSink log) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // The system error is read straight after the failed open, before another call can change
        // it.
        warn(log, "opening", dyn_error::IoError::last_os_error().display());
        return {};
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        warn(log, "reading", dyn_error::IoError::last_os_error().display());
        return {};
    }
    // libyaml would also accept UTF-16 with a byte order mark; this test turns such a file away
    // first.
    if (!quilm_core::unicode::is_utf8(text)) {
        warn(log, "reading", "stream did not contain valid UTF-8");
        return {};
    }
    auto rules = parse_parser_yaml(text);
    if (!rules) {
        warn(log, "parsing", rules.error());
        return {};
    }
    return std::move(*rules);
}

// The static is initialised by the first call alone, so a file changed later is not read again.
// The list is never deleted, which keeps the returned reference valid even while other statics are
// destroyed at exit.
const std::vector<CustomParser>& ParserList::get(LogSink log) const {
    static const std::vector<CustomParser>* rules =
        new std::vector<CustomParser>(load_parser_file(parser_file_path(), log));
    return *rules;
}

const ParserList PARSERS;

}  // namespace grivol

namespace ravo {

std::expected<grivol::CustomParser, std::string> Reader<grivol::CustomParser>::read(
    const Value& v) {
    using grivol::field;
    using grivol::FIELD_COUNT;
    // The length is settled before any field is read, since field indexes an array without a
    // check. Eight values and ten values both fail, with different messages.
    if (v.is_array()) {
        if (v.size() < FIELD_COUNT)
            return std::unexpected("invalid length " + std::to_string(v.size()) +
                                   ", expected tuple of 9 elements");
        if (v.size() > FIELD_COUNT)
            return std::unexpected("invalid length " + std::to_string(v.size()) +
                                   ", expected fewer elements in array");
    } else if (!v.is_object()) {
        return std::unexpected(invalid_type(v, "struct CustomParser"));
    }
    grivol::CustomParser p;
    // The one required field. In an object its absence is an error, and a null is not treated as
    // absent but handed to the string reader.
    const Value* domain = field(v, 0);
    if (!domain) return std::unexpected(std::string("missing field `domain`"));
    auto d = Reader<std::string>::read(*domain);
    if (!d) return std::unexpected(std::move(d.error()));
    p.domain = std::move(*d);
    // In the order of FIELDS from index 1, hence i + 1 below: i = 3 reads index 4, re_json.
    std::optional<std::string>* texts[] = {&p.selector_title, &p.selector_desc, &p.selector_image,
                                           &p.re_json};
    for (size_t i = 0; i < std::size(texts); ++i) {
        auto t = grivol::optional_field<std::string>(v, i + 1);
        if (!t) return std::unexpected(std::move(t.error()));
        *texts[i] = std::move(*t);
    }
    // The same scheme from index 5: i = 2 reads index 7, jpath_img.
    std::optional<std::vector<std::string>>* paths[] = {&p.jpath_title, &p.jpath_desc,
                                                        &p.jpath_img};
    for (size_t i = 0; i < std::size(paths); ++i) {
        auto t = grivol::optional_field<std::vector<std::string>>(v, i + 5);
        if (!t) return std::unexpected(std::move(t.error()));
        *paths[i] = std::move(*t);
    }
    // Read apart from the loops because its shape is a pair of texts, not a single text or a list.
    if (const Value* r = field(v, 8); r && !r->is_null()) {
        auto rewrite = grivol::read_rewrite(*r);
        if (!rewrite) return std::unexpected(std::move(rewrite.error()));
        p.re_image = std::move(*rewrite);
    }
    return p;
}

// Every path returns a value; the expected type is there for the Writer form.
std::expected<Value, std::string> Writer<grivol::ClipResult>::write(const grivol::ClipResult& r) {
    auto text = [](const std::optional<std::string>& t) { return t ? Value(*t) : Value(); };
    Value out = Value::object();
    out["description"] = text(r.description);
    out["image_url"] = text(r.image_url);
    out["title"] = text(r.title);
    return out;
}

}  // namespace ravo
