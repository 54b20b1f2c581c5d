#pragma once

#include <cstdint>

// What the kernel holds for a serial descriptor, read through termios2 in a
// file of its own (the kernel's termios headers clash with glibc's).
struct LineSettings
{
    bool cs8 = false;
    bool parity = false;
    bool twoStopBits = false;
    bool otherSpeed = false;  // speed set as an arbitrary number (BOTHER)
    uint32_t speed = 0;
    bool raw = false;  // no canonical mode, echo, signals, translations or output processing
    bool vmin0 = false;
};

bool ReadLineSettings(int fd, LineSettings& out);
