// The migration run and the login check against the older test server, which serves the old
// profile that tests/migrate/make_old_data.py writes with Python's own cryptography: the events
// of a run in their exact order, the decrypted boards and notes equal to the script's, the
// attachments, the damaged items, and the migration folder's life.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "migrate/lib.h"
#include "migrate_env.h"
#include "support/old_server.h"
#include "support/python.h"

namespace {

namespace fs = std::filesystem;
using migrate::MError;
using nlohmann::json;
using Route = quilm_test::OldServer::Route;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

json read_json(const fs::path& path) {
    return json::parse(read_file(path));
}

std::string hex_of(migrate::crypto::low::ByteView bytes) {
    return quilm_core::codec::hex_encode(bytes);
}

struct Event {
    std::string name;
    json args;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.name << " " << e.args.dump();
}

// The script's output, made once for the whole program.
struct OldData {
    fs::path dir;
    json login, sync_full, expected;
    std::map<std::string, std::string> files;  // note id -> bytes as served
    std::string error;
};

const OldData& old_data() {
    static const OldData data = [] {
        OldData d;
        if (quilm_test::python3().empty()) {
            d.error = "python3 not found";
            return d;
        }
        std::string tmpl = (fs::temp_directory_path() / "quilm-old-data-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            d.error = "no temporary folder";
            return d;
        }
        d.dir = tmpl;
        const auto run = quilm_test::run_python_script("tests/migrate/make_old_data.py",
                                                       quilm_test::shell_quote(tmpl), true);
        if (run.exit_code != 0) {
            d.error = "make_old_data.py failed: " + run.output;
            return d;
        }
        const fs::path server = d.dir / "old_server";
        d.login = read_json(server / "login.json");
        d.sync_full = read_json(server / "sync_full.json");
        d.expected = read_json(server / "expected.json");
        for (const auto& f : fs::directory_iterator(server / "files"))
            d.files[f.path().filename().string()] = read_file(f.path());
        return d;
    }();
    return data;
}

class Migration : public ::testing::Test {
protected:
    void SetUp() override {
        if (!old_data().error.empty()) GTEST_SKIP() << old_data().error;
        std::string tmpl = (fs::temp_directory_path() / "quilm-migrate-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (server_) server_->stop();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    const json& login() const { return old_data().login; }

    // The old server, accepting the auth text of `version`.
    void serve(const char* accepted = "v1_auth") {
        quilm_test::OldServer::Options options;
        options.user_id = login()["user_id"];
        options.accepted_auth = login()[accepted];
        options.sync_full = old_data().sync_full;
        options.files = old_data().files;
        server_ = std::make_unique<quilm_test::OldServer>(std::move(options));
        ASSERT_TRUE(server_->start());
        migrate_test::use_config({{"api", {{"v6", {{"endpoint", server_->endpoint()}}}}},
                                  {"data_folder", dir_.string()}});
    }

    migrate::MigrateLogin the_login() const {
        auto l = migrate::check_login(login()["username"], login()["password"]);
        EXPECT_TRUE(l.has_value() && l->has_value());
        return std::move(**l);
    }

    // Runs the migration, keeping its events.
    migrate::MResult<migrate::MigrateResult> run() {
        events_.clear();
        return migrate::migrate(the_login(), [this](std::string_view name, const json& args) {
            events_.push_back({std::string(name), args});
        });
    }

    fs::path folder() const { return dir_ / "migration"; }

    fs::path dir_;
    std::unique_ptr<quilm_test::OldServer> server_;
    std::vector<Event> events_;
};

// The events a run over the script's profile sends, in order, built from the records and the
// script's own outcome: which items decrypted, which failed and with what.
std::vector<Event> expected_events(const std::set<std::string>& failed_downloads = {}) {
    const json& exp = old_data().expected;
    const std::string user = exp["user_id"];
    std::vector<Event> out{{"profile-download", nullptr}};
    std::vector<json> decrypt_errors;
    for (const auto& e : exp["errors"]) {
        if (e["type"] == "missing_data") {
            out.push_back({"error", e});
        } else {
            decrypt_errors.push_back(e);
        }
    }
    out.push_back({"profile-items", exp["profile_items"]});
    out.push_back({"files-pre-download", exp["file_note_ids"].size()});
    for (const auto& id : exp["file_note_ids"]) {
        out.push_back({"file-pre-download", json::array({id})});
        if (failed_downloads.contains(id)) {
            out.push_back({"error", {{"note_id", id}, {"type", "file-download"}}});
        } else {
            out.push_back({"file-download", id});
        }
    }
    out.push_back({"decrypt-start", nullptr});
    size_t next = 0;
    auto take_error = [&](const std::string& subtype) {
        if (next < decrypt_errors.size() && decrypt_errors[next]["subtype"] == subtype)
            out.push_back({"error", decrypt_errors[next++]});
    };
    std::vector<json> boards, notes;
    for (const auto& r : old_data().sync_full["records"]) {
        const json& d = r.value("data", json());
        if (!d.is_object() || d.value("user_id", json()) != user) continue;
        if (r["type"] == "board") boards.push_back(d);
        if (r["type"] == "note") notes.push_back(d);
    }
    while (next < decrypt_errors.size() && decrypt_errors[next]["subtype"] == "keychain")
        take_error("keychain");
    for (const auto& b : boards)
        if (!b.contains("id")) take_error("board");
    std::set<std::string> good_boards, good_notes;
    std::map<std::string, bool> with_content;
    for (const auto& b : exp["boards"]) good_boards.insert(b["id"]);
    for (const auto& n : exp["notes"]) {
        good_notes.insert(n["id"]);
        with_content[n["id"]] = n.contains("file") && n["file"].contains("filedata") &&
                                !failed_downloads.contains(n["id"]);
    }
    for (const auto& b : boards) {
        if (!b.contains("id")) continue;
        if (good_boards.contains(b["id"])) {
            out.push_back({"decrypt-item", "board"});
        } else {
            take_error("board");
        }
    }
    for (const auto& n : notes) {
        if (!good_notes.contains(n["id"])) {
            take_error("note");
            continue;
        }
        if (next < decrypt_errors.size() && decrypt_errors[next]["item_id"] == n["id"])
            take_error("note");  // its file metadata
        out.push_back({"decrypt-item", "note"});
        if (with_content[n["id"]]) out.push_back({"decrypt-item", "file"});
    }
    EXPECT_EQ(next, decrypt_errors.size()) << "every error of the script has its place";
    return out;
}

// The events as the run sent them, with the texts the script cannot know cut to what it does:
// a "msg_prefix" error keeps only that prefix, and download errors lose their message.
std::vector<Event> comparable(const std::vector<Event>& got, const std::vector<Event>& want) {
    std::vector<Event> out = got;
    for (size_t i = 0; i < out.size() && i < want.size(); ++i) {
        if (out[i].name != "error" || want[i].name != "error") continue;
        json& args = out[i].args;
        const json& w = want[i].args;
        if (w.contains("msg_prefix") && args.contains("msg")) {
            const std::string prefix = w["msg_prefix"];
            const std::string msg = args["msg"];
            args.erase("msg");
            args["msg_prefix"] = msg.starts_with(prefix) ? prefix : msg;
        }
        if (w.value("type", "") == "file-download") args.erase("msg");
    }
    return out;
}

TEST_F(Migration, CheckLoginTakesTheVersionTheServerAccepts) {
    for (const char* accepted : {"v1_auth", "v0_auth"}) {
        SCOPED_TRACE(accepted);
        serve(accepted);
        auto found = migrate::check_login(login()["username"], login()["password"]);
        ASSERT_TRUE(found.has_value()) << found.error().display();
        ASSERT_TRUE(found->has_value());
        const migrate::MigrateLogin& l = **found;
        EXPECT_EQ(l.user_id, login()["user_id"].get<std::string>());
        EXPECT_EQ(l.auth, login()[accepted].get<std::string>());
        const std::string key = std::string(accepted) == "v1_auth" ? "v1_key" : "v0_key";
        EXPECT_EQ(hex_of(l.key.bytes()), login()[key].get<std::string>());
        // Version 1 first; version 0 only after a refusal. Both without a body but null.
        std::vector<std::string> statuses;
        const auto requests = server_->requests();
        ASSERT_EQ(requests.size(), std::string(accepted) == "v1_auth" ? 1u : 2u);
        for (const auto& r : requests) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.path, "/v6/auth");
            EXPECT_EQ(r.body, "null");
        }
        // A wrong password, and another user, are no login (not an error).
        for (const auto& [name, password] :
             {std::pair<std::string, std::string>{login()["username"], "wrong"},
              std::pair<std::string, std::string>{"someone@example.com", login()["password"]}}) {
            auto none = migrate::check_login(name, password);
            ASSERT_TRUE(none.has_value()) << none.error().display();
            EXPECT_FALSE(none->has_value());
        }
        server_->stop();
    }
}

// A server that cannot be asked is no login either, but it says why in the log.
TEST_F(Migration, AnUnreachableServerIsNoLoginAndIsLogged) {
    serve();
    server_->stop();
    migrate_test::use_config({{"api", {{"v6", {{"endpoint", server_->endpoint()}}}}}});
    auto none = migrate::check_login(login()["username"], login()["password"]);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    bool warned = false;
    for (const auto& l : migrate_test::logged()) {
        EXPECT_EQ(l.text.find(std::string(login()["password"])), std::string::npos);
        if (l.level == migrate::log::Level::Warn &&
            l.text.starts_with("migrate::check_login() -- the older server could not be asked: io "
                               "error: "))
            warned = true;
    }
    EXPECT_TRUE(warned) << migrate_test::log_text();
}

TEST_F(Migration, RunSendsItsEventsInOrderAndGivesThePlainData) {
    serve();
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const auto want = expected_events();
    EXPECT_EQ(comparable(events_, want), want);
    EXPECT_EQ(json(result->boards), old_data().expected["boards"]);
    EXPECT_EQ(json(result->notes), old_data().expected["notes"]);
    // The attachments are the script's plaintexts.
    size_t with_content = 0;
    for (const auto& n : result->notes) {
        if (!n.contains("file") || !n["file"].contains("filedata")) continue;
        const std::string plain =
            read_file(old_data().dir / "old_server" / "plain" / n["id"].get<std::string>());
        auto bytes =
            quilm_core::codec::base64_decode(n["file"]["filedata"]["data"].get<std::string>());
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), plain) << n["id"];
        ++with_content;
    }
    EXPECT_GE(with_content, 2u);
    // Nothing is left behind, and the storage host never saw the credentials.
    EXPECT_FALSE(fs::exists(folder()));
    ASSERT_FALSE(server_->storage_requests().empty());
    for (const auto& r : server_->storage_requests())
        EXPECT_FALSE(r.has_header("Authorization")) << r.target;
}

// A download that fails all six attempts is an "error" event; the note stays, without content,
// and the run goes on with the next file.
TEST_F(Migration, AFailedDownloadLeavesTheNoteWithoutContent) {
    serve();
    const std::string first = old_data().expected["file_note_ids"][0];
    server_->fail(Route::FileBytes, 6);
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const auto want = expected_events({first});
    EXPECT_EQ(comparable(events_, want), want);
    for (const auto& e : events_) {
        if (e.name == "error" && e.args.value("type", "") == "file-download") {
            EXPECT_EQ(e.args["msg"], "api error (Service Unavailable): fault");
        }
    }
    bool seen = false;
    for (const auto& n : result->notes) {
        if (n["id"] != first) continue;
        seen = true;
        EXPECT_FALSE(n["file"].contains("filedata"));
    }
    EXPECT_TRUE(seen);
}

// What an earlier run left in the migration folder is never taken for an attachment: here the
// very file of a note whose download now fails.
TEST_F(Migration, AStaleFileOfAnEarlierRunIsNotAttached) {
    serve();
    const std::string first = old_data().expected["file_note_ids"][0];
    fs::create_directories(folder());
    std::ofstream(folder() / first, std::ios::binary) << old_data().files.at(first);
    std::ofstream(folder() / "leftover", std::ios::binary) << "x";
    server_->fail(Route::FileBytes, 6);
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    for (const auto& n : result->notes) {
        if (n["id"] == first) {
            EXPECT_FALSE(n["file"].contains("filedata"));
        }
    }
    EXPECT_FALSE(fs::exists(folder()));
}

// Two runs at once share the one migration folder; one waits for the other, so neither removes
// the folder (or empties it) under the other and both give every attachment.
TEST_F(Migration, TwoRunsAtOnceBothGiveEverything) {
    serve();
    auto once = [this] {
        return migrate::migrate(the_login(), [](std::string_view, const json&) {});
    };
    auto other = std::async(std::launch::async, once);
    auto mine = once();
    auto theirs = other.get();
    ASSERT_TRUE(mine.has_value()) << mine.error().display();
    ASSERT_TRUE(theirs.has_value()) << theirs.error().display();
    EXPECT_EQ(json(mine->notes), old_data().expected["notes"]);
    EXPECT_EQ(json(theirs->notes), old_data().expected["notes"]);
}

// A profile that cannot be had ends the run before any event.
TEST_F(Migration, FailuresThatEndTheRun) {
    serve();
    server_->fail(Route::SyncFull, 1, 500);
    auto failed = run();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "api error (Internal Server Error): fault");
    EXPECT_TRUE(events_.empty());
}

}  // namespace
