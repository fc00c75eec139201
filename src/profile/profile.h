#pragma once
// profile::Profile: the in-memory lists of the logged-in user: the keychain, the spaces, the
// boards and the invites. It lives in Quilm::profile behind a reader-writer lock and is emptied
// at logout. Whoever reads or changes it holds that lock; nothing here locks.

#include <utility>
#include <vector>

#include "error/error.h"
#include "models/board.h"
#include "models/invite.h"
#include "models/keychain.h"
#include "models/space.h"
#include "models/user.h"
#include "ravo/ravo.h"

namespace quilm_core::quilm {
class Quilm;
}

namespace quilm_core::profile {

using QuilmRef = std::shared_ptr<quilm::Quilm>;

struct Profile {
    models::keychain::Keychain keychain;
    std::vector<models::space::Space> spaces;
    std::vector<models::board::Board> boards;
    std::vector<models::invite::Invite> invites;

    // Empties every list (logout).
    void clear() { *this = Profile{}; }

    // The export document of the profile, and its import through the sync path.
    static Result<ravo::Value> export_profile(const QuilmRef&) {
        return fail(QError::not_implemented());
    }
    static Result<ravo::Value> import_profile(const QuilmRef&, const ravo::Value& /*mode*/,
                                              const ravo::Value& /*data*/) {
        return fail(QError::not_implemented());
    }
    // The reply of "profile:load": the user's and the profile's lists.
    static Result<ravo::Value> load_reply(const models::user::User&, const Profile&) {
        return fail(QError::not_implemented());
    }
};

}  // namespace quilm_core::profile
