// tolva-emu: runs one emulated converter until interrupted, for manual runs
// and scripts. It prints one line per transport saying where it listens:
//   pty /dev/pts/N
//   tcp 127.0.0.1:PORT
//   proxy 127.0.0.1:PORT
//   udp ADDRESS:9000
//   client HOST:PORT
// then "ready", and on SIGINT or SIGTERM a summary of what it received.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "emu/Converter.h"
#include "emu/ConverterServer.h"
#include "emu/IdentText.h"
#include "emu/line/ControllerSpec.h"

namespace {

const char kUsage[] =
    "usage: tolva-emu [options]\n"
    "  --model N            converter model 1-15 (default 5)\n"
    "  --serial N           serial number (default 1234)\n"
    "  --version X.Y[.Z[.W]] firmware version (default 2.3)\n"
    "  --build TEXT         build time, e.g. \"Mar 14 2023 10:05:00\"\n"
    "  --mode WORD          normal, advanced, test or accept (default normal)\n"
    "  --ident FORM         plain, prefixed or comma (default plain)\n"
    "  --pty                a pseudo-terminal (a USB converter)\n"
    "  --tcp[=PORT]         a TCP server on 127.0.0.1 (PORT 0 or none: any)\n"
    "  --bind ADDRESS       address of the TCP and converter servers (default 127.0.0.1)\n"
    "  --client=PORT[@HOST] connect to the host's listening port (HOST default 127.0.0.1)\n"
    "  --proxy[=PORT]       a converter server carrying this converter\n"
    "  --access-code HEX    the converter server's access code (default 0)\n"
    "  --udp[=ADDRESS]      answer UDP discovery on ADDRESS:9000 (default 0.0.0.0)\n"
    "  --udp-if NAME        bind the UDP responder to interface NAME\n"
    "  --udp-port PORT      UDP port of the responder (default 9000)\n"
    "  --pacing             deliver no faster than the line speed the host set\n"
    "  --turnaround MS      delay before each reply\n"
    "  --fault KIND[:COUNT] silence, cut, split-bytes, split-writes, garble, late, hangup\n"
    "  --fault-target T     any, ident, line or udp (default any)\n"
    "  --fault-skip N       replies passed untouched before the fault acts\n"
    "  --fault-late MS      delay of the late fault (default 5000)\n"
    "  --refuse             refuse TCP connections to the server\n";

[[noreturn]] void Usage(const std::string& error) {
    std::cerr << "tolva-emu: " << error << "\n" << kUsage << emu::line::ControllerSpecHelp();
    std::exit(2);
}

uint32_t ParseVersion(const std::string& text) {
    uint32_t version = 0;
    int shift = 24;
    size_t pos = 0;
    while (pos < text.size() && shift >= 0) {
        size_t end = text.find('.', pos);
        std::string part = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        version |= (static_cast<uint32_t>(std::stoul(part)) & 0xFF) << shift;
        shift -= 8;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return version;
}

emu::FaultKind ParseFault(const std::string& word) {
    using emu::FaultKind;
    if (word == "silence") return FaultKind::Silence;
    if (word == "cut") return FaultKind::Cut;
    if (word == "split-bytes") return FaultKind::SplitBytes;
    if (word == "split-writes") return FaultKind::SplitWrites;
    if (word == "garble") return FaultKind::Garble;
    if (word == "late") return FaultKind::Late;
    if (word == "hangup") return FaultKind::HangUp;
    Usage("unknown fault " + word);
}

}  // namespace

int main(int argc, char** argv) {
    emu::ConverterConfig config;
    bool pty = false, tcp = false, proxy = false, udp = false, client = false, refuse = false;
    uint16_t tcpPort = 0, proxyPort = 0, clientPort = 0;
    std::string bind = "127.0.0.1", clientHost = "127.0.0.1";
    uint32_t accessCode = 0;
    emu::UdpOptions udpOptions;
    emu::Fault fault;
    std::vector<std::string> controllers;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        size_t eq = arg.find('=');
        bool hasValue = eq != std::string::npos;
        if (hasValue) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        auto next = [&]() -> std::string {
            if (hasValue) return value;
            if (i + 1 >= argc) Usage(arg + " needs a value");
            return argv[++i];
        };
        try {
            if (arg == "--help" || arg == "-h") {
                std::cout << kUsage << emu::line::ControllerSpecHelp();
                return 0;
            } else if (arg == "--model") config.model = std::stoi(next());
            else if (arg == "--serial") config.serial = std::stoi(next());
            else if (arg == "--version") config.version = ParseVersion(next());
            else if (arg == "--build") config.buildTime = next();
            else if (arg == "--mode") {
                std::string m = next();
                if (m == "normal") config.mode = emu::CvtMode::Normal;
                else if (m == "advanced") config.mode = emu::CvtMode::Advanced;
                else if (m == "test") config.mode = emu::CvtMode::Test;
                else if (m == "accept") config.mode = emu::CvtMode::Accept;
                else Usage("unknown mode " + m);
            } else if (arg == "--ident") {
                std::string f = next();
                if (f == "plain") config.identForm = emu::IdentForm::Plain;
                else if (f == "prefixed") config.identForm = emu::IdentForm::Prefixed;
                else if (f == "comma") config.identForm = emu::IdentForm::Comma;
                else Usage("unknown identification form " + f);
            } else if (arg == "--pty") pty = true;
            else if (arg == "--tcp") {
                tcp = true;
                if (hasValue) tcpPort = static_cast<uint16_t>(std::stoul(value));
            } else if (arg == "--bind") bind = next();
            else if (arg == "--client") {
                client = true;
                std::string v = next();
                size_t at = v.find('@');
                clientPort = static_cast<uint16_t>(std::stoul(v.substr(0, at)));
                if (at != std::string::npos) clientHost = v.substr(at + 1);
            } else if (arg == "--proxy") {
                proxy = true;
                if (hasValue) proxyPort = static_cast<uint16_t>(std::stoul(value));
            } else if (arg == "--access-code") accessCode = static_cast<uint32_t>(std::stoul(next(), nullptr, 16));
            else if (arg == "--udp") {
                udp = true;
                if (hasValue) udpOptions.bindAddress = value;
            } else if (arg == "--udp-if") udpOptions.interface = next();
            else if (arg == "--udp-port") udpOptions.port = static_cast<uint16_t>(std::stoul(next()));
            else if (arg == "--pacing") config.pacing = true;
            else if (arg == "--turnaround") config.turnaround = std::chrono::milliseconds(std::stoi(next()));
            else if (arg == "--fault") {
                std::string f = next();
                size_t colon = f.find(':');
                fault.kind = ParseFault(f.substr(0, colon));
                if (colon != std::string::npos) fault.count = std::stoi(f.substr(colon + 1));
            } else if (arg == "--fault-target") {
                std::string t = next();
                if (t == "any") fault.target = emu::FaultTarget::Any;
                else if (t == "ident") fault.target = emu::FaultTarget::Identification;
                else if (t == "line") fault.target = emu::FaultTarget::Line;
                else if (t == "udp") fault.target = emu::FaultTarget::Udp;
                else Usage("unknown fault target " + t);
            } else if (arg == "--fault-skip") fault.skip = std::stoi(next());
            else if (arg == "--fault-late") fault.late = std::chrono::milliseconds(std::stoi(next()));
            else if (arg == "--refuse") refuse = true;
            else if (arg == "--ctr") controllers.push_back(next());
            else Usage("unknown option " + arg);
        } catch (const std::logic_error&) {
            Usage("bad value for " + arg);
        }
    }
    if (!pty && !tcp && !proxy && !udp && !client) Usage("give at least one transport");
    std::shared_ptr<emu::line::EmulatedLine> line;
    if (!controllers.empty()) {
        std::string error;
        line = emu::line::MakeLineFromSpecs(controllers, &error);
        if (!line) Usage(error);
    }

    // Block the stop signals before any thread starts so that only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        emu::Converter converter(config);
        converter.SetFault(fault);
        converter.SetRefuseConnections(refuse);
        if (line) converter.SetControllerLine(line);
        std::unique_ptr<emu::ConverterServer> server;
        if (pty) std::cout << "pty " << converter.StartPty() << "\n";
        if (tcp) std::cout << "tcp " << bind << ":" << converter.StartTcpServer(tcpPort, bind) << "\n";
        if (proxy) {
            server = std::make_unique<emu::ConverterServer>();
            server->AddConverter(converter, config.serial, accessCode);
            std::cout << "proxy " << bind << ":" << server->Start(proxyPort, bind) << "\n";
        }
        if (udp) {
            converter.StartUdpResponder(udpOptions);
            std::cout << "udp " << udpOptions.bindAddress << ":" << udpOptions.port
                      << (udpOptions.interface.empty() ? "" : " on " + udpOptions.interface) << "\n";
        }
        if (client) {
            converter.StartTcpClient(clientPort, clientHost);
            std::cout << "client " << clientHost << ":" << clientPort << "\n";
        }
        std::cout << "ready" << std::endl;

        int sig = 0;
        sigwait(&stop, &sig);

        emu::RequestLog log = converter.Log();
        using K = emu::RequestKind;
        std::cout << "received " << log.received.size() << " bytes, identification requests "
                  << log.Count(K::Identification) << ", speed switches " << log.Count(K::SpeedSwitch)
                  << ", tildes " << log.Count(K::Tilde) << ", speed commands " << log.Count(K::TelnetBaud)
                  << ", UDP probes " << log.Count(K::UdpProbe) << ", connections " << log.Count(K::Connection)
                  << ", line speed " << log.baud << ", replies " << log.repliesSent << " sent and "
                  << log.repliesDropped << " dropped" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "tolva-emu: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
