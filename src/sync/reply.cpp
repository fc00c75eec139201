// The reply walked with ravo's pull reader: the top level and the "records" array are stepped
// through here, every record is read whole and handed over, everything else is read and dropped.

#include "sync/detail/reply.h"

#include <optional>
#include <string>
#include <utility>

#include "models/model.h"
#include "ravo/json_reader.h"
#include "ser/ser.h"

namespace quilm_core::sync::reply {

namespace {

using ravo::JsonReader;
using ravo::Value;

constexpr std::string_view SHAPE = "struct SyncResponse";

QError json_error(std::string text) {
    return QError(ravo::JSONError::parse(std::move(text)));
}

// Serves one reply: run() moves the stored errors out, so it is called once. A step that fails
// returns false up to run(); a failed read, record, handler or shape check has left its error in
// one of the optional fields, and with those empty the reader's own error is used.
class Walk {
public:
    Walk(const ReadSome& read, const OnRecord& on_record)
        : read_(read),
          bytes_([this](std::span<char> into) { return read_some(into); }),
          in_(bytes_, ravo::ParseOptions{.reject_duplicates = true}),
          on_record_(on_record) {}

    // The lambda in bytes_ captures this, so a copied Walk would read through the object it was
    // copied from.
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    Result<int64_t> run() {
        const bool read = document() && in_.finish();
        // The order matters: after a failed read the reader sees only a text that ends early, and
        // its complaint about that must not hide the real cause.
        if (read_error_) return fail(std::move(*read_error_));
        if (handler_error_) return fail(std::move(*handler_error_));
        if (!read)
            return fail(shape_error_ ? json_error(std::move(*shape_error_))
                                     : json_error(in_.error()));
        // Checked last, so a syntax error further on in an overlong array is reported instead of
        // the length.
        if (too_long_) {
            return fail(json_error("invalid length " + std::to_string(too_long_) +
                                   ", expected fewer elements in array"));
        }
        return sync_id_;
    }

private:
    // A failed read ends the text there for the reader; the read's error is what the caller
    // gets.
    size_t read_some(std::span<char> into) {
        auto got = read_(into);
        if (got) return *got;
        if (!read_error_) read_error_.emplace(std::move(got).error());
        return 0;
    }

    bool document() {
        const auto first = in_.peek();
        if (first == '{') return object();
        if (first == '[') return array();
        Value top;
        if (!in_.value(top)) return false;
        return refuse(ravo::invalid_type(top, SHAPE));
    }

    // Both keys may be absent: without "records" nothing is handed over, and without "sync_id" the
    // result stays 0. They may come in either order, so a handler cannot count on the id being
    // read before the records.
    bool object() {
        if (!in_.enter()) return false;
        bool seen_records = false;
        bool seen_id = false;
        for (std::string key;;) {
            const auto step = in_.member(key);
            if (step == JsonReader::Step::End) return true;
            if (step == JsonReader::Step::Failed) return false;
            if (key == "records") {
                if (seen_records) return refuse("duplicate field `records`");
                seen_records = true;
                if (!records()) return false;
            } else if (key == "sync_id") {
                if (seen_id) return refuse("duplicate field `sync_id`");
                seen_id = true;
                if (!sync_id()) return false;
            } else {
                // The value has to be read even though it is unwanted, since that moves the reader
                // on to the next key.
                Value ignored;
                if (!in_.value(ignored)) return false;
            }
        }
    }

    // [records, sync_id], exactly two elements.
    bool array() {
        if (!in_.enter()) return false;
        for (size_t count = 0;; ++count) {
            const auto step = in_.item();
            if (step == JsonReader::Step::Failed) return false;
            if (step == JsonReader::Step::End) {
                if (count >= 2) return true;
                return refuse("invalid length " + std::to_string(count) +
                              ", expected tuple of 2 elements");
            }
            // Extra elements are read through to learn the full length: with four elements
            // too_long_ becomes 3, then 4, the loop ends normally and run() reports "invalid
            // length 4".
            if (count >= 2) {
                Value extra;
                if (!in_.value(extra)) return false;
                too_long_ = count + 1;
                continue;
            }
            if (count == 0 && !records()) return false;
            if (count == 1 && !sync_id()) return false;
        }
    }

    bool records() {
        if (in_.peek() != '[') {
            // The wrong value is read whole first, so that the error can describe it and broken
            // JSON inside it is reported as such.
            Value other;
            if (!in_.value(other)) return false;
            return refuse(ravo::invalid_type(other, "a sequence"));
        }
        if (!in_.enter()) return false;
        for (;;) {
            const auto step = in_.item();
            if (step != JsonReader::Step::Next) return step == JsonReader::Step::End;
            // Declared inside the loop, so the parsed form of one record is gone before the next
            // is read, however long the array is.
            Value item;
            if (!in_.value(item)) return false;
            auto record = models::model::from_value<SyncRecord>(item);
            if (!record) {
                // Kept apart from shape_error_ so that the caller gets this error as it is, not
                // turned into a JSON error.
                handler_error_.emplace(std::move(record).error());
                return false;
            }
            // Records go out before the rest of the reply is checked. If a later one is bad, or
            // the sync id is, those already handed over are not taken back here; undoing them is
            // up to the caller.
            if (auto taken = on_record_(std::move(*record)); !taken) {
                handler_error_.emplace(std::move(taken).error());
                return false;
            }
        }
    }

    bool sync_id() {
        Value id;
        if (!in_.value(id)) return false;
        auto n = ser::str_i64_converter::deserialize(id);
        if (!n) return refuse(std::move(n).error());
        sync_id_ = *n;
        return true;
    }

    bool refuse(std::string why) {
        shape_error_ = std::move(why);
        return false;
    }

    const ReadSome& read_;
    const JsonReader::ReadSome bytes_;
    JsonReader in_;
    const OnRecord& on_record_;
    std::optional<QError> read_error_;
    std::optional<QError> handler_error_;
    std::optional<std::string> shape_error_;
    int64_t sync_id_ = 0;
    // The length of an array form with more than two elements.
    size_t too_long_ = 0;
};

}  // namespace

// The Walk keeps references to both callbacks, which is sound because it lives only until this
// statement ends.
Result<int64_t> read_sync_reply(const ReadSome& read, const OnRecord& on_record) {
    return Walk(read, on_record).run();
}

}  // namespace quilm_core::sync::reply
