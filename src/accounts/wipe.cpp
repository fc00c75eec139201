// Logging out and wiping local data: the logged-in state is forgotten step by step, each of the
// state object's locks taken alone or in rank order, and the wipes then remove files.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "accounts/accounts.h"
#include "accounts/detail/auth.h"
#include "accounts/detail/token.h"
#include "accounts/detail/user_db.h"
#include "config/keys.h"
#include "messaging/internal_events.h"
#include "messaging/messaging.h"
#include "notes/files.h"
#include "quilm/quilm.h"
#include "sync/sync.h"
#include "unicode/utf8.h"
#include "util/logger.h"

namespace quilm_core::accounts {

namespace {

constexpr const char* TARGET = "quilm_core::accounts::wipe";
constexpr const char* QUILM_PREFIX = "quilm-";
// The sync threads were told to quit; this gives them time to leave before their database goes.
constexpr auto WIPE_PAUSE = std::chrono::seconds(5);

void pause_for_sync(quilm::Quilm& quilm) {
    const env::StopFlag never;
    quilm.env.sleep_for(WIPE_PAUSE, never);
}

// Keeps the first failure of a run that goes on after failures.
struct FirstError {
    std::optional<QError> error;
    void note(Result<void> r) {
        if (!r && !error) error.emplace(std::move(r).error());
    }
    Result<void> result() {
        if (error) return fail(std::move(*error));
        return {};
    }
};

// The folder the application wipe clears: both settings are required, as every other reader of
// the data folder's files expects them.
Result<std::string> app_data_folder() {
    auto test_folder = config::get(config::INTEGRATION_TESTS_DATA_FOLDER);
    if (!test_folder) return fail(QError(std::move(test_folder).error()));
    auto data_folder = config::get(config::DATA_FOLDER);
    if (!data_folder) return fail(QError(std::move(data_folder).error()));
    if (*data_folder == ":memory:") return std::move(*test_folder);
    return std::move(*data_folder);
}

// The user's database with its side files, the user's attachments and saved login. Goes on past
// a failure, so that one file that cannot go does not keep the others; the first failure is the
// result. A file already gone is no failure. `user_id` has passed auth::check_user_id.
Result<void> remove_user_files(quilm::Quilm& quilm, const std::string& user_id) {
    FirstError first;
    auto location = user_db::location(user_id);
    if (!location) {
        first.note(fail(std::move(location).error()));
    } else if (*location != ":memory:") {
        QLOG_INFO(TARGET, "quilm.wipe_user_data() -- removing {}", *location);
        // The database's own side files go with it: a write-ahead log and its index are
        // removed by the last close, but a process that died leaves them behind.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            first.note(quilm.env.remove_file(*location + suffix));
        }
    }
    auto attachments = notes::files::file_finder_all(user_id, std::nullopt);
    if (!attachments) {
        first.note(fail(std::move(attachments).error()));
    } else {
        for (const std::string& path : *attachments) {
            first.note(quilm.env.remove_file(path));
            QLOG_INFO(TARGET, "quilm.wipe_user_data() -- removing {}", path);
        }
    }
    first.note(token::remove_saved_login(user_id));
    return first.result();
}

}  // namespace

void user_logout(quilm::Quilm& quilm) {
    bool was_logged_in = false;
    {
        auto user = quilm.user.write();
        if (user->logged_in) {
            user->key.reset();
            user->auth.reset();
            user->logged_in = false;
            was_logged_in = true;
        }
    }
    // The client's authorization has a lock of its own, taken with no lock of the state held.
    if (was_logged_in) quilm.api->clear_auth();
}

Result<void> logout(quilm::Quilm& quilm) {
    quilm.profile.write()->clear();
    QTRY(sync::sync_shutdown(quilm, false));
    {
        auto db = quilm.db->lock();
        std::optional<storage::Storage>& current = *db;
        if (current) {
            // On a failed close the storage stays, already detached from its file.
            QTRY(current->close());
            current.reset();
        }
    }
    quilm.search.lock()->reset();
    {
        auto user_id = quilm.user_id.write();
        user_id->reset();
        quilm.sync_config->write()->user_id.reset();
    }
    user_logout(quilm);
    *quilm.user.write() = User{};
    *quilm.connected.write() = false;
    return messaging::ui_event("user:logout", nullptr);
}

Result<void> wipe_user_data(quilm::Quilm& quilm) {
    const std::string user_id = QTRY(quilm.get_user_id());
    // The id names files below: a malformed one stops the wipe before anything is touched.
    QTRY(auth::check_user_id(user_id));
    QTRY(sync::sync_shutdown(quilm, false));
    pause_for_sync(quilm);
    QTRY(logout(quilm));
    return remove_user_files(quilm, user_id);
}

Result<void> ask_deleted_user_wipe(quilm::Quilm& quilm) {
    const std::string user_id = QTRY(quilm.get_user_id());
    return messaging::app_event(messaging::internal::DELETED_USER_WIPE, user_id);
}

Result<void> wipe_deleted_user(quilm::Quilm& quilm, const std::string& user_id) {
    QTRY(auth::check_user_id(user_id));
    auto account = quilm.account_lock.lock();
    const bool logged_in = *quilm.user_id.read() == user_id;
    if (logged_in) return wipe_user_data(quilm);
    // Logged out, or another user logged in, before the wipe's turn came: the deleted user's
    // files go, and nobody's session with them.
    QLOG_INFO(TARGET,
              "quilm.wipe_user_data() -- the deleted user is not logged in; removing "
              "its files only");
    return remove_user_files(quilm, user_id);
}

Result<void> wipe_app_data(quilm::Quilm& quilm) {
    QTRY(sync::sync_shutdown(quilm, false));
    pause_for_sync(quilm);
    QTRY(logout(quilm));

    // Held to the end, so that nobody uses the key/value database between its close and its
    // replacement.
    auto kv = quilm.kv->write();
    QTRY(kv->close());
    const std::string folder = QTRY(app_data_folder());
    QLOG_DEBUG(TARGET, "quilm.wipe_app_data() -- wiping everything in {}", folder);

    auto names = QTRY(quilm.env.list_dir(folder));
    for (const std::string& name : names) {
        std::string path = folder;
        path += '/';
        path += name;
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(path, ec);
        if (ec) return fail(QError(dyn_error::IoError::from_errno(ec.value())));
        if (std::filesystem::is_directory(status)) continue;
        const bool ours = name.starts_with(QUILM_PREFIX);
        const bool text = unicode::is_utf8(name);
        if (!text && !ours) {
            QLOG_WARN(TARGET, "quilm.wipe_app_data() -- skipping a file whose name is not UTF-8");
            continue;
        }
        if (!ours) continue;
        QTRY(quilm.env.remove_file(path));
        if (text) {
            QLOG_INFO(TARGET, "quilm.wipe_app_data() -- removing {}", path);
        } else {
            QLOG_INFO(TARGET, "quilm.wipe_app_data() -- removing a file of {} (name not UTF-8)",
                      folder);
        }
    }

    auto attachments = QTRY(notes::files::file_finder_all(std::nullopt, std::nullopt));
    for (const std::string& path : attachments) {
        QTRY(quilm.env.remove_file(path));
        QLOG_INFO(TARGET, "quilm.wipe_app_data() -- removing {}", path);
    }

    *kv = QTRY(quilm::Quilm::open_kv());
    return {};
}

}  // namespace quilm_core::accounts
