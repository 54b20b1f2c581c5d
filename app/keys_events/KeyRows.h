// What the keys window works out without widgets: the texts of a key row's
// columns and of the question before a bank is cleared, a bank's key capacity and the cells a bank command may cover, and
// where a key goes in a bank's list (the first free cell for a new key, the
// row place of a written one). The rows of a bank's list stand in ascending
// cell order, each cell at most once; the functions that take a list's cells
// rely on that.
#pragma once

#include "bvtolva.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// "Доступ" column: "Никогда" for 0, "Всегда" for 255, else "1234567" with '-'
// for every time zone (bit i, zone i + 1) the mask does not grant; bit 7 is
// not shown.
std::string AccessText(unsigned access);

// The question "Очистить" asks before it erases a whole bank:
// "Удалить все ключи банка «<bank>» (ключей: <count>)?".
std::string ClearBankQuestion(const std::string& bankName, std::uint64_t count);

// Key cells in one bank: (bank size - 192) / 8, twice that with 4-byte cells
// (BVT_CTR_FLAG_SHORT_KEYS). A bank too small for its 192-byte header has none.
std::uint64_t KeyCapacity(std::uint32_t bankSize, std::uint32_t flags);

// The cells a whole-bank read or clear covers for a key top index the
// controller reported: -1 (an address off the cell grid) means the whole
// bank, and a top past the bank's end is cut to it, so no command reaches
// beyond the bank.
std::uint64_t KeyTopCells(std::int64_t keyTop, std::uint64_t capacity);

// The cell a new key takes: the first cell without a row, counted from 0;
// none when every cell up to the capacity holds one (the bank is full).
std::optional<std::uint64_t> FirstFreeCell(std::span<const std::uint64_t> cells, std::uint64_t capacity);

// Where a key written into `cell` shows in the list: the row that holds the
// cell (changed in place), or the position a new row is inserted at so that
// the cells stay ascending (the row count: appended).
struct SRowPlace
{
    std::size_t position = 0;
    bool existing = false;  // the row at `position` holds the cell
};
SRowPlace RowPlaceOfCell(std::span<const std::uint64_t> cells, std::uint64_t cell);
