#pragma once
// profile::Profile: the in-memory lists of the logged-in user: the keychain, the spaces, the
// boards and the invites. It lives in Quilm::profile behind a reader-writer lock and is emptied
// at logout. Whoever reads or changes it holds that lock; nothing here locks.

#include <vector>

#include "models/board.h"
#include "models/invite.h"
#include "models/keychain.h"
#include "models/space.h"

namespace quilm_core::profile {

struct Profile {
    models::keychain::Keychain keychain;
    std::vector<models::space::Space> spaces;
    std::vector<models::board::Board> boards;
    std::vector<models::invite::Invite> invites;

    // Empties every list (logout).
    void clear() { *this = Profile{}; }
};

}  // namespace quilm_core::profile
