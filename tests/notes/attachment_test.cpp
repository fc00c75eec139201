// Attachment files: staging, committing, reading back with the note's key, and removing.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "crypto/crypto.h"
#include "env/env.h"
#include "models/note.h"
#include "notes/files.h"
#include "notes/notes.h"
#include "support/bytes.h"
#include "support/logged_in.h"
#include "sync/attachment_folder.h"
#include "sync/failing_writes.h"

namespace {

namespace files = quilm_core::notes::files;
using quilm_core::QError;
using quilm_core::Result;
using quilm_core::models::note::Note;
using quilm_test::Key;
using quilm_test::key_of;
using Bytes = std::vector<uint8_t>;

// Writes attachments into a folder of its own as a logged-in user and checks what is on disk and
// what a reader gets back. Content takes two steps: stage_file prepares it beside its final path,
// and commit_file puts it in place or discard_file drops it. The write() helper does both steps,
// and load() reads through a note made of just an id and a key. Tests use names() and raw() to
// look at the folder directly, so leftovers and unchanged bytes can be checked without the reading
// code.
class AttachmentTest : public quilm_test::LoggedIn {
protected:
    void SetUp() override {
        // The base setup runs first, and the path is taken only after the folder has been made.
        LoggedIn::SetUp();
        files_.make();
        folder_ = files_.folder();
    }

    // The id and the key are the two fields load_file reports as missing when absent, so a note
    // for reading needs both.
    static Note note(const std::string& id, const Key& key) {
        Note n;
        n.id = id;
        n.set_key(key);
        return n;
    }
    // The user is a parameter so that tests can also write copies belonging to users who are not
    // logged in.
    Result<void> write(const std::string& user, const std::string& note_id, const Key& key,
                       Bytes data) {
        // A failed stage returns its error from here, so the commit runs only on content that was
        // staged.
        auto staged = QTRY(files::stage_file(*quilm_, user, note_id, key, std::move(data)));
        return files::commit_file(quilm_->env, staged);
    }
    Result<Bytes> load(const std::string& note_id, const Key& key) {
        return quilm_core::notes::load_file(*quilm_, note(note_id, key));
    }
    std::vector<std::string> names() const { return files_.names(); }
    std::string raw(const std::string& name) const { return files_.raw(name); }

    quilm_test::AttachmentFolder files_;
    std::string folder_;
};

TEST_F(AttachmentTest, BytesRoundTripThroughOneEncryptedPayloadPerFile) {
    const Key key = key_of(0x41);
    // The contents are an empty file, bytes that text handling could damage (zero, 0xff and a
    // newline), and a large random block. They all go to the same note, so the second and third
    // passes also replace an existing file.
    const std::vector<Bytes> contents = {
        {}, {0x00, 0xff, 0x0a}, quilm_core::crypto::random_bytes(300000)};
    for (const Bytes& data : contents) {
        SCOPED_TRACE(data.size());
        auto staged = files::stage_file(*quilm_, USER_ID, "A", key, data);
        ASSERT_TRUE(staged) << staged.error().display();
        // The result names the final path already at staging, although the content is not there
        // until the commit.
        EXPECT_EQ(staged->path, folder_ + "/u_7.n_A.enc");
        // Until committed the content is nowhere a reader looks.
        if (data.empty()) {
            // Only the first pass, with empty data, can check this: later the file committed by
            // the pass before would be found.
            auto none = load("A", key);
            ASSERT_FALSE(none);
            EXPECT_NE(none.error().display().find("file not found"), std::string::npos);
            EXPECT_EQ(QError::shed(std::move(none).error()).kind(), QError::Kind::NotFound);
        }
        ASSERT_TRUE(files::commit_file(quilm_->env, *staged));
        // Nothing but the file itself is left, and it is exactly one payload under the key.
        EXPECT_EQ(names(), std::vector<std::string>{"u_7.n_A.enc"});
        const std::string bytes = raw("u_7.n_A.enc");
        // The size rules out anything stored around the payload. For the empty content the file is
        // exactly PAYLOAD_OVERHEAD bytes long.
        ASSERT_EQ(bytes.size(), data.size() + quilm_core::crypto::PAYLOAD_OVERHEAD);
        // Decrypts the raw bytes directly, so an error shared by the writing and reading code
        // would still show.
        auto plain = quilm_core::crypto::decrypt(key, quilm_test::bytes_of(bytes));
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, data);
        auto loaded = load("A", key);
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_EQ(*loaded, data);
    }
}

TEST_F(AttachmentTest, WhatDoesNotDecryptWithTheNotesKeyIsACryptoError) {
    ASSERT_TRUE(write(USER_ID, "A", key_of(0x41), {1, 2, 3, 4}));
    auto wrong = load("A", key_of(0x42));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(QError::shed(std::move(wrong).error()).kind(), QError::Kind::Crypto);

    // A cut or emptied file fails the same way, without ending the process.
    const std::string whole = raw("u_7.n_A.enc");
    // The three contents are an empty file, the payload without its last byte, and its first 10
    // bytes.
    for (const std::string& content :
         {std::string(), whole.substr(0, whole.size() - 1), whole.substr(0, 10)}) {
        SCOPED_TRACE(content.size());
        // The temporary stream closes at the end of this statement, so the content is written out
        // before load reads the file.
        std::ofstream(folder_ + "/u_7.n_A.enc", std::ios::binary | std::ios::trunc) << content;
        // The key is the right one here, so the damage to the file is the only cause of the
        // failure.
        auto cut = load("A", key_of(0x41));
        ASSERT_FALSE(cut);
        EXPECT_EQ(QError::shed(std::move(cut).error()).kind(), QError::Kind::Crypto);
    }
}

TEST_F(AttachmentTest, MissingFileOrNoteFieldsAreReported) {
    auto none = load("A", key_of(0x41));
    ASSERT_FALSE(none);
    EXPECT_EQ(QError::shed(std::move(none).error()).kind(), QError::Kind::NotFound);

    Note no_key;
    no_key.id = "A";
    Note no_id;
    no_id.set_key(key_of(0x41));
    // No attachment exists in this test, yet the kind is MissingField and not NotFound, so the
    // note's fields are checked before the file is looked up.
    for (const Note* n : {&no_key, &no_id}) {
        auto missing = quilm_core::notes::load_file(*quilm_, *n);
        ASSERT_FALSE(missing);
        EXPECT_EQ(QError::shed(std::move(missing).error()).kind(), QError::Kind::MissingField);
    }
}

TEST_F(AttachmentTest, IdsThatCouldNameOtherFilesAreRefusedBeforeAnyFileIsTouched) {
    // A file that a widened or escaped name could reach.
    ASSERT_TRUE(write(USER_ID, "A", key_of(0x41), {9}));
    // The list covers path separators, wildcard characters, backslash and the empty id. The
    // explicit length 3 keeps the zero byte inside the string, which would otherwise end at "A".
    const std::vector<std::string> refused = {"",  "/",  "../A", "A/..", std::string("A\0B", 3),
                                              "*", "A?", "[A]",  "A]",   "\\A"};
    for (const std::string& id : refused) {
        SCOPED_TRACE(id);
        // Generic because the calls below return different result types, and by value so that the
        // error can be moved out of it.
        const auto bad = [](auto r) {
            return !r && QError::shed(std::move(r).error()).kind() == QError::Kind::BadValue;
        };
        EXPECT_TRUE(bad(files::file_path(id, "A")));
        EXPECT_TRUE(bad(files::file_path(USER_ID, id)));
        EXPECT_TRUE(bad(files::file_finder_all(quilm_->env, id, std::nullopt)));
        EXPECT_TRUE(bad(files::file_finder_all(quilm_->env, std::nullopt, id)));
        EXPECT_TRUE(bad(files::stage_file(*quilm_, USER_ID, id, key_of(0x41), {1})));
        EXPECT_TRUE(bad(files::stage_file(*quilm_, id, "A", key_of(0x41), {1})));
        EXPECT_TRUE(bad(files::remove_all(quilm_->env, id)));
        EXPECT_TRUE(bad(load(id, key_of(0x41))));
    }
    EXPECT_EQ(names(), std::vector<std::string>{"u_7.n_A.enc"});
    // A failed load would give the empty fallback, which differs from the expected single byte 9.
    EXPECT_EQ(load("A", key_of(0x41)).value_or(Bytes{}), Bytes{9});
}

TEST_F(AttachmentTest, AFailedOrDroppedWriteLeavesThePreviousFileAsItWas) {
    const Key key = key_of(0x41);
    ASSERT_TRUE(write(USER_ID, "A", key, {1, 1, 1}));
    const std::string before = raw("u_7.n_A.enc");

    quilm_test::FailingWrites failing;
    failing.fail_writes = true;
    // Staging uses the working environment and only the commit gets the failing one, so the
    // failure falls on the step that would replace the file.
    auto staged = files::stage_file(*quilm_, USER_ID, "A", key, {2, 2});
    ASSERT_TRUE(staged);
    EXPECT_FALSE(files::commit_file(failing, *staged));
    // Comparing the encrypted bytes is stricter than loading: writing the same content anew would
    // normally change them.
    EXPECT_EQ(raw("u_7.n_A.enc"), before);
    // The staged content stays for a later commit; this one is dropped.
    EXPECT_TRUE(std::filesystem::exists(staged->staged_path));
    ASSERT_TRUE(files::discard_file(quilm_->env, *staged));
    EXPECT_EQ(names(), std::vector<std::string>{"u_7.n_A.enc"});

    // A stage that its caller drops (its queue entry could not be stored) changes nothing.
    staged = files::stage_file(*quilm_, USER_ID, "A", key, {3});
    ASSERT_TRUE(staged);
    ASSERT_TRUE(files::discard_file(quilm_->env, *staged));
    EXPECT_EQ(raw("u_7.n_A.enc"), before);
    EXPECT_EQ(names(), std::vector<std::string>{"u_7.n_A.enc"});

    // A committed one replaces it.
    ASSERT_TRUE(write(USER_ID, "A", key, {4, 4, 4, 4}));
    EXPECT_EQ(load("A", key).value_or(Bytes{}), (Bytes{4, 4, 4, 4}));
}

TEST_F(AttachmentTest, TheLoggedInUsersCopyIsPreferred) {
    const Key key = key_of(0x41);
    // In byte order of name: u_10, u_2, u_7.
    ASSERT_TRUE(write("2", "A", key, {2}));
    ASSERT_TRUE(write(USER_ID, "A", key, {7}));
    ASSERT_TRUE(write("10", "A", key, {10}));
    ASSERT_TRUE(write("7", "B", key, {77}));
    struct Case {
        std::optional<std::string> user;
        Bytes expected;
    };
    // Users 7 and 2 get their own copies. User 8 has none and the last case has no user, so both
    // fall back to the first name in byte order, u_10, where numeric order would pick u_2. The
    // content 77 belongs to note B and must not turn up.
    for (const Case& c : std::vector<Case>{{"7", {7}}, {"2", {2}}, {"8", {10}}, {{}, {10}}}) {
        SCOPED_TRACE(c.user.value_or("(nobody)"));
        *quilm_->user_id.write() = c.user;
        auto got = load("A", key);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(*got, c.expected);
    }
}

TEST_F(AttachmentTest, RemovingANotesAttachmentRemovesEveryUsersCopyOfItOnly) {
    const Key key = key_of(0x41);
    for (const char* user : {"2", "10", "7"}) ASSERT_TRUE(write(user, "A", key, {1}));
    ASSERT_TRUE(write("2", "B", key, {1}));
    // The id AA begins with A, so removal that matched only the start of the note id would wrongly
    // take this file too.
    ASSERT_TRUE(write("2", "AA", key, {1}));
    ASSERT_TRUE(files::remove_all(quilm_->env, "A"));
    EXPECT_EQ(names(), (std::vector<std::string>{"u_2.n_AA.enc", "u_2.n_B.enc"}));
    // Nothing left to remove is no error.
    EXPECT_TRUE(files::remove_all(quilm_->env, "A"));
}

}  // namespace
