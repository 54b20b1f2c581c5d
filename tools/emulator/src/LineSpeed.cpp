// termios2 lets the host set any integral speed; reading it back needs the
// kernel's own structure, which clashes with <termios.h>, hence this file.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

#include "Sys.h"

namespace emu::sys {

bool ReadLineSpeed(int fd, uint32_t& baud, bool& twoStopBits)
{
    struct termios2 tio
    {};
    // On a pty master this reads the slave's settings, which the host set.
    if (::ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    baud = tio.c_ospeed;
    twoStopBits = (tio.c_cflag & CSTOPB) != 0;
    return true;
}

bool MakeRaw(int fd)
{
    struct termios2 tio
    {};
    if (::ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
    tio.c_oflag = 0;
    tio.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHONL | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return ::ioctl(fd, TCSETS2, &tio) == 0;
}

}  // namespace emu::sys
