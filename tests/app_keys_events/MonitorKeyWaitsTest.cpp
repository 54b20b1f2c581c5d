#include "MonitorKeyWaits.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Waits = CMonitorKeyWaits<int>;
using Cell = std::pair<std::uint8_t, std::uint64_t>;

// The keys of `run` as the controller would give them: each names its cell.
std::vector<bvt_key> KeysOf(const SKeyRun& run)
{
    std::vector<bvt_key> keys(run.count);
    for (std::uint64_t i = 0; i < run.count; ++i)
    {
        keys[i].number.bytes[0] = static_cast<std::uint8_t>(run.first + i);
        keys[i].number.bytes[1] = run.bank;
    }
    return keys;
}

std::string Text(const SKeyRun& run)
{
    return std::to_string(run.bank) + ":" + std::to_string(run.first) + "+" + std::to_string(run.count);
}

// The reads, each delivered whole, until no row waits; every row must be
// given the key of its own cell, once, and every piece of a read (what one
// request carries: 6 cells, 12 of 4 bytes) must hold a cell some row waits
// for.
std::vector<std::string> ReadAll(Waits& waits, const std::vector<Cell>& rows, std::uint64_t pieceCells = 6)
{
    std::vector<std::string> runs;
    std::map<int, int> given;
    while (const std::optional<SKeyRun> run = waits.NextRun())
    {
        runs.push_back(Text(*run));
        const std::vector<bvt_key> keys = KeysOf(*run);
        std::vector<bool> pieceUsed((run->count + pieceCells - 1) / pieceCells);
        waits.Take(*run, keys.data(), keys.size(), [&](int& row, const bvt_key& key) {
            ++given[row];
            EXPECT_EQ(key.number.bytes[0], static_cast<std::uint8_t>(rows.at(row).second)) << "row " << row;
            EXPECT_EQ(key.number.bytes[1], rows.at(row).first) << "row " << row;
            pieceUsed.at((rows.at(row).second - run->first) / pieceCells) = true;
        });
        for (std::size_t piece = 0; piece < pieceUsed.size(); ++piece)
            EXPECT_TRUE(pieceUsed[piece]) << "piece " << piece << " of " << runs.back();
        if (runs.size() > rows.size())
            break;
    }
    EXPECT_TRUE(waits.Empty());
    for (int row = 0; row < static_cast<int>(rows.size()); ++row)
        EXPECT_EQ(given[row], 1) << "row " << row;
    return runs;
}

struct SCase
{
    const char* what;
    std::uint64_t capacity;
    bool fourByteCells;
    std::vector<Cell> rows;  // in the order the rows came, the newest last
    std::vector<std::string> runs;
};

TEST(MonitorKeyWaits, ReadsEachCellOnceNewestFirstInShortRuns)
{
    const SCase cases[] = {
        {"one cell named by many rows is read once", 1000, false, {{0, 5}, {0, 5}, {0, 5}}, {"0:5+6"}},
        {"a run goes on while each piece holds a waiting cell",
         1000,
         false,
         {{0, 40}, {0, 13}, {0, 7}, {0, 0}},
         {"0:0+18", "0:40+6"}},
        {"the newest row's cell first", 1000, false, {{0, 3}, {0, 100}}, {"0:100+6", "0:3+6"}},
        {"a row naming an older cell again puts it first",
         1000,
         false,
         {{0, 3}, {0, 100}, {0, 3}},
         {"0:3+6", "0:100+6"}},
        {"waiting cells just below the newest come along", 1000, false, {{0, 96}, {0, 95}, {0, 100}}, {"0:95+6"}},
        {"never past the bank's end", 1000, false, {{0, 998}}, {"0:998+2"}},
        {"pieces of 12 cells with 4-byte cells", 2000, true, {{0, 30}, {0, 0}}, {"0:0+12", "0:30+12"}},
        {"the banks apart", 1000, false, {{1, 5}, {0, 5}}, {"0:5+6", "1:5+6"}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        Waits waits(c.capacity, c.fourByteCells);
        for (int row = 0; row < static_cast<int>(c.rows.size()); ++row)
            waits.Add(c.rows[row].first, c.rows[row].second, row);
        EXPECT_EQ(ReadAll(waits, c.rows, c.fourByteCells ? 12 : 6), c.runs);
    }
}

// However many passages wait, every read stays within kMaxPieces pieces and
// each of its pieces holds a waiting cell (ReadAll): 2000 passages of 300
// keys cost one request per key when the keys lie far apart, and about one
// per six when they lie side by side.
TEST(MonitorKeyWaits, BurstReadsStayBounded)
{
    for (const std::uint64_t apart : {27u, 1u})
    {
        SCOPED_TRACE(apart);
        Waits waits(8168, false);
        std::vector<Cell> rows;
        for (int i = 0; i < 2000; ++i)
        {
            rows.emplace_back(0, (i % 300) * apart);
            waits.Add(0, rows.back().second, i);
        }
        std::uint64_t pieces = 0;
        const std::vector<std::string> runs = ReadAll(waits, rows);
        for (const std::string& run : runs)
        {
            const std::uint64_t count = std::stoull(run.substr(run.find('+') + 1));
            EXPECT_LE(count, Waits::kMaxPieces * 6) << run;
            pieces += (count + 5) / 6;
        }
        // Side by side, a read may end in a part of a piece.
        EXPECT_LE(pieces, apart == 1 ? 50u + runs.size() : 300u);
    }
}

TEST(MonitorKeyWaits, UndeliveredCellsWaitForTheNextRead)
{
    Waits waits(1000, false);
    const std::vector<Cell> rows = {{0, 13}, {0, 7}, {0, 0}};
    for (int row = 0; row < 3; ++row)
        waits.Add(0, rows[row].second, row);
    const std::optional<SKeyRun> run = waits.NextRun();
    ASSERT_TRUE(run);
    EXPECT_EQ(Text(*run), "0:0+18");
    // The read failed after its second piece (12 of its cells).
    std::vector<int> given;
    const std::vector<bvt_key> keys = KeysOf(*run);
    waits.Take(*run, keys.data(), 12, [&](int& row, const bvt_key&) { given.push_back(row); });
    EXPECT_EQ(given, (std::vector<int>{2, 1}));
    // A read that delivered nothing gives nothing; the next one the rest.
    for (const std::size_t delivered : {0u, 6u})
    {
        const std::optional<SKeyRun> next = waits.NextRun();
        ASSERT_TRUE(next);
        EXPECT_EQ(Text(*next), "0:13+6");
        const std::vector<bvt_key> rest = KeysOf(*next);
        waits.Take(*next, rest.data(), delivered, [&](int& row, const bvt_key& key) {
            given.push_back(row);
            EXPECT_EQ(key.number.bytes[0], 13);
        });
    }
    EXPECT_EQ(given, (std::vector<int>{2, 1, 0}));
    EXPECT_TRUE(waits.Empty());
}

TEST(MonitorKeyWaits, ClearedAndOutOfBankRowsWaitForNothing)
{
    Waits waits(1000, false);
    waits.Add(0, 1000, 0);
    waits.Add(2, 5, 1);
    EXPECT_TRUE(waits.Empty());
    EXPECT_FALSE(waits.NextRun());
    waits.Add(0, 5, 2);
    waits.Clear();
    EXPECT_TRUE(waits.Empty());
    EXPECT_FALSE(waits.NextRun());
}

}  // namespace
