// tolva-emu from the command line: it says where it listens, answers there,
// and reports what it received when stopped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "RawHost.h"
#include "emu/IdentText.h"
#include "emu/Telnet.h"

extern char** environ;

namespace emu {
namespace {

using namespace std::chrono_literals;
using test::B;
using test::Bytes;
using test::Contains;
using test::RawHost;

// Runs tolva-emu with its standard output on a pipe.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        args.insert(args.begin(), TOLVA_EMU_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        EXPECT_EQ(posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = out[0];
    }
    ~Program() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }

    // Reads output until a line equal to `line` (or the end), within `timeout`.
    bool ReadUntilLine(const std::string& line, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_text.find("\n" + line + "\n") == std::string::npos && m_text.rfind(line + "\n", 0) != 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) return false;
            m_text.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // First words of the output lines mapped to the rest.
    std::map<std::string, std::string> Lines() const {
        std::map<std::string, std::string> lines;
        std::istringstream in(m_text);
        std::string line;
        while (std::getline(in, line)) {
            size_t blank = line.find(' ');
            lines[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
        }
        return lines;
    }

    int Stop(bool signal = true) {
        if (signal) ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        char buf[1024];
        ssize_t n;
        while ((n = ::read(m_out, buf, sizeof buf)) > 0) m_text.append(buf, static_cast<size_t>(n));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& Text() const { return m_text; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};

uint16_t PortOf(const std::string& where) {
    return static_cast<uint16_t>(std::stoul(where.substr(where.rfind(':') + 1)));
}

TEST(Cli, EveryTransportAnswers) {
    Program emu({"--model", "7", "--serial", "4660", "--version", "1.2.3", "--mode", "advanced", "--ident",
                 "comma", "--pty", "--tcp", "--proxy", "--access-code", "1F", "--udp=127.0.0.1",
                 "--udp-port", "19001"});
    ASSERT_TRUE(emu.ReadUntilLine("ready")) << emu.Text();
    auto lines = emu.Lines();
    ASSERT_EQ(lines.count("pty"), 1u);
    ASSERT_EQ(lines.count("tcp"), 1u);
    ASSERT_EQ(lines.count("proxy"), 1u);
    EXPECT_EQ(lines["udp"], "127.0.0.1:19001");

    ConverterConfig expected;
    expected.model = 7;
    expected.serial = 4660;
    expected.version = 0x01020300;
    expected.identForm = IdentForm::Comma;
    const Bytes reply = BuildIdentReply(expected, CvtMode::Advanced);

    RawHost pty = RawHost::OpenPty(lines["pty"]);
    pty.Send(kIdentRequest);
    EXPECT_TRUE(pty.ReadUntil([&](const Bytes& in) { return in == reply; }));

    RawHost proxy = RawHost::Connect(PortOf(lines["proxy"]));
    proxy.Send(B("CONN 1234 0000001F"));
    ASSERT_TRUE(proxy.ReadUntil([](const Bytes& in) { return in == B("OK"); }));
    proxy.In().clear();
    proxy.Send(kIdentRequest);
    EXPECT_TRUE(proxy.ReadUntil([&](const Bytes& in) { return in == reply; }));


    // A new TCP link replaces the one the converter server handed over.
    RawHost tcp = RawHost::Connect(PortOf(lines["tcp"]));
    tcp.Send(kIdentRequest);
    EXPECT_TRUE(tcp.ReadUntil([&](const Bytes& in) { return in == reply; }));
    tcp.Send(kSpeedSwitch);  // the Advanced link switches to Normal

    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(19001);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(udp, kUdpProbe.data(), kUdpProbe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{udp, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[512];
    ssize_t n = ::recv(udp, buf, sizeof buf, 0);
    ::close(udp);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf).rfind("Q4T-WEB-SW:1.2.3 SN4660 L1_Port:" + std::to_string(PortOf(lines["tcp"])), 0), 0u);

    EXPECT_EQ(emu.Stop(), 0);
    EXPECT_NE(emu.Text().find("identification requests 3, speed switches 1"), std::string::npos) << emu.Text();
    EXPECT_NE(emu.Text().find("UDP probes 1"), std::string::npos) << emu.Text();
}

TEST(Cli, ControllersBehindTheConverter) {
    Program emu({"--model", "4", "--pty", "--ctr", "model=3,sn=1000,addr=2"});
    ASSERT_TRUE(emu.ReadUntilLine("ready")) << emu.Text();
    RawHost pty = RawHost::OpenPty(emu.Lines()["pty"]);
    // The Normal-mode range scan the host sends as its probe; the controller
    // on the line answers with a frame.
    pty.Send({0xFA, 0x20, 0x00, 0x00, 0xFC, 0x00, 0x00, 0xFF, 0x03, 0x7F, 0x7C, 0xF5});
    EXPECT_TRUE(pty.ReadUntil([](const Bytes& in) { return !in.empty() && in.back() == 0xF5; }));
    EXPECT_EQ(emu.Stop(), 0);
}

TEST(Cli, BadOptionsAreRefused) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--pty", "--mode", "fast"},
                                          std::vector<std::string>{"--model", "x", "--pty"},
                                          std::vector<std::string>{"--pty", "--ctr", "bogus=1"},
                                          std::vector<std::string>{}}) {
        Program emu(args);
        EXPECT_EQ(emu.Stop(false), 2);
    }
}

}  // namespace
}  // namespace emu
