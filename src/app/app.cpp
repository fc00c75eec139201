#include "app/app.h"

#include "quilm/quilm.h"

namespace quilm_core::app {

Result<void> send_feedback(const quilm::Quilm& quilm, const models::feedback::Feedback&) {
    auto user = quilm.user.read();
    if (!user->logged_in) {
        return fail(QError::wrap(QError::msg("can't send feedback, not logged in"),
                                 models::feedback::FEEDBACK_SITE));
    }
    // POST "/feedback" with {"body": ...} comes with the sync work.
    return fail(QError::not_implemented());
}

}  // namespace quilm_core::app
