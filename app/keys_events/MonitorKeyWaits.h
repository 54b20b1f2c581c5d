// The event monitor's passage rows that wait for their keys, by key cell, and
// the reads that fetch those keys, apart from any widget.
//
// A burst of passages names the same few cells again and again (the keys of
// the people at one door): each cell is read once, however many rows name it,
// and its key goes to all of them. A read covers the cell of the newest row
// still waiting (the rows on top, which are in view, get their keys first),
// from the lowest waiting cell of the piece that still holds it, and goes on
// over the next pieces of the bank (what one request to the
// controller carries: 6 cells, 12 of 4 bytes) for as long as each piece holds
// a cell someone waits for, up to kMaxPieces: every request fetches a wanted
// key, and no read holds the line for long (a door command queued behind it
// waits for it, and so does the next read of events).
//
//   CMonitorKeyWaits<Row> waits(keyCapacity, fourByteCells);
//   waits.Add(bank, cell, row);                 // for each passage made
//   if (auto run = waits.NextRun()) ... read run->count keys from run->first of run->bank
//   waits.Take(run, keys, delivered, [](Row& row, const bvt_key& key) { ... });
#pragma once

#include "bvtolva.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// Cells [first, first + count) of key bank `bank`.
struct SKeyRun
{
    std::uint8_t bank = 0;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

template <class Row>
class CMonitorKeyWaits
{
public:
    // The most pieces one read covers.
    static constexpr std::uint64_t kMaxPieces = 8;

    CMonitorKeyWaits() = default;
    // `keyCapacity`: the cells of one bank; no read reaches past them.
    CMonitorKeyWaits(std::uint64_t keyCapacity, bool fourByteCells)
        : m_KeyCapacity(keyCapacity), m_PieceCells(fourByteCells ? 12 : 6)
    {}

    // `row` waits for the key in `cell` of `bank` (0 or 1). A cell at or
    // beyond the bank's capacity names no key a read could fetch: the caller
    // gives such a row no key instead (DecodeEvent does).
    void Add(std::uint8_t bank, std::uint64_t cell, Row row)
    {
        if (bank > 1 || cell >= m_KeyCapacity)
            return;
        m_Cells[bank][cell].push_back(std::move(row));
        m_Order.emplace_back(bank, cell);
    }

    bool Empty() const { return m_Cells[0].empty() && m_Cells[1].empty(); }

    // No row waits any more.
    void Clear()
    {
        m_Cells[0].clear();
        m_Cells[1].clear();
        m_Order.clear();
    }

    // The next read, none while no row waits.
    std::optional<SKeyRun> NextRun()
    {
        // Newest first; a cell read since its row came is passed over.
        while (!m_Order.empty() && !m_Cells[m_Order.back().first].contains(m_Order.back().second))
            m_Order.pop_back();
        if (m_Order.empty())
            return std::nullopt;
        const auto [bank, newest] = m_Order.back();
        const auto& cells = m_Cells[bank];
        // The piece from the lowest waiting cell that still puts the newest
        // one in it: the cells just below come along.
        const std::uint64_t first = cells.lower_bound(newest - std::min(newest, m_PieceCells - 1))->first;
        std::uint64_t end = std::min(first + m_PieceCells, m_KeyCapacity);
        for (std::uint64_t pieces = 1; pieces < kMaxPieces && end < m_KeyCapacity; ++pieces)
        {
            const auto next = cells.lower_bound(end);
            if (next == cells.end() || next->first >= end + m_PieceCells)
                break;
            end = std::min(end + m_PieceCells, m_KeyCapacity);
        }
        return SKeyRun{bank, first, end - first};
    }

    // The keys a read of `run` delivered, `delivered` of them from its first
    // cell: `give(row, key)` for every row waiting in those cells, which wait
    // no more. The cells it did not deliver still wait, for the next read.
    template <class Give>
    void Take(const SKeyRun& run, const bvt_key* keys, std::size_t delivered, Give&& give)
    {
        if (run.bank > 1 || !keys)
            return;
        auto& cells = m_Cells[run.bank];
        const std::uint64_t end = run.first + std::min<std::uint64_t>(delivered, run.count);
        for (auto it = cells.lower_bound(run.first); it != cells.end() && it->first < end; it = cells.erase(it))
            for (Row& row : it->second)
                give(row, keys[it->first - run.first]);
    }

private:
    std::uint64_t m_KeyCapacity = 0;
    std::uint64_t m_PieceCells = 6;
    // The waiting rows of each bank, by cell.
    std::map<std::uint64_t, std::vector<Row>> m_Cells[2];
    // The cells in the order their rows came, the newest last; a cell comes
    // again for each row, and entries of cells read since are dropped as the
    // reads reach them.
    std::vector<std::pair<std::uint8_t, std::uint64_t>> m_Order;
};
