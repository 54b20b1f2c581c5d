// tolva-emu from the command line: it says where it listens, answers there,
// takes presets and control commands, writes its dumps, and reports what it
// received when stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "EmuProcess.h"
#include "RawHost.h"
#include "TestFiles.h"
#include "emu/IdentText.h"
#include "emu/Telnet.h"

namespace emu {
namespace {

using namespace std::chrono_literals;
using test::B;
using test::Bytes;
using test::Contains;
using test::ControlClient;
using test::EmuProcess;
using test::RawHost;
using test::ReadFile;
using test::TempDir;

uint16_t PortOf(const std::string& where)
{
    return static_cast<uint16_t>(std::stoul(where.substr(where.rfind(':') + 1)));
}

TEST(Cli, EveryTransportAnswers)
{
    // The version "1.2.3" is expected below as 0x01020300, and the access code 1F is the one the
    // proxy greeting carries as 0000001F.
    EmuProcess emu({"--model", "7", "--serial", "4660", "--version", "1.2.3", "--mode", "advanced", "--ident", "comma",
                    "--pty", "--tcp", "--proxy", "--access-code", "1F", "--udp=127.0.0.1", "--udp-port", "19001"});
    ASSERT_TRUE(emu.ReadUntilLine("ready")) << emu.Text();
    auto lines = emu.Lines();
    ASSERT_EQ(lines.count("pty"), 1u);
    ASSERT_EQ(lines.count("tcp"), 1u);
    ASSERT_EQ(lines.count("proxy"), 1u);
    EXPECT_EQ(lines["udp"], "127.0.0.1:19001");

    // The expected reply is built in-process from the same settings and the mode that --mode
    // advanced selects, so each transport must answer with identical bytes.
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
    // The greeting's serial is hex: 1234 is 4660 in decimal, the --serial given above.
    proxy.Send(B("CONN 1234 0000001F"));
    ASSERT_TRUE(proxy.ReadUntil([](const Bytes& in) { return in == B("OK"); }));
    // The OK is dropped so the next match sees only the identification reply.
    proxy.In().clear();
    proxy.Send(kIdentRequest);
    EXPECT_TRUE(proxy.ReadUntil([&](const Bytes& in) { return in == reply; }));

    // A new TCP link replaces the one the converter server handed over.
    RawHost tcp = RawHost::Connect(PortOf(lines["tcp"]));
    tcp.Send(kIdentRequest);
    EXPECT_TRUE(tcp.ReadUntil([&](const Bytes& in) { return in == reply; }));
    tcp.Send(kSpeedSwitch);  // the Advanced link switches to Normal

    // The probe goes to the --udp-port on loopback, and poll bounds the wait for an answer at five
    // seconds.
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
    // rfind at 0 is a starts-with test; std::string(buf) stops at the zero byte the UDP reply ends
    // with, and the reply names the TCP port printed above.
    EXPECT_EQ(std::string(buf).rfind("Q4T-WEB-SW:1.2.3 SN4660 L1_Port:" + std::to_string(PortOf(lines["tcp"])), 0), 0u);

    EXPECT_EQ(emu.Stop(), 0);
    // One identification request came over each of pty, proxy and TCP, and the only speed switch
    // was the one on the TCP link.
    EXPECT_NE(emu.Text().find("identification requests 3, speed switches 1"), std::string::npos) << emu.Text();
    EXPECT_NE(emu.Text().find("UDP probes 1"), std::string::npos) << emu.Text();
}

TEST(Cli, ControllersBehindTheConverter)
{
    EmuProcess emu({"--model", "4", "--pty", "--ctr", "model=3,sn=1000,addr=2"});
    ASSERT_TRUE(emu.ReadUntilLine("ready")) << emu.Text();
    RawHost pty = RawHost::OpenPty(emu.Lines()["pty"]);
    // The Normal-mode range scan the host sends as its probe; the controller
    // on the line answers with a frame.
    pty.Send({0xFA, 0x20, 0x00, 0x00, 0xFC, 0x00, 0x00, 0xFF, 0x03, 0x7F, 0x7C, 0xF5});
    // The answer counts as whole once its last byte is 0xF5, the byte the request also ends with.
    EXPECT_TRUE(pty.ReadUntil([](const Bytes& in) { return !in.empty() && in.back() == 0xF5; }));
    EXPECT_EQ(emu.Stop(), 0);
}

TEST(Cli, BadOptionsAreRefused)
{
    // Each list holds one bad setting, down to an empty list, and each must end the program with
    // exit status 2.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--pty", "--mode", "fast"}, std::vector<std::string>{"--model", "x", "--pty"},
          std::vector<std::string>{"--pty", "--ctr", "bogus=1"},
          std::vector<std::string>{"--pty", "--ctr", "keys=/nonexistent/keys"},
          std::vector<std::string>{"--pty", "--dump", "/nonexistent/a/b"},
          std::vector<std::string>{"--pty", "--usb-boot=1"}, std::vector<std::string>{"--pty=1"},
          std::vector<std::string>{}})
    {
        EmuProcess emu(args);
        EXPECT_EQ(emu.Stop(false), 2);
    }
}

// Two uppercase hex digits per byte, the form the control replies use, so {0x11, 0x22} gives
// "1122"; two has room for snprintf's terminating zero.
std::string Hex(const Bytes& bytes)
{
    std::string text;
    char two[3];
    for (uint8_t b : bytes)
    {
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

// The way the program's tests drive it: presets on the command line, the
// control socket's path from the output, commands pipelined over the socket,
// "quit", then the dump directory.
TEST(Cli, PresetsControlSocketAndDump)
{
    TempDir dir;
    const std::string keys = dir.Path() + "/keys.txt";
    // One record after the comment: bank 0, cell 2, number 0A0B0C0D0E0F, flags 0, access 0x03,
    // type 1, in the header's column order.
    std::ofstream(keys) << "# bank cell number flags access type\n0 2 0A0B0C0D0E0F 0 0x03 1\n";
    EmuProcess emu({"--model", "4", "--pty", "--control", "--dump", dir.Path() + "/dump", "--ctr",
                    "model=5,sn=2001,addr=3,keys=" + keys + ",ext=120:20:150,events=0,passage=0:2:in", "--ctr",
                    "model=2,sn=2002,addr=4,silent"});
    ASSERT_TRUE(emu.ReadUntilLine("ready")) << emu.Text();
    const std::string path = emu.Lines()["control"];
    ASSERT_FALSE(path.empty()) << emu.Text();
    struct stat st
    {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "only the owner may control the emulator";

    ControlClient control(path);
    ASSERT_TRUE(control.Connected());
    // Three commands in one write get three replies, in order.
    control.Send("dump 2001 main0 208 8\ndump 2001 main2 0 3\nfire 2001 x 1\n");
    // Cell 2 of bank 0 starts at 192 + 2 * 8 = 208, so the reply opens with the key file's number.
    EXPECT_EQ(control.ReadLine(), "ok 0A0B0C0D0E0F0803");
    EXPECT_EQ(control.ReadLine(), "ok 0400D0");  // the passage of the key in cell 2
    EXPECT_EQ(control.ReadLine(), "error bad fire flags: x (0..255)");
    EXPECT_EQ(control.Command("dump 2001 main0 192 8"), "ok 5555555555555555") << "the key file replaced the keys";
    EXPECT_EQ(control.Command("info 2002").rfind("ok sn=2002 addr=4 model=2 code=0x24", 0), 0u);
    // An over-long line gets an error and the connection keeps serving, as the next command shows.
    EXPECT_EQ(control.Command(std::string(70000, 'x')), "error line too long");
    // Writes 112233445566 to bank 1, cell 3; the main1 dump below holds it at 192 + 3 * 8 = 216.
    EXPECT_EQ(control.Command("key 2001 1 3 112233445566 0 1 0"), "ok");
    {
        ControlClient second(path);  // another client at the same time
        EXPECT_EQ(second.Command("list"), "ok 2001 2002");
    }
    EXPECT_EQ(control.Command("quit"), "ok");
    EXPECT_TRUE(control.WaitClosed());
    EXPECT_EQ(emu.Stop(false), 0) << emu.Text();
    // No host wrote to the pty, so the report on stopping counts zero received bytes.
    EXPECT_NE(emu.Text().find("\nreceived 0 bytes"), std::string::npos) << emu.Text();
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket is removed";

    const Bytes bank1 = ReadFile(dir.Path() + "/dump/ctr-2001-main1.bin");
    ASSERT_EQ(bank1.size(), 65536u);
    EXPECT_EQ(Hex(Bytes(bank1.begin() + 192 + 3 * 8, bank1.begin() + 192 + 4 * 8)), "1122334455660001");
    EXPECT_EQ(ReadFile(dir.Path() + "/dump/ctr-2002-main0.bin").size(), 32768u);
    EXPECT_FALSE(ReadFile(dir.Path() + "/dump/index.txt").empty());
}

TEST(Cli, CommandsOnStandardInput)
{
    EmuProcess emu({"--pty", "--ctr", "model=3,sn=1000,addr=2"}, true);
    ASSERT_TRUE(emu.ReadUntilLine("ready")) << emu.Text();
    EXPECT_EQ(emu.Lines().count("control"), 0u) << "no socket unless asked for";
    // CR LF endings are accepted, the empty line gets no reply and a negative offset is valid, so
    // "ok 1000" from list is followed directly by "ok" from the first clock command.
    emu.WriteStdin("list\r\n\nclock 1000 -3600\nclock 1000 later\n");
    EXPECT_TRUE(emu.ReadUntilLine("error bad clock offset (seconds): later (-3155760000..3155760000)")) << emu.Text();
    EXPECT_NE(emu.Text().find("\nok 1000\nok\n"), std::string::npos) << emu.Text();
    emu.CloseStdin();  // the end of the commands ends nothing
    EXPECT_EQ(emu.Stop(), 0);
    EXPECT_NE(emu.Text().find("\nreceived 0 bytes"), std::string::npos) << emu.Text();
}

}  // namespace
}  // namespace emu
