// Joining a space with boards and notes in it: the server hands the new member's sync the
// space's records as soon as the acceptance is granted, often before its answer, when the
// device does not hold the space's key yet. Whenever the device hears and applies them, once the
// acceptance has returned its memory holds every one of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "models/board.h"
#include "models/note.h"
#include "notes/commands.h"
#include "search/search.h"
#include "spaces/sharing.h"
#include "sync/detail/outgoing.h"

namespace sharing_test {
namespace {

using quilm_core::models::board::Board;
using quilm_core::models::note::Note;
using quilm_core::models::sync_record::SyncAction;

// When the new member's device hears the space's records (GET /sync) and applies them (its
// queue), against the acceptance's answer.
enum class Heard { AppliedBeforeTheAnswer, StoredBeforeAppliedAfter, AfterTheAnswer };
struct Timing {
    const char* name;
    Heard heard;
};
constexpr Timing TIMINGS[] = {
    {"AppliedBeforeTheAnswer", Heard::AppliedBeforeTheAnswer},
    {"StoredBeforeAppliedAfter", Heard::StoredBeforeAppliedAfter},
    {"AfterTheAnswer", Heard::AfterTheAnswer},
};

void PrintTo(const Timing& timing, std::ostream* os) {
    *os << timing.name;
}

class Joining : public Sharing, public ::testing::WithParamInterface<Timing> {
protected:
    void SetUp() override {
        Sharing::SetUp();
        if (HasFatalFailure()) return;
        for (Device* d : {&alice_, &bob_}) {
            auto index = quilm_core::search::Search::create();
            ASSERT_TRUE(index) << index.error().display();
            *d->q->search.lock() = std::move(*index);
        }
        // Alice's board and notes in the space, one of them on no board, sent to the server.
        Board board;
        board.title = "Beds";
        board.user_id = alice_.id;
        board.space_id = space_id_;
        auto saved =
            quilm_core::sync::sync_model::save_model(SyncAction::Add, *alice_.q, board, false);
        ASSERT_TRUE(saved) << saved.error().display();
        board_id_ = *board.id;
        for (const char* word : {"tomatoes", "beans", "leeks"}) {
            Note note;
            note.user_id = alice_.id;
            note.space_id = space_id_;
            if (notes_.size() < 2) note.board_id = board_id_;
            note.title = word;
            note.text = std::string("compost for the ") + word;
            saved =
                quilm_core::sync::sync_model::save_model(SyncAction::Add, *alice_.q, note, false);
            ASSERT_TRUE(saved) << saved.error().display();
            notes_.push_back(*note.id);
        }
        quilm_core::sync::outgoing::SyncOutgoing out(alice_.q->sync_config, alice_.q->api,
                                                     alice_.q->db);
        auto sent = out.run_sync();
        ASSERT_TRUE(sent) << sent.error().display();
        ASSERT_EQ(server_->space(space_id_).value()["members"].size(), 1u);
        server_->clear_requests();
        drain();
    }

    // Applies the device's queue as its "sync:incoming" events do, each failing record dropped
    // with its error; how many failed.
    static int apply_queue(Device& d) {
        int failed = 0;
        while (!quilm_core::sync::process_incoming_sync(d.q)) {
            if (++failed > 100) {
                ADD_FAILURE() << "the queue does not drain";
                break;
            }
        }
        return failed;
    }

    // The ids of the notes the host's text search finds in the space, in id order.
    std::vector<std::string> found(Device& d, const std::string& text) {
        const Value req = Value::array({"m", "profile:find-notes",
                                        Value{{"space_id", space_id_},
                                              {"text", text},
                                              {"sort_direction", "asc"},
                                              {"per_page", 100}}});
        for (const auto& c : quilm_core::notes::commands()) {
            if (c.name != "profile:find-notes") continue;
            auto r = c.run(d.q, req);
            EXPECT_EQ(outcome(r), "ok");
            if (!r) return {};
            std::vector<std::string> ids;
            for (const auto& n : (*r)["notes"]) ids.push_back(n["id"].get<std::string>());
            EXPECT_EQ((*r)["total"], ids.size());
            return ids;
        }
        ADD_FAILURE() << "no command profile:find-notes";
        return {};
    }
    std::vector<Board> profile_boards(Device& d) {
        std::vector<Board> out;
        auto profile = d.q->profile.read();
        for (const auto& b : profile->boards)
            if (b.space_id == space_id_) out.push_back(b.clone().value());
        return out;
    }

    std::string board_id_;
    std::vector<std::string> notes_;  // tomatoes, beans, leeks; ids in order of creation
};

TEST_P(Joining, TheNewMemberHoldsTheSpacesBoardsAndNotesOnceTheAcceptanceReturns) {
    const Heard heard = GetParam().heard;
    const Invite invite = invite_bob();
    // Written on the server's thread, read here once the answer arrived: the exchange over the
    // socket orders the two, but only an atomic says so to the thread checker.
    std::atomic<int> failed_before{0};
    if (heard != Heard::AfterTheAnswer) {
        server_->before_accept_answer([this, heard, &failed_before] {
            hear(bob_);
            if (heard == Heard::AppliedBeforeTheAnswer) failed_before = apply_queue(bob_);
        });
    }
    auto accepted =
        run(bob_, "profile:accept-invite", {ravo::to_value(invite).value(), PASSPHRASE});
    ASSERT_EQ(outcome(accepted), "ok");
    if (heard == Heard::AppliedBeforeTheAnswer) {
        // Without the space's key nothing of it opened: the space, the board, the notes.
        EXPECT_EQ(failed_before.load(), 2 + static_cast<int>(notes_.size()));
    }
    // Incoming settles: what is left is heard and applied with the key at hand.
    hear(bob_);
    EXPECT_EQ(apply_queue(bob_), 0);

    std::vector<std::string> all = notes_;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(found(bob_, "compost"), all);
    EXPECT_EQ(found(bob_, "beans"), std::vector<std::string>{notes_[1]});
    const std::vector<Board> boards = profile_boards(bob_);
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].id, board_id_);
    EXPECT_EQ(boards[0].title, "Beds");
    EXPECT_EQ(profile_space(bob_, space_id_).title, "Garden");
    EXPECT_TRUE(profile_invites(bob_).empty());
}

INSTANTIATE_TEST_SUITE_P(Sharing, Joining, ::testing::ValuesIn(TIMINGS),
                         [](const ::testing::TestParamInfo<Timing>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace sharing_test
