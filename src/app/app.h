#pragma once
// app: what the core does for the host as a whole, beside the user's data: feedback to the
// server, the settings the host can read and change, the log, shutting down.

#include "error/error.h"
#include "grivol/error.h"
#include "models/feedback.h"
#include "quilm/fwd.h"

namespace quilm_core::app {

// Posts the feedback to "/feedback" for the logged-in user (read lock of the user held
// throughout); nobody logged in: Msg "can't send feedback, not logged in".
Result<void> send_feedback(const quilm::Quilm& quilm, const models::feedback::Feedback& feedback);

}  // namespace quilm_core::app

namespace grivol {

// The clipper's error as the core reports it: QError::Grivol ("grivoy_error"), with the error's
// own texts. QTRY finds it beside the error type.
quilm_core::QError to_qerror(KError e);

}  // namespace grivol
