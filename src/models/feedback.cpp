#include "models/feedback.h"

#include "quilm/quilm.h"

namespace quilm_core::models::feedback {

Result<void> Feedback::send(const quilm::Quilm& quilm) const {
    auto user = quilm.user.read();
    if (!user->logged_in) {
        return fail(QError::wrap(QError::msg("can't send feedback, not logged in"), FEEDBACK_SITE));
    }
    // POST "/feedback" with {"body": ...} needs the API client.
    return fail(QError::not_implemented());
}

}  // namespace quilm_core::models::feedback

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
