// The table benchmarks' rig and what their children share: one emulated
// converter (EmuConverter.h) with controllers of one model behind it, the
// library started and every controller connected; the child's clock and
// label for its trace and log lines on stderr; small helpers on the public
// interface. Only the public interface and the emulator, header only.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "EmuConverter.h"
#include "LineLog.h"
#include "bvtolva.h"
#include "emu/Converter.h"
#include "emu/line/EmulatedController.h"
#include "emu/line/EmulatedLine.h"

namespace bench {

// ------------------------------------------------------- the child's lines

// What a child's trace and log lines are timed from, and their label.
inline Clock::time_point g_childStart = Clock::now();
inline char g_childLabel[64] = "";

inline double ChildSeconds(Clock::time_point at)
{
    return MsBetween(g_childStart, at) / 1000.0;
}

inline void LogToStderr(bvt_log_level level, const char* context, const char* text, void*)
{
    std::fprintf(stderr, "[%s %8.3f] log%d %s: %s\n", g_childLabel, ChildSeconds(Clock::now()), level, context, text);
}

// Starts a child's clock and label; with a level above 0 the library logs
// on stderr at that level.
inline void StartChild(const std::string& label, int logLevel)
{
    g_childStart = Clock::now();
    std::snprintf(g_childLabel, sizeof g_childLabel, "%s", label.c_str());
    if (logLevel > 0)
    {
        bvt_set_log_callback(&LogToStderr, nullptr);
        bvt_set_log_level(logLevel);
    }
}

// A mark in the trace: `what` at `at`, with the status when it is given.
inline void Mark(const char* what, Clock::time_point at, bvt_status st = BVT_E_PENDING)
{
    if (st == BVT_E_PENDING)
        std::fprintf(stderr, "[%s %8.3f] ---- %s\n", g_childLabel, ChildSeconds(at), what);
    else
        std::fprintf(stderr, "[%s %8.3f] ---- %s: status %u\n", g_childLabel, ChildSeconds(at), what, st);
}

// ------------------------------------------------------------------ helpers

template <size_t N>
void SetError(char (&error)[N], const std::string& text)
{
    std::snprintf(error, N, "%s", text.c_str());
}

// Distinct statuses of a set of commands, e.g. "20x6".
inline std::string Statuses(const std::vector<bvt_status>& v)
{
    std::map<bvt_status, unsigned> n;
    for (bvt_status st : v)
        ++n[st];
    std::string out;
    for (const auto& [st, count] : n)
        out += (out.empty() ? "" : ",") + std::to_string(st) + "x" + std::to_string(count);
    return out;
}

// The library the process runs with (a benchmark prints it first).
inline std::string LibraryPath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&bvt_init), &info) && info.dli_fname)
        return info.dli_fname;
    return "?";
}

// Waits for an asynchronous command's end; closes its handle.
inline bvt_status Await(bvt_handle command, Clock::time_point& end)
{
    bvt_status st = BVT_E_PENDING;
    while (bvt_command_get_status(command, &st) == BVT_OK && st == BVT_E_PENDING)
        usleep(1000);
    end = Clock::now();
    bvt_close_handle(command);
    return st;
}

// The benchmarks' "read": six key cells from cell 0 of bank 0.
constexpr size_t kReadKeys = 6;

inline bvt_status ReadKeys(bvt_handle ctr)
{
    bvt_key keys[kReadKeys];
    size_t done = 0;
    return bvt_controller_read_keys(ctr, 0, 0, keys, kReadKeys, &done);
}

// ---------------------------------------------------------------------- rig

constexpr int kFirstSerial = 1000;
constexpr uint8_t kFirstAddress = 2;
constexpr int kModel = BVT_CTR_MODEL_Q4T_NET;

// Whom a request on the line was for, besides a controller's index.
constexpr int kEmptyAddress = -1;  // an address where no controller is (a scan probe)
constexpr int kOther = -2;         // the controller list, a range scan, the converter

// How a rig is set up; what is not set stays as the library starts.
struct RigSpec
{
    Format format = Format::Normal;
    unsigned controllers = 1;
    bool paced = true;
    bool scan = true;
    uint32_t baud = 0;  // the Normal format's line speed; 0: the converter option's default
    std::optional<uint32_t> timeoutMs;
    std::optional<uint32_t> clockPollMs;
};

// The emulated converter with `spec.controllers` controllers (serial numbers
// from 1000, addresses from 2), the library started, the converter and every
// controller connected; `ready` once all of that went well, else `error`
// says what failed.
class Rig
{
public:
    template <size_t N>
    Rig(const RigSpec& spec, char (&error)[N]) : m_format(spec.format)
    {
        const std::string failure = _Start(spec);
        if (failure.empty())
            ready = true;
        else
            SetError(error, failure);
    }

    ~Rig()
    {
        for (bvt_handle h : ctr)
            bvt_close_handle(h);
        if (m_converter)
            bvt_close_handle(m_converter);
        if (m_started)
            bvt_cleanup();
    }

    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    bvt_handle Converter() const { return m_converter; }
    emu::Converter& Emulator() const { return *m_cvt; }
    emu::line::EmulatedLine& Line() const { return *m_line; }
    std::vector<emu::line::RequestRecord> Requests() const { return m_line->Requests(); }
    uint32_t Baud() const { return m_cvt ? m_cvt->Log().baud : 0; }

    // The controller a request was for (its index), kEmptyAddress or kOther.
    int Who(const emu::line::RequestRecord& rec) const
    {
        const Addressee a = AddresseeOf(m_format, rec.request);
        for (size_t i = 0; i < m_addresses.size(); ++i)
            if ((a.address && *a.address == m_addresses[i]) ||
                (a.serialAddress && *a.serialAddress == m_serialAddresses[i]))
                return static_cast<int>(i);
        return a.address || a.serialAddress ? kEmptyAddress : kOther;
    }

    std::string Describe(const emu::line::RequestRecord& rec) const
    {
        const int who = Who(rec);
        char buf[96];
        if (who >= 0)
            std::snprintf(buf, sizeof buf, "controller %d", kFirstSerial + who);
        else if (who == kEmptyAddress)
            std::snprintf(buf, sizeof buf, "an empty address");
        else
            std::snprintf(buf, sizeof buf, "channel %u", rec.request.channel);
        std::string out = std::string(buf) + ", command " + Hex(rec.request.command) + ", data";
        for (size_t i = 0; i < rec.request.data.size() && i < 8; ++i)
            out += " " + Hex(rec.request.data[i]);
        return out;
    }

    // Runs `read` on controller `index` and takes the last request of that
    // controller the line decoded meanwhile: the read's own (periodic work
    // comes only between commands).
    template <class Read>
    Signature Capture(int index, Read read) const
    {
        const Clock::time_point from = Clock::now();
        const bvt_status st = read(ctr[static_cast<size_t>(index)]);
        const Clock::time_point to = Clock::now();
        if (st != BVT_OK)
            return {};
        return LastRequest(Requests(), from, to, [&](const emu::line::RequestRecord& r) { return Who(r) == index; });
    }

    // The requests of `sig` for controller `index` in [from, to).
    Attempts Find(const std::vector<emu::line::RequestRecord>& log, const Signature& sig, int index,
                  Clock::time_point from, Clock::time_point to) const
    {
        return FindRequests(log, sig, from, to, [&](const emu::line::RequestRecord& r) { return Who(r) == index; });
    }

    // Every request of the line from `from` on, timed from the child's start.
    void Trace(Clock::time_point from) const
    {
        for (const emu::line::RequestRecord& r : Requests())
            if (r.at >= from)
                std::fprintf(stderr, "[%s %8.3f] line: %s\n", g_childLabel, ChildSeconds(r.at), Describe(r).c_str());
    }

    std::vector<bvt_handle> ctr;
    bool ready = false;

private:
    static std::string Hex(uint8_t b)
    {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X", b);
        return buf;
    }

    // Empty, or what failed.
    std::string _Start(const RigSpec& spec)
    {
        if (bvt_init(BVT_VERSION) != BVT_OK)
            return "bvt_init failed";
        m_started = true;
        if (spec.timeoutMs)
        {
            bvt_options lo{};
            bvt_get_options(&lo);
            lo.request_timeout = *spec.timeoutMs;
            if (bvt_set_options(&lo) != BVT_OK)
                return "bvt_set_options refused";
        }
        m_line = std::make_shared<emu::line::EmulatedLine>();
        for (unsigned i = 0; i < spec.controllers; ++i)
        {
            auto& c = m_line->AddController(emu::line::ControllerConfig::ForModel(
                kModel, kFirstSerial + static_cast<int>(i), static_cast<uint8_t>(kFirstAddress + i)));
            m_addresses.push_back(c.Address());
            m_serialAddresses.push_back(c.VardekAddress());
        }
        EmuConverter cvt = StartConverter(spec.format, spec.paced, m_line, spec.baud);
        m_cvt = std::move(cvt.cvt);
        m_converter = cvt.handle;
        if (!m_converter)
            return "bvt_get_converter failed";
        if (!spec.scan)
            bvt_converter_set_auto_scan(m_converter, 0, 1);
        if (const bvt_status st = bvt_converter_connect(m_converter, 0); st != BVT_OK)
            return "converter connect: " + std::to_string(st);
        for (unsigned i = 0; i < spec.controllers; ++i)
        {
            const int serial = kFirstSerial + static_cast<int>(i);
            bvt_handle h = nullptr;
            if (bvt_converter_get_controller(m_converter, kModel, serial, &h) != BVT_OK)
                return "no controller " + std::to_string(serial);
            ctr.push_back(h);
            if (spec.clockPollMs)
            {
                bvt_controller_options o{};
                bvt_controller_get_options(h, &o);
                o.clock_poll_period = *spec.clockPollMs;
                bvt_controller_set_options(h, &o);
            }
            if (const bvt_status st = bvt_controller_connect(h, 0); st != BVT_OK)
                return "controller " + std::to_string(serial) + " connect: " + std::to_string(st);
        }
        return {};
    }

    Format m_format;
    bool m_started = false;
    std::shared_ptr<emu::line::EmulatedLine> m_line;
    std::unique_ptr<emu::Converter> m_cvt;
    bvt_handle m_converter = nullptr;
    std::vector<uint8_t> m_addresses;
    std::vector<uint16_t> m_serialAddresses;
};

}  // namespace bench
