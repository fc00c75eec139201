// The model readers on any JSON value: Note, Board, Space, Invite, SpaceMember and SyncRecord.
// No value crashes them, and a model that one of them accepts and that writes at all (an id read
// as any text writes only when it is a number) writes as a value that reads back and writes
// again unchanged.

#include "fuzz.h"
#include "models/board.h"
#include "models/invite.h"
#include "models/note.h"
#include "models/space.h"
#include "models/space_member.h"
#include "models/sync_record.h"
#include "ravo/ravo.h"

namespace {

namespace models = quilm_core::models;

template <class T>
void round_trip(const ravo::Value& value) {
    auto read = ravo::from_value<T>(value);
    if (!read) return;
    auto written = ravo::to_value(*read);
    if (!written) return;
    auto again = ravo::from_value<T>(*written);
    fuzz::check(again.has_value(), "a written model does not read back", T::RECORD_NAME);
    auto rewritten = ravo::to_value(*again);
    fuzz::check(rewritten.has_value() && *rewritten == *written,
                "a written model reads back as another one", T::RECORD_NAME);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto value = ravo::parse_value(fuzz::text_of(data, size));
    if (!value) return 0;
    round_trip<models::note::Note>(*value);
    round_trip<models::board::Board>(*value);
    round_trip<models::space::Space>(*value);
    round_trip<models::invite::Invite>(*value);
    round_trip<models::space_member::SpaceMember>(*value);
    round_trip<models::sync_record::SyncRecord>(*value);
    return 0;
}
