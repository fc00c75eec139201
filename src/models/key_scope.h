#pragma once
// models::KeyScope: what finding a model's keys reads: the profile's spaces and boards and the
// logged-in user. The caller holds them under their own locks (the profile's, then the user's,
// in the state object's lock order) for as long as the scope lives; the key searches take no
// lock at all.

#include <vector>

#include "models/board.h"
#include "models/space.h"
#include "models/user.h"

namespace quilm_core::models {

struct KeyScope {
    const std::vector<space::Space>& spaces;
    const std::vector<board::Board>& boards;
    const user::User& user;
};

}  // namespace quilm_core::models
