#pragma once
// models::feedback::Feedback: a free-text message from the user to the server. Not a protected
// model: nothing in it is encrypted, and it is neither stored nor synced.

#include <string>

#include "error/error.h"
#include "models/model.h"
#include "ravo/ravo.h"

namespace quilm_core::models::feedback {

inline constexpr error::Site FEEDBACK_SITE{"src/models/feedback", 18};

struct Feedback {
    static constexpr std::string_view RECORD_NAME = "Feedback";
    std::string body;

    static constexpr auto FIELDS = model::table(model::req("body", &Feedback::body));
};

}  // namespace quilm_core::models::feedback

namespace ravo {
template <>
struct Reader<quilm_core::models::feedback::Feedback> {
    static std::expected<quilm_core::models::feedback::Feedback, std::string> read(const Value& v);
};
template <>
struct Writer<quilm_core::models::feedback::Feedback> {
    static std::expected<Value, std::string> write(const quilm_core::models::feedback::Feedback& f);
};
}  // namespace ravo
