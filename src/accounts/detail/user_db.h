#pragma once
// accounts::user_db: where the logged-in user's database lives, and opening it.
//
// One database per user and server: "quilm-user-<user id>-srv-<endpoint>", the endpoint being
// `api.endpoint` with every character outside a-z, A-Z and 0-9 removed, at the location that
// storage::db_location gives for that name (":memory:" when the data folder is ":memory:").

#include <string>

#include "error/error.h"
#include "quilm/fwd.h"
#include "storage/storage.h"

namespace quilm_core::accounts::user_db {

// The location of `user_id`'s database on the configured server.
Result<std::string> location(const std::string& user_id);
// Opens the logged-in user's database (Quilm::get_user_id) with the model schema; the caller
// puts it in `Quilm::db`.
Result<storage::Storage> create(quilm::Quilm& quilm);
// Opens it (create) and puts it in `Quilm::db`, in place of a database held there, which is
// closed. Holds the database's mutex only for the swap.
Result<void> open(quilm::Quilm& quilm);

}  // namespace quilm_core::accounts::user_db
