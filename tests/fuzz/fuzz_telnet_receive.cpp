// The Telnet receive decoder of a TCP converter port, fed through a socket
// pair as a converter's connection would feed it: in reads of any size, with
// commands and subnegotiations split between reads. Splitting must not
// change what the port takes in.
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "FuzzSupport.h"
#include "ports/CCvtTcpPort.h"

namespace {

// What the port takes in when `data` arrives in writes of `chunk` bytes,
// each read by the port before the next.
std::vector<uint8_t> Received(const uint8_t* data, size_t size, size_t chunk)
{
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0);
    CCvtTcpPort port;
    port.Attach(fds[0]);
    for (size_t fed = 0; fed < size;)
    {
        const size_t n = std::min(chunk, size - fed);
        FUZZ_CHECK(::write(fds[1], data + fed, n) == static_cast<ssize_t>(n));
        fed += n;
        port.Receive();
    }
    ::close(fds[1]);
    std::vector<uint8_t> in = port.m_inBuf;
    port.Close();
    return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzEnableLogging();
    if (size == 0 || size > 8192)
        return 0;
    const size_t chunk = data[0] % 7 + 1;
    const std::vector<uint8_t> whole = Received(data + 1, size - 1, size);
    FUZZ_CHECK(whole.size() < size);
    FUZZ_CHECK(Received(data + 1, size - 1, chunk) == whole);
    return 0;
}
