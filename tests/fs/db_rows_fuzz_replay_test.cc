// Replays table rows through the database rows fuzz target's own entry
// function, so the gcc test build checks what the fuzzer checks (a failed
// check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/db_rows_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

// Column values: type byte (0 null, 1 integer, 2 real, 3 text, 4 blob) and
// value.
using Cell = std::pair<uint8_t, std::string>;

// The last-rows byte goes in only for an odd table number, so the 0 passed along with table 0
// never reaches the target. Cells follow with neither a row count nor a separator; rows therefore
// need the same number of cells throughout a call, three for table 0 and four for table 1 below.
int Replay(uint8_t table, uint8_t last_rows, const std::vector<std::vector<Cell>>& rows) {
    fuzz_input::Writer input;
    input.Byte(table);
    if (table & 1) input.Byte(last_rows);
    for (const auto& row : rows)
        for (const Cell& cell : row) input.Byte(cell.first).Value(cell.second);
    const std::string& bytes = input.Bytes();
    return DbRowsFuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Copies the eight bytes in the machine's own order. Real cells use it too: their value is the bit
// pattern of the double, written as an integer.
std::string Int(int64_t value) {
    return std::string(reinterpret_cast<const char*>(&value), 8);
}

TEST(DbRowsFuzzReplayTest, EverySeedIsReadAndWrittenBack) {
    ExpectEverySeedReaches("db_rows_fuzz", DbRowsFuzzOne, {&g_trash_loaded, &g_synced_found});
}

// The rows bend one column at a time: the key as integer, text, blob or null, the hash empty or
// null, the dictionary negative, empty or unparsable. A zero result says only that the target ran
// to its end; the checks on the rows are its own and trap.
TEST(DbRowsFuzzReplayTest, RowsOfEveryTypeKeepTheirRounds) {
    const std::string hash(20, 'h');
    const std::string dict = "d5:mtimei5e4:sizei6ee";
    EXPECT_EQ(Replay(0, 0,
                     {{{1, Int(7)}, {4, hash}, {4, dict}},
                      {{3, "7"}, {4, hash}, {4, dict}},
                      {{4, "a//b/"}, {3, hash}, {3, dict}},
                      {{4, "../up"}, {4, hash}, {4, dict}},
                      {{4, "x"}, {0, ""}, {4, dict}},
                      {{4, "y"}, {4, hash}, {2, Int(0x7ff8000000000000)}},
                      {{4, "z"}, {4, ""}, {4, "d5:mtimei-1e4:sizei-1ee"}},
                      {{4, "w"}, {4, hash}, {4, "de"}},
                      {{4, "v"}, {4, hash}, {4, "not bencode"}},
                      {{0, ""}, {4, hash}, {4, dict}}}),
              0);
    EXPECT_EQ(Replay(1, 2,
                     {{{4, hash}, {3, "text"}, {2, Int(-1)}, {0, ""}},
                      {{1, Int(5)}, {1, Int(1)}, {1, Int(2)}, {1, Int(3)}},
                      {{4, hash}, {1, Int(1)}, {1, Int(INT64_MIN)}, {1, Int(INT64_MAX)}},
                      {{4, ""}, {1, Int(1)}, {1, Int(2)}, {1, Int(3)}},
                      {{3, hash}, {4, "blob"}, {3, "12abc"}, {2, Int(0x4341c37937e08000)}}}),
              0);
}

}  // namespace
