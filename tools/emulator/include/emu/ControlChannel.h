// Carries control commands into a running tolva-emu: lines read from a Unix
// stream socket (any number of clients, at once or one after another) and
// from a descriptor such as standard input, each answered with the handler's
// reply line on the connection it came from.
//
// Runs one thread of its own; the handler runs on it, one line at a time.
// The socket is made for its owner only (no access for group or others);
// the destructor stops the thread, sends what replies it can and removes
// the socket.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace emu {

class ControlChannel
{
public:
    using Handler = std::function<std::string(const std::string& line)>;

    // `afterReply` runs on the channel's thread once a reply has been handed
    // to its connection (to end the process after "quit", say).
    explicit ControlChannel(Handler handler, std::function<void()> afterReply = {});
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Listens at `path`. A socket left by a run that was killed is replaced;
    // anything else there is refused. Throws std::system_error or
    // std::runtime_error. Call before Start.
    void Listen(const std::string& path);
    // Reads commands from `in` until its end and writes replies to `out`
    // (neither is closed). Call before Start.
    void ReadFrom(int in, int out);
    void Start();

    // Lines longer than this are refused with an error reply.
    static constexpr size_t kMaxLine = 65536;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace emu
