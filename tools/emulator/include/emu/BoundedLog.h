// Logs of what the emulator saw keep their most recent entries only, so that
// a long run of tolva-emu does not grow without bound.
#pragma once

#include <cstddef>
#include <vector>

namespace emu {

// Drops the oldest entries once `log` holds more than `kept`, down to 3/4 of
// it, so that the copying stays rare.
template <typename T>
void KeepRecent(std::vector<T>& log, size_t kept)
{
    if (log.size() <= kept)
        return;
    log.erase(log.begin(), log.begin() + static_cast<long>(log.size() - kept * 3 / 4));
}

}  // namespace emu
