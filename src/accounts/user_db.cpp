#include "accounts/detail/user_db.h"

#include "accounts/detail/auth.h"
#include "config/keys.h"
#include "quilm/quilm.h"
#include "schema/schema.h"

namespace quilm_core::accounts::user_db {

namespace {

// The server address as it appears in the database name: only ASCII letters and digits stay, so
// that the name is a plain file name whatever the address holds.
std::string clean_endpoint(std::string_view endpoint) {
    std::string out;
    out.reserve(endpoint.size());
    for (char c : endpoint) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

}  // namespace

Result<std::string> location(const std::string& user_id) {
    QTRY(auth::check_user_id(user_id));
    auto endpoint = config::get(config::API_ENDPOINT);
    if (!endpoint) return fail(QError(std::move(endpoint).error()));
    std::string name = "quilm-user-";
    name += user_id;
    name += "-srv-";
    name += clean_endpoint(*endpoint);
    return storage::db_location(name);
}

Result<storage::Storage> create(quilm::Quilm& quilm) {
    auto user_id = QTRY(quilm.get_user_id());
    auto where = QTRY(location(user_id));
    return storage::Storage::open(where, schema::get_schema(), storage::Journal::WriteAhead);
}

Result<void> open(quilm::Quilm& quilm) {
    auto db = QTRY(create(quilm));
    auto guard = quilm.db->lock();
    std::optional<storage::Storage>& slot = *guard;
    // An earlier login's database is closed before it goes (its close error only means it was
    // already detached from its file).
    if (slot) (void)slot->close();
    slot = std::move(db);
    return {};
}

}  // namespace quilm_core::accounts::user_db
