#include "KeyRows.h"

#include "ControllerCaps.h"

#include <algorithm>

std::string AccessText(unsigned access)
{
    if (access == BVT_KEY_ACCESS_NEVER)
        return "Никогда";
    if (access == BVT_KEY_ACCESS_ALWAYS)
        return "Всегда";
    std::string text = "1234567";
    for (unsigned i = 0; i < text.size(); ++i)
        if (!(access & (1u << i)))
            text[i] = '-';
    return text;
}

std::string ClearBankQuestion(const std::string& bankName, std::uint64_t count)
{
    return "Удалить все ключи банка «" + bankName + "» (ключей: " + std::to_string(count) + ")?";
}

namespace {

// The keys' part of a bank starts after its header of settings.
constexpr std::uint32_t kKeyAreaStart = 192;
constexpr std::uint32_t kCellBytes = 8;

}  // namespace

std::uint64_t KeyCapacity(std::uint32_t bankSize, std::uint32_t flags)
{
    if (bankSize < kKeyAreaStart)
        return 0;
    const std::uint64_t cells = (bankSize - kKeyAreaStart) / kCellBytes;
    return ctrcap::Has(flags, BVT_CTR_FLAG_SHORT_KEYS) ? cells * 2 : cells;
}

std::uint64_t KeyTopCells(std::int64_t keyTop, std::uint64_t capacity)
{
    if (keyTop < 0)
        return capacity;
    return std::min(static_cast<std::uint64_t>(keyTop), capacity);
}

std::optional<std::uint64_t> FirstFreeCell(std::span<const std::uint64_t> cells, std::uint64_t capacity)
{
    // Ascending and unique, so row i holds a cell of at least i, and the first
    // row whose cell is above its position follows a gap at that position.
    std::uint64_t cell = 0;
    while (cell < cells.size() && cells[cell] == cell)
        ++cell;
    if (cell >= capacity)
        return std::nullopt;
    return cell;
}

SRowPlace RowPlaceOfCell(std::span<const std::uint64_t> cells, std::uint64_t cell)
{
    const auto at = std::lower_bound(cells.begin(), cells.end(), cell);
    return {static_cast<std::size_t>(at - cells.begin()), at != cells.end() && *at == cell};
}
