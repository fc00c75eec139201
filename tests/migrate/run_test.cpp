// The migration run and the login check against the older test server, which serves the old
// profile that tests/migrate/make_old_data.py writes with Python's own cryptography: the events
// of a run in their exact order, the decrypted boards and notes equal to the script's, the
// attachments, the damaged items, and the migration folder's life.

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "migrate/lib.h"
#include "migrate_env.h"
#include "support/bytes.h"
#include "support/old_server.h"
#include "support/python.h"
#include "support/temp_dir.h"
#include "unicode/utf8.h"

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

struct Event {
    std::string name;
    json args;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.name << " " << e.args.dump();
}

// A new temporary folder (its name starting with `prefix`) and what make_old_data.py, given
// `options`, writes in it; `error` says what failed, the folder's path empty when none could be
// made. The data is shared by the tests of this program, so its holder keeps the folder until the
// program ends.
std::unique_ptr<quilm_test::TempDir> make_old_data(const std::string& prefix,
                                                   const std::string& options, std::string& error) {
    auto dir = std::make_unique<quilm_test::TempDir>(prefix);
    if (dir->path().empty()) {
        error = "no temporary folder";
        return dir;
    }
    const auto run = quilm_test::run_python_script(
        "tests/migrate/make_old_data.py", options + quilm_test::shell_quote(dir->path()), true);
    if (run.exit_code != 0) error = "make_old_data.py " + options + "failed: " + run.output;
    return dir;
}

// The script's output, made once for the whole program.
struct OldData {
    std::unique_ptr<quilm_test::TempDir> folder;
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
        d.folder = make_old_data("quilm-old-data", "", d.error);
        if (!d.error.empty()) return d;
        d.dir = d.folder->path();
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
        ASSERT_FALSE(dir_.path().empty());
    }
    void TearDown() override {
        if (server_) server_->stop();
    }

    const json& login() const { return old_data().login; }

    // The old server, accepting the auth text of `version`, serving the script's profile (or
    // what `adjust` makes of it).
    void serve(const char* accepted = "v1_auth",
               const std::function<void(quilm_test::OldServer::Options&)>& adjust = {}) {
        quilm_test::OldServer::Options options;
        options.user_id = login()["user_id"];
        options.accepted_auth = login()[accepted];
        options.sync_full = old_data().sync_full;
        options.files = old_data().files;
        if (adjust) adjust(options);
        server_ = std::make_unique<quilm_test::OldServer>(std::move(options));
        ASSERT_TRUE(server_->start());
        migrate_test::use_config(
            {{"api", {{"v6", {{"endpoint", server_->endpoint()}}}}}, {"data_folder", dir_.path()}});
    }

    // The script's login as the server takes it; none (a failure recorded) when it is refused.
    std::optional<migrate::MigrateLogin> the_login() const {
        auto l =
            migrate::check_login(login()["username"], login()["password"], migrate_test::host());
        if (!l.has_value()) {
            ADD_FAILURE() << "check_login: " << l.error().display();
            return std::nullopt;
        }
        if (!l->has_value()) ADD_FAILURE() << "check_login: the server refused the login";
        return std::move(*l);
    }

    // Runs the migration with `events` kept; without a login, an error and no run.
    static migrate::MResult<migrate::MigrateResult> run_with(
        const std::optional<migrate::MigrateLogin>& login, std::vector<Event>* events) {
        if (!login) return std::unexpected(MError::msg("no login to migrate with"));
        return migrate::migrate(
            *login,
            [events](std::string_view name, const json& args) {
                if (events) events->push_back({std::string(name), args});
            },
            migrate_test::host());
    }

    // Runs the migration, keeping its events.
    migrate::MResult<migrate::MigrateResult> run() {
        events_.clear();
        return run_with(the_login(), &events_);
    }

    fs::path folder() const { return dir_.at("migration"); }

    quilm_test::TempDir dir_{"quilm-migrate"};
    std::unique_ptr<quilm_test::OldServer> server_;
    std::vector<Event> events_;
};

// The first note with an attachment in the script's profile (a failure, and no id, when it has
// none).
std::string first_file_note() {
    const json& ids = old_data().expected.at("file_note_ids");
    if (ids.empty()) {
        ADD_FAILURE() << "the script made no note with an attachment";
        return "";
    }
    return ids.at(0).get<std::string>();
}

// The events a run over a profile of the script sends, in order, built from its records and the
// script's own outcome: which items decrypted, which failed and with what.
std::vector<Event> expected_events_of(const json& exp, const json& sync_full,
                                      const std::set<std::string>& failed_downloads) {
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
    for (const auto& r : sync_full["records"]) {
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

// The events of a run over the script's profile.
std::vector<Event> expected_events(const std::set<std::string>& failed_downloads = {}) {
    return expected_events_of(old_data().expected, old_data().sync_full, failed_downloads);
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

// The run sent the events the script's profile makes and gave the profile's boards and notes.
void expect_the_whole_profile(const std::vector<Event>& events,
                              const migrate::MigrateResult& result) {
    const auto want = expected_events();
    EXPECT_EQ(comparable(events, want), want);
    EXPECT_EQ(json(result.boards), old_data().expected["boards"]);
    EXPECT_EQ(json(result.notes), old_data().expected["notes"]);
}

TEST_F(Migration, CheckLoginTakesTheVersionTheServerAccepts) {
    for (const char* accepted : {"v1_auth", "v0_auth"}) {
        SCOPED_TRACE(accepted);
        serve(accepted);
        auto found =
            migrate::check_login(login()["username"], login()["password"], migrate_test::host());
        ASSERT_TRUE(found.has_value()) << found.error().display();
        ASSERT_TRUE(found->has_value());
        const migrate::MigrateLogin& l = **found;
        EXPECT_EQ(l.user_id, login()["user_id"].get<std::string>());
        EXPECT_EQ(l.auth, login()[accepted].get<std::string>());
        const std::string key = std::string(accepted) == "v1_auth" ? "v1_key" : "v0_key";
        EXPECT_EQ(quilm_test::to_hex(l.key.bytes()), login()[key].get<std::string>());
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
            auto none = migrate::check_login(name, password, migrate_test::host());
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
    auto none =
        migrate::check_login(login()["username"], login()["password"], migrate_test::host());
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
    expect_the_whole_profile(events_, *result);
    // The attachments are the script's plaintexts.
    size_t with_content = 0;
    for (const auto& n : result->notes) {
        if (!n.contains("file") || !n.at("file").contains("filedata")) continue;
        ASSERT_TRUE(n.contains("id")) << n.dump();
        const std::string id = n.at("id").get<std::string>();
        const json& filedata = n.at("file").at("filedata");
        ASSERT_TRUE(filedata.contains("data") && filedata.at("data").is_string()) << id;
        const std::string plain = read_file(old_data().dir / "old_server" / "plain" / id);
        auto bytes = quilm_core::codec::base64_decode(filedata.at("data").get<std::string>());
        ASSERT_TRUE(bytes.has_value()) << id;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), plain) << id;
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
    const std::string first = first_file_note();
    ASSERT_FALSE(first.empty());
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
        if (n.value("id", json()) != first) continue;
        seen = true;
        ASSERT_TRUE(n.contains("file")) << n.dump();
        EXPECT_FALSE(n.at("file").contains("filedata"));
    }
    EXPECT_TRUE(seen);
}

// What an earlier run left in the migration folder is never taken for an attachment: here the
// very file of a note whose download now fails.
TEST_F(Migration, AStaleFileOfAnEarlierRunIsNotAttached) {
    serve();
    const std::string first = first_file_note();
    ASSERT_FALSE(first.empty());
    fs::create_directories(folder());
    std::ofstream(folder() / first, std::ios::binary) << old_data().files.at(first);
    std::ofstream(folder() / "leftover", std::ios::binary) << "x";
    server_->fail(Route::FileBytes, 6);
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    for (const auto& n : result->notes) {
        if (n.value("id", json()) == first) {
            ASSERT_TRUE(n.contains("file")) << n.dump();
            EXPECT_FALSE(n.at("file").contains("filedata"));
        }
    }
    EXPECT_FALSE(fs::exists(folder()));
}

// Two runs at once share the one migration folder; one waits for the other, so neither removes
// the folder (or empties it) under the other and both give every attachment.
TEST_F(Migration, TwoRunsAtOnceBothGiveEverything) {
    serve();
    auto once = [this] { return run_with(the_login(), nullptr); };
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

// A reply of many more records than the script's, with long texts across the reader's pieces:
// the records that are not this user's profile go by without a trace, and the run gives what it
// gives for the script's reply alone, laid out compactly or with line breaks.
TEST_F(Migration, AReplyOfManyRecordsGivesTheSameResult) {
    json records = json::array();
    size_t n = 0;
    for (const auto& r : old_data().sync_full["records"]) {
        records.push_back(r);
        for (int i = 0; i < 40; ++i, ++n) {
            const std::string id = "filler-" + std::to_string(n);
            switch (n % 4) {
                case 0:  // another user's note, some with a long body
                    records.push_back({{"type", "note"},
                                       {"data",
                                        {{"id", id},
                                         {"user_id", "someone-else"},
                                         {"body", std::string(n % 40 == 0 ? 150000 : 20, 'b')}}}});
                    break;
                case 1:  // no data
                    records.push_back({{"type", "board"}, {"data", nullptr}});
                    break;
                case 2:  // this user's, of a type the migration does not take
                    records.push_back({{"type", "task"},
                                       {"data", {{"id", id}, {"user_id", login()["user_id"]}}}});
                    break;
                default:  // another user's keychain entry, in members of every kind
                    records.push_back(
                        {{"type", "keychain"},
                         {"data",
                          {{"user_id", "other"}, {"k", {1.5, -3, true, nullptr, "\u00e9\n"}}}},
                         {"extra", json::object()}});
                    break;
            }
        }
    }
    const json reply = {{"sync_id", 99}, {"records", records}};
    for (const int indent : {-1, 1}) {
        SCOPED_TRACE(indent);
        const std::string text = reply.dump(indent);
        ASSERT_GT(text.size(), size_t{4} << 20) << "spans many pieces of the reader";
        serve("v1_auth", [&text](quilm_test::OldServer::Options& o) { o.sync_full_text = text; });
        auto result = run();
        ASSERT_TRUE(result.has_value()) << result.error().display();
        expect_the_whole_profile(events_, *result);
        server_->stop();
    }
}

// A reply that does not read ends the run before any event, with the error a reading of the
// whole text gives: text that is not UTF-8 (Io), JSON cut short or not a profile (JSON).
TEST_F(Migration, AReplyThatDoesNotReadEndsTheRunBeforeAnyEvent) {
    const std::string sound = old_data().sync_full.dump();
    std::string not_utf8 = sound;
    not_utf8[sound.size() / 2] = '\xff';
    for (const std::string& text :
         {not_utf8, sound.substr(0, sound.size() - 3), std::string(R"({"records":{"a":1}})"),
          std::string(R"({"records":[{"type":"note","data":{}},{"data":1}]})"),
          std::string("[") + sound + "]"}) {
        SCOPED_TRACE(text.substr(0, 40));
        std::string want;
        if (auto bad = quilm_core::unicode::utf8_error(text)) {
            want = MError::io(dyn_error::IoError::custom(*bad)).display();
        } else {
            auto whole = ravo::parse<migrate::SyncResponse>(text);
            ASSERT_FALSE(whole.has_value());
            want = MError::json(std::move(whole).error()).display();
        }
        serve("v1_auth", [&text](quilm_test::OldServer::Options& o) { o.sync_full_text = text; });
        auto failed = run();
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().display(), want);
        EXPECT_TRUE(events_.empty());
        server_->stop();
    }
}

// A download that breaks off after part of the file is made anew by the next attempt, from its
// first byte; when all six break off, nothing of them becomes the attachment.
TEST_F(Migration, ADownloadThatBreaksOffIsMadeAnew) {
    const std::string first = first_file_note();
    ASSERT_FALSE(first.empty());
    struct Case {
        int cuts;
        bool content;
    };
    for (const Case c : {Case{5, true}, Case{6, false}}) {
        SCOPED_TRACE(c.cuts);
        serve();
        server_->cut(Route::FileBytes, c.cuts, old_data().files.at(first).size() / 2);
        auto result = run();
        ASSERT_TRUE(result.has_value()) << result.error().display();
        std::set<std::string> failed;
        if (!c.content) failed.insert(first);
        const auto want = expected_events(failed);
        EXPECT_EQ(comparable(events_, want), want);
        if (c.content) {
            EXPECT_EQ(json(result->notes), old_data().expected["notes"]);
        }
        for (const auto& n : result->notes) {
            if (n.value("id", json()) != first) continue;
            EXPECT_EQ(n.at("file").contains("filedata"), c.content) << n.dump();
        }
        EXPECT_FALSE(fs::exists(folder()));
        server_->stop();
    }
}

// Bytes this device cannot keep (here: past the process's file size limit) end the run with
// that error at once, whether they are the profile's or an attachment's, which then gets no
// second attempt.
TEST_F(Migration, BytesThatCannotBeKeptEndTheRun) {
    const std::string first = first_file_note();
    ASSERT_FALSE(first.empty());
    const std::string reply = old_data().sync_full.dump();
    struct Case {
        const char* what;
        rlim_t limit;
        size_t events;  // sent before the run ends
    };
    // The first attachment is made larger than the reply, so that a limit lies between them.
    const std::string big_file(reply.size() * 2, 'x');
    const Case cases[] = {
        {"the profile", 1024, 0},
        {"an attachment", reply.size() + 1024, 5},
    };
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before{};
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve("v1_auth", [&](quilm_test::OldServer::Options& o) {
            o.sync_full_text = reply;
            o.files[first] = big_file;
        });
        const auto login = the_login();
        rlimit low = was;
        low.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
        events_.clear();
        auto failed = run_with(login, &events_);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), MError::Kind::Io);
        EXPECT_EQ(failed.error().display(),
                  "io error: " + dyn_error::IoError::from_errno(EFBIG).display());
        ASSERT_EQ(events_.size(), c.events);
        if (c.events > 0) {
            EXPECT_EQ(events_.back(), (Event{"file-pre-download", json::array({first})}));
            EXPECT_EQ(server_->storage_requests().size(), 1u) << "no second attempt";
        }
        server_->stop();
    }
    sigaction(SIGXFSZ, &before, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Large attachments.

// The bytes of the large attachment: far past the 64 MiB an answer held in memory could once be.
constexpr size_t LARGE_SIZE = size_t{100} << 20;

// The script's profile with large attachments, made once for the whole program.
struct LargeData {
    std::unique_ptr<quilm_test::TempDir> folder;
    fs::path dir;
    json sync_full, expected;
    std::map<std::string, std::string> file_paths;
    std::string error;
};

const LargeData& large_data() {
    static const LargeData data = [] {
        LargeData d;
        d.folder = make_old_data("quilm-large-data", "--large " + std::to_string(LARGE_SIZE) + " ",
                                 d.error);
        if (!d.error.empty()) return d;
        d.dir = d.folder->path();
        const fs::path large = d.dir / "large";
        d.sync_full = read_json(large / "sync_full.json");
        d.expected = read_json(large / "expected.json");
        for (const auto& f : fs::directory_iterator(large / "files"))
            d.file_paths[f.path().filename().string()] = f.path().string();
        return d;
    }();
    return data;
}

// The SHA-256 (hex) and length of the bytes whose base64 is `text`, decoded piece by piece.
std::pair<std::string, size_t> digest_of_base64(const std::string& text) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    size_t size = 0;
    constexpr size_t PIECE = size_t{4} << 16;  // whole groups of four letters
    for (size_t at = 0; at < text.size(); at += PIECE) {
        auto bytes = quilm_core::codec::base64_decode(std::string_view(text).substr(at, PIECE));
        if (!bytes) return {"not base64", 0};
        crypto_hash_sha256_update(&state, bytes->data(), bytes->size());
        size += bytes->size();
    }
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, out);
    return {quilm_test::to_hex(out), size};
}

// The peak of this process's resident memory so far, in bytes.
size_t peak_memory() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

// An attachment far past what an answer held in memory may be is carried over byte for byte,
// in every payload format, read through pieces that are not whole cipher blocks; the damaged ones
// (their MAC or tag fails at the very end) give nothing. The attachment is held whole once, as
// the base64 text the result carries, and never besides (not under the sanitizers, whose own
// bookkeeping swells the figure).
TEST_F(Migration, ALargeAttachmentIsCarriedOverWhole) {
    const LargeData& large = large_data();
    if (!large.error.empty()) FAIL() << large.error;
    serve("v1_auth", [&large](quilm_test::OldServer::Options& o) {
        o.sync_full = large.sync_full;
        o.files.clear();
        o.file_paths = large.file_paths;
    });
    const size_t before = peak_memory();
    auto result = run();
    const size_t grown = peak_memory() - before;
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const auto want = expected_events_of(large.expected, large.sync_full, {});
    EXPECT_EQ(comparable(events_, want), want);
    EXPECT_EQ(json(result->boards), large.expected["boards"]);
    // Each content is replaced by its digest, in place, so that it is never copied here.
    size_t carried = 0;
    for (json& n : result->notes) {
        if (!n.contains("file") || !n["file"].contains("filedata")) continue;
        json& filedata = n["file"]["filedata"];
        ASSERT_TRUE(filedata.contains("data") && filedata["data"].is_string()) << n["id"];
        const std::string data = std::move(filedata["data"].get_ref<std::string&>());
        const auto [sha256, size] = digest_of_base64(data);
        filedata = {{"sha256", sha256}, {"size", size}};
        ++carried;
    }
    EXPECT_EQ(carried, 6u);
    EXPECT_EQ(json(result->notes), large.expected["notes"]);
    EXPECT_FALSE(fs::exists(folder()));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The base64 text is 4/3 of the attachment; one more whole copy would pass 7/4.
    EXPECT_LT(grown, LARGE_SIZE / 4 * 7) << "peak grew by " << (grown >> 20) << " MiB";
#else
    (void)grown;
#endif
}

}  // namespace
