// Two users sharing a space: an invite sealed to the other's public key under a passphrase,
// accepted with it, notes of both read in the space; an invite declined while the server cannot
// be reached.

#include <map>
#include <string>

#include "driver.h"

namespace driver {

namespace {

// The type of a refusal, wrapped (wrap_errors) or not.
std::string error_type(const json& d) {
    const json& inner = d.contains("err") ? d["err"] : d;
    return inner.value("type", std::string("?"));
}

// Alice: a space with a note, and a second space; once Bob has an account, an invite to each,
// sealed to his public key under a passphrase; then Bob's note in the shared space reaches her.
void share_alice() {
    start(server_config(TOKEN_KEY, DEVICE_CONFIG));
    const json user = ok("user:join", {USERNAME, PASSPHRASE});
    await_event("user:login");
    const std::string uid = user["id"];
    const json garden = sync_model("add", "space", {{"title", "Shared garden"}, {"user_id", uid}});
    const json shed = sync_model("add", "space", {{"title", "Shed"}, {"user_id", uid}});
    sync_model("add", "note",
               {{"space_id", garden["id"]},
                {"user_id", uid},
                {"title", "from alice"},
                {"text", "plant the beans"}});
    size_t next = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_sent();

    const std::string pubkey = await_value("bob_pubkey");
    const json invite = {{"to_user", BOB},
                         {"role", "member"},
                         {"title", "Come to the garden"},
                         {"their_pubkey", pubkey},
                         {"passphrase", INVITE_PASSPHRASE}};
    json to_garden = invite;
    to_garden["space_id"] = garden["id"];
    const json sent = ok("profile:space:send-invite", {to_garden});
    CHECK_EQ(sent["invites"].size(), 1u);
    CHECK(!sent["invites"][0].contains("message"));
    json to_shed = invite;
    to_shed["space_id"] = shed["id"];
    to_shed["title"] = "And the shed";
    const json sent_shed = ok("profile:space:send-invite", {to_shed});
    put_value("garden_id", garden["id"]);
    put_value("shed_invite", std::string("/spaces/") + shed["id"].get<std::string>() + "/invites/" +
                                 sent_shed["invites"][0]["id"].get<std::string>());
    put_value("invited", "1");

    const json from_bob = await_update(
        "note", [](const json& d) { return d.value("text", std::string()) == "the beans are up"; },
        next);
    CHECK_EQ(from_bob["space_id"], garden["id"]);
    CHECK_EQ(from_bob["title"], json("from bob"));
}

// Bob: an account (his public key handed over), the two invites by sync, the garden joined with
// the passphrase, Alice's note read there and one of his own added; then the shed's invite
// declined while the server cannot be reached: the error, and the invite stays.
void share_bob() {
    start(server_config(TOKEN_KEY, DEVICE_CONFIG));
    const json user = ok("user:join", {BOB, BOB_PASSPHRASE});
    await_event("user:login");
    CHECK(user.contains("pubkey") && user.contains("privkey"));
    size_t next = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_sent();
    put_value("bob_privkey", user["privkey"]);
    put_value("bob_pubkey", user["pubkey"]);
    await_value("invited");

    std::map<std::string, json> invites;
    while (invites.size() < 2) {
        const json i = await_update("invite", [](const json&) { return true; }, next);
        invites[i.value("title", std::string())] = i;
    }
    const std::string garden = get_value("garden_id");
    const json& to_garden = invites.at("Come to the garden");
    CHECK_EQ(to_garden["space_id"], json(garden));
    CHECK(!to_garden.contains("message"));

    // Without the passphrase the invite does not open, and the server hears nothing of it.
    CHECK_EQ(error_type(refused("profile:accept-invite", {to_garden})), "crypto_error");
    const json joined = ok("profile:accept-invite", {to_garden, INVITE_PASSPHRASE});
    CHECK_EQ(joined["id"], json(garden));
    CHECK_EQ(joined["title"], json("Shared garden"));

    const json from_alice = await_update(
        "note", [](const json& d) { return d.value("text", std::string()) == "plant the beans"; },
        next);
    CHECK_EQ(from_alice["space_id"], json(garden));
    sync_model("add", "note",
               {{"space_id", garden},
                {"user_id", user["id"]},
                {"title", "from bob"},
                {"text", "the beans are up"}});
    await_sent();

    // The shed's invite: its decline fails at the server (the test cuts that request off),
    // and the invite stays in the profile.
    await_value("decline_cut");
    const json& to_shed = invites.at("And the shed");
    const json declined = refused("profile:delete-invite", {to_shed["id"]});
    CHECK_EQ(error_type(declined), "io_error");
    const json profile = ok("profile:load");
    bool kept = false;
    for (const auto& i : profile["invites"]) kept = kept || i["id"] == to_shed["id"];
    CHECK(kept);
    bool in_garden = false;
    for (const auto& s : profile["spaces"]) in_garden = in_garden || s["id"] == json(garden);
    CHECK(in_garden);
}

}  // namespace

Scenarios sharing_scenarios() {
    Scenarios all = {
        {"share_alice", share_alice},
        {"share_bob", share_bob},
    };
    return all;
}

}  // namespace driver
