/*
 * Converts feedback records to and from JSON by handing both directions to the shared field-table
 * helpers, passing their errors through unchanged.
 */
#include "models/feedback.h"

#include "models/model.h"

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::models::feedback::Feedback;

std::expected<Feedback, std::string> Reader<Feedback>::read(const Value& v) {
    return model::read_fields<Feedback>(v);
}

std::expected<Value, std::string> Writer<Feedback>::write(const Feedback& f) {
    return model::write_fields(f);
}

}  // namespace ravo
