#include "models/feedback.h"

#include "models/model.h"

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::models::feedback::Feedback;

std::expected<Feedback, std::string> Reader<Feedback>::read(const Value& v) {
    auto f = model::Fields::open(v, Feedback::RECORD_NAME, 1);
    if (!f) return std::unexpected(std::move(f.error()));
    Feedback out;
    QC_READ_FIELD(out.body, f->req<std::string>(0, "body"));
    return out;
}

std::expected<Value, std::string> Writer<Feedback>::write(const Feedback& f) {
    Value out = Value::object();
    out["body"] = f.body;
    return out;
}

}  // namespace ravo
