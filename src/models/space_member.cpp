/*
 * Reads and writes a space member purely through its field table, so a change to the JSON form
 * belongs in FIELDS, not in these two functions.
 */
#include "models/space_member.h"

namespace quilm_core::models::space_member {}  // namespace quilm_core::models::space_member

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::models::space_member::SpaceMember;

std::expected<SpaceMember, std::string> Reader<SpaceMember>::read(const Value& v) {
    return model::read_fields<SpaceMember>(v);
}

std::expected<Value, std::string> Writer<SpaceMember>::write(const SpaceMember& m) {
    return model::write_fields(m);
}

}  // namespace ravo
