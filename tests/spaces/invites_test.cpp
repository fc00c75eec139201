// Invites between two users through the local sync server: what is sent (never the message or a
// key), what each side then holds in memory and in its database, the refusals before any
// request, the checks of an acceptance, and declining.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "models/invite.h"
#include "models/keychain.h"
#include "spaces/sharing.h"

namespace sharing_test {
namespace {

using quilm_core::crypto::key::Key;

// Any entry for the item counts, whatever its kind or number, so a false result means the keychain
// holds nothing at all under that id.
bool has_key_for(Device& d, const std::string& item) {
    return !d.q->profile.read()->keychain.find_all_entries(item).empty();
}
// Counts what the device has stored, apart from its in-memory profile, so a test can tell when
// only one of the two was changed. The guard holds the database until the count is returned.
size_t rows(Device& d, const std::string& table) {
    auto g = d.q->db->lock();
    return (*g)->all_documents(table, std::nullopt).value().size();
}

TEST_F(Sharing, AnInviteCarriesTheKeyOnlyInsideItsBodyAndJoinsTheInvitee) {
    // Taken before sending, so the posted body can be searched for it and the key Bob ends up with
    // can be compared with it.
    const Key space_key = profile_space(alice_, space_id_).key.value();
    auto sent = run(alice_, "profile:space:send-invite", {invite_request(bob_.username)});
    ASSERT_EQ(outcome(sent), "ok");
    // The whole list is compared, so a second request would fail here too. It is an ASSERT because
    // the next line takes the first request.
    ASSERT_EQ(requests(), std::vector<std::string>{"POST /spaces/" + space_id_ + "/invites"});
    const std::string body = server_->requests().front().body;
    // The raw text is searched, not the parsed object, so a message field at any depth is found.
    // The quotes keep a title that merely contains the word from matching.
    EXPECT_EQ(body.find("\"message\""), std::string::npos) << body;
    EXPECT_EQ(body.find(space_key.to_base64()), std::string::npos);
    const Json posted = Json::parse(body);
    EXPECT_EQ(posted["to_user"], bob_.username);
    EXPECT_TRUE(posted["is_passphrase_protected"]);
    EXPECT_TRUE(posted["is_pubkey_protected"]);
    // The id is already in what Alice posts, so her device chose it before the server answered.
    // Each later check, on both devices, compares against this one id.
    const std::string invite_id = posted["id"];

    // Alice's reply, her profile and her stored space list the invite, none with its message.
    ASSERT_EQ((*sent)["invites"].size(), 1u);
    EXPECT_EQ((*sent)["invites"][0]["id"], invite_id);
    EXPECT_FALSE((*sent)["invites"][0].contains("message"));
    const Space mine = profile_space(alice_, space_id_);
    ASSERT_EQ(mine.invites.size(), 1u);
    EXPECT_FALSE(mine.invites[0].message);
    EXPECT_FALSE(mine.invites[0].key);
    const Json stored = stored_space(alice_, space_id_).value();
    ASSERT_EQ(stored["invites"].size(), 1u) << "a restart loads the invite";
    EXPECT_EQ(stored["invites"][0]["id"], invite_id);
    EXPECT_FALSE(stored["invites"][0].contains("message"));
    EXPECT_FALSE(ignored(alice_).empty()) << "the server's echo is skipped";

    // Bob's device gets the invite by sync and joins with the passphrase.
    receive(bob_);
    ASSERT_EQ(profile_invites(bob_).size(), 1u);
    // A copy, because accepting empties the list it comes from.
    const Invite got = profile_invites(bob_).front();
    EXPECT_EQ(got.id, invite_id);
    // Drops whatever was recorded up to here, so the list checked after the acceptance holds only
    // the acceptance's own request.
    server_->clear_requests();
    auto accepted = run(bob_, "profile:accept-invite", {ravo::to_value(got).value(), PASSPHRASE});
    ASSERT_EQ(outcome(accepted), "ok");
    EXPECT_EQ(requests(), std::vector<std::string>{"POST /spaces/" + space_id_ +
                                                   "/invites/accepted/" + invite_id});
    EXPECT_EQ((*accepted)["id"], space_id_);
    EXPECT_EQ((*accepted)["title"], "Garden");
    // Equality with Alice's key shows that the passphrase opened the invite and gave the very key
    // she shares, not just some key stored under the space's id.
    EXPECT_EQ(bob_.q->profile.read()->keychain.find_key(space_id_), space_key);
    EXPECT_EQ(profile_space(bob_, space_id_).title, "Garden");
    EXPECT_TRUE(stored_space(bob_, space_id_));
    EXPECT_TRUE(profile_invites(bob_).empty());
    EXPECT_EQ(rows(bob_, "invites"), 0u);
    // Only the key is queued: the space and the invite's removal are the server's already.
    std::vector<std::string> queued;
    {
        // The inner block ends the lock as soon as the queue has been read.
        auto g = bob_.q->db->lock();
        const auto records = (*g)->all_documents("sync", std::nullopt).value();
        for (const auto& r : records)
            queued.push_back(r["type"].get<std::string>() + " " + r["action"].get<std::string>());
    }
    // An exact match: a queued space or invite record would make this fail, as it would send the
    // server a change it has already made.
    EXPECT_EQ(queued, std::vector<std::string>{"keychain add"});
}

// Every refusal leaves Bob's device as it was (the invite in his list, no key for the space);
// the ones before the server call make none. The same invite then joins.
TEST_F(Sharing, AnAcceptanceIsCheckedBeforeTheKeyIsKept) {
    const Invite invite = invite_bob();
    // One JSON value serves all the cases and the final join. That works only because no refusal
    // uses the invite up.
    const Value invite_json = ravo::to_value(invite).value();
    const std::string accepted_path =
        "/spaces/" + space_id_ + "/invites/accepted/" + invite.id.value();

    // A space body the invite's key does not open, and another space.
    Space other_key = profile_space(alice_, space_id_);
    // The id stays that of the invite's space, so this body passes the check on the id and fails
    // only when it is opened.
    other_key.set_key(Key::random());
    // Sealing has to follow the change of key and come before the storage form is taken, or the
    // body would not be encrypted under the random key.
    ASSERT_TRUE(quilm_core::models::protected_::seal(other_key));
    const Json wrong_body = quilm_core::models::protected_::data_for_storage(other_key).value();
    // The opposite fault: sealed with the right key, with only the id changed afterwards, so the
    // refusal can come only from comparing ids.
    Json other_space =
        quilm_core::models::protected_::data_for_storage(profile_space(alice_, space_id_)).value();
    other_space["id"] = "another-space";

    const struct {
        const char* name;
        std::vector<Value> args;
        // May be empty. The loop tests it first, since calling an empty std::function throws.
        std::function<void()> before;
        std::string expected;  // the outcome's beginning
        bool asks_server;
    } cases[] = {
        {"wrong passphrase", {invite_json, "not the passphrase"}, {}, "crypto_error", false},
        {"no passphrase", {invite_json}, {}, "crypto_error", false},
        {"passphrase not a text", {invite_json, 7}, {}, "crypto_error", false},
        {"offline",
         {invite_json, PASSPHRASE},
         [&] { *bob_.q->connected.write() = false; },
         "connection_required",
         false},
        {"another key for the space",
         {invite_json, PASSPHRASE},
         [&] {
             // An entry for the same space with a random key, so it cannot agree with the key in
             // the invite. Its fixed id lets the loop find it again and take it out.
             quilm_core::models::keychain::KeychainEntry e;
             e.id = "K-other";
             e.item_id = space_id_;
             e.type = "space";
             e.k = Key::random();
             bob_.q->profile.write()->keychain.entries.push_back(std::move(e));
         },
         "bad_value: the keychain holds another key for the invite's space",
         false},
        {"another space answered",
         {invite_json, PASSPHRASE},
         [&] { server_->inject("POST", accepted_path, Fault::answer(200, other_space.dump())); },
         "bad_value: the server answered with another space than the invite's",
         true},
        {"a body the key does not open",
         {invite_json, PASSPHRASE},
         [&] { server_->inject("POST", accepted_path, Fault::answer(200, wrong_body.dump())); },
         "crypto_error",
         true},
        {"not a space",
         {invite_json, PASSPHRASE},
         [&] { server_->inject("POST", accepted_path, Fault::answer(200, "[1]")); },
         "json_error",
         true},
        {"the server refuses",
         {invite_json, PASSPHRASE},
         [&] { server_->inject("POST", accepted_path, Fault::answer(403, "{}")); },
         "api",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clear_requests();
        // An answer injected for one case must not serve the next. This comes before the case's
        // own setup, which would otherwise lose the fault it injects.
        server_->clear_faults();
        if (c.before) c.before();
        auto r = run(bob_, "profile:accept-invite", c.args);
        // Only the beginning is compared, as some errors carry further text. For "crypto_error"
        // the first 12 characters are taken; a shorter outcome is compared whole and fails.
        EXPECT_EQ(outcome(r).substr(0, c.expected.size()), c.expected) << outcome(r);
        // The first five cases must make no request, the last four exactly one POST to the
        // acceptance path.
        EXPECT_EQ(requests(), c.asks_server ? std::vector<std::string>{"POST " + accepted_path}
                                            : std::vector<std::string>{});
        *bob_.q->connected.write() = true;
        auto& entries = bob_.q->profile.write()->keychain.entries;
        // The planted entry has to go before the next check, which would count it as a key for the
        // space.
        std::erase_if(entries, [](const auto& e) { return e.id == "K-other"; });
        EXPECT_FALSE(has_key_for(bob_, space_id_));
        EXPECT_EQ(profile_invites(bob_).size(), 1u);
        EXPECT_EQ(rows(bob_, "spaces"), 0u);
    }
    // The 403 of the last case is still in place and would refuse this join as well.
    server_->clear_faults();
    EXPECT_EQ(outcome(run(bob_, "profile:accept-invite", {invite_json, PASSPHRASE})), "ok");
    EXPECT_TRUE(has_key_for(bob_, space_id_));
}

// Sending is refused before any request: the space, the address, the protection.
TEST_F(Sharing, SendingIsRefusedBeforeTheServer) {
    // Sets up the "invited already" case and is the single invite counted after the loop.
    ASSERT_EQ(outcome(run(alice_, "profile:space:send-invite", {invite_request(bob_.username)})),
              "ok");
    Value unknown_space = invite_request("carol@example.org");
    unknown_space["space_id"] = "nowhere";
    Value unprotected = invite_request("carol@example.org", false);
    // With the passphrase gone as well, nothing is left to protect the invite, which is what this
    // case needs.
    unprotected.erase("passphrase");
    Value no_at = invite_request("carol.example.org");
    const struct {
        const char* name;
        Value request;
        std::string expected;
    } cases[] = {
        {"a member's name", invite_request(alice_.username),
         "bad_value: " + alice_.username + " is already a member of this space"},
        {"invited already", invite_request(bob_.username),
         "bad_value: " + bob_.username + " is already invited to this space"},
        {"no protection", unprotected,
         "bad_value: " + std::string(quilm_core::models::invite::UNPROTECTED_INVITE_TEXT)},
        {"no address", no_at, "bad_value: email"},
        {"unknown space", unknown_space, "missing_data: couldn't find space nowhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clear_requests();
        // The full text is compared here, so each case must fail for its own reason and not for an
        // earlier check.
        EXPECT_EQ(outcome(run(alice_, "profile:space:send-invite", {c.request})), c.expected);
        EXPECT_TRUE(requests().empty());
    }
    // Still just Bob's invite from the start: none of the five refusals left an entry behind.
    EXPECT_EQ(profile_space(alice_, space_id_).invites.size(), 1u);
    // A second spelling of an address is another address.
    EXPECT_EQ(
        outcome(run(alice_, "profile:space:send-invite", {invite_request("Bob@example.org")})),
        "ok");
}

TEST_F(Sharing, AnInviteIsEditedAndWithdrawnOnTheServerFirst) {
    ASSERT_EQ(
        outcome(run(alice_, "profile:space:send-invite", {invite_request("carol@example.org")})),
        "ok");
    // A copy, so the changes below reach Alice's profile only through the command.
    Invite invite = profile_space(alice_, space_id_).invites.at(0);
    const std::string path = "/spaces/" + space_id_ + "/invites/" + invite.id.value();
    invite.title = "Come and dig";
    invite.message = std::vector<uint8_t>{1, 2, 3};  // what a host might hand back
    server_->clear_requests();
    auto edited = run(alice_, "profile:space:edit-invite", {ravo::to_value(invite).value()});
    ASSERT_EQ(outcome(edited), "ok");
    EXPECT_EQ(requests(), std::vector<std::string>{"PUT " + path});
    // The three bytes set above must be dropped before the request is made, and they must not
    // reach her profile either.
    EXPECT_EQ(server_->requests().front().body.find("\"message\""), std::string::npos);
    EXPECT_EQ((*edited)["invites"][0]["title"], "Come and dig");
    EXPECT_EQ(profile_space(alice_, space_id_).invites.at(0).title, "Come and dig");
    EXPECT_FALSE(profile_space(alice_, space_id_).invites.at(0).message);
    EXPECT_EQ(stored_space(alice_, space_id_).value()["invites"][0]["title"], "Come and dig");

    // A refusal of the server changes nothing here.
    server_->inject("DELETE", path, Fault::answer(500, "{}").once());
    // The injected 500 applies once, so the same command succeeds when it is repeated below.
    EXPECT_EQ(
        outcome(run(alice_, "profile:space:delete-invite", {space_id_, *invite.id})).substr(0, 3),
        "api");
    EXPECT_EQ(profile_space(alice_, space_id_).invites.size(), 1u);

    server_->clear_requests();
    auto withdrawn = run(alice_, "profile:space:delete-invite", {space_id_, *invite.id});
    ASSERT_EQ(outcome(withdrawn), "ok");
    EXPECT_EQ(requests(), std::vector<std::string>{"DELETE " + path});
    EXPECT_TRUE((*withdrawn)["invites"].empty());
    EXPECT_TRUE(profile_space(alice_, space_id_).invites.empty());
    EXPECT_TRUE(stored_space(alice_, space_id_).value()["invites"].empty());
    // The server has lost the invite too, so the withdrawal was not merely local.
    EXPECT_FALSE(server_->invite_body(space_id_, *invite.id));
    EXPECT_EQ(outcome(run(alice_, "profile:space:delete-invite", {space_id_, *invite.id})),
              "not_found: invite " + *invite.id + " doesn't exist in this space");
}

// Declining needs no connection flag: offline, its request fails and the invite stays.
TEST_F(Sharing, DecliningDeletesOnTheServerThenHere) {
    const Invite invite = invite_bob();
    const std::string path = "/spaces/" + space_id_ + "/invites/" + invite.id.value();
    *bob_.q->connected.write() = false;
    server_->clear_requests();
    server_->inject("DELETE", path, Fault::reset().once());
    // An io_error, where a check of the flag would have given connection_required, shows that the
    // request was really tried.
    EXPECT_EQ(outcome(run(bob_, "profile:delete-invite", {*invite.id})).substr(0, 8), "io_error");
    EXPECT_EQ(requests(), std::vector<std::string>{"DELETE " + path});
    EXPECT_EQ(profile_invites(bob_).size(), 1u);
    EXPECT_EQ(rows(bob_, "invites"), 1u);

    // The connected flag is still false. Only the single reset is used up, so this attempt reaches
    // the server and succeeds.
    auto declined = run(bob_, "profile:delete-invite", {*invite.id});
    ASSERT_EQ(outcome(declined), "ok");
    EXPECT_EQ(*declined, Value::object());
    EXPECT_TRUE(profile_invites(bob_).empty());
    EXPECT_EQ(rows(bob_, "invites"), 0u);
    EXPECT_FALSE(server_->invite_body(space_id_, *invite.id));
    // With the invite gone from Bob's device, declining again is an error, not a silent success.
    EXPECT_EQ(outcome(run(bob_, "profile:delete-invite", {*invite.id})),
              "missing_data: invite doesn't exist: " + *invite.id);
}

}  // namespace
}  // namespace sharing_test
