#include "sync/sync.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dyn_error/dyn_error.h"
#include "keys/keys.h"
#include "messaging/messaging.h"
#include "models/open_list.h"
#include "quilm/quilm.h"
#include "sync/detail/attachment.h"
#include "sync/detail/workers.h"
#include "sync/sites.h"
#include "sync/sync_model.h"
#include "util/logger.h"
#include "util/thread.h"

namespace quilm_core::sync {

namespace {

using models::sync_record::SyncRecord;

constexpr std::string_view TARGET = "quilm_core::quilm";
constexpr int DB_WAITS = 5;
constexpr auto DB_WAIT_PAUSE = std::chrono::seconds(1);

// The joins of shutdowns under way, so that a joining shutdown that finds no state can wait for
// them. Its mutex is a leaf: nothing is taken under it.
struct Joins {
    std::mutex mu;
    std::condition_variable ended;
    int running = 0;
};

Joins& joins() {
    static Joins j;
    return j;
}

// Counts one join from its making to its end.
class JoinRunning {
public:
    JoinRunning() {
        const std::lock_guard g(joins().mu);
        ++joins().running;
    }
    ~JoinRunning() {
        {
            const std::lock_guard g(joins().mu);
            --joins().running;
        }
        joins().ended.notify_all();
    }
    JoinRunning(const JoinRunning&) = delete;
    JoinRunning& operator=(const JoinRunning&) = delete;
};

bool has_db(quilm::Quilm& quilm) {
    return quilm.db->lock()->has_value();
}

// The profile's lists from the user database: keys found, bodies opened on the pool, each model
// passed to its in-memory update with one empty "add" record (no "sync:update" for a load). The
// caller holds the database's mutex; the key search and the updates take the profile and the
// user after it.
template <class M>
Result<void> load_list(quilm::Quilm& quilm, storage::Storage& db, std::string_view table,
                       SyncRecord& record) {
    auto stored = QTRY(db.all<M>(table));
    keys::find_models_keys(quilm, stored);
    auto opened = QTRY(models::protected_::map_open(quilm.work, std::move(stored)));
    for (auto& m : opened) QTRY(sync_model::mem_update(quilm, std::move(m), record));
    return {};
}

Result<void> load_profile(quilm::Quilm& quilm) {
    auto guard = quilm.db->lock();
    std::optional<storage::Storage>& slot = *guard;
    if (!slot) return fail(QError::wrap(QError::missing_field("Quilm.db"), LOAD_NO_DB_SITE));
    storage::Storage& db = *slot;
    SyncRecord record;
    QTRY(load_list<models::keychain::KeychainEntry>(quilm, db, "keychain", record));
    QTRY(load_list<models::space::Space>(quilm, db, "spaces", record));
    QTRY(load_list<models::board::Board>(quilm, db, "boards", record));
    auto invites = QTRY(db.all<models::invite::Invite>("invites"));
    for (auto& invite : invites) QTRY(sync_model::mem_update(quilm, std::move(invite), record));
    // The user's own private fields, opened on a copy so that no lock of the user is held while
    // the body is decrypted; the live user then takes what was opened.
    models::user::User copy = QTRY(quilm.user.read()->clone());
    QTRY(models::protected_::open(copy));
    auto user = quilm.user.write();
    user->settings = std::move(copy.settings);
    user->privkey = std::move(copy.privkey);
    return {};
}

// Notes read from the user database at a time while the notes are indexed: a start then holds
// a few pages beside the index whatever the number of notes, and a page is long enough that
// reading, finding keys and opening it cost little beyond the work itself.
constexpr int32_t NOTES_PER_PAGE = 1024;
constexpr std::string_view READER_THREAD = "quilm-index";

// The stored notes page after page in id order, each page's keys found and its bodies opened on
// the pool, by a thread of its own: while the start's thread indexes one page, the next ones are
// read and opened. At most one opened page waits to be taken, so no more than three pages are
// held at once (one indexed, one waiting, one read).
//
// Threads: start, next and the destructor on the owner's thread. The reader takes the database's
// mutex only while it reads one page, and then, with nothing else held, the profile and the user
// for the key search; its own mutex is a leaf. A page that cannot be opened is logged here, as
// the start's failure.
class NotePages {
public:
    using Page = Result<std::optional<std::vector<models::note::Note>>>;

    explicit NotePages(quilm::Quilm& quilm) : quilm_(quilm) {}
    // Stops the reader after the page in hand and joins it.
    ~NotePages();
    NotePages(const NotePages&) = delete;
    NotePages& operator=(const NotePages&) = delete;

    // Starts the reader; a thread that cannot be made is an io error.
    Result<void> start();
    // The next page (the notes of it that opened, possibly none), or nothing after the last.
    // After nothing or an error there are no more pages: it is not called again.
    Page next();

private:
    void run();
    Page read_page();
    // Waits until the waiting page has been taken and puts `page` in its place; false when told
    // to stop meanwhile.
    bool hand_over(Page page);

    quilm::Quilm& quilm_;
    // The reader's own: the last id read, and whether the table is read through.
    std::string after_;
    bool through_ = false;

    std::mutex mu_;
    std::condition_variable changed_;
    std::optional<Page> waiting_;  // guarded by mu_
    bool stop_ = false;            // guarded by mu_
    std::thread thread_;
};

NotePages::~NotePages() {
    {
        const std::lock_guard g(mu_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Result<void> NotePages::start() {
    try {
        thread_ = std::thread([this] {
            util::set_name(READER_THREAD);
            if (!util::run_guarded(READER_THREAD, [this] { run(); })) {
                (void)hand_over(fail(QError::msg(std::string(READER_THREAD) + " crashed")));
            }
        });
    } catch (const std::system_error& e) {
        return fail(QError(dyn_error::IoError::from_errno(e.code().value())));
    }
    return {};
}

NotePages::Page NotePages::next() {
    std::unique_lock lock(mu_);
    while (!waiting_) changed_.wait(lock);
    Page page = std::move(*waiting_);
    waiting_.reset();
    lock.unlock();
    changed_.notify_all();
    return page;
}

void NotePages::run() {
    for (;;) {
        Page page = read_page();
        const bool last = !page || !*page;
        if (!hand_over(std::move(page)) || last) return;
    }
}

bool NotePages::hand_over(Page page) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return stop_ || !waiting_; });
    if (stop_) return false;
    waiting_.emplace(std::move(page));
    lock.unlock();
    changed_.notify_all();
    return true;
}

NotePages::Page NotePages::read_page() {
    if (through_) return std::nullopt;
    std::vector<models::note::Note> page;
    {
        auto guard = quilm_.db->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(QError::wrap(QError::missing_data("Quilm.db"), INDEX_NO_DB_SITE));
        page = QTRY(db->page_after<models::note::Note>("notes", after_, NOTES_PER_PAGE));
    }
    through_ = page.size() < static_cast<size_t>(NOTES_PER_PAGE);
    // The next page starts after the last id read. A stored note always has its id; one that
    // lost it is left out of the reckoning, and a full page of such could go no further.
    bool advanced = false;
    for (auto it = page.rbegin(); it != page.rend() && !advanced; ++it) {
        const std::optional<std::string>& id = it->id;
        if (id) {
            after_ = *id;
            advanced = true;
        }
    }
    if (!advanced && !through_) return fail(QError::missing_field("Note.id"));
    if (page.empty()) return std::nullopt;
    keys::find_models_keys(quilm_, page);
    auto opened = models::protected_::map_open(quilm_.work, std::move(page));
    if (!opened) {
        QLOG_ERROR(TARGET, "quilm.index_notes() -- there was a problem indexing notes: {}",
                   opened.error().display());
        return fail(std::move(opened).error());
    }
    return std::move(*opened);
}

// The notes indexed into a fresh index, which takes the place of the one before only when all
// of them are in: a search meanwhile sees the old one.
Result<void> index_notes(quilm::Quilm& quilm) {
    auto index = QTRY(search::Search::create());
    {
        NotePages pages(quilm);
        QTRY(pages.start());
        // One transaction for all the pages; a note that cannot be indexed is logged and
        // skipped.
        QTRY(index.index_parts([&pages] { return pages.next(); }));
    }
    {
        auto slot = quilm.search.lock();
        *slot = std::move(index);
    }
    return {};
}

}  // namespace

Result<void> sync_start(const QuilmRef& q) {
    quilm::Quilm& quilm = *q;
    if (!has_db(quilm)) {
        for (int i = 0; i < DB_WAITS; ++i) {
            if (has_db(quilm)) break;
            QLOG_INFO(TARGET, "quilm.check_db_exists() -- waiting on `quilm.db`...");
            env::StopFlag never;
            quilm.env.sleep_for(DB_WAIT_PAUSE, never);
        }
    }
    if (!has_db(quilm)) return fail(QError::wrap(QError::missing_field("Quilm.db"), NO_DB_SITE));
    // A new run retires the threads of an earlier one, even before this start gets the lock.
    quilm.sync_config->write()->next_run();
    auto start_guard = quilm.sync_start_lock.lock();
    // What incoming sync queued before the load is in the database the load reads. What it
    // queues from here on waits for the start lock and reaches memory after the load, so a
    // change committed while the profile loads or the notes are indexed is never lost.
    {
        std::shared_ptr<quilm::IncomingQueue> incoming = quilm.sync_config->read()->incoming_sync;
        incoming->clear();
    }
    attachment::complete_uploads(quilm);
    auto state = QTRY(start(quilm.sync_config, quilm.api, quilm.db, quilm.env));
    *quilm.sync_state.write() = std::move(state);

    QTRY(load_profile(quilm));
    QTRY(messaging::ui_event("profile:loaded", nullptr));
    QTRY(index_notes(quilm));
    QTRY(messaging::ui_event("profile:indexed", nullptr));
    return {};
}

void sync_pause(quilm::Quilm& quilm) {
    auto guard = quilm.sync_state.read();
    const std::optional<quilm::SyncState>& state = *guard;
    if (state) state->pause();
}

void sync_resume(quilm::Quilm& quilm) {
    auto guard = quilm.sync_state.read();
    const std::optional<quilm::SyncState>& state = *guard;
    if (state) state->resume();
}

bool sync_running(const quilm::Quilm& quilm) {
    auto guard = quilm.sync_state.read();
    const std::optional<quilm::SyncState>& state = *guard;
    return state && state->enabled();
}

Result<void> sync_shutdown(quilm::Quilm& quilm, bool join) {
    // The state is taken out and the threads told to stop under the lock; they are joined after
    // it is released, so no command waits on a join for the sync state. A joining shutdown that
    // finds no state waits for the joins under way, so every joining caller returns with the
    // threads gone, as when the lock was held across the join.
    std::optional<quilm::SyncState> state;
    std::optional<JoinRunning> counted;
    {
        auto guard = quilm.sync_state.write();
        state = std::exchange(*guard, std::nullopt);
        // Also without a state: a start under way (waiting on its first load) stops too.
        quilm.sync_config->write()->stop_threads();
        if (state && join) counted.emplace();
    }
    QLOG_INFO(TARGET, "quilm.sync_shutdown() -- has state? {}", state.has_value());
    if (!state) {
        if (join) {
            std::unique_lock g(joins().mu);
            joins().ended.wait(g, [] { return joins().running == 0; });
        }
        return {};
    }
    if (join) {
        auto& handles = state->join_handles;
        QLOG_INFO(TARGET, "quilm.sync_shutdown() -- waiting on {} handles", handles.size());
        for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
            if (it->thread.joinable()) it->thread.join();
            if (it->crashed->load()) {
                QLOG_ERROR(TARGET, "quilm::sync_shutdown() -- problem joining thread: {}",
                           it->name);
            }
        }
    }
    state.reset();
    counted.reset();
    *quilm.connected.write() = false;
    return {};
}

}  // namespace quilm_core::sync
