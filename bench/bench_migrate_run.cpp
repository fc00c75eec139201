// The join with migration of a user with 10,000 old notes (in 20 boards whose keys are in the
// old keychain, each note keyed through its board, 50 of them with an attachment of 4 KiB),
// against the older test server and the local sync server, timed by phase:
//
//   login     the login check on the older server (the version-1 derivation and "/auth")
//   download  "/sync/full" read and sorted, the attachments downloaded and saved
//   decrypt   the keychain, boards, notes and attachments opened (until the run returns)
//   import    the new account joined, the "Imported" space, the boards and notes saved and queued
//
// Bare (the decrypt phase's yardstick): what a hand-written migration must open for the same
// result, with the older format's decryption alone, one after the other on one thread as the
// library opens them: the 20 keychain entries and the 20 boards, the 10,000 notes' key
// references and bodies, the 50 file descriptions and attachments, each text read as JSON. It
// skips the sorting into the import and the checks of each record's fields. Counters: ms per
// phase (login_ms, download_ms, decrypt_ms, import_ms), total_ms, decrypt_ms_bare and
// decrypt_vs_bare.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "codec/codec.h"
#include "config/config.h"
#include "drovane/drovane.h"
#include "migrate/crypto/mod.h"
#include "migrate/lib.h"
#include "migrate/user.h"
#include "migrate/util.h"
#include "quilm/quilm.h"
#include "support/old_server.h"
#include "support/sync_server.h"
#include "timing.h"

namespace {

using quilm_bench::check;
using quilm_bench::timed;
using Json = nlohmann::json;
using migrate::crypto::Bytes;
using migrate::crypto::key::Key;
using Clock = std::chrono::steady_clock;

constexpr size_t NOTES = 10000;
constexpr size_t BOARDS = 20;
constexpr size_t FILES = 50;
constexpr const char* EVENTS = "inproc://bench-migrate-events";
const std::string USER = "bench.old@example.com";
const std::string PASSWORD = "old bench passphrase";

Bytes random_bytes(std::mt19937_64& rng, size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

std::string seal(const Key& key, const std::string& text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    auto op = migrate::crypto::CryptoOp::new_with_iv_utf8("aes", "gcm", Bytes(16, 7), 1);
    check(op.has_value(), "op");
    op->iv.reset();
    op->utf8_byte.reset();
    auto sealed = migrate::crypto::encrypt(key, Bytes(p, p + text.size()), *op);
    check(sealed.has_value(), "seal");
    return quilm_core::codec::base64_encode(*sealed);
}

std::string old_id(uint32_t seconds, size_t n) {
    char buf[25];
    std::snprintf(buf, sizeof buf, "%08x%016zx", seconds, n);
    return buf;
}

struct Bench {
    std::string dir;
    std::unique_ptr<quilm_test::SyncServer> server;
    std::unique_ptr<quilm_test::OldServer> old;
    std::shared_ptr<quilm_core::quilm::Quilm> quilm;
    // What the bare loop opens: each note's reference and body, under its board's key.
    std::vector<std::pair<Key, std::string>> refs;
    std::vector<std::string> bodies;
    // The other payloads the decrypt phase opens (keychain entries, boards, file descriptions
    // and attachments), under their keys, and whether each holds JSON text.
    struct Sealed {
        Key key;
        std::string payload;
        bool json;
    };
    std::vector<Sealed> others;
    int joins = 0;
    // What the join with migration lends the library, for the phases called one by one here.
    const migrate::util::Host host{
        .config = [](const ravo::Path& keys) { return quilm_core::config::get<Json>(keys); }};

    Bench() {
        dir = quilm_bench::temp_folder("migrate");
        quilm_bench::remove_at_exit(dir);
        auto derived = migrate::user::generate_auth(USER, PASSWORD, 1, host);
        check(derived.has_value(), "derivation");
        const Key& user_key = derived->first;

        std::mt19937_64 rng(11);
        quilm_test::OldServer::Options options;
        options.user_id = "u-bench";
        options.accepted_auth = derived->second;
        Json records = Json::array();
        std::vector<Key> board_keys;
        std::vector<std::string> board_ids;
        for (size_t b = 0; b < BOARDS; ++b) {
            board_keys.emplace_back(random_bytes(rng, 32));
            board_ids.push_back(old_id(0x5a000000, b));
            const std::string k = quilm_core::codec::base64_encode(board_keys.back().bytes());
            const std::string entry = seal(user_key, Json{{"k", k}}.dump());
            records.push_back({{"type", "keychain"},
                               {"data",
                                {{"id", "kc-" + std::to_string(b)},
                                 {"item_id", board_ids.back()},
                                 {"user_id", "u-bench"},
                                 {"body", entry}}}});
            const std::string board =
                seal(board_keys.back(), Json{{"title", "board " + std::to_string(b)}}.dump());
            records.push_back(
                {{"type", "board"},
                 {"data", {{"id", board_ids.back()}, {"user_id", "u-bench"}, {"body", board}}}});
            others.push_back({user_key, entry, true});
            others.push_back({board_keys.back(), board, true});
        }
        for (size_t n = 0; n < NOTES; ++n) {
            const size_t b = n % BOARDS;
            const Key note_key(random_bytes(rng, 32));
            const std::string id = old_id(0x5b000000 + static_cast<uint32_t>(n), n);
            const std::string ref =
                seal(board_keys[b], std::string(note_key.bytes().begin(), note_key.bytes().end()));
            std::string text = "old note " + std::to_string(n) + ":";
            for (int w = 0; w < 60; ++w) text += " word" + std::to_string(rng() % 5000);
            const std::string body =
                seal(note_key, Json{{"title", "note " + std::to_string(n)}, {"text", text}}.dump());
            Json data = {{"id", id},
                         {"user_id", "u-bench"},
                         {"board_id", board_ids[b]},
                         {"keys", {{{"b", board_ids[b]}, {"k", ref}}}},
                         {"body", body}};
            if (n < FILES) {
                const std::string file =
                    seal(note_key, Json{{"name", "f.bin"}, {"size", 4096}}.dump());
                data["file"] = {{"body", file}};
                const Bytes content = random_bytes(rng, 4096);
                const std::string payload =
                    seal(note_key, std::string(content.begin(), content.end()));
                others.push_back({note_key, file, true});
                others.push_back({note_key, payload, false});
                auto raw = quilm_core::codec::base64_decode(payload);
                check(raw.has_value(), "file bytes");
                options.files[id] = std::string(raw->begin(), raw->end());
            }
            records.push_back({{"type", "note"}, {"data", std::move(data)}});
            refs.emplace_back(board_keys[b], ref);
            bodies.push_back(body);
        }
        options.sync_full = {{"records", std::move(records)}};
        old = std::make_unique<quilm_test::OldServer>(std::move(options));
        check(old->start(), "old server");
        server = std::make_unique<quilm_test::SyncServer>();
        check(server->start(), "sync server");

        check(quilm_core::config::load_config(":null:").has_value(), "config");
        check(quilm_core::config::merge(
                  Json{{"api",
                        {{"endpoint", server->origin()}, {"v6", {{"endpoint", old->endpoint()}}}}},
                       {"data_folder", dir},
                       {"integration_tests", {{"data_folder", dir + "/files"}}},
                       {"messaging", {{"reqres", "inproc://bench-migrate"}, {"events", EVENTS}}},
                       {"logging", {{"level", "off"}}}})
                  .has_value(),
              "config merge");
        auto made = quilm_core::quilm::Quilm::make();
        check(made.has_value(), "state object");
        quilm = std::move(*made);
    }

    void drain_events() {
        while (true) {
            auto got = drovane::recv_nb(EVENTS);
            if (!got || !*got) break;
        }
    }

    void bare_decrypt() {
        for (size_t i = 0; i < refs.size(); ++i) {
            auto ref = migrate::detect_old_format(refs[i].second);
            check(ref.has_value(), "bare reference");
            auto note_key = migrate::crypto::decrypt(refs[i].first, *ref);
            check(note_key.has_value(), "bare key");
            auto body = migrate::detect_old_format(bodies[i]);
            check(body.has_value(), "bare body");
            auto plain = migrate::crypto::decrypt(Key(std::move(*note_key)), *body);
            check(plain.has_value(), "bare decrypt");
            auto value = Json::parse(plain->begin(), plain->end(), nullptr, false);
            check(!value.is_discarded(), "bare parse");
        }
        for (const Sealed& s : others) {
            auto payload = migrate::detect_old_format(s.payload);
            check(payload.has_value(), "bare payload");
            auto plain = migrate::crypto::decrypt(s.key, *payload);
            check(plain.has_value(), "bare open");
            if (s.json) {
                check(!Json::parse(plain->begin(), plain->end(), nullptr, false).is_discarded(),
                      "bare parse");
            }
        }
    }
};

void BM_JoinMigrate(benchmark::State& state) {
    static Bench* b = new Bench();
    double login = 0, download = 0, decrypt = 0, import = 0, bare = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto found = migrate::check_login(USER, PASSWORD, b->host);
        check(found.has_value() && found->has_value(), "login");
        const auto t1 = Clock::now();
        Clock::time_point decrypt_start;
        auto result = migrate::migrate(
            **found,
            [&](std::string_view name, const Json&) {
                if (name == "decrypt-start") decrypt_start = Clock::now();
            },
            b->host);
        check(result.has_value() && result->notes.size() == NOTES, "migration");
        const auto t2 = Clock::now();
        auto joined = quilm_core::accounts::do_join(b->quilm, "bench" + std::to_string(++b->joins),
                                                    "a long passphrase", std::move(*result));
        check(joined.has_value(), "join");
        const auto t3 = Clock::now();
        b->drain_events();
        const auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
        login += secs(t1 - t0);
        download += secs(decrypt_start - t1);
        decrypt += secs(t2 - decrypt_start);
        import += secs(t3 - t2);
        state.SetIterationTime(secs(t3 - t0));
        bare += timed([&] { b->bare_decrypt(); });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["login_ms"] = login / n * 1000;
    state.counters["download_ms"] = download / n * 1000;
    state.counters["decrypt_ms"] = decrypt / n * 1000;
    state.counters["import_ms"] = import / n * 1000;
    state.counters["total_ms"] = (login + download + decrypt + import) / n * 1000;
    state.counters["decrypt_ms_bare"] = bare / n * 1000;
    state.counters["decrypt_vs_bare"] = decrypt / bare;
}
BENCHMARK(BM_JoinMigrate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
