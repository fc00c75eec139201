// Notes handed over to the batched sync path with their attachments as base64 text, as the
// join hands over the migrated notes: each attachment is decoded piece by piece and sealed where
// it lies, and arrives whole whatever its size and padding; a text that the decoder refuses as a
// whole is refused the same way, before anything is stored.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "crypto/crypto.h"
#include "models/model.h"
#include "models/note.h"
#include "models/space.h"
#include "notes/notes.h"
#include "support/logged_in.h"
#include "sync/attachment_folder.h"
#include "sync/sync_model.h"

namespace {

namespace sync_model = quilm_core::sync::sync_model;
using quilm_core::QError;
using quilm_core::Result;
using quilm_core::models::space::Space;
using quilm_core::models::sync_record::SyncAction;
using quilm_core::models::sync_record::SyncRecord;
using quilm_core::models::sync_record::SyncType;
using ravo::Value;
using Bytes = std::vector<uint8_t>;

// The letters of base64 text decoded in one piece.
constexpr size_t PIECE_LETTERS = size_t{4} << 14;

class CarriedAttachment : public quilm_test::LoggedIn {
protected:
    void SetUp() override {
        LoggedIn::SetUp();
        files_.make();
        Space s;
        s.user_id = USER_ID;
        s.title = "imported";
        s.color = "#b7479b";
        auto saved = sync_model::save_model(SyncAction::Add, *quilm_, s, false);
        ASSERT_TRUE(saved) << saved.error().display();
        space_ = *s.id;
    }

    // A note of the space with a fresh id whose attachment is the base64 text `data`.
    SyncRecord note_record(const std::string& data) {
        SyncRecord record;
        record.action = SyncAction::Add;
        record.type = SyncType::Note;
        std::optional<std::string> id;
        EXPECT_TRUE(quilm_core::models::model::generate_id(id));
        record.item_id = id.value_or("");
        record.data = Value{{"id", record.item_id},
                            {"space_id", space_},
                            {"user_id", USER_ID},
                            {"title", "carried"},
                            {"file", {{"name", "a.bin"}, {"filedata", {{"data", data}}}}}};
        return record;
    }

    Result<void> hand_over(std::vector<SyncRecord> records) {
        return sync_model::dispatch_many(quilm_, std::move(records),
                                         [](size_t) -> Result<void> { return {}; });
    }

    Result<Bytes> attachment(const std::string& id) {
        auto loaded = QTRY(quilm_core::notes::load_notes(*quilm_, {id}));
        if (loaded.empty()) return quilm_core::fail(QError::not_found("no note"));
        return quilm_core::notes::load_file(*quilm_, loaded.front());
    }

    quilm_test::AttachmentFolder files_;
    std::string space_;
};

// Sizes on both sides of a piece's end, with no padding, one "=" and two.
TEST_F(CarriedAttachment, ArrivesWholeAtEverySizeAndPadding) {
    const size_t piece_bytes = PIECE_LETTERS / 4 * 3;
    const size_t sizes[] = {
        0, 1, 2, 3, piece_bytes - 1, piece_bytes, piece_bytes + 1, 3 * piece_bytes + 2};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const Bytes bytes = quilm_core::crypto::random_bytes(size);
        SyncRecord record = note_record(quilm_core::codec::base64_encode(bytes));
        const std::string id = record.item_id;
        std::vector<SyncRecord> records;
        records.push_back(std::move(record));
        auto done = hand_over(std::move(records));
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(attachment(id).value_or(Bytes{1}), bytes);
        const std::string file = "u_7.n_" + id + ".enc";
        EXPECT_EQ(files_.raw(file).size(), size + quilm_core::crypto::PAYLOAD_OVERHEAD);
    }
}

TEST_F(CarriedAttachment, ATextTheDecoderRefusesIsRefusedBeforeAnythingIsStored) {
    // Padding where a piece ends but the text goes on: each piece decodes, the whole does not.
    std::string padded_at_piece_end(PIECE_LETTERS - 4, 'Q');
    padded_at_piece_end += "QQ==QUFB";
    const std::string texts[] = {"QUF", "QUFBQQ==QUFB", "QU*B", "QR==", padded_at_piece_end};
    const std::vector<std::string> before = queue();
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 16));
        ASSERT_FALSE(quilm_core::codec::base64_decode(text));
        std::vector<SyncRecord> records;
        records.push_back(note_record(text));
        auto done = hand_over(std::move(records));
        ASSERT_FALSE(done);
        const std::string display = done.error().display();
        EXPECT_EQ(QError::shed(std::move(done).error()).kind(), QError::Kind::JSON) << display;
        EXPECT_NE(display.find("invalid base64 given"), std::string::npos) << display;
    }
    EXPECT_EQ(queue(), before);
    EXPECT_TRUE(files_.names().empty());
}

}  // namespace
