// The layer's record conversion against the golden table that the C API,
// Python and .NET tests also run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "frontdesk.h"
#include "golden_table.h"

namespace {

TEST(FrontdeskGolden, EveryRowPacksSealsAndUnpacks) {
    const auto table = golden::load(GOLDEN_KEYS);
    // The table's seed is set through the environment before any record is sealed, so that
    // sealed() reproduces each row's stored last byte.
    setenv("BRISAL_CRC8_SEED", table.crc8_seed.c_str(), 1);
    for (const auto& row : table.rows) {
        SCOPED_TRACE(row.name);
        frontdesk::Key key;
        key.card_type = row.card_type;
        key.hotel = row.hotel;
        key.area = row.area;
        key.floor = row.floor;
        key.room = row.room;
        key.card_serial = row.card_serial;
        key.floor_count = row.floor_count;
        key.valid_from = {row.valid_from.year, row.valid_from.month, row.valid_from.day,
                          row.valid_from.hour, row.valid_from.minute};
        key.valid_to = {row.valid_to.year, row.valid_to.month, row.valid_to.day, row.valid_to.hour,
                        row.valid_to.minute};
        key.time_from = {row.time_from.hour, row.time_from.minute};
        key.time_to = {row.time_to.hour, row.time_to.minute};

        const frontdesk::Record packed = frontdesk::to_record(key);
        frontdesk::Record expected = row.record;
        // to_record leaves byte 23 at zero and only sealed() fills it. The expected packed bytes
        // are therefore the stored record with that byte cleared.
        expected[23] = 0;
        EXPECT_EQ(packed, expected);
        EXPECT_EQ(frontdesk::sealed(packed), row.record);
        // Decoding starts from the full stored record, sealed byte included, and must give back
        // the same Key that was packed.
        EXPECT_EQ(frontdesk::from_record(row.record), key);
    }
}

} // namespace
