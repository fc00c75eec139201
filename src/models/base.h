#pragma once
// models::model::Identified and Keyed: the members that every model has in the same way, written
// once. A model derives from one of them with itself as the argument
// (`class Board : public model::Keyed<Board>`) and gives RECORD_NAME, FIELDS (its table, see
// models/model.h) and SITE (where its errors are wrapped: part of the wire format); it keeps only
// its fields and its own rules. A model whose rule differs declares that member itself, which
// hides the shared one (a note hands its key to its attachment's description, so it has its own
// set_key, which generate_key and clone then use too).

#include <optional>
#include <string>
#include <utility>

#include "crypto/key.h"
#include "error/error.h"
#include "models/model.h"
#include "ravo/ravo.h"

namespace quilm_core::models::model {

// How clone reports a model whose JSON writer fails: json_error of the writer's text, wrapped at
// the model's own site.
inline QError clone_write_error(std::string writer_text, error::Site site) {
    return QError::wrap(QError::json(ravo::JSONError::stringify(std::move(writer_text))), site);
}

// A copy of a model: written to a JSON value and read back, with a copy of the key (through
// set_key, so that a held child gets it too). A write failure is json_error wrapped at
// `write_site`, a read failure json_error wrapped at CLONE_READ_SITE.
template <class M>
Result<M> clone_via_json(const M& m, error::Site write_site) {
    auto written = ravo::Writer<M>::write(m);
    if (!written) return fail(clone_write_error(std::move(written.error()), write_site));
    auto read = ravo::Reader<M>::read(*written);
    if (!read) {
        return fail(QError::wrap(QError::json(ravo::JSONError::parse(std::move(read.error()))),
                                 CLONE_READ_SITE));
    }
    read->set_key(m.key);
    return std::move(*read);
}

// The members of a model with an id. The models are aggregates, brace-initialized where they
// are made (`Note n{}`), which initializes this base there: its constructor stays public.
template <class M>
class Identified {  // NOLINT(bugprone-crtp-constructor-accessibility)
public:
    // The id; MissingField "<RECORD_NAME>.id" wrapped at the model's site when there is none.
    Result<std::string> id_or_else() const {
        return model::id_or_else(self().id, M::RECORD_NAME, M::SITE);
    }
    // The id, made from the clock and this device's client id when there is none yet.
    Result<std::string> generate_id() { return model::generate_id(self().id); }

protected:
    const M& self() const { return static_cast<const M&>(*this); }
    M& self() { return static_cast<M&>(*this); }
};

// The members of a protected model, which also has a key of its own (memory only), and of the
// models that merge and copy through their table.
template <class M>
class Keyed : public Identified<M> {  // NOLINT(bugprone-crtp-constructor-accessibility)
public:
    // The key; MissingField "<RECORD_NAME>.key" wrapped at the model's site when there is none.
    Result<crypto::key::Key> key_or_else() const {
        const M& m = this->self();
        if (m.key) return *m.key;
        return fail(
            QError::wrap(QError::missing_field(std::string(M::RECORD_NAME) + ".key"), M::SITE));
    }
    void set_key(std::optional<crypto::key::Key> new_key) { this->self().key = std::move(new_key); }
    // 32 random bytes when there is no key (through the model's set_key); a key is kept.
    Result<crypto::key::Key> generate_key() {
        M& m = this->self();
        if (!m.key) m.set_key(crypto::key::Key::random(32));
        return m.key_or_else();
    }
    // Through the JSON form (clone_via_json), the key copied.
    Result<M> clone() const { return clone_via_json(this->self(), M::SITE); }
    // The table's fields that `data` has, in the table's order ("id" is never merged); a value
    // that does not read is json_error wrapped at the model's site (model::merge_table).
    Result<void> merge_fields(const ravo::Value& data) {
        return merge_table(this->self(), data, M::SITE);
    }
};

}  // namespace quilm_core::models::model
