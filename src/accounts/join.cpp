// Joining: the new account on the server, the new user logged in on this device, and the
// default profile (three spaces, three boards, the "default_space" setting) written through the
// sync path, so that it is stored encrypted and queued for the server.
//
// The new user is built on its own and swapped into the state object once the server has
// accepted it; the default space is set on a copy that is saved without any lock of the user
// held (the save takes the user database's mutex), then taken over by the live user.

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "accounts/accounts.h"
#include "accounts/detail/auth.h"
#include "accounts/detail/user_db.h"
#include "api/api.h"
#include "crypto/low/asym.h"
#include "messaging/messaging.h"
#include "model_id/model_id.h"
#include "models/board.h"
#include "models/protected.h"
#include "models/space.h"
#include "quilm/quilm.h"
#include "sync/sync_model.h"
#include "util/logger.h"

namespace quilm_core::accounts {

namespace {

using models::sync_record::SyncRecord;
using models::sync_record::SyncType;
using ravo::Value;
using sync::sync_model::SyncAction;

constexpr const char* TARGET = "quilm_core::models::user";

struct DefaultSpace {
    const char* title;
    const char* color;
};
constexpr DefaultSpace PERSONAL{"Personal", "#408080"};
constexpr DefaultSpace OTHER_SPACES[] = {{"Work", "#439645"}, {"Home", "#800000"}};
constexpr const char* DEFAULT_BOARDS[] = {"Bookmarks", "Photos", "Passwords"};
constexpr DefaultSpace IMPORTED{"Imported", "#b7479b"};

Result<void> join_steps(quilm::Quilm& quilm, const std::string& typed_name,
                        const std::string& password) {
    QTRY(auth::check_lengths(typed_name, password));
    QTRY(models::user::validate_user(typed_name, password));
    const std::string username = auth::lower(typed_name);
    auto [key, auth_text] = QTRY(auth::generate_auth(username, password, 0));
    auto pair = crypto::low::asym::keygen();
    User fresh;
    fresh.key = key;
    fresh.username = username;
    fresh.pubkey = std::move(pair.public_key);
    fresh.privkey = std::move(pair.secret_key);
    auto data = QTRY(models::protected_::seal(fresh));

    quilm.api->set_auth(username, auth_text);
    api::ApiReq req;
    req.data = Value::object();
    req.data["auth"] = auth_text;
    req.data["data"] = std::move(data);
    req.data["username"] = username;
    auto reply = QTRY(quilm.api->post<Value>("/users", std::move(req)));
    auto id = ravo::get<std::string>({"id"}, reply);
    if (!id) return fail(QError(std::move(id).error()));
    QTRY(auth::check_user_id(*id));
    auto record = ravo::walk({"data"}, reply);
    if (!record) return fail(QError(std::move(record).error()));
    QTRY(fresh.merge_fields(**record));
    fresh.id = *id;
    fresh.key = key;
    fresh.auth = auth_text;
    fresh.logged_in = true;
    QTRY(models::protected_::open(fresh));
    *quilm.user.write() = std::move(fresh);
    QLOG_DEBUG(TARGET, "user::join() -- auth success, joined and logged in");
    return {};
}

// The account on the server and the user in memory. A failure leaves the live user as it was
// and the API client without credentials (an account the server did make stays there).
Result<void> join(quilm::Quilm& quilm, const std::string& username, const std::string& password) {
    auto done = join_steps(quilm, username, password);
    if (!done) quilm.api->clear_auth();
    return done;
}

Result<std::string> text_at(const Value& item, std::string_view key) {
    auto text = ravo::get<std::string>({key}, item);
    if (!text) return fail(QError(std::move(text).error()));
    return std::move(*text);
}

Result<std::string> saved_id(const Value& saved) {
    return text_at(saved, "id");
}

// A new id of this client for a migrated item that keeps the creation time of its old "id".
Result<std::string> val_to_new_id(const Value& item) {
    const std::string old_id = QTRY(text_at(item, "id"));
    const int64_t ms = QTRY(model_id::id_timestamp(old_id));
    return model_id::cid_w_timestamp(static_cast<uint64_t>(ms));
}

// The members of the older format's encryption mean nothing here: the item is sealed anew.
void drop_old_sealing(Value& item) {
    item.erase("keys");
    item.erase("body");
}

// The migrated boards, then the notes, into the space `space_id`. A board titled under a
// migrated parent board is titled "<parent title>/<title>"; a note goes to the new board of the
// first of its old boards that was migrated. Boards are saved one by one; the notes go through
// the sync path together, as the host's adds would, attachments included. The first failure ends
// the import; what was saved before it stays.
Result<void> import_migrated(const QuilmRef& q, const std::string& user_id,
                             const std::string& space_id, migrate::MigrateResult migrated) {
    quilm::Quilm& quilm = *q;
    std::unordered_map<std::string, std::string> titles;
    for (const Value& board : migrated.boards) {
        std::string id = QTRY(text_at(board, "id"));
        titles.insert_or_assign(std::move(id), QTRY(text_at(board, "title")));
    }
    std::unordered_map<std::string, std::string> new_board_ids;
    for (Value& data : migrated.boards) {
        const std::string old_id = QTRY(text_at(data, "id"));
        const std::string new_id = QTRY(val_to_new_id(data));
        std::string title = QTRY(text_at(data, "title"));
        if (auto parent = ravo::get_opt<std::string>({"parent_id"}, data)) {
            if (auto found = titles.find(*parent); found != titles.end())
                title = fmt::format("{}/{}", found->second, title);
        }
        drop_old_sealing(data);
        data["id"] = new_id;
        data["user_id"] = user_id;
        data["space_id"] = space_id;
        data["title"] = title;
        new_board_ids.insert_or_assign(old_id, new_id);
        auto board = ravo::from_value<models::board::Board>(data);
        if (!board) return fail(QError(std::move(board).error()));
        QTRY(sync::sync_model::save_model(SyncAction::Add, quilm, *board, false));
    }

    std::vector<SyncRecord> records;
    records.reserve(migrated.notes.size());
    for (Value& data : migrated.notes) {
        std::vector<std::string> old_boards;
        if (auto list = ravo::get_opt<std::vector<std::string>>({"boards"}, data)) {
            old_boards = std::move(*list);
        } else if (auto one = ravo::get_opt<std::string>({"board_id"}, data)) {
            old_boards.push_back(std::move(*one));
        }
        const std::string new_id = QTRY(val_to_new_id(data));
        drop_old_sealing(data);
        data["id"] = new_id;
        data["user_id"] = user_id;
        data["space_id"] = space_id;
        for (const std::string& old : old_boards) {
            if (auto found = new_board_ids.find(old); found != new_board_ids.end()) {
                data["board_id"] = found->second;
                break;
            }
        }
        SyncRecord record;
        record.action = SyncAction::Add;
        record.type = SyncType::Note;
        record.item_id = new_id;
        record.data = std::move(data);
        records.push_back(std::move(record));
    }
    migrated.notes.clear();
    // Handed over: each note's attachment text goes into its save and no copy of it is made.
    return sync::sync_model::dispatch_many(q, std::move(records),
                                           [](size_t) -> Result<void> { return {}; });
}

}  // namespace

Result<std::string> save_space(quilm::Quilm& quilm, const std::string& user_id,
                               const std::string& title, const std::string& color) {
    models::space::Space space;
    QTRY(space.generate_key());
    space.user_id = user_id;
    space.title = title;
    space.color = color;
    auto saved = QTRY(sync::sync_model::save_model(SyncAction::Add, quilm, space, false));
    return saved_id(saved);
}

Result<std::string> save_board(quilm::Quilm& quilm, const std::string& user_id,
                               const std::string& space_id, const std::string& title) {
    models::board::Board board;
    QTRY(board.generate_key());
    board.user_id = user_id;
    board.space_id = space_id;
    board.title = title;
    auto saved = QTRY(sync::sync_model::save_model(SyncAction::Add, quilm, board, false));
    return saved_id(saved);
}

Result<void> post_join(const QuilmRef& q, std::optional<migrate::MigrateResult> migrated) {
    quilm::Quilm& quilm = *q;
    const std::string user_id = QTRY(quilm.user.read()->id_or_else());
    const std::string personal = QTRY(save_space(quilm, user_id, PERSONAL.title, PERSONAL.color));
    for (const auto& s : OTHER_SPACES) QTRY(save_space(quilm, user_id, s.title, s.color));
    for (const char* title : DEFAULT_BOARDS) QTRY(save_board(quilm, user_id, personal, title));
    std::string default_space = personal;
    if (migrated) {
        default_space = QTRY(save_space(quilm, user_id, IMPORTED.title, IMPORTED.color));
        QTRY(import_migrated(q, user_id, default_space, std::move(*migrated)));
    }
    User copy = QTRY(quilm.user.read()->clone());
    if (!copy.settings) copy.settings.emplace();
    (*copy.settings)["default_space"] = default_space;
    QTRY(sync::sync_model::save_model(SyncAction::Edit, quilm, copy, false));
    auto user = quilm.user.write();
    user->settings = std::move(copy.settings);
    user->body = std::move(copy.body);
    user->keys = std::move(copy.keys);
    return {};
}

Result<void> do_join(const QuilmRef& q, const std::string& username, const std::string& password,
                     std::optional<migrate::MigrateResult> migrated) {
    quilm::Quilm& quilm = *q;
    QTRY(join(quilm, username, password));
    quilm.set_user_id();
    QTRY(user_db::open(quilm));
    QTRY(post_join(q, std::move(migrated)));
    return messaging::ui_event("user:login", nullptr);
}

Result<ravo::Value> load_reply(const User& user, const profile::Profile& profile) {
    Value out = Value::object();
    out["user"] = QTRY(user.to_json());
    auto list = [](const auto& models) -> Result<Value> {
        Value items = Value::array();
        for (const auto& m : models) {
            auto json = ravo::to_value(m);
            if (!json) return fail(QError(std::move(json).error()));
            items.push_back(std::move(*json));
        }
        return items;
    };
    out["spaces"] = QTRY(list(profile.spaces));
    out["boards"] = QTRY(list(profile.boards));
    out["invites"] = QTRY(list(profile.invites));
    return out;
}

}  // namespace quilm_core::accounts
