#include "sync/sync_model.h"

#include <algorithm>
#include <atomic>
#include <concepts>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keys/keys.h"
#include "messaging/messaging.h"
#include "models/board.h"
#include "models/file.h"
#include "models/invite.h"
#include "models/key_scope.h"
#include "models/note.h"
#include "models/open_list.h"
#include "models/protected.h"
#include "models/space.h"
#include "models/user.h"
#include "models/validate.h"
#include "quilm/quilm.h"
#include "sync/detail/queue.h"
#include "util/logger.h"
#include "util/work.h"

namespace quilm_core::sync::sync_model {

namespace protected_ = models::protected_;
using models::json_of;
using models::board::Board;
using models::invite::Invite;
using models::keychain::KeychainEntry;
using models::note::Note;
using models::space::Space;
using models::sync_record::SyncAction;
using models::sync_record::SyncRecord;
using models::sync_record::SyncType;
using models::user::User;

namespace {

constexpr std::string_view LOG_TARGET = "quilm_core::sync::sync_model";

// The sync type of each model's records; a keychain entry's is "keychain".
template <class M>
constexpr SyncType SYNC_TYPE = SyncType::User;
template <>
constexpr SyncType SYNC_TYPE<KeychainEntry> = SyncType::Keychain;
template <>
constexpr SyncType SYNC_TYPE<Space> = SyncType::Space;
template <>
constexpr SyncType SYNC_TYPE<Board> = SyncType::Board;
template <>
constexpr SyncType SYNC_TYPE<Note> = SyncType::Note;
template <>
constexpr SyncType SYNC_TYPE<Invite> = SyncType::Invite;
template <>
constexpr SyncType SYNC_TYPE<models::file::FileData> = SyncType::File;

// Boards and notes live in a space whose key wraps theirs.
template <class M>
concept InSpace = std::same_as<M, Board> || std::same_as<M, Note>;

template <class M>
QError no_db(error::Site site) {
    return QError::wrap(QError::missing_field(fmt::format("Quilm.db ({})", M::TYPE_WORD)), site);
}

// An edit completed from its stored copy: the stored public fields first, then the model's own
// JSON without "user_id" over them, so the model's own values win except the owner; the stored
// key references win when there are any.
template <class M>
Result<void> merge_stored(M& model, const M& stored) {
    auto own = QTRY(json_of(model));
    QTRY(ravo::remove({"user_id"}, own));
    auto stored_public = QTRY(protected_::get_serializable_data(stored, false));
    QTRY(model.merge_fields(stored_public));
    QTRY(model.merge_fields(own));
    if (stored.keys) model.keys = stored.keys;
    return {};
}

// A board or note is saved only into a space whose key the profile holds, so that its key is
// always wrapped for the space and a peer of the space can open it.
Result<void> require_space_key(quilm::Quilm& quilm, const std::string& space_id) {
    {
        auto profile = quilm.profile.read();
        for (const auto& s : profile->spaces) {
            if (s.id && *s.id == space_id && s.key) return {};
        }
    }
    std::optional<std::string> id(space_id);
    return fail(QError::wrap(
        QError::not_found(fmt::format("key for `space` not found ({})", keys::id_debug(id))),
        keys::NOT_FOUND_SITE));
}

template <class M>
Result<std::vector<models::keychain::KeyRef<crypto::key::Key>>> parent_keys(quilm::Quilm& quilm,
                                                                            const M& model) {
    if constexpr (InSpace<M>) {
        auto profile = quilm.profile.read();
        auto user = quilm.user.read();
        const models::KeyScope scope{profile->spaces, profile->boards, *user};
        return protected_::get_keyrefs(model, scope);
    } else {
        (void)quilm;
        (void)model;
        return std::vector<models::keychain::KeyRef<crypto::key::Key>>{};
    }
}

// The sync path's save (add or edit) and delete of one keychain entry.
Result<void> save_entry(quilm::Quilm& quilm, const KeychainEntry& entry, bool add,
                        bool skip_remote_sync) {
    KeychainEntry copy = QTRY(entry.clone());
    QTRY(save_model(add ? SyncAction::Add : SyncAction::Edit, quilm, copy, skip_remote_sync));
    return {};
}
Result<void> delete_entry(quilm::Quilm& quilm, const std::string& id, bool skip_remote_sync) {
    return delete_model<KeychainEntry>(quilm, id, skip_remote_sync);
}

}  // namespace

template <class M>
Result<void> outgoing(const M& model, SyncAction action, const std::string& user_id,
                      storage::Storage& db, bool skip_remote_sync) {
    const std::string id = QTRY(model.id_or_else());
    // The stored document and the queued record's data are the same public part: made once.
    std::optional<ravo::Value> stored;
    // A queued add that refers to the document being replaced or removed keeps it.
    QTRY(queue::pin_referred(db, SYNC_TYPE<M>, id));
    if (action == SyncAction::Delete) {
        QTRY(db.remove(model));
    } else {
        stored = QTRY(protected_::data_for_storage(model));
        QTRY(db.save_document(storage::TABLE<M>, *stored));
    }
    if (skip_remote_sync) return {};
    SyncRecord record;
    QTRY(record.generate_id());
    record.action = action;
    record.user_id = user_id;
    record.type = SYNC_TYPE<M>;
    record.item_id = id;
    if (action == SyncAction::Delete) {
        record.data = ravo::Value{{"id", record.item_id}};
    } else {
        record.data = std::move(stored);
    }
    return db.save(record);
}

Result<void> keep_queued_data(storage::Storage& db, SyncType type, const std::string& item_id) {
    return queue::pin_referred(db, type, item_id);
}

template <class M>
Result<void> incoming(storage::Storage& db, SyncRecord& record) {
    if (record.action == SyncAction::Delete) {
        M empty{};
        empty.id = record.item_id;
        return db.remove(empty);
    }
    if (!record.data) {
        return fail(QError::wrap(
            QError::missing_field(fmt::format("SyncItem.data ({} / {})",
                                              models::model::id_or_no_id(record.id),
                                              models::sync_record::json_name(record.type))),
            INCOMING_NO_DATA_SITE));
    }
    if (ravo::get<bool>({"missing"}, *record.data)) return {};
    ravo::Value data = std::move(*record.data);
    record.data.reset();
    if (util::logger::enabled(util::logger::Level::Debug)) {
        auto text = ravo::stringify(data);
        if (!text) return fail(QError(std::move(text).error()));
        QLOG_DEBUG(LOG_TARGET, "sync::incoming() -- {} / data: {}",
                   models::sync_record::json_name(record.type), dyn_error::debug_quote(*text));
    }
    auto model = QTRY(models::model::from_value<M>(data));
    QTRY(db.save(model));
    record.data = QTRY(protected_::get_serializable_data(model, false));
    return {};
}

// The record of a local change of `model` as memory and the host's "sync:update" take it.
template <class M>
Result<SyncRecord> local_record(const M& model, SyncAction action) {
    SyncRecord record;
    record.action = action;
    record.user_id = "0";
    record.item_id = QTRY(model.id_or_else());
    record.type = SYNC_TYPE<M>;
    auto written = ravo::to_value(model);
    if (!written) return fail(QError::msg(std::move(written).error().display()));
    record.data = std::move(*written);
    return record;
}

template <class M>
Result<void> run_mem_update(quilm::Quilm& quilm, M model, SyncAction action) {
    SyncRecord record = QTRY(local_record(model, action));
    QTRY(mem_update(quilm, std::move(model), record));
    if (quilm.sync_ready()) QTRY(messaging::ui_event("sync:update", record));
    return {};
}

template <class M>
Result<ravo::Value> save_model(SyncAction action, quilm::Quilm& quilm, M& model,
                               bool skip_remote_sync) {
    return save_model(action, quilm, model, skip_remote_sync, SaveSteps<M>{});
}

namespace {

// A save on its way: its action, its model and its steps (each held by the caller).
template <class M>
struct Saving {
    SyncAction action;
    M* model;
    const SaveSteps<M>* steps;
};

// The part of a save before its model is sealed: validated, completed from its stored copy
// (edit) or given an id and a key (add), its key found and wrapped for its parents, the
// caller's prepare step; a space's key goes to the keychain.
template <class M>
Result<void> prepare_save(quilm::Quilm& quilm, const Saving<M>& saving, bool skip_remote_sync) {
    M& model = *saving.model;
    const SaveSteps<M>& steps = *saving.steps;
    QTRY(models::validate::do_validate(model, M::TYPE_WORD));
    {
        auto db = quilm.db->lock();
        if (!db->has_value()) return fail(no_db<M>(SAVE_FIRST_LOCK_SITE));
        if (saving.action == SyncAction::Add) {
            QTRY(model.generate_id());
            QTRY(model.generate_key());
        } else {
            auto id = QTRY(model.id_or_else());
            auto stored = QTRY((*db)->template get<M>(storage::TABLE<M>, id));
            if (stored && steps.merge_stored) {
                QTRY(merge_stored(model, *stored));
            } else if (stored && stored->keys) {
                model.keys = stored->keys;
            }
        }
    }
    if constexpr (InSpace<M>) QTRY(require_space_key(quilm, model.space_id));
    if constexpr (std::same_as<M, User>) {
        // The user is saved from a copy that carries its key; the live user is not read.
        QTRY(model.key_or_else());
    } else {
        QTRY(keys::find_model_key(quilm, model));
    }
    auto parents = QTRY(parent_keys(quilm, model));
    QTRY(protected_::generate_subkeys(model, parents));
    if (steps.prepare) QTRY(steps.prepare(model));
    if constexpr (std::same_as<M, Space>) {
        QTRY(save_key(quilm, QTRY(model.id_or_else()), QTRY(model.key_or_else()), "space",
                      skip_remote_sync));
    }
    return {};
}

// A copy of the user database's store, for work on the pool that follows its schema.
template <class M>
Result<std::shared_ptr<const brenz::Brenz>> store_planner(quilm::Quilm& quilm) {
    auto guard = quilm.db->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return fail(no_db<M>(SAVE_SECOND_LOCK_SITE));
    return std::make_shared<const brenz::Brenz>(db->store());
}

// The stored forms of a batch's sealed models, made ready for the store on the pool in a few
// parts (about four per pool thread) rather than one after another under the user database's
// mutex: their ids, texts and index rows, by `planner`, a copy of the user database's store.
// The documents are freed on the pool as they are read.
Result<std::vector<brenz::NewDocument>> prepared_on_pool(
    util::WorkPool& pool, const std::shared_ptr<const brenz::Brenz>& planner,
    std::string_view table, const std::shared_ptr<std::vector<ravo::Value>>& docs) {
    const size_t n = docs->size();
    const size_t parts = std::min(n, std::max<size_t>(pool.size(), 1) * 4);
    // Each job touches only the documents of its own part; the jobs keep the lists alive.
    auto out = std::make_shared<std::vector<brenz::NewDocument>>(n);
    std::vector<util::Handle<bool>> jobs;
    jobs.reserve(parts);
    for (size_t p = 0; p < parts; ++p) {
        jobs.push_back(pool.submit([planner, table, docs, out, first = n * p / parts,
                                    last = n * (p + 1) / parts]() -> Result<bool> {
            for (size_t i = first; i < last; ++i) {
                auto doc = planner->prepare_new(table, (*docs)[i]);
                if (!doc) return fail(brenz::to_qerror(std::move(doc).error()));
                (*out)[i] = std::move(*doc);
                (*docs)[i] = ravo::Value();
            }
            return true;
        }));
    }
    QTRY(util::wait_all(std::move(jobs)));
    return std::move(*out);
}

// The queued record of a new model, made ready for the store. It carries no data: its data is
// the model's stored form, stored beside it in the same commit, and is read from there when the
// record is sent (sync/detail/queue.h), so that a batch does not write each model twice.
template <class M>
Result<brenz::NewDocument> new_record(const M& model, const std::string& user_id,
                                      const brenz::Brenz& store) {
    SyncRecord record;
    QTRY(record.generate_id());
    record.action = SyncAction::Add;
    record.user_id = user_id;
    record.type = SYNC_TYPE<M>;
    record.item_id = QTRY(model.id_or_else());
    auto doc =
        store.prepare_new(storage::TABLE<SyncRecord>, QTRY(protected_::data_for_storage(record)));
    if (!doc) return fail(brenz::to_qerror(std::move(doc).error()));
    return std::move(*doc);
}

// Stores the sealed models with their queued records and in_store steps in one transaction,
// under one hold of the user database's mutex: all of them or none. With `forms` (a batch's,
// one per saving, made ready by prepared_on_pool) the adds go in as new documents with a few
// statements per table once the batch's other writes are made (an id that is stored after all
// fails the store: see storage::Storage::save_new_documents), the other saves one by one; the
// records get their ids in list order either way, which is the queue's.
template <class M>
Result<void> store_saves(quilm::Quilm& quilm, std::span<const Saving<M>> savings,
                         bool skip_remote_sync, std::vector<brenz::NewDocument>* forms = nullptr) {
    auto user_id = QTRY(quilm.get_user_id());
    auto guard = quilm.db->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return fail(no_db<M>(SAVE_SECOND_LOCK_SITE));
    // The models' rows and their queued records are stored together or not at all.
    return db->in_transaction([&]() -> Result<void> {
        std::vector<brenz::NewDocument> added;
        std::vector<brenz::NewDocument> records;
        for (size_t i = 0; i < savings.size(); ++i) {
            const Saving<M>& saving = savings[i];
            if (forms && saving.action == SyncAction::Add) {
                if (!skip_remote_sync) {
                    records.push_back(QTRY(new_record(*saving.model, user_id, db->store())));
                }
                added.push_back(std::move((*forms)[i]));
            } else {
                QTRY(outgoing(*saving.model, saving.action, user_id, *db, skip_remote_sync));
            }
            if (saving.steps->in_store) QTRY(saving.steps->in_store(*db));
        }
        QTRY(db->save_new_documents(storage::TABLE<M>, added));
        return db->save_new_documents(storage::TABLE<SyncRecord>, records);
    });
}

// The part of a save after its commit: the caller's stored step, then the memory update. The
// result is the model's whole JSON.
template <class M>
Result<ravo::Value> finish_save(quilm::Quilm& quilm, const Saving<M>& saving) {
    if (saving.steps->stored) QTRY(saving.steps->stored());
    auto json = QTRY(json_of(*saving.model));
    auto copy = QTRY(saving.model->clone());
    QTRY(run_mem_update(quilm, std::move(copy), saving.action));
    return json;
}

// run_mem_update for a note a batch save has just stored: the note it holds is the stored one,
// so it is indexed as it is, and its JSON is made only for the host's event.
Result<void> run_saved_note_update(quilm::Quilm& quilm, const Note& note, SyncAction action) {
    QTRY(index_saved_note(quilm, note));
    if (!quilm.sync_ready()) return {};
    return messaging::ui_event("sync:update", QTRY(local_record(note, action)));
}

// finish_save for one model of a batch, whose caller wants no JSON: the model itself goes to
// memory instead of a copy.
template <class M>
Result<void> finish_batch_save(quilm::Quilm& quilm, const Saving<M>& saving) {
    if (saving.steps->stored) QTRY(saving.steps->stored());
    if constexpr (std::same_as<M, Note>) {
        return run_saved_note_update(quilm, *saving.model, saving.action);
    } else {
        return run_mem_update(quilm, std::move(*saving.model), saving.action);
    }
}

}  // namespace

template <class M>
Result<ravo::Value> save_model(SyncAction action, quilm::Quilm& quilm, M& model,
                               bool skip_remote_sync, const SaveSteps<M>& steps) {
    const Saving<M> saving{action, &model, &steps};
    QTRY(prepare_save(quilm, saving, skip_remote_sync));
    QTRY(protected_::seal_on_pool(quilm.work, model));
    QTRY(store_saves(quilm, std::span(&saving, 1), skip_remote_sync));
    return finish_save(quilm, saving);
}

template <class M>
Result<void> save_models(quilm::Quilm& quilm, std::vector<BatchSave<M>>& items,
                         bool skip_remote_sync, const BatchApplied& applied) {
    // Prepared in list order; the first that fails cuts the list: the ones before it are still
    // saved, then its error is returned.
    std::optional<QError> first_error;
    std::vector<Saving<M>> savings;
    savings.reserve(items.size());
    for (BatchSave<M>& item : items) {
        const Saving<M> saving{item.action, &item.model, &item.steps};
        if (auto prepared = prepare_save(quilm, saving, skip_remote_sync); !prepared) {
            first_error.emplace(std::move(prepared).error());
            break;
        }
        savings.push_back(saving);
    }

    // Sealed on the pool together: the models go to the jobs and come back after the waits.
    std::vector<M> models;
    models.reserve(savings.size());
    for (size_t i = 0; i < savings.size(); ++i) models.push_back(std::move(items[i].model));
    auto sealed = protected_::map_seal(quilm.work, std::move(models));
    if (!sealed) return fail(std::move(sealed).error());
    for (size_t i = 0; i < savings.size(); ++i) items[i].model = std::move(sealed->models[i]);
    if (auto& failed = sealed->failed; failed) {
        savings.resize(failed->first);
        first_error = std::move(failed->second);
    }

    // One transaction for the whole list: a failing store rolls all of it back, which keeps the
    // database consistent (no model without its queued record); what earlier calls saved stays.
    if (!savings.empty()) {
        sealed->parts.resize(savings.size());
        auto planner = QTRY(store_planner<M>(quilm));
        auto docs = std::make_shared<std::vector<ravo::Value>>(std::move(sealed->parts));
        auto forms = QTRY(prepared_on_pool(quilm.work, planner, storage::TABLE<M>, docs));
        QTRY(store_saves(quilm, std::span<const Saving<M>>(savings), skip_remote_sync, &forms));
    }

    // Every stored model is applied in memory, so that memory and database agree even when one
    // of them fails; the caller hears of each one up to the first failure, which comes before
    // the cut in list order.
    std::optional<QError> after_error;
    for (size_t i = 0; i < savings.size(); ++i) {
        auto done = finish_batch_save(quilm, savings[i]);
        if (after_error) continue;
        if (!done) {
            after_error.emplace(std::move(done).error());
        } else if (auto told = applied(i); !told) {
            after_error.emplace(std::move(told).error());
        }
    }
    if (after_error) return fail(std::move(*after_error));
    if (first_error) return fail(std::move(*first_error));
    return {};
}

template <class M>
Result<void> delete_model(quilm::Quilm& quilm, const std::string& id, bool skip_remote_sync) {
    return delete_model<M>(quilm, id, skip_remote_sync, DeleteSteps{});
}

template <class M>
Result<void> delete_model(quilm::Quilm& quilm, const std::string& id, bool skip_remote_sync,
                          const DeleteSteps& steps) {
    M model{};
    model.id = id;
    if constexpr (std::same_as<M, Space>) QTRY(remove_key(quilm, id, skip_remote_sync));
    auto user_id = QTRY(quilm.get_user_id());
    {
        auto guard = quilm.db->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(no_db<M>(DELETE_LOCK_SITE));
        // The model's row and its queued record are stored together or not at all.
        QTRY(db->in_transaction([&]() -> Result<void> {
            if (steps.in_store) QTRY(steps.in_store(*db));
            return outgoing(model, SyncAction::Delete, user_id, *db, skip_remote_sync);
        }));
    }
    if (steps.stored) QTRY(steps.stored());
    return run_mem_update(quilm, std::move(model), SyncAction::Delete);
}

#define QUILM_SYNC_MODEL_HOOKS(M)                                                                  \
    template Result<void> outgoing<M>(const M&, SyncAction, const std::string&, storage::Storage&, \
                                      bool);                                                       \
    template Result<void> incoming<M>(storage::Storage&, SyncRecord&);                             \
    template Result<void> run_mem_update<M>(quilm::Quilm&, M, SyncAction);

QUILM_SYNC_MODEL_HOOKS(User)
QUILM_SYNC_MODEL_HOOKS(KeychainEntry)
QUILM_SYNC_MODEL_HOOKS(Space)
QUILM_SYNC_MODEL_HOOKS(Board)
QUILM_SYNC_MODEL_HOOKS(Note)
QUILM_SYNC_MODEL_HOOKS(Invite)

#undef QUILM_SYNC_MODEL_HOOKS

template Result<void> run_mem_update<models::file::FileData>(quilm::Quilm&, models::file::FileData,
                                                             SyncAction);

template Result<ravo::Value> save_model<User>(SyncAction, quilm::Quilm&, User&, bool);
template Result<ravo::Value> save_model<KeychainEntry>(SyncAction, quilm::Quilm&, KeychainEntry&,
                                                       bool);
template Result<ravo::Value> save_model<Space>(SyncAction, quilm::Quilm&, Space&, bool);
template Result<ravo::Value> save_model<Board>(SyncAction, quilm::Quilm&, Board&, bool);
template Result<ravo::Value> save_model<Note>(SyncAction, quilm::Quilm&, Note&, bool);
template Result<ravo::Value> save_model<Note>(SyncAction, quilm::Quilm&, Note&, bool,
                                              const SaveSteps<Note>&);

template Result<void> save_models<Space>(quilm::Quilm&, std::vector<BatchSave<Space>>&, bool,
                                         const BatchApplied&);
template Result<void> save_models<Board>(quilm::Quilm&, std::vector<BatchSave<Board>>&, bool,
                                         const BatchApplied&);
template Result<void> save_models<Note>(quilm::Quilm&, std::vector<BatchSave<Note>>&, bool,
                                        const BatchApplied&);

template Result<void> delete_model<KeychainEntry>(quilm::Quilm&, const std::string&, bool);
template Result<void> delete_model<Space>(quilm::Quilm&, const std::string&, bool);
template Result<void> delete_model<Board>(quilm::Quilm&, const std::string&, bool);
template Result<void> delete_model<Note>(quilm::Quilm&, const std::string&, bool);
template Result<void> delete_model<Invite>(quilm::Quilm&, const std::string&, bool);
template Result<void> delete_model<Note>(quilm::Quilm&, const std::string&, bool,
                                         const DeleteSteps&);

Result<void> delete_space(const QuilmRef& quilm, const std::string& space_id, bool local_only) {
    return delete_model<Space>(*quilm, space_id, local_only);
}

Result<void> save_key(quilm::Quilm& quilm, const std::string& item_id,
                      const crypto::key::Key& item_key, const std::string& type,
                      bool skip_remote_sync) {
    std::string user_id;
    crypto::key::Key user_key;
    {
        auto user = quilm.user.read();
        user_id = QTRY(user->id_or_else());
        user_key = QTRY(user->key_or_else());
    }
    std::optional<Result<KeychainEntry>> copy;
    {
        auto profile = quilm.profile.read();
        for (const auto& e : profile->keychain.entries) {
            if (e.item_id == item_id) {
                copy.emplace(e.clone());
                break;
            }
        }
    }
    const bool add = !copy.has_value();
    KeychainEntry entry;
    if (copy) entry = QTRY(std::move(*copy));
    entry.key = user_key;
    entry.type = type;
    entry.user_id = user_id;
    entry.item_id = item_id;
    entry.k = item_key;
    return save_entry(quilm, entry, add, skip_remote_sync);
}

Result<void> remove_key(quilm::Quilm& quilm, const std::string& item_id, bool skip_remote_sync) {
    std::vector<std::string> ids;
    {
        auto profile = quilm.profile.read();
        for (const auto& e : profile->keychain.entries) {
            if (e.item_id == item_id) ids.push_back(QTRY(e.id_or_else()));
        }
    }
    for (const auto& id : ids) QTRY(delete_entry(quilm, id, skip_remote_sync));
    return {};
}

Result<void> mem_update(quilm::Quilm& quilm, KeychainEntry entry, const SyncRecord& record) {
    switch (record.action) {
        case SyncAction::MoveSpace:
        case SyncAction::ChangePassword:
            return {};
        case SyncAction::Delete: {
            if (!entry.id) return {};
            auto profile = quilm.profile.write();
            std::erase_if(profile->keychain.entries,
                          [&](const KeychainEntry& e) { return e.id == entry.id; });
            return {};
        }
        case SyncAction::Add:
        case SyncAction::Edit:
            break;
    }
    if (!entry.k) return fail(QError::wrap(QError::missing_field("Keychain.k"), MEM_UPDATE_SITE));
    auto profile = quilm.profile.write();
    auto& entries = profile->keychain.entries;
    std::erase_if(entries, [&](const KeychainEntry& e) { return e.item_id == entry.item_id; });
    entries.push_back(std::move(entry));
    return {};
}

}  // namespace quilm_core::sync::sync_model
