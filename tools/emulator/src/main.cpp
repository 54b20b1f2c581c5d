// tolva-emu: runs one emulated converter, with the controllers on its line,
// until interrupted; for manual runs, scripts and the program's tests.
// --help documents everything it takes and prints.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emu/ControlChannel.h"
#include "emu/ControlCommands.h"
#include "emu/Converter.h"
#include "emu/ConverterServer.h"
#include "emu/Dump.h"
#include "emu/IdentText.h"
#include "emu/line/ControllerSettings.h"
#include "emu/line/ControllerSpec.h"

namespace {

using emu::line::ParseNumber;

// Geometry for the USB converter's bootloader. With the defaults, the --usb-boot help gives a
// firmware area of 32 x 128 + 64 + 8 = 4168 bytes at the end of an image.
struct UsbBoot
{
    uint32_t blocks = 32;
    uint32_t finalSize = 64;
    uint32_t blockSize = 128;
};

// Filled in by ParseOptions through each table entry's apply, then read by MakeLine, CheckDumpDir,
// StartTransports, StartControl and Run.
struct Options
{
    emu::ConverterConfig config;
    // ParseOptions needs at least one of pty, tcp, proxy, udp or client. refuse only changes how
    // the TCP server treats connections and does not count as a transport.
    bool pty = false, tcp = false, proxy = false, udp = false, client = false, refuse = false;
    uint16_t tcpPort = 0, proxyPort = 0, clientPort = 0;
    std::string bind = "127.0.0.1", clientHost = "127.0.0.1";
    // Given on the command line as hex digits without a prefix. It is passed with the serial when
    // the converter is added to the converter server.
    uint32_t accessCode = 0;
    emu::UdpOptions udpOptions;
    emu::Fault fault;
    std::vector<std::string> controllers;
    bool control = false;
    std::string controlPath;  // empty: one of our own under the temporary directory
    std::string dumpDir;
    // Left empty unless --usb-boot appears. A bare --usb-boot still sets it, with the defaults, so
    // the bootloader gets armed.
    std::optional<UsbBoot> usbBoot;
};

// ---------------------------------------------------------------- options

enum class Value
{
    // For a Required option without '=', ParseOptions takes the next argument, even when it starts
    // with "--".
    None,
    Required,
    // An Optional value is read only after '='. The following argument is never consumed, so
    // "--tcp 5000" fails as the unknown option "5000".
    Optional
};  // --opt; --opt V or --opt=V; --opt or --opt=V

struct Option
{
    const char* name;
    Value value;
    // Shown after the name in the help: as " N" when Required, as "[=N]" when Optional.
    const char* arg;
    // An empty string keeps the option out of OptionsHelp.
    const char* help;
    std::function<void(Options&, const std::string&)> apply;  // throws std::logic_error on a bad value
};

[[noreturn]] void Usage(const std::string& error);

// Turns a ParseNumber failure into std::invalid_argument. That is a std::logic_error, so
// ParseOptions catches it and reports a bad value with exit status 2.
long long Number(const std::string& text, long long min, long long max)
{
    long long v = 0;
    if (!ParseNumber(text, min, max, &v))
        throw std::invalid_argument(text);
    return v;
}

uint16_t Port(const std::string& text)
{
    // The range keeps the value within what uint16_t holds, so the cast loses nothing.
    return static_cast<uint16_t>(Number(text, 0, 65535));
}

uint32_t ParseVersion(const std::string& text)
{
    uint32_t version = 0;
    int shift = 24;
    for (const std::string& part : emu::line::SplitArgs(text, '.', 4))
    {
        version |= static_cast<uint32_t>(Number(part, 0, 255)) << shift;
        shift -= 8;
    }
    return version;
}

template <typename T>
T Word(const std::string& text, std::initializer_list<std::pair<const char*, T>> words, const char* what)
{
    // Exact, case-sensitive match, tried in list order.
    for (auto& [word, value] : words)
        if (text == word)
            return value;
    // An unknown word exits here through Usage with status 2 instead of throwing. Because Usage
    // never returns, the function needs no return after the loop.
    Usage(std::string("unknown ") + what + " " + text);
}

// An empty text, from a bare --usb-boot, keeps all three defaults. "40:100" sets 40 blocks and a
// final block of 100 bytes, and leaves the block size at 128. A single part such as "40" throws
// and becomes a bad-value error.
UsbBoot ParseUsbBoot(const std::string& text)
{
    UsbBoot boot;
    if (text.empty())
        return boot;
    std::vector<std::string> parts = emu::line::SplitArgs(text, ':', 3);
    if (parts.size() < 2)
        throw std::invalid_argument(text);
    boot.blocks = static_cast<uint32_t>(Number(parts[0], 0, 999));
    boot.finalSize = static_cast<uint32_t>(Number(parts[1], 1, 65535));
    if (parts.size() > 2)
        boot.blockSize = static_cast<uint32_t>(Number(parts[2], 1, 65535));
    return boot;
}

// Built once, on the first call, as a function-local static. Its order is the order of the options
// in the help. FindOption and OptionsHelp both walk it.
const std::vector<Option>& OptionTable()
{
    using emu::CvtMode;
    using emu::FaultKind;
    using emu::FaultTarget;
    using emu::IdentForm;
    static const std::vector<Option> kOptions = {
        {"--model", Value::Required, "N", "converter model 1-15 (default 5)",
         [](Options& o, const std::string& v) { o.config.model = static_cast<int>(Number(v, 0, 15)); }},
        {"--serial", Value::Required, "N", "serial number (default 1234)",
         [](Options& o, const std::string& v) { o.config.serial = static_cast<int>(Number(v, 0, 0x7FFFFFFF)); }},
        {"--version", Value::Required, "X.Y[.Z[.W]]", "firmware version (default 2.3)",
         [](Options& o, const std::string& v) { o.config.version = ParseVersion(v); }},
        {"--build", Value::Required, "TEXT", "build time, e.g. \"Mar 14 2023 10:05:00\"",
         [](Options& o, const std::string& v) { o.config.buildTime = v; }},
        {"--mode", Value::Required, "WORD", "normal, advanced, test or accept (default normal)",
         [](Options& o, const std::string& v) {
             o.config.mode = Word<CvtMode>(v,
                                           {{"normal", CvtMode::Normal},
                                            {"advanced", CvtMode::Advanced},
                                            {"test", CvtMode::Test},
                                            {"accept", CvtMode::Accept}},
                                           "mode");
         }},
        {"--ident", Value::Required, "FORM", "identification reply: plain, prefixed or comma (default plain)",
         [](Options& o, const std::string& v) {
             o.config.identForm = Word<IdentForm>(
                 v, {{"plain", IdentForm::Plain}, {"prefixed", IdentForm::Prefixed}, {"comma", IdentForm::Comma}},
                 "identification form");
         }},
        {"--pty", Value::None, "", "a pseudo-terminal (a USB converter)",
         [](Options& o, const std::string&) { o.pty = true; }},
        {"--tcp", Value::Optional, "PORT", "a TCP server (no PORT or 0: any free port)",
         [](Options& o, const std::string& v) {
             // Setting the flag before parsing the port means "--tcp" and "--tcp=0" both start the
             // server on a free port.
             o.tcp = true;
             if (!v.empty())
                 o.tcpPort = Port(v);
         }},
        {"--bind", Value::Required, "ADDRESS", "address of the TCP and converter servers (default 127.0.0.1)",
         [](Options& o, const std::string& v) { o.bind = v; }},
        {"--client", Value::Required, "PORT[@HOST]", "connect to the host's listening port (HOST default 127.0.0.1)",
         [](Options& o, const std::string& v) {
             o.client = true;
             size_t at = v.find('@');
             o.clientPort = Port(v.substr(0, at));
             if (at != std::string::npos)
                 o.clientHost = v.substr(at + 1);
         }},
        {"--proxy", Value::Optional, "PORT", "a converter server carrying this converter",
         [](Options& o, const std::string& v) {
             o.proxy = true;
             if (!v.empty())
                 o.proxyPort = Port(v);
         }},
        {"--access-code", Value::Required, "HEX", "the converter server's access code (default 0)",
         [](Options& o, const std::string& v) {
             // The "0x" prefix makes the digits read as hexadecimal, so "1A2B" becomes 0x1A2B. The
             // range covers the full uint32_t.
             o.accessCode = static_cast<uint32_t>(Number("0x" + v, 0, 0xFFFFFFFF));
         }},
        {"--udp", Value::Optional, "ADDRESS", "answer UDP discovery on ADDRESS:9000 (default 0.0.0.0)",
         [](Options& o, const std::string& v) {
             o.udp = true;
             if (!v.empty())
                 o.udpOptions.bindAddress = v;
         }},
        {"--udp-if", Value::Required, "NAME", "bind the UDP responder to interface NAME",
         [](Options& o, const std::string& v) { o.udpOptions.interface = v; }},
        {"--udp-port", Value::Required, "PORT", "UDP port of the responder (default 9000)",
         [](Options& o, const std::string& v) { o.udpOptions.port = Port(v); }},
        {"--pacing", Value::None, "",
         "pace both directions at the line speed the host set: a request counts as received when its "
         "last byte would have arrived (10 bit times a byte, 11 with two stop bits), replies go out no "
         "faster than the line",
         [](Options& o, const std::string&) { o.config.pacing = true; }},
        {"--turnaround", Value::Required, "MS", "delay before each reply of the converter",
         [](Options& o, const std::string& v) {
             o.config.turnaround = std::chrono::milliseconds(Number(v, 0, 60000));
         }},
        {"--fault", Value::Required, "KIND[:COUNT]",
         "converter fault: silence, cut, split-bytes, split-writes, garble, late, hangup",
         [](Options& o, const std::string& v) {
             // "garble:3" sets the kind Garble and a count of 3. Without ':', the whole text is
             // the kind and the count keeps its default. The count's lower bound is -1.
             size_t colon = v.find(':');
             o.fault.kind = Word<FaultKind>(v.substr(0, colon),
                                            {{"silence", FaultKind::Silence},
                                             {"cut", FaultKind::Cut},
                                             {"split-bytes", FaultKind::SplitBytes},
                                             {"split-writes", FaultKind::SplitWrites},
                                             {"garble", FaultKind::Garble},
                                             {"late", FaultKind::Late},
                                             {"hangup", FaultKind::HangUp}},
                                            "fault");
             if (colon != std::string::npos)
                 o.fault.count = static_cast<int>(Number(v.substr(colon + 1), -1, 1 << 30));
         }},
        {"--fault-target", Value::Required, "T", "any, ident, line or udp (default any)",
         [](Options& o, const std::string& v) {
             o.fault.target = Word<FaultTarget>(v,
                                                {{"any", FaultTarget::Any},
                                                 {"ident", FaultTarget::Identification},
                                                 {"line", FaultTarget::Line},
                                                 {"udp", FaultTarget::Udp}},
                                                "fault target");
         }},
        {"--fault-skip", Value::Required, "N", "replies passed untouched before the fault acts",
         [](Options& o, const std::string& v) { o.fault.skip = static_cast<int>(Number(v, 0, 1 << 30)); }},
        {"--fault-late", Value::Required, "MS", "delay of the late fault (default 5000)",
         [](Options& o, const std::string& v) { o.fault.late = std::chrono::milliseconds(Number(v, 0, 3600000)); }},
        {"--refuse", Value::None, "", "refuse TCP connections to the server",
         [](Options& o, const std::string&) { o.refuse = true; }},
        {"--usb-boot", Value::Optional, "BLOCKS:FINAL[:SIZE]",
         "arm the USB converter's bootloader (\"PROG\" on the Advanced line): it asks for BLOCKS blocks "
         "of SIZE bytes and a final block of FINAL bytes (defaults 32:64:128); an image for it ends "
         "with a firmware area of BLOCKS x SIZE + FINAL + 8 bytes: the blocks, the final block, FINAL "
         "and the area length as 32-bit little-endian numbers",
         [](Options& o, const std::string& v) { o.usbBoot = ParseUsbBoot(v); }},
        {"--control", Value::Optional, "PATH",
         "take control commands on a Unix socket at PATH (no PATH: a new one under /tmp); printed as "
         "\"control PATH\" before \"ready\". Commands are also read from standard input when it is not "
         "a terminal (its end changes nothing), with replies on standard output",
         [](Options& o, const std::string& v) {
             o.control = true;
             // Left empty for a bare --control, and StartControl then picks a path.
             o.controlPath = v;
         }},
        {"--dump", Value::Required, "DIR", "at exit, write every controller's memory and every received image into DIR",
         [](Options& o, const std::string& v) { o.dumpDir = v; }},
        {"--ctr", Value::Required, "SPEC", "", [](Options& o, const std::string& v) { o.controllers.push_back(v); }},
    };
    return kOptions;
}

std::string OptionsHelp()
{
    std::ostringstream out;
    out << "usage: tolva-emu [options]; at least one transport (--pty, --tcp, --client, --proxy, --udp)\n";
    for (const Option& o : OptionTable())
    {
        // An option with an empty help string is skipped here.
        if (!*o.help)
            continue;  // described with its own section
        // Builds the left column, for example "--model N" or "--tcp[=PORT]". A None option shows
        // its bare name.
        std::string head = o.name;
        if (o.value == Value::Required)
            head += std::string(" ") + o.arg;
        if (o.value == Value::Optional)
            head += std::string("[=") + o.arg + "]";
        out << emu::line::HelpEntry(head, o.help, 23);
    }
    return out.str();
}

const char kOutputHelp[] =
    "Output: one line per transport, saying where it listens, then \"ready\" once everything runs:\n"
    "  pty /dev/pts/N | tcp ADDRESS:PORT | proxy ADDRESS:PORT | udp ADDRESS:PORT [on IF]\n"
    "  client HOST:PORT | control PATH\n"
    "  ready\n"
    "On SIGINT, SIGTERM or \"quit\" it prints one summary line of what it received (starting\n"
    "\"received N bytes\"), writes the --dump directory and exits with 0; bad options exit with 2,\n"
    "a transport the system refuses with 1.\n"
    "Controller firmware: a controller's bootloader asks for the last AREA bytes of the image (the\n"
    "\"bootloader\" setting, default 4096), so an image ends with an AREA-byte firmware area whose\n"
    "last 4 bytes are AREA as a 32-bit little-endian number; firmware-image SN and the dump show\n"
    "what it stored.\n";

std::string FullHelp()
{
    // The sections come in this order: options, controller specs, models, control commands, dump
    // format, then the output text.
    return OptionsHelp() + emu::line::ControllerSpecHelp() + emu::line::ModelsHelp() + emu::ControlCommands::Help() +
           emu::DumpHelp() + kOutputHelp;
}

[[noreturn]] void Usage(const std::string& error)
{
    // Goes to stderr, so stdout keeps only the lines that scripts parse.
    std::cerr << "tolva-emu: " << error << "\n(tolva-emu --help explains every option)\n";
    // std::exit does not unwind the stack. This is only reached during option parsing and setup,
    // before any transport or thread exists.
    std::exit(2);
}

const Option* FindOption(const std::string& name)
{
    // The name is compared whole, after any "=VALUE" has been cut off by ParseOptions, so prefixes
    // are not accepted.
    for (const Option& o : OptionTable())
        if (name == o.name)
            return &o;
    return nullptr;
}

// Walks argv in order, so for a repeated option the last value wins, except --ctr, which appends
// each time. "--help" or "-h" anywhere prints the full help and exits with 0, even after other
// options. Each argument is split at its first '=', so "--bind=a=b" gives the name "--bind" and
// the value "a=b".
Options ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::cout << FullHelp();
            std::exit(0);
        }
        size_t eq = arg.find('=');
        const bool hasValue = eq != std::string::npos;
        // The value is copied out before resize cuts the argument down to the option name.
        std::string value = hasValue ? arg.substr(eq + 1) : "";
        if (hasValue)
            arg.resize(eq);
        const Option* o = FindOption(arg);
        if (!o)
            Usage("unknown option " + arg);
        if (o->value == Value::None && hasValue)
            Usage(arg + " takes no value");
        if (o->value == Value::Required && !hasValue)
        {
            if (i + 1 >= argc)
                Usage(arg + " needs a value");
            // Advances i past the consumed value, so the loop does not treat it as an option.
            value = argv[++i];
        }
        try
        {
            o->apply(options, value);
        }
        catch (const std::logic_error&)
        {
            // Catches only logic_error, which covers the invalid_argument thrown by Number and
            // ParseUsbBoot. Unknown words have already exited through Word.
            Usage("bad value for " + arg + ": " + value);
        }
    }
    // This is checked only after every argument is read, so the transport may come anywhere on the
    // command line.
    if (!options.pty && !options.tcp && !options.proxy && !options.udp && !options.client)
        Usage("give at least one transport");
    return options;
}

// ---------------------------------------------------------------- start, run, stop

std::shared_ptr<emu::line::EmulatedLine> MakeLine(const Options& o)
{
    std::string error;
    // Any spec error ends the run with status 2 before signals are blocked or transports start.
    auto line = emu::line::MakeLineFromSpecs(o.controllers, &error);
    if (!line)
        Usage(error);
    if (o.usbBoot)
    {
        // The geometry is set on the USB firmware before Arm(true) enables the bootloader.
        emu::line::UsbConverterBootloader::Config cfg;
        cfg.blocks = o.usbBoot->blocks;
        cfg.finalSize = o.usbBoot->finalSize;
        cfg.blockSize = o.usbBoot->blockSize;
        line->UsbFirmware().SetConfig(cfg);
        line->UsbFirmware().Arm(true);
    }
    return line;
}

// Found out now rather than after a long run.
void CheckDumpDir(const Options& o)
{
    if (o.dumpDir.empty())
        return;
    // An empty returned string means the directory is usable. Any other text is the reason it is
    // not.
    std::string error = emu::MakeDumpDir(o.dumpDir);
    if (!error.empty())
        Usage("--dump: " + error);
}

// Blocked before any thread starts, so that only sigwait sees them.
sigset_t BlockStopSignals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Threads created later inherit the mask. SIGINT and SIGTERM therefore stay pending until the
    // sigwait in Run instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

// Starts every transport asked for and says where each listens.
std::unique_ptr<emu::ConverterServer> StartTransports(emu::Converter& converter, Options& o)
{
    // Stays null unless --proxy is given. It is returned so that the converter server lives until
    // Run returns.
    std::unique_ptr<emu::ConverterServer> server;
    if (o.pty)
        std::cout << "pty " << converter.StartPty() << "\n";
    if (o.tcp)
        std::cout << "tcp " << o.bind << ":" << converter.StartTcpServer(o.tcpPort, o.bind) << "\n";
    if (o.proxy)
    {
        server = std::make_unique<emu::ConverterServer>();
        server->AddConverter(converter, o.config.serial, o.accessCode);
        std::cout << "proxy " << o.bind << ":" << server->Start(o.proxyPort, o.bind) << "\n";
    }
    if (o.udp)
    {
        // Unlike the TCP and proxy lines, this line prints the configured UDP port, not one
        // returned by the responder.
        converter.StartUdpResponder(o.udpOptions);
        std::cout << "udp " << o.udpOptions.bindAddress << ":" << o.udpOptions.port
                  << (o.udpOptions.interface.empty() ? "" : " on " + o.udpOptions.interface) << "\n";
    }
    if (o.client)
    {
        // A failure of any Start call propagates as an exception to main, which prints it and
        // exits with 1.
        converter.StartTcpClient(o.clientPort, o.clientHost);
        std::cout << "client " << o.clientHost << ":" << o.clientPort << "\n";
    }
    return server;
}

// The control channel, when asked for or when commands may come on standard input.
std::unique_ptr<emu::ControlChannel> StartControl(const Options& o, emu::ControlCommands& commands)
{
    // Commands are taken from standard input whenever it is a pipe, a file or /dev/null, even
    // without --control.
    const bool fromStdin = !::isatty(STDIN_FILENO);
    if (!o.control && !fromStdin)
        return nullptr;
    // Both callbacks hold a reference to commands. In Run, commands is declared before control and
    // control is reset first, so the channel never outlives it.
    auto channel =
        std::make_unique<emu::ControlChannel>([&commands](const std::string& line) { return commands.Execute(line); },
                                              [&commands] {
                                                  // A quit is turned into SIGTERM to this process, so
                                                  // the sigwait in Run wakes and quit takes the same
                                                  // shutdown path as a signal.
                                                  if (commands.QuitAsked())
                                                      ::kill(::getpid(), SIGTERM);
                                              });
    if (o.control)
    {
        std::string path = o.controlPath;
        // The process id keeps the default paths of concurrent runs apart.
        if (path.empty())
            path = "/tmp/tolva-emu-" + std::to_string(::getpid()) + ".sock";
        channel->Listen(path);
        std::cout << "control " << path << "\n";
    }
    if (fromStdin)
        channel->ReadFrom(STDIN_FILENO, STDOUT_FILENO);
    channel->Start();
    return channel;
}

void PrintSummary(const emu::RequestLog& log)
{
    using K = emu::RequestKind;
    // Converts a wire time to seconds as a double, so 1500000000 ns prints as 1.5.
    auto seconds = [](std::chrono::nanoseconds t) { return std::chrono::duration<double>(t).count(); };
    // Printed as a single line starting "received N bytes", which scripts look for. std::endl
    // flushes it before the dump is written.
    std::cout << "received " << log.bytesIn << " bytes, identification requests " << log.Count(K::Identification)
              << ", speed switches " << log.Count(K::SpeedSwitch) << ", tildes " << log.Count(K::Tilde)
              << ", speed commands " << log.Count(K::TelnetBaud) << ", UDP probes " << log.Count(K::UdpProbe)
              << ", connections " << log.Count(K::Connection) << ", line speed " << log.baud << ", replies "
              << log.repliesSent << " sent and " << log.repliesDropped << " dropped, " << log.bytesOut
              << " bytes sent, wire time " << seconds(log.wireIn) << " s in and " << seconds(log.wireOut) << " s out"
              << std::endl;
}

int Run(Options& o, const std::shared_ptr<emu::line::EmulatedLine>& line, const sigset_t& stop)
{
    // The fault, the refusal setting and the controller line are set before any transport starts,
    // so the first connection already sees them.
    emu::Converter converter(o.config);
    converter.SetFault(o.fault);
    converter.SetRefuseConnections(o.refuse);
    converter.SetControllerLine(line);
    std::unique_ptr<emu::ConverterServer> server = StartTransports(converter, o);
    emu::ControlCommands commands(line);
    std::unique_ptr<emu::ControlChannel> control = StartControl(o, commands);
    // Printed and flushed only after every transport and the control channel are running, so a
    // script that waits for it can connect at once.
    std::cout << "ready" << std::endl;

    int sig = 0;
    // Blocks until SIGINT or SIGTERM arrives, including the SIGTERM that a quit command sends.
    sigwait(&stop, &sig);

    // Stops taking commands before the summary and the dump are produced.
    control.reset();
    PrintSummary(converter.Log());
    if (!o.dumpDir.empty())
    {
        std::string error = emu::DumpAll(o.dumpDir, *line);
        if (!error.empty())
        {
            std::cerr << "tolva-emu: --dump: " << error << "\n";
            // A failed dump exits with 1, and the summary line is still printed before it.
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Option, spec and dump-directory errors all exit with 2 through Usage before signals are
    // blocked.
    Options options = ParseOptions(argc, argv);
    std::shared_ptr<emu::line::EmulatedLine> line = MakeLine(options);
    CheckDumpDir(options);
    // The signals are blocked after setup and before Run starts any transport, so any threads
    // those start inherit the mask.
    const sigset_t stop = BlockStopSignals();
    try
    {
        // Exceptions thrown by Run, for example a transport the system refuses, end the run with
        // 1.
        return Run(options, line, stop);
    }
    catch (const std::exception& e)
    {
        std::cerr << "tolva-emu: " << e.what() << "\n";
        return 1;
    }
}
