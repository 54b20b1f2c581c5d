/*
 * Reads a serial descriptor's settings from the kernel with the TCGETS2 ioctl and turns the
 * termios2 flags into LineSettings' booleans and its output speed; false when the ioctl fails.
 */
#include "LineSettings.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

bool ReadLineSettings(int fd, LineSettings& out)
{
    struct termios2 tio
    {};
    if (::ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    out.cs8 = (tio.c_cflag & CSIZE) == CS8;
    out.parity = tio.c_cflag & PARENB;
    out.twoStopBits = tio.c_cflag & CSTOPB;
    out.otherSpeed = (tio.c_cflag & CBAUD) == BOTHER;
    out.speed = tio.c_ospeed;
    // Raw means every listed local and input flag is clear, output flags are all zero, the
    // receiver is on, modem lines are ignored and hardware flow control is off.
    out.raw = !(tio.c_lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG)) &&
              !(tio.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF)) &&
              tio.c_oflag == 0 && (tio.c_cflag & CREAD) && (tio.c_cflag & CLOCAL) && !(tio.c_cflag & CRTSCTS);
    out.vmin0 = tio.c_cc[VMIN] == 0 && tio.c_cc[VTIME] == 0;
    return true;
}
