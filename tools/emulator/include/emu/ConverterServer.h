// A converter server: a TCP server behind which converters are reached by
// serial number. The host greets it with "CONN <serial hex, at least 4
// digits> <access code, 8 hex digits>"; it answers "OK" and hands the
// connection to that converter (which then speaks Telnet on it), "NONE" for
// an unknown serial number or a wrong access code, or "BUSY" while the
// converter already has a TCP link.
//
// Runs one thread of its own; every member may be called from any thread.
// A converter added here must outlive the server or be removed first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emu {

class Converter;

struct ServerLog
{
    std::vector<std::string> greetings;  // each complete greeting, in order
    std::vector<std::string> replies;    // each reply sent ("" when silent)
    unsigned connections = 0;
    unsigned handedOver = 0;
};

class ConverterServer
{
public:
    ConverterServer();
    ~ConverterServer();
    ConverterServer(const ConverterServer&) = delete;
    ConverterServer& operator=(const ConverterServer&) = delete;

    // Listens on bindAddress:port (0: chosen by the system); returns the port.
    uint16_t Start(uint16_t port = 0, const std::string& bindAddress = "127.0.0.1");
    uint16_t Port() const;

    void AddConverter(Converter& converter, int serial, uint32_t accessCode = 0);
    void RemoveConverter(int serial);

    // Fault: answer every greeting with `reply` instead ("" stays silent);
    // the connection is handed over only for "OK" to a known converter.
    // std::nullopt restores the normal answers.
    void SetForcedReply(std::optional<std::string> reply);

    ServerLog Log() const;
    bool WaitFor(const std::function<bool(const ServerLog&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Reads "CONN <hex> <8 hex>"; 1 complete (serial and code set), 0 not yet
// complete, -1 not a greeting.
int ParseGreeting(const std::string& text, int& serial, uint32_t& accessCode);

}  // namespace emu
