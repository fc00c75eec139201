#include "app/app.h"

#include <chrono>
#include <utility>

#include "api/api.h"
#include "quilm/quilm.h"

namespace quilm_core::app {

Result<void> send_feedback(const quilm::Quilm& quilm, const models::feedback::Feedback& feedback) {
    // Held to the end, so that a logout waits for the request made with the user's credentials.
    auto user = quilm.user.read();
    if (!user->logged_in) {
        return fail(QError::wrap(QError::msg("can't send feedback, not logged in"),
                                 models::feedback::FEEDBACK_SITE));
    }
    api::ApiReq req;
    req.timeout = std::chrono::seconds(10);
    auto body = ravo::to_value(feedback);
    if (!body) return fail(QError(std::move(body).error()));
    req.data = std::move(*body);
    // Whatever boolean the server answers, it has the text.
    QTRY(quilm.api->post<bool>("/feedback", std::move(req)));
    return {};
}

}  // namespace quilm_core::app

namespace grivol {

quilm_core::QError to_qerror(KError e) {
    using quilm_core::QError;
    return QError::library(QError::Library::Grivol, dyn_error::box(std::move(e)));
}

}  // namespace grivol
