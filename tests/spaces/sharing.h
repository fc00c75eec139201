#pragma once
// Fixture of the sharing tests: the local sync server and two users on two state objects, each
// with its key pair, an in-memory user database and the server's credentials, connected. Alice
// owns a space that the server knows. Commands run through the spaces subsystem's own part of
// the command table, so the profile lock, the reply and the follow-up are those a host meets;
// a user's device receives what the server holds for it through the incoming worker and the
// applying of its queue.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "crypto/low/asym.h"
#include "drovane/drovane.h"
#include "messaging/messaging.h"
#include "models/model.h"
#include "models/protected.h"
#include "quilm/quilm.h"
#include "schema/schema.h"
#include "spaces/commands.h"
#include "spaces/detail/spaces.h"
#include "storage/storage.h"
#include "support/sync_server.h"
#include "sync/detail/incoming.h"
#include "sync/sync.h"
#include "sync/sync_model.h"

namespace sharing_test {

using quilm_core::QError;
using quilm_core::Result;
using quilm_core::models::invite::Invite;
using quilm_core::models::space::Space;
using quilm_core::models::space_member::SpaceMember;
using quilm_core::quilm::Quilm;
using quilm_test::Fault;
using quilm_test::Recorded;
using quilm_test::SyncServer;
using Json = nlohmann::json;
using ravo::Value;

inline const QError& innermost(const QError& e) {
    const QError* p = &e;
    while (p->kind() == QError::Kind::Wrapped && p->wrapped_inner()) p = p->wrapped_inner();
    return *p;
}

// "ok" or "<type>: <message>" of the innermost error, as a host reads it.
template <class T>
std::string outcome(const Result<T>& r) {
    if (r) return "ok";
    const Json j = innermost(r.error()).to_json();
    std::string type = j.value("type", "?");
    if (!j.contains("message")) return type;
    return type + ": " +
           (j["message"].is_string() ? j["message"].get<std::string>() : j["message"].dump());
}

struct Device {
    std::shared_ptr<Quilm> q;
    std::string id;
    std::string username;
};

class Sharing : public ::testing::Test {
protected:
    static constexpr const char* PASSPHRASE = "correct horse battery";

    void SetUp() override {
        ASSERT_TRUE(quilm_core::model_id::set_client_id(std::string(64, 'c')));
        SyncServer::Options o;
        o.keep_alive_seconds = 1;
        server_ = std::make_unique<SyncServer>(o);
        ASSERT_TRUE(server_->start());
        ASSERT_TRUE(quilm_core::config::load_config(":null:"));
        Value c = {{"api", {{"endpoint", server_->origin()}, {"client_version_string", "t-1"}}},
                   {"data_folder", ":memory:"},
                   {"integration_tests", {{"data_folder", "/nonexistent/quilm-sharing"}}},
                   {"messaging",
                    {{"reqres", REQRES},
                     {"events", std::string(REQRES) + "-events"},
                     {"reqres_append_mid", false}}},
                   {"sync", {{"enable_incoming", true}, {"poll_timeout", 1}}}};
        ASSERT_TRUE(quilm_core::config::merge(c));
        alice_ = device("alice@example.org");
        bob_ = device("bob@example.org");
        space_id_ = shared_space(alice_, "Garden");
        drain();
    }
    void TearDown() override {
        alice_.q.reset();
        bob_.q.reset();
        drain();
        server_->stop();
    }

    Device device(const std::string& name) {
        Device d;
        d.username = name;
        d.id = server_->add_user(name, "auth-" + name);
        auto q = Quilm::make();
        EXPECT_TRUE(q) << q.error().display();
        d.q = std::move(*q);
        auto pair = quilm_core::crypto::low::asym::keygen();
        {
            auto user = d.q->user.write();
            user->id = d.id;
            user->username = name;
            user->key = quilm_core::crypto::key::Key::random();
            user->pubkey = pair.public_key;
            user->privkey = pair.secret_key;
        }
        *d.q->user_id.write() = d.id;
        auto db = quilm_core::storage::Storage::open(":memory:", quilm_core::schema::get_schema());
        EXPECT_TRUE(db) << db.error().display();
        *d.q->db->lock() = std::move(*db);
        d.q->api->set_auth(name, "auth-" + name);
        *d.q->connected.write() = true;
        d.q->sync_config->write()->enabled = true;
        return d;
    }

    // A space saved on `owner`'s device and made known to the server by its "add" record.
    std::string shared_space(Device& owner, const std::string& title) {
        Space s;
        s.title = title;
        s.user_id = owner.id;
        // Not queued: the record is posted here as the outgoing worker would send it, and a
        // queued change of its own would keep the device from taking the server's later
        // versions of the space.
        auto saved = quilm_core::sync::sync_model::save_model(
            quilm_core::models::sync_record::SyncAction::Add, *owner.q, s, true);
        EXPECT_TRUE(saved) << saved.error().display();
        Json record = {{"type", "space"},
                       {"action", "add"},
                       {"item_id", *s.id},
                       {"user_id", owner.id},
                       {"data", quilm_core::models::protected_::data_for_storage(s).value()}};
        quilm_core::api::ApiReq req;
        req.data = Json::array({record});
        auto posted = owner.q->api->post<Json>("/sync", std::move(req));
        EXPECT_TRUE(posted) << posted.error().display();
        server_->clear_requests();
        return *s.id;
    }

    // One command of the spaces subsystem, with the request's arguments from position 2.
    static Result<Value> run(Device& d, const std::string& name, std::vector<Value> args) {
        Value req = Value::array({"m", name});
        for (auto& a : args) req.push_back(std::move(a));
        for (const auto& c : quilm_core::spaces::commands()) {
            if (c.name == name) return c.run(d.q, req);
        }
        ADD_FAILURE() << "no command " << name;
        return quilm_core::fail(QError::not_implemented());
    }

    // Fetches what the server holds for the device since its last call and stores it.
    static auto fetch(Device& d) {
        quilm_core::sync::incoming::SyncIncoming in(d.q->sync_config, d.q->api, d.q->db);
        std::string since = "0";
        {
            auto g = d.q->db->lock();
            auto v = (*g)->kv_get(quilm_core::sync::incoming::SYNC_ID_KEY);
            if (v && *v) since = **v;
        }
        return in.sync_from_api(since, false);
    }
    // What the server holds for the device since its last call, stored and queued, not applied.
    static void hear(Device& d) {
        auto got = fetch(d);
        ASSERT_TRUE(got) << got.error().display();
    }
    // What the server holds for the device since its last call, stored and applied as sync
    // brings it.
    static void receive(Device& d) {
        auto got = fetch(d);
        ASSERT_TRUE(got) << got.error().display();
        auto applied = quilm_core::sync::process_incoming_sync(d.q);
        ASSERT_TRUE(applied) << applied.error().display();
    }

    static Space profile_space(Device& d, const std::string& id) {
        auto profile = d.q->profile.read();
        for (const auto& s : profile->spaces)
            if (s.id == id) return s.clone().value();
        ADD_FAILURE() << "no space " << id;
        return Space{};
    }
    static std::optional<Json> stored_space(Device& d, const std::string& id) {
        auto g = d.q->db->lock();
        auto doc = (*g)->get_document("spaces", id);
        EXPECT_TRUE(doc);
        return doc ? *doc : std::nullopt;
    }
    static std::vector<std::string> ignored(Device& d) {
        auto g = d.q->db->lock();
        return quilm_core::sync::incoming::get_ignored(**g).value();
    }
    static std::vector<Invite> profile_invites(Device& d) { return d.q->profile.read()->invites; }

    // The internal events sent since the last call (their texts after the token).
    std::vector<std::string> internal_events() {
        std::vector<std::string> out;
        for (;;) {
            auto got = drovane::recv_nb(std::string(REQRES) + "-core-in");
            if (!got || !*got) return out;
            const std::string text = (*got)->to_string();
            auto body = quilm_core::messaging::open_internal_event(text);
            if (body) out.emplace_back(*body);
        }
    }
    void drain() {
        (void)internal_events();
        for (;;) {
            auto got = drovane::recv_nb(std::string(REQRES) + "-events");
            if (!got || !*got) break;
        }
    }

    // "METHOD raw-target" of every request since the last clear.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& r : server_->requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    Value invite_request(const std::string& to, bool with_pubkey = true) {
        Value r = {{"space_id", space_id_},
                   {"to_user", to},
                   {"role", "member"},
                   {"title", "Join the garden"},
                   {"passphrase", PASSPHRASE}};
        if (with_pubkey) r["their_pubkey"] = bob_.q->user.read()->pubkey->to_base64();
        return r;
    }
    // Alice invites Bob; Bob's device receives the invite. The invite as Bob holds it.
    Invite invite_bob(const std::string& role = "member") {
        Value req = invite_request(bob_.username);
        req["role"] = role;
        auto sent = run(alice_, "profile:space:send-invite", {req});
        EXPECT_EQ(outcome(sent), "ok");
        receive(bob_);
        auto invites = profile_invites(bob_);
        EXPECT_EQ(invites.size(), 1u);
        return invites.empty() ? Invite{} : invites.front();
    }
    // Bob joins Alice's space with `role`.
    void bob_joins(const std::string& role = "member") {
        Invite invite = invite_bob(role);
        auto accepted =
            run(bob_, "profile:accept-invite", {ravo::to_value(invite).value(), PASSPHRASE});
        ASSERT_EQ(outcome(accepted), "ok");
        server_->clear_requests();
        drain();
    }

    static constexpr const char* REQRES = "inproc://sharing-test";
    std::unique_ptr<SyncServer> server_;
    Device alice_;
    Device bob_;
    std::string space_id_;
};

}  // namespace sharing_test
