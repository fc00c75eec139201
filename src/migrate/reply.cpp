// The "/sync/full" reply read piece by piece: ravo's JSON reader takes its bytes from a window
// that refills itself from the reply, and this walk of the reply's shape keeps the values of the
// records only, handing each record over as soon as it has been read.

#include "migrate/reply.h"

#include <optional>
#include <utility>

#include "ravo/json_reader.h"

namespace migrate::reply {

namespace {

using ravo::JsonReader;
using ravo::Value;

class Parser {
public:
    Parser(const ReadSome& read, const Handler& handler)
        : read_(read),
          bytes_([this](std::span<char> into) { return read_some(into); }),
          in_(bytes_),
          handler_(handler) {}

    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    MResult<void> run() {
        const bool parsed = document();
        if (read_error_) return std::unexpected(std::move(*read_error_));
        if (!parsed) return std::unexpected(MError::json(ravo::JSONError::parse(in_.error())));
        if (not_an_object_)
            return std::unexpected(MError::json(ravo::JSONError::parse(*not_an_object_)));
        if (bad_records_)
            return std::unexpected(MError::json(ravo::JSONError::parse(*bad_records_)));
        return {};
    }

private:
    // A failed read ends the text there for the JSON reader; the read's error is what the caller
    // gets.
    size_t read_some(std::span<char> into) {
        auto got = read_(into);
        if (got) return *got;
        if (!read_error_) read_error_.emplace(std::move(got).error());
        return 0;
    }

    // The whole text as ravo::parse reads it, the top value first: an object is read member by
    // member, any other value is read (an array element by element, without keeping them) only
    // to be refused.
    bool document() {
        const auto first = in_.peek();
        if (first == '{') {
            if (!in_.enter()) return false;
            for (std::string key;;) {
                const auto step = in_.member(key);
                if (step == JsonReader::Step::End) break;
                if (step == JsonReader::Step::Failed || !top_member(key)) return false;
            }
        } else if (first == '[') {
            if (!items_of([](Value&&) {})) return false;
            not_an_object_ = ravo::invalid_type(Value::array(), "struct SyncResponse");
        } else {
            Value top;
            if (!in_.value(top)) return false;
            not_an_object_ = ravo::invalid_type(top, "struct SyncResponse");
        }
        return in_.finish();
    }

    bool top_member(const std::string& key) {
        if (key != "records") {
            Value ignored;
            return in_.value(ignored);
        }
        // The last "records" member is the one read.
        bad_records_.reset();
        if (handler_.restart) handler_.restart();
        if (in_.peek() != '[') {
            Value records;
            if (!in_.value(records)) return false;
            bad_records_ = ravo::invalid_type(records, "a sequence");
            return true;
        }
        return items_of([this](Value&& item) {
            if (bad_records_) return;
            auto record = record_of(std::move(item));
            if (!record) {
                bad_records_ = std::move(record).error();
                return;
            }
            if (handler_.record) handler_.record(std::move(*record));
        });
    }

    // The array that comes next, each element handed to `each` once read.
    template <class Each>
    bool items_of(Each&& each) {
        if (!in_.enter()) return false;
        for (;;) {
            const auto step = in_.item();
            if (step != JsonReader::Step::Next) return step == JsonReader::Step::End;
            Value item;
            if (!in_.value(item)) return false;
            each(std::move(item));
        }
    }

    const ReadSome& read_;
    const JsonReader::ReadSome bytes_;
    JsonReader in_;
    const Handler& handler_;
    std::optional<MError> read_error_;
    // Why the whole would not read as a SyncResponse: its top value, or its last "records".
    std::optional<std::string> not_an_object_;
    std::optional<std::string> bad_records_;
};

}  // namespace

MResult<void> read_sync_reply(const ReadSome& read, const Handler& handler) {
    return Parser(read, handler).run();
}

std::expected<SyncRecord, std::string> record_of(ravo::Value&& value) {
    if (!value.is_object()) return std::unexpected(ravo::invalid_type(value, "struct SyncRecord"));
    SyncRecord out;
    const auto type = value.find("type");
    if (type == value.end()) return std::unexpected(std::string("missing field `type`"));
    auto text = ravo::Reader<std::string>::read(*type);
    if (!text) return std::unexpected(std::move(text).error());
    out.type = std::move(*text);
    if (const auto data = value.find("data"); data != value.end() && !data->is_null())
        out.data = std::move(*data);
    return out;
}

}  // namespace migrate::reply
