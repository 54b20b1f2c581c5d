#include "SimRun.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "EngineSimProbe.h"
#include "controller/CBVTController.h"
#include "controller/CController.h"
#include "core/CBVTApp.h"
#include "link/CConverterAsyncCommand.h"
#include "link/CConverterThread.h"
#include "link/codecs/CtrId.h"

namespace sim {

namespace {

constexpr int kCellsPerBank = 64;  // the key cells the callers use
constexpr uint32_t kPieceCells = 6;
constexpr uint8_t kCmdVersion = 9;

bvt_status Status(CConverterAsyncCommand* cmd)
{
    return cmd->Status();
}

}  // namespace

const char* ProfileName(Profile p)
{
    switch (p)
    {
    case Profile::Chaos: return "chaos";
    case Profile::Delays: return "delays";
    case Profile::Recovery: return "recovery";
    case Profile::Steady: return "steady";
    case Profile::Defaults: return "defaults";
    case Profile::Reopen: return "reopen";
    }
    return "?";
}

const char* CSimRun::KindName(Kind k)
{
    switch (k)
    {
    case Kind::ReadKeys: return "read keys";
    case Kind::WriteKeys: return "write keys";
    case Kind::ReadLockTimes: return "read lock times";
    case Kind::WriteLockTimes: return "write lock times";
    case Kind::ReadLines: return "read lines";
    case Kind::ReadRtc: return "read clock";
    case Kind::Connect: return "connect";
    case Kind::OpenDoor: return "open door";
    case Kind::WriteConfig: return "write configuration";
    }
    return "?";
}

namespace {

// The run's clock, which the library reads as the computer's.
const CEvents* g_clock = nullptr;

time_t SimPcNow()
{
    return g_clock ? g_clock->WallTime() : time(nullptr);
}

}  // namespace

CSimRun::CSimRun(const SRunOptions& options) : m_opt(options), m_rng(options.seed)
{
    _Choose();
    _Build();
}

CSimRun::~CSimRun()
{
    if (g_clock == &m_ev)
    {
        g_clock = nullptr;
        CController::s_pfnPcNow = &CController::PcNow;
    }
    // Whatever a failed run left: the worker goes first (it unlinks nothing
    // more), then the handles and the commands the callers still hold.
    for (SCall& c : m_calls)
    {
        if (c.cmd)
        {
            c.cmd->Release();
            c.cmd = nullptr;
        }
    }
    for (SHandle& h : m_handles)
    {
        if (h.h && m_worker)
        {
            CEngineSimProbe::CloseCtr(*m_worker, h.h);
            CEngineSimProbe::Detach(h.h);
            h.h->Release();
            h.h = nullptr;
        }
    }
    m_worker.reset();
}

bool CSimRun::_Chance(double p)
{
    return p > 0 && std::uniform_real_distribution<double>(0, 1)(m_rng) < p;
}

double CSimRun::_Uniform(double a, double b)
{
    return std::uniform_real_distribution<double>(a, b)(m_rng);
}

int CSimRun::_Int(int a, int b)
{
    return std::uniform_int_distribution<int>(a, b)(m_rng);
}

Us CSimRun::_Tms(double timeouts) const
{
    return Us(static_cast<long>(timeouts * m_t * 1000.0));
}

std::string CSimRun::_At() const
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", m_ev.Seconds(m_ev.Now()));
    return buf;
}

void CSimRun::_Fail(const std::string& text)
{
    if (m_failures.size() < 20)
        m_failures.push_back("at " + _At() + ": " + text);
    if (m_opt.trace)
        std::fprintf(stderr, "FAIL at %s: %s\n", _At().c_str(), text.c_str());
}

std::string CSimRun::Describe() const
{
    std::ostringstream s;
    s << "seed " << m_opt.seed << ": " << ProfileName(m_profile) << ", " << FormatName(m_format) << ", T " << m_t
      << " ms x " << m_attempts << ", " << m_ctrs.size() << " controllers, " << m_callers.size() << " callers"
      << (m_autoScan ? ", scan" : "") << (m_clockPoll != BVT_NO_LIMIT ? ", clock polls" : "");
    return s.str();
}

// ------------------------------------------------------------- the setting

void CSimRun::_Choose()
{
    if (m_opt.profile >= 0)
        m_profile = static_cast<Profile>(m_opt.profile);
    else
    {
        const int p = _Int(0, 99);
        m_profile = p < 33   ? Profile::Chaos
                    : p < 53 ? Profile::Delays
                    : p < 70 ? Profile::Recovery
                    : p < 83 ? Profile::Steady
                    : p < 91 ? Profile::Reopen
                             : Profile::Defaults;
    }
    // The automatic scan polls addresses in the Normal and Pelso formats.
    m_format = static_cast<Format>(m_profile == Profile::Steady ? _Int(0, 1) : _Int(0, 2));
    static const uint32_t kTimeouts[] = {100, 150, 200, 300, 500};
    m_t = m_profile == Profile::Defaults ? 3000 : kTimeouts[_Int(0, 4)];
    m_attempts = m_profile == Profile::Defaults ? 2 : static_cast<uint32_t>(_Int(1, 3));
    switch (m_format)
    {
    case Format::Normal: m_byteTime = Us(_Chance(0.5) ? 174 : 521); break;
    case Format::Pelso: m_byteTime = Us(39); break;
    case Format::Advanced: m_byteTime = Us(43); break;
    }
    m_probeTimeout =
        m_profile == Profile::Defaults || m_profile == Profile::Steady ? 500 : std::min<uint32_t>(500, 2 * m_t);
    switch (m_profile)
    {
    case Profile::Chaos:
        m_clockPoll = _Chance(0.5) ? static_cast<uint32_t>(m_t * _Int(3, 10)) : BVT_NO_LIMIT;
        m_autoScan = _Chance(0.5);
        m_junkEvery = _Chance(0.6) ? _Uniform(3, 20) : 0;
        m_dropEvery = _Chance(0.3) ? _Uniform(60, 200) : 0;
        m_restartEvery = _Chance(0.3) ? _Uniform(60, 200) : 0;
        m_raceShare = 0.05;
        if (_Chance(0.3))
        {
            m_lagShare = 0.01;
            m_lagMax = _Uniform(0.5, 6);
        }
        break;
    case Profile::Delays:
        m_clockPoll = _Chance(0.5) ? static_cast<uint32_t>(m_t * _Int(3, 10)) : BVT_NO_LIMIT;
        m_raceShare = 0.02;
        if (_Chance(0.5))
        {
            m_lagShare = _Uniform(0.005, 0.03);
            m_lagMax = _Uniform(0.5, 6);
        }
        break;
    case Profile::Recovery: m_clockPoll = _Chance(0.5) ? static_cast<uint32_t>(m_t * _Int(3, 10)) : BVT_NO_LIMIT; break;
    case Profile::Steady:
        m_clockPoll = BVT_NO_LIMIT;
        m_autoScan = true;
        break;
    case Profile::Defaults:
        m_clockPoll = 3000;
        m_autoScan = true;
        break;
    case Profile::Reopen:
        m_clockPoll = BVT_NO_LIMIT;
        m_restartEvery = _Uniform(10, 40);
        break;
    }
}

void CSimRun::_Build()
{
    m_line = std::make_unique<CSimLine>(m_ev, m_rng, m_format, m_t, m_byteTime);
    m_line->m_trace = m_opt.trace;
    m_env = std::make_unique<CSimEnv>(m_ev, *m_line, *this);
    m_env->m_lagShare = m_lagShare;
    m_env->m_lagMax = _Tms(m_lagMax);
    m_env->m_rng = &m_rng;
    m_app = std::make_unique<CBVTApp>();
    m_app->m_requestTimeout = m_t;
    m_app->m_requestAttempts = m_attempts;
    m_app->m_reconnectPeriod = 2 * m_t;

    const int n = m_profile == Profile::Steady ? 3 : _Int(2, 4);
    for (int i = 0; i < n; ++i)
    {
        SCtr c;
        c.serial = 1000 + 17 * i;
        c.address = static_cast<uint8_t>(2 + i);
        c.model = 3;
        m_ctrs.push_back(c);
        m_line->AddController(emu::line::ControllerConfig::ForModel(c.model, c.serial, c.address));
        // The bank's last cell is in use: the emulated firmware looks for its
        // top key from the end of the bank on every write.
        emu::line::EmulatedController* emuCtr = m_line->Ctrs().back();
        for (uint8_t bank = 0; bank < 2; ++bank)
            m_line->SetCell(i, bank, emuCtr->KeysPerBank() - 1, {1, 2, 3, 4, 5, 6});
        for (uint8_t bank = 0; bank < 2; ++bank)
            for (int cell = 0; cell < kCellsPerBank; ++cell)
            {
                const uint64_t gen = m_line->NextGen();
                m_line->SetCell(i, bank, static_cast<uint32_t>(cell),
                                {m_line->Tag(i), static_cast<uint8_t>(cell), static_cast<uint8_t>(gen),
                                 static_cast<uint8_t>(gen >> 8), static_cast<uint8_t>(gen >> 16),
                                 static_cast<uint8_t>(cell >> 8)});
            }
    }
    m_lastPollAddr = 2u + static_cast<uint32_t>(n) + 2u;
    const TimePoint t0 = m_ev.Now();
    auto& faults = m_line->Faults();

    // The callers and what happens to the controllers, by profile.
    auto caller = [&](int ctr) -> SCaller& {
        SCaller c;
        c.ctr = ctr;
        m_callers.push_back(c);
        return m_callers.back();
    };
    switch (m_profile)
    {
    case Profile::Chaos:
        for (int i = 0; i < n; ++i)
        {
            SCtrFaults& f = faults[static_cast<size_t>(i)];
            f.lateShare = _Uniform(0, 0.3);
            f.lateMax = _Uniform(0.5, 5.5);
            f.lossShare = _Uniform(0, 0.08);
            f.garbleShare = _Uniform(0, 0.05);
            f.cutShare = _Uniform(0, 0.05);
            f.refuseShare = _Uniform(0, 0.03);
        }
        for (int i = 0, k = _Int(2, 4); i < k; ++i)
        {
            SCaller& c = caller(_Int(0, n - 1));
            c.thinkMax = _Chance(0.5) ? 0 : _Uniform(0, 3);
            c.cancelShare = _Uniform(0, 0.4);
            c.closeShare = _Uniform(0, 0.05);
            c.depth = _Int(1, 2);
        }
        // One controller is switched off for a while, now and then.
        if (_Chance(0.6))
        {
            const int k = _Int(0, n - 1);
            m_ctrs[static_cast<size_t>(k)].offAt = t0 + _Tms(_Uniform(5, 40));
            m_ctrs[static_cast<size_t>(k)].onAt = m_ctrs[static_cast<size_t>(k)].offAt + _Tms(_Uniform(5, 60));
        }
        break;
    case Profile::Delays:
    {
        // One controller answers every request late, in order, by up to the
        // bound: its replies come within 6 time-outs of their requests.
        SCtrFaults& f = faults[0];
        f.lateShare = 1;
        f.lateMin = _Chance(0.7) ? 4 : _Uniform(0, 4);
        f.lateMax = std::min(5.9, f.lateMin + _Uniform(0.5, 2));
        for (int i = 0; i < n; ++i)
        {
            SCaller& c = caller(i);
            c.keysOnly = true;
            c.sameKeys = i == 0 && _Chance(0.7);
        }
        // A second caller of the late controller reads other cells and
        // cancels now and then.
        SCaller& other = caller(0);
        other.keysOnly = true;
        other.cancelShare = _Uniform(0, 0.5);
        // Now and then it gives up every read as soon as it is on the line,
        // so that an Advanced converter's every sequence number is owed.
        if (_Chance(0.3))
        {
            other.cancelShare = 1;
            other.cancelWithin = 0.02;
        }
        break;
    }
    case Profile::Recovery:
    {
        const int k = 0;
        m_ctrs[k].offAt = t0 + _Tms(_Uniform(2, 10));
        m_ctrs[k].onAt = m_ctrs[k].offAt + _Tms(_Uniform(10, 40));
        SCaller& c = caller(k);
        c.keysOnly = true;
        c.sameKeys = _Chance(0.5);
        for (int i = 1, extra = _Int(0, 2); i <= extra && i < n; ++i)
            caller(i).keysOnly = _Chance(0.5);
        break;
    }
    case Profile::Steady:
    {
        // A controller comes onto the line after a while, and another leaves it.
        m_ctrs[2].pluggedAtStart = false;
        m_ctrs[2].plugAt = t0 + Ms(_Int(2000, 10000));
        m_ctrs[1].unplugAt = t0 + Ms(_Int(5000, 20000));
        SCaller& c = caller(0);
        c.keysOnly = true;
        static const int kRhythms[] = {0, 0, 200, 400};
        c.rhythm = Ms(kRhythms[_Int(0, 3)]);
        if (_Chance(0.3))
            caller(0).keysOnly = true;
        break;
    }
    case Profile::Reopen:
    {
        // Every reply of the first controller comes late, within the bound;
        // its reads are given up now and then (cancelled on the line), and
        // every handle of the port is closed and the port opened again
        // while their replies are owed.
        SCtrFaults& f = faults[0];
        f.lateShare = 1;
        f.lateMin = 1;
        f.lateMax = 5.8;
        SCaller& a = caller(0);
        a.keysOnly = true;
        a.sameKeys = _Chance(0.5);
        a.cancelShare = 0.5;
        a.cancelWithin = 1.5;
        SCaller& b = caller(0);
        b.keysOnly = true;
        b.sameKeys = true;
        caller(1).keysOnly = true;
        break;
    }
    case Profile::Defaults:
    {
        const int k = _Int(0, n - 1);
        m_ctrs[static_cast<size_t>(k)].offAt = t0 + Ms(_Int(5000, 20000));
        m_ctrs[static_cast<size_t>(k)].onAt = m_ctrs[static_cast<size_t>(k)].offAt + Ms(_Int(20000, 60000));
        for (int i = 0; i < n; ++i)
        {
            SCaller& c = caller(i);
            c.keysOnly = true;
            c.depth = _Int(1, 3);
        }
        break;
    }
    }
    // The calls, shared out among the callers.
    const int perCaller = (m_opt.calls + static_cast<int>(m_callers.size()) - 1) / static_cast<int>(m_callers.size());
    for (SCaller& c : m_callers)
        c.left = perCaller;

    // Every caller has a handle of its own.
    for (size_t i = 0; i < m_callers.size(); ++i)
    {
        SHandle h;
        h.ctr = m_callers[i].ctr;
        m_handles.push_back(h);
        m_callers[i].handle = static_cast<int>(i);
    }

    // Timed events of the controllers.
    for (size_t i = 0; i < m_ctrs.size(); ++i)
    {
        SCtr& c = m_ctrs[i];
        if (!c.pluggedAtStart)
            m_line->Line().Unplug(c.serial);
        const int index = static_cast<int>(i);
        if (c.offAt != TimePoint::max())
            m_ev.At(c.offAt, [this, index] {
                m_line->Faults()[static_cast<size_t>(index)].on = false;
                if (m_opt.trace)
                    std::fprintf(stderr, "%s: controller %d off\n", _At().c_str(), index);
            });
        if (c.onAt != TimePoint::max())
            m_ev.At(c.onAt, [this, index] {
                m_line->Faults()[static_cast<size_t>(index)].on = true;
                if (m_opt.trace)
                    std::fprintf(stderr, "%s: controller %d on\n", _At().c_str(), index);
            });
        if (c.plugAt != TimePoint::max())
            m_ev.At(c.plugAt, [this, index] { m_line->Line().Plug(m_ctrs[static_cast<size_t>(index)].serial); });
        if (c.unplugAt != TimePoint::max())
            m_ev.At(c.unplugAt, [this, index] { m_line->Line().Unplug(m_ctrs[static_cast<size_t>(index)].serial); });
    }
    // Junk, link drops and restarts, each a chain of events.
    if (m_junkEvery > 0)
        _Every(0.2, 2 * m_junkEvery, [this] {
            // Now and then junk looks like the start of a reply (noise that
            // cut the line's bytes right after a reply's head).
            const std::vector<uint8_t>& recent = m_line->RecentReply();
            std::vector<uint8_t> bytes;
            if (recent.size() > 3 && _Chance(0.3))
                bytes.assign(recent.begin(), recent.begin() + _Int(3, static_cast<int>(recent.size()) - 1));
            else
            {
                bytes.resize(static_cast<size_t>(_Int(1, 24)));
                for (uint8_t& b : bytes)
                    b = static_cast<uint8_t>(_Int(0, 255));
            }
            m_line->Junk(std::move(bytes));
        });
    if (m_dropEvery > 0)
        _Every(0.5 * m_dropEvery, 1.5 * m_dropEvery, [this] {
            if (CSimPort* p = m_line->Port())
                p->HangUp();
            // A lost link starts the scan's pass again.
            m_lastProbe.clear();
            m_scanStart = TimePoint::max();
        });
    if (m_restartEvery > 0)
        _Every(0.5 * m_restartEvery, 1.5 * m_restartEvery, [this] {
            m_restart = true;
            m_lastProbe.clear();
            m_scanStart = TimePoint::max();
            for (size_t i = 0; i < m_handles.size(); ++i)
                if (m_handles[i].h && !m_handles[i].closing)
                    _CloseHandle(static_cast<int>(i), false);
        });
    // The attempts option changes now and then (chaos).
    if (m_profile == Profile::Chaos && _Chance(0.3))
        _Every(5, 30, [this] { m_app->m_requestAttempts = static_cast<uint32_t>(_Int(1, 3)); });
    // Nothing runs forever: a run that has not ended by then has a hang.
    m_deadline = t0 + std::chrono::seconds(7200);
}

void CSimRun::_Every(double minTimeouts, double maxTimeouts, std::function<void()> what)
{
    m_ev.After(_Tms(_Uniform(minTimeouts, maxTimeouts)), [this, minTimeouts, maxTimeouts, what] {
        if (m_ending)
            return;
        what();
        _Every(minTimeouts, maxTimeouts, what);
    });
}

void CSimRun::_MakeWorker()
{
    const PortID port =
        m_format == Format::Pelso ? PortID(BVT_PORT_SERIAL, "/dev/sim") : PortID(BVT_PORT_IP_SERVER, "sim:1");
    m_worker = CEngineSimProbe::MakeWorker(m_app.get(), port, m_env.get());
    CEngineSimProbe::SOptions o;
    o.model = m_format == Format::Normal ? 5 : m_format == Format::Pelso ? 2 : 7;
    o.autoScan = m_autoScan;
    o.scanPeriod = 3000;
    o.pollScanLast = m_lastPollAddr;
    o.pollScanTimeout = m_probeTimeout;
    CEngineSimProbe::SetOptions(*m_worker, o);
}

std::unique_ptr<CCvtPort> CSimRun::Open(bvt_converter_info& info)
{
    info.model = m_format == Format::Normal ? 5 : m_format == Format::Pelso ? 2 : 7;
    info.serial_number = 4321;
    info.firmware_version = 0x01000000;
    info.mode = m_format == Format::Advanced ? BVT_CVT_MODE_ADVANCED : BVT_CVT_MODE_NORMAL;
    info.info_value = -1;
    return std::make_unique<CSimPort>(*m_line, [this] { return _CurrentCall(); });
}

int CSimRun::_CurrentCall()
{
    if (!m_worker)
        return 0;
    CConverterAsyncCommand* cmd = CEngineSimProbe::Current(*m_worker);
    if (!cmd)
        return 0;
    auto it = m_byCmd.find(cmd);
    return it == m_byCmd.end() ? 0 : it->second;
}

// ----------------------------------------------------------------- handles

void CSimRun::_OpenHandle(int index)
{
    SHandle& h = m_handles[static_cast<size_t>(index)];
    h.h = new CBVTController(m_app.get());
    h.h->AddRef();  // the caller's one reference
    const SCtr& c = m_ctrs[static_cast<size_t>(h.ctr)];
    h.ticket = CEngineSimProbe::OpenCtr(*m_worker, h.h, static_cast<bvt_controller_model>(c.model), c.serial);
    h.opening = true;
    h.usable = false;
    h.closing = false;
    h.openAt = m_ev.Now();
}

void CSimRun::_CloseHandle(int index, bool reopen)
{
    SHandle& h = m_handles[static_cast<size_t>(index)];
    if (!h.h || h.closing)
        return;
    CConverterAsyncCommand* running = CEngineSimProbe::Current(*m_worker);
    h.writingAtClose = running && running->m_pCtrOwner == h.h && CEngineSimProbe::Writing(running);
    for (SCall& c : m_calls)
        if (c.handle == index && !c.ended_)
            c.handleClosed = true;
    h.ticket = CEngineSimProbe::CloseCtr(*m_worker, h.h);
    if (m_opt.trace)
        std::fprintf(stderr, "%s: handle %d closing%s\n", _At().c_str(), index,
                     h.writingAtClose ? " (its command writes a piece)" : "");
    h.closing = true;
    h.usable = false;
    h.closeAt = m_ev.Now();
    h.reopen = reopen;
}

void CSimRun::_CheckHandles()
{
    for (size_t i = 0; i < m_handles.size(); ++i)
    {
        SHandle& h = m_handles[i];
        if (!h.h)
            continue;
        if (!CEngineSimProbe::Applied(*m_worker, h.ticket, h.closing ? static_cast<const void*>(h.h) : nullptr))
        {
            // The worker takes a handle up at its next wake; a close waits
            // only for a piece being written to come back.
            const TimePoint asked = h.closing ? h.closeAt : h.openAt;
            const Us allowed = (h.closing && h.writingAtClose ? _Tms(1.2) + Ms(5) : Us(Ms(1))) + _Tms(2 * m_lagMax);
            if (m_ev.Now() - asked > allowed)
            {
                _Fail(std::string("a handle ") + (h.closing ? "close" : "open") + " waited " +
                      std::to_string(std::chrono::duration_cast<Ms>(m_ev.Now() - asked).count()) + " ms (" +
                      CEngineSimProbe::WhyNotApplied(*m_worker, h.ticket, h.closing ? h.h : nullptr) + ")");
                h.writingAtClose = true;
                h.closeAt = m_ev.Now() + std::chrono::hours(1);
                h.openAt = h.closeAt;
            }
            continue;
        }
        if (h.closing)
        {
            CEngineSimProbe::Detach(h.h);
            h.h->Release();
            h.h = nullptr;
            h.closing = false;
            if (h.reopen && !m_restart)
            {
                const int index = static_cast<int>(i);
                m_ev.After(_Tms(_Uniform(0, 3)), [this, index] {
                    if (!m_handles[static_cast<size_t>(index)].h && !m_restart && !m_stopped && m_worker)
                        _OpenHandle(index);
                });
            }
            continue;
        }
        if (h.opening)
        {
            h.opening = false;
            h.usable = true;
            bvt_controller_options o{};
            o.clock_poll_period = m_clockPoll;
            o.extask_poll_period = BVT_NO_LIMIT;
            h.h->SetOptions(&o);
            m_env->MayHaveWoken();
            // Its caller goes on.
            for (size_t k = 0; k < m_callers.size(); ++k)
                if (m_callers[k].handle == static_cast<int>(i) && !m_callers[k].waiting)
                    _ScheduleNext(static_cast<int>(k), Us(0));
        }
    }
}

// ------------------------------------------------------------------- calls

void CSimRun::_ScheduleNext(int index, Us after)
{
    SCaller& c = m_callers[static_cast<size_t>(index)];
    if (c.waiting || c.left <= 0)
        return;
    c.waiting = true;
    m_ev.After(after, [this, index] {
        SCaller& cc = m_callers[static_cast<size_t>(index)];
        cc.waiting = false;
        while (cc.left > 0 && static_cast<int>(cc.inFlight.size()) < cc.depth && !m_ending && !m_restart)
        {
            SHandle& h = m_handles[static_cast<size_t>(cc.handle)];
            if (!h.usable)
                return;
            _Issue(index);
        }
    });
}

void CSimRun::_Issue(int index)
{
    SCaller& cl = m_callers[static_cast<size_t>(index)];
    SHandle& h = m_handles[static_cast<size_t>(cl.handle)];
    --cl.left;
    SCall c;
    c.id = m_nextCall++;
    c.caller = index;
    c.handle = cl.handle;
    c.ctr = cl.ctr;
    c.queued = m_ev.Now();
    for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it)
        if (it->ctr == c.ctr)
        {
            c.prevSameCtr = it->id;
            break;
        }
    const int roll = _Int(0, 99);
    if (cl.keysOnly || cl.sameKeys)
        c.kind = roll < 85 || cl.sameKeys ? Kind::ReadKeys : Kind::WriteKeys;
    else
        c.kind = roll < 35                                  ? Kind::ReadKeys
                 : roll < 50                                ? Kind::WriteKeys
                 : roll < 60                                ? Kind::ReadLockTimes
                 : roll < 67                                ? Kind::WriteLockTimes
                 : roll < 77                                ? Kind::ReadLines
                 : roll < 87                                ? Kind::ReadRtc
                 : roll < 93                                ? Kind::Connect
                 : roll < 98 || m_profile != Profile::Chaos ? Kind::OpenDoor
                                                            : Kind::WriteConfig;
    c.bank = static_cast<uint8_t>(cl.sameKeys ? 0 : _Int(0, 1));
    c.first = cl.sameKeys ? 0 : static_cast<uint32_t>(_Int(0, kCellsPerBank - 24));
    c.count = cl.sameKeys ? 6 : static_cast<uint32_t>(_Int(1, c.kind == Kind::WriteKeys ? 12 : 24));
    void* handle = nullptr;
    bvt_status st = BVT_E_FAIL;
    CBVTController* ctr = h.h;
    switch (c.kind)
    {
    case Kind::ReadKeys: st = ctr->Begin_ReadKeys(c.bank, c.first, c.count, &handle); break;
    case Kind::WriteKeys:
    {
        std::vector<bvt_key> keys(c.count);
        for (uint32_t i = 0; i < c.count; ++i)
        {
            const uint64_t gen = m_line->NextGen() | 0x800000;
            const uint32_t cell = c.first + i;
            keys[i].type = BVT_KEY_SIMPLE;
            keys[i].access = 0xFF;
            const uint8_t number[6] = {m_line->Tag(c.ctr),
                                       static_cast<uint8_t>(cell),
                                       static_cast<uint8_t>(gen),
                                       static_cast<uint8_t>(gen >> 8),
                                       static_cast<uint8_t>(gen >> 16),
                                       static_cast<uint8_t>(cell >> 8)};
            std::memcpy(keys[i].number.bytes, number, 6);
        }
        st = ctr->Begin_WriteKeys(c.bank, c.first, keys.data(), c.count, 0, &handle);
        break;
    }
    case Kind::ReadLockTimes: st = ctr->Begin_ReadLockTimes(c.bank, &handle); break;
    case Kind::WriteLockTimes:
        st = ctr->Begin_WriteLockTimes(c.bank, static_cast<uint16_t>(_Int(1, 9)), 10, 10, 0, &handle);
        break;
    case Kind::ReadLines: st = ctr->Begin_ReadLines(&handle); break;
    case Kind::ReadRtc: st = ctr->Begin_ReadRtcParams(&handle); break;
    case Kind::Connect: st = ctr->Begin_Connect(_Chance(0.3) ? 1 : 0, &handle); break;
    case Kind::OpenDoor: st = ctr->Begin_SetSwitch(CConverterAsyncCommand::kOpenDoor, 0, &handle); break;
    case Kind::WriteConfig:
    {
        // The image it holds: the controller restarts and stays as it was.
        const std::vector<uint8_t> image = m_line->Ctrs()[static_cast<size_t>(c.ctr)]->Config().configImage;
        st = ctr->Begin_WriteConfiguration(image.data(), image.size(), &handle);
        break;
    }
    }
    if (m_opt.trace)
        std::fprintf(stderr, "%s: call %d (caller %d, controller %d) %s %u+%u: begin %u\n", _At().c_str(), c.id, index,
                     c.ctr, KindName(c.kind), c.first, c.count, st);
    if (st != BVT_OK)
    {
        c.ended_ = true;
        c.ended = c.queued;
        c.status = st;
        _Fail("call " + std::to_string(c.id) + ": its begin_ function failed with " + std::to_string(st));
        m_calls.push_back(std::move(c));
        return;
    }
    c.cmd = static_cast<CConverterAsyncCommand*>(static_cast<CBVTHandle*>(handle));
    m_byCmd[c.cmd] = c.id;
    cl.inFlight.push_back(c.id);
    const int id = c.id;
    m_calls.push_back(std::move(c));
    if (_Chance(cl.cancelShare))
        m_ev.After(Us(static_cast<long>(_Uniform(0, cl.cancelWithin) * m_t * 1000)), [this, id] {
            SCall& cc = m_calls[static_cast<size_t>(id - 1)];
            if (cc.ended_ || !cc.cmd || cc.cancelled)
                return;
            cc.cmd->Cancel();
            cc.cancelled = true;
            cc.cancelAt = m_ev.Now();
            cc.cancelTick = m_ev.Tick();
            if (m_opt.trace)
                std::fprintf(stderr, "%s: call %d cancelled\n", _At().c_str(), id);
        });
    if (_Chance(cl.closeShare))
    {
        const int hi = cl.handle;
        m_ev.After(Us(static_cast<long>(_Uniform(0, 2) * m_t * 1000)), [this, hi] {
            if (!m_ending && !m_restart)
                _CloseHandle(hi, true);
        });
    }
}

uint32_t CSimRun::_Pieces(const SCall& c) const
{
    switch (c.kind)
    {
    case Kind::ReadKeys:
    case Kind::WriteKeys: return (c.count + kPieceCells - 1) / kPieceCells;
    case Kind::ReadLines: return 3;
    default: return 1;
    }
}

void CSimRun::_Observe()
{
    for (SCaller& cl : m_callers)
    {
        for (size_t k = 0; k < cl.inFlight.size();)
        {
            SCall& c = m_calls[static_cast<size_t>(cl.inFlight[k] - 1)];
            const bvt_status st = Status(c.cmd);
            if (c.statusSeen6 && st != BVT_E_ABORT)
                _Fail("call " + std::to_string(c.id) + ": its status left 6 for " + std::to_string(st));
            if (st == BVT_E_ABORT)
                c.statusSeen6 = true;
            if (st == BVT_E_PENDING)
            {
                ++k;
                continue;
            }
            // A write's count is final only once its end function says so.
            if (c.kind == Kind::WriteKeys)
            {
                size_t done = 0;
                if (CBVTController::End_WriteKeys(c.cmd, &done) == BVT_E_PENDING)
                {
                    ++k;
                    continue;
                }
            }
            else if (CEngineSimProbe::Writing(c.cmd))
            {
                ++k;
                continue;
            }
            c.status = st;
            c.ended = m_ev.Now();
            c.endTick = m_ev.Tick();
            c.ended_ = true;
            cl.inFlight.erase(cl.inFlight.begin() + static_cast<long>(k));
            _Ended(c);
        }
    }
}

void CSimRun::_Ended(SCall& c)
{
    if (m_opt.trace)
        std::fprintf(stderr, "%s: call %d ended %u after %.3f s (%zu requests)\n", _At().c_str(), c.id, c.status,
                     std::chrono::duration<double>(c.ended - c.queued).count(), c.requests.size());
    _CheckCall(c);
    // The command's end must not change any more: a write's count is read
    // again a while later.
    if (c.kind == Kind::WriteKeys && c.cmd)
    {
        const int id = c.id;
        m_ev.After(_Tms(2), [this, id] {
            SCall& cc = m_calls[static_cast<size_t>(id - 1)];
            size_t done = 0;
            if (cc.cmd && CBVTController::End_WriteKeys(cc.cmd, &done) == BVT_OK && done != cc.done)
                _Fail("call " + std::to_string(id) + ": the write's count changed from " + std::to_string(cc.done) +
                      " to " + std::to_string(done) + " after its end");
            if (cc.cmd)
            {
                m_byCmd.erase(cc.cmd);
                cc.cmd->Release();
                cc.cmd = nullptr;
            }
        });
    }
    else if (c.cmd)
    {
        m_byCmd.erase(c.cmd);
        c.cmd->Release();
        c.cmd = nullptr;
    }
    SCaller& cl = m_callers[static_cast<size_t>(c.caller)];
    const Us think = cl.rhythm.count() > 0 ? Us(cl.rhythm) : _Tms(cl.thinkMax > 0 ? _Uniform(0, cl.thinkMax) : 0);
    if (m_handles[static_cast<size_t>(cl.handle)].usable)
        _ScheduleNext(c.caller, think);
    _MaybeEnd();
}

// ------------------------------------------------------------------ checks

void CSimRun::_TakeNewRequests()
{
    const std::deque<SRequest>& reqs = m_line->Requests();
    // The line's requests are numbered from 1 in order.
    while (m_requestsSeen < reqs.size())
    {
        const SRequest& r = reqs[m_requestsSeen++];
        if (r.call > 0)
        {
            SCall& c = m_calls[static_cast<size_t>(r.call - 1)];
            c.requests.push_back(r.id);
            // Nothing of a cancelled command goes on the line after the cancel.
            if (c.cancelled && r.tick > c.cancelTick)
                _Fail("call " + std::to_string(c.id) + ": a request went on the line " +
                      std::to_string(std::chrono::duration_cast<Ms>(r.sentAt - c.cancelAt).count()) +
                      " ms after its cancel");
        }
        else if (m_format != Format::Advanced && r.req.channel < 32 && r.req.command == kCmdVersion)
        {
            if (m_scanStart == TimePoint::max())
                m_scanStart = r.sentAt;
            m_lastProbe[r.req.address] = r.sentAt;
        }
    }
}

void CSimRun::_CheckKeys(const SCall& c, const bvt_key* keys, size_t count)
{
    // Every cell is what one of the call's own requests carried.
    for (size_t i = 0; i < count; ++i)
    {
        const uint32_t cell = c.first + static_cast<uint32_t>(i);
        std::array<uint8_t, 6> got;
        std::memcpy(got.data(), keys[i].number.bytes, 6);
        bool own = false;
        for (uint64_t id : c.requests)
        {
            const SRequest* r = m_line->Find(id);
            if (!r || r->bank != c.bank)
                continue;
            auto it = r->cells.find(cell);
            if (it != r->cells.end() && it->second == got)
            {
                own = true;
                break;
            }
        }
        if (own)
            continue;
        // Whose it was.
        char shown[40];
        std::snprintf(shown, sizeof shown, "%02X %02X %02X %02X %02X %02X", got[0], got[1], got[2], got[3], got[4],
                      got[5]);
        std::string whose = std::string(shown) + ", nobody's";
        for (const SRequest& r : m_line->Requests())
        {
            for (const auto& [k, v] : r.cells)
                if (v == got)
                {
                    whose = std::string(shown) + ", request " + std::to_string(r.id) + "'s (call " +
                            std::to_string(r.call) + ", cell " + std::to_string(k) + ", sent at " +
                            std::to_string(m_ev.Seconds(r.sentAt)) + " s)";
                    break;
                }
        }
        // A reply that came past the bound may be taken for another: not promised.
        if (_PastBoundReaches(c))
            return;
        // Nobody's bytes: a damaged reply (or junk, or a reply cut short
        // with the next one after it) that still passed the format's check,
        // which no reader can tell from a sound one.
        if (whose.ends_with("nobody's") && m_line->DirtIn(c.queued - _Tms(CSimLine::kBound), c.ended))
            return;
        _Fail("call " + std::to_string(c.id) + " (" + KindName(c.kind) + " " + std::to_string(c.first) + "+" +
              std::to_string(c.count) + " of controller " + std::to_string(c.ctr) + ") ended 0 with cell " +
              std::to_string(cell) + " from " + whose);
        return;
    }
}

bool CSimRun::_PastBoundReaches(const SCall& c)
{
    // The call's first request to its controller (a converter request may go before it).
    const SRequest* first = nullptr;
    for (uint64_t id : c.requests)
    {
        const SRequest* r = m_line->Find(id);
        if (r && (!first || r->ctr == c.ctr))
        {
            first = r;
            if (r->ctr == c.ctr)
                break;
        }
    }
    return first && m_line->PastBoundReaches(first->domain, c.queued - _Tms(CSimLine::kBound), first->sentAt, c.ended);
}

void CSimRun::_CheckCall(SCall& c)
{
    // (a) the status is one the call earned.
    std::vector<const SRequest*> own;
    for (uint64_t id : c.requests)
        if (const SRequest* r = m_line->Find(id))
            own.push_back(r);
    auto any = [&](auto pred) { return std::any_of(own.begin(), own.end(), pred); };
    const bool dirt = m_line->DirtIn(c.queued - _Tms(CSimLine::kBound), c.ended);
    const bool past = _PastBoundReaches(c);
    bool allowed;
    switch (c.status)
    {
    case BVT_OK: allowed = true; break;
    case BVT_E_ABORT: allowed = c.cancelled || c.handleClosed; break;
    case BVT_E_REQUEST_TIMEOUT:
        // Silence it met: one of its requests got no usable reply in time.
        allowed = own.empty() || dirt || m_lagMax > 0 || any([&](const SRequest* r) {
                      return r->fate != Fate::Whole || r->delivered > r->sentAt + Ms(m_t) - Us(500);
                  });
        break;
    case BVT_E_BAD_RESPONSE:
        allowed = dirt || past || any([](const SRequest* r) {
                      return r->fate == Fate::Garbled || r->fate == Fate::Cut || r->fate == Fate::Refused;
                  });
        break;
    // (Junk, or a reply cut short and what came after it, can pass a frame's
    // check now and then and read as any answer: a refusal, an error line, a
    // controller line saying nobody is there.)
    case BVT_E_REFUSED:
        allowed = past || dirt || any([](const SRequest* r) { return r->fate == Fate::Refused; });
        break;
    case BVT_E_NO_CONTROLLER:
    case BVT_E_CONVERTER:
        allowed = past || dirt || any([&](const SRequest* r) {
                      return r->fate == Fate::Error && (r->errorText == "HC") == (c.status == BVT_E_NO_CONTROLLER);
                  });
        break;
    case BVT_E_CONNECTION_LOST:
    case BVT_E_CONNECTION: allowed = m_dropEvery > 0 || m_restartEvery > 0; break;
    case BVT_E_HANDLE: allowed = c.handleClosed; break;
    default: allowed = false; break;
    }
    if (!allowed)
        _Fail("call " + std::to_string(c.id) + " (" + KindName(c.kind) + " of controller " + std::to_string(c.ctr) +
              ") ended with " + std::to_string(c.status) + ", which none of its " + std::to_string(own.size()) +
              " requests earned");
    // A request the call went on from (to its next request, or to its end
    // with 0) before the last attempt's time-out had a reply of one of its
    // attempts by then: else it took another's.
    auto same = [](const SRequest* a, const SRequest* b) {
        return a->req.command == b->req.command && a->req.channel == b->req.channel &&
               a->req.address == b->req.address && a->req.data == b->req.data && a->req.value == b->req.value;
    };
    // (The converter's range probe, sent when a call connects the
    // converter, takes any byte as its answer: it is not the call's own.)
    std::erase_if(own, [](const SRequest* r) { return r->req.command == 0xFC && r->req.channel >= 32; });
    for (size_t i = 0; i < own.size() && c.status == BVT_OK && !past;)
    {
        size_t j = i;
        while (j + 1 < own.size() && same(own[j + 1], own[i]))
            ++j;
        const TimePoint next = j + 1 < own.size() ? own[j + 1]->sentAt : c.ended;
        // (Junk on the line meanwhile may read as an answer: an Advanced
        // error line names no request.)
        bool replied = next - own[j]->sentAt >= Ms(m_t) - Us(500) || m_line->DirtIn(own[j]->sentAt, next);
        for (size_t k = i; k <= j && !replied; ++k)
            replied = own[k]->fate != Fate::NoAnswer && own[k]->fate != Fate::Lost && own[k]->firstByte <= next;
        if (!replied)
        {
            _Fail("call " + std::to_string(c.id) + " (" + KindName(c.kind) + " of controller " + std::to_string(c.ctr) +
                  ") went on from request " + std::to_string(own[j]->id) + " " +
                  std::to_string(std::chrono::duration_cast<Ms>(next - own[j]->sentAt).count()) +
                  " ms after it, before a reply of it came: it took another's");
            break;
        }
        i = j + 1;
    }
    // A call of a controller known by a damaged layout reads and writes
    // cells where that layout puts them.
    const bool misread = _Misread(c);
    if (c.cmd && c.kind == Kind::ReadKeys && (c.status == BVT_OK || c.status == BVT_E_ABORT) && !misread)
    {
        const bvt_key* keys = nullptr;
        size_t count = 0;
        if (CBVTController::End_ReadKeys(c.cmd, &keys, &count) == BVT_OK && c.status == BVT_OK)
        {
            if (count != c.count)
                _Fail("call " + std::to_string(c.id) + " ended 0 with " + std::to_string(count) + " of " +
                      std::to_string(c.count) + " keys");
            else
                _CheckKeys(c, keys, count);
        }
    }
    if (c.cmd && c.kind == Kind::WriteKeys)
    {
        size_t done = 0;
        CBVTController::End_WriteKeys(c.cmd, &done);
        c.done = done;
        // Its count never says more than reached the controller.
        uint32_t reached = 0;
        std::set<uint32_t> pieces;
        for (const SRequest* r : own)
        {
            uint8_t bank = 0;
            uint32_t first = 0, count = 0;
            bool write = false;
            if (CSimLine::KeyRange(r->req, bank, first, count, write, 8) && write && r->fate != Fate::Refused &&
                r->fate != Fate::NoAnswer && pieces.insert(first).second)
                reached += count;
        }
        if (done > reached && !misread)
            _Fail("call " + std::to_string(c.id) + ": a write counts " + std::to_string(done) + " cells, " +
                  std::to_string(reached) + " reached the controller");
    }

    // (b) its own work is its requests' waits: a request waits at most one
    // time-out for its reply, and a request may wait before it goes for as
    // long as the bound.
    if (c.startedSet)
    {
        const Us work = std::chrono::duration_cast<Us>(c.ended - c.started);
        // (A configuration write leaves the controller alone while it restarts.)
        const Us allowedWork = _Tms((static_cast<double>(own.size()) + CSimLine::kBound + 1) * (1 + m_lagMax)) +
                               Ms(50) + (c.kind == Kind::WriteConfig ? Us(Ms(6500)) : Us(0));
        if (work > allowedWork)
            _Fail("call " + std::to_string(c.id) + " (" + KindName(c.kind) + " of controller " + std::to_string(c.ctr) +
                  ") ran " + std::to_string(std::chrono::duration_cast<Ms>(work).count()) + " ms for " +
                  std::to_string(own.size()) + " requests");
    }

    // (e) a controller answering at once again: once the bound has passed
    // since it came back, its commands run at line speed (no wait of a
    // time-out anywhere in them).
    const SCtr& ctr = m_ctrs[static_cast<size_t>(c.ctr)];
    const SCtrFaults& f = m_line->Faults()[static_cast<size_t>(c.ctr)];
    const bool clean = f.lossShare == 0 && f.lateShare == 0 && f.garbleShare == 0 && f.cutShare == 0 &&
                       f.refuseShare == 0 && m_junkEvery == 0 && m_dropEvery == 0 && m_restartEvery == 0;
    if ((m_profile == Profile::Recovery || m_profile == Profile::Defaults) && clean && ctr.onAt != TimePoint::max() &&
        c.startedSet && c.status == BVT_OK && !c.cancelled &&
        c.started > ctr.onAt + _Tms(CSimLine::kBound + m_attempts + 1))
    {
        TimePoint last = c.started;
        std::vector<TimePoint> marks;
        for (const SRequest* r : own)
            marks.push_back(r->sentAt);
        marks.push_back(c.ended);
        for (TimePoint at : marks)
        {
            if (at - last > _Tms(0.8))
            {
                _Fail("call " + std::to_string(c.id) + " (" + KindName(c.kind) + " of controller " +
                      std::to_string(c.ctr) + ", on again since " + std::to_string(m_ev.Seconds(ctr.onAt)) +
                      " s) waited " + std::to_string(std::chrono::duration_cast<Ms>(at - last).count()) +
                      " ms at line speed (" + std::to_string(own.size()) + " requests)");
                break;
            }
            last = at;
        }
    }
    // ... and the first command after it came back costs at most one wait of
    // the bound before it runs at line speed (its controller's hold, and the
    // commands queued before it, each at line speed then).
    if ((m_profile == Profile::Recovery || m_profile == Profile::Defaults) && clean && ctr.onAt != TimePoint::max() &&
        c.queued >= ctr.onAt && c.status == BVT_OK && !c.cancelled && !m_firstAfterOn[c.ctr])
    {
        m_firstAfterOn[c.ctr] = true;
        size_t before = 0;
        for (const SCall& o : m_calls)
            before += o.id < c.id && o.queued <= c.queued && !o.ended_ ? 1 : 0;
        const Us firstAllowed =
            _Tms(CSimLine::kBound + 1 + 0.5 * static_cast<double>(own.size() + 4 * before)) + Ms(50);
        if (c.ended - c.queued > firstAllowed)
            _Fail("call " + std::to_string(c.id) + " (" + KindName(c.kind) + " of controller " + std::to_string(c.ctr) +
                  "), the first after it came back at " + std::to_string(m_ev.Seconds(ctr.onAt)) + " s, took " +
                  std::to_string(std::chrono::duration_cast<Ms>(c.ended - c.queued).count()) + " ms");
    }
}

void CSimRun::_WatchHolds()
{
    const TimePoint now = m_ev.Now();
    for (size_t i = 0; i < m_ctrs.size(); ++i)
    {
        const SCtr& ctr = m_ctrs[i];
        const TimePoint until = CEngineSimProbe::HeldUntil(
            *m_worker, MakeCtrId(CCvtProto::kCtrModelTypeCodes[ctr.model], static_cast<uint32_t>(ctr.serial), 0));
        SHold& h = m_holds[static_cast<int>(i)];
        const bool active = until > now;
        if (until != h.until && m_opt.trace)
            std::fprintf(stderr, "%s: controller %zu held until %.3f s\n", _At().c_str(), i,
                         until == TimePoint{} ? -1.0 : m_ev.Seconds(until));
        if (h.active && !active)
            // Over: at its time, or now when the controller answered all it owed.
            h.ended = until == h.until ? until : now;
        h.active = active;
        h.until = until;
    }
}

void CSimRun::_WatchLayouts()
{
    const TimePoint now = m_ev.Now();
    for (size_t i = 0; i < m_ctrs.size(); ++i)
    {
        SCtr& ctr = m_ctrs[i];
        uint32_t bankSize = 0, cellSize = 0;
        CEngineSimProbe::KeyLayout(
            *m_worker, MakeCtrId(CCvtProto::kCtrModelTypeCodes[ctr.model], static_cast<uint32_t>(ctr.serial), 0),
            bankSize, cellSize);
        const emu::line::EmulatedController& truth = *m_line->Ctrs()[i];
        const bool wrong = bankSize != 0 && (bankSize != truth.Config().bankSize || cellSize != truth.CellSize());
        const bool open = !ctr.misread.empty() && ctr.misread.back().second == TimePoint::max();
        if (wrong && !open)
        {
            if (m_opt.trace)
                std::fprintf(stderr, "%s: controller %zu known by %u bytes a bank, %u a key\n", _At().c_str(), i,
                             bankSize, cellSize);
            // Only junk, or a reply cut short with what came after it,
            // passing the format's check can tell the library another
            // layout: every controller here says its own.
            if (!m_line->DirtIn(TimePoint::min(), now))
                _Fail("controller " + std::to_string(i) + " known by " + std::to_string(bankSize) +
                      " bytes a bank and " + std::to_string(cellSize) + " a key, with no junk on the line");
            ctr.misread.emplace_back(now, TimePoint::max());
        }
        else if (!wrong && open)
            ctr.misread.back().second = now;
    }
}

bool CSimRun::_Misread(const SCall& c) const
{
    for (const auto& [from, to] : m_ctrs[static_cast<size_t>(c.ctr)].misread)
        if (from <= c.ended && to >= c.queued)
            return true;
    return false;
}

void CSimRun::_CheckAfterHold(const SCall& c)
{
    // (b) A command held with its controller goes once the hold is over:
    // the periodic job on the line then ends first (a poll's attempt, the
    // scan's probe of a known address, a reconnect), but no other job starts
    // before it, and the worker does not sleep meanwhile. (Commands queued
    // before it go first too: that is the fairness check's.)
    const SHold& h = m_holds[c.ctr];
    if (h.ended == TimePoint::min() || c.queued >= h.ended || m_dropEvery > 0 || m_restartEvery > 0)
        return;
    for (const SCall& o : m_calls)
        if (o.id != c.id && o.startedSet && o.started < c.started && (!o.ended_ || o.ended > h.ended))
            return;
    auto target = [](const SRequest& r) { return r.ctr >= 0 ? r.ctr : 1000 + static_cast<int>(r.req.address); };
    const SRequest* inProgress = nullptr;
    TimePoint busyUntil = h.ended;
    const Us wait = _Tms(std::max<double>(1.0, m_probeTimeout / static_cast<double>(m_t)) * (1 + m_lagMax));
    for (const SRequest& r : m_line->Requests())
    {
        if (r.sentAt >= c.started)
            break;
        if (r.call != 0)
            continue;
        if (r.sentAt <= h.ended)
            inProgress = &r;
        else if (!inProgress || target(r) != target(*inProgress))
        {
            _Fail("call " + std::to_string(c.id) + " (" + KindName(c.kind) + " of controller " + std::to_string(c.ctr) +
                  "): a periodic job began " +
                  std::to_string(std::chrono::duration_cast<Ms>(r.sentAt - h.ended).count()) +
                  " ms after its controller's hold ended, before it (request " + std::to_string(r.id) + ")");
            return;
        }
        // Its attempt ends with a whole reply, or at its time-out (a reply
        // cut short or garbled is waited out too).
        const bool whole = (r.fate == Fate::Whole || r.fate == Fate::Refused || r.fate == Fate::Error) &&
                           !m_line->DirtIn(r.sentAt, r.delivered);
        busyUntil = std::max(busyUntil, whole ? r.delivered : std::max(r.delivered, r.sentAt + wait));
    }
    const Us quiet = std::chrono::duration_cast<Us>(c.started - std::max(busyUntil, h.ended));
    if (quiet > _Tms(m_lagMax) + Ms(50))
        _Fail("call " + std::to_string(c.id) + " (" + KindName(c.kind) + " of controller " + std::to_string(c.ctr) +
              ") started " + std::to_string(std::chrono::duration_cast<Ms>(c.started - h.ended).count()) +
              " ms after its controller's hold ended, the line quiet for " +
              std::to_string(std::chrono::duration_cast<Ms>(quiet).count()) + " ms of them");
}

void CSimRun::_CheckFairness(const SCall& taken)
{
    // (b) A command waits for the commands queued before it and for its
    // controller's hold (at most the bound after that controller's last
    // request); once those are over, no command queued after it goes first.
    const Us hold = _Tms(CSimLine::kBound + 2 + 2 * m_lagMax);
    for (const SCall& c : m_calls)
    {
        if (c.ended_ || c.startedSet || c.queued >= taken.queued || c.id == taken.id || !c.cmd)
            continue;
        if (c.cancelled || c.handleClosed || Status(c.cmd) != BVT_E_PENDING)
            continue;
        // It waits behind its controller's commands queued before it.
        bool behind = false;
        TimePoint eligible = c.queued;
        for (const SCaller& cl : m_callers)
            for (int id : cl.inFlight)
            {
                const SCall& p = m_calls[static_cast<size_t>(id - 1)];
                behind = behind || (p.ctr == c.ctr && p.id < c.id);
            }
        if (behind)
            continue;
        for (const SCall& p : m_calls)
            if (p.ctr == c.ctr && p.id < c.id && p.ended_)
                eligible = std::max(eligible, p.ended);
        if (m_ev.Now() > eligible + hold)
        {
            _Fail("call " + std::to_string(c.id) + " (controller " + std::to_string(c.ctr) + ", waiting since " +
                  std::to_string(m_ev.Seconds(eligible)) + " s) was passed by call " + std::to_string(taken.id) +
                  " (controller " + std::to_string(taken.ctr) + ", queued at " +
                  std::to_string(m_ev.Seconds(taken.queued)) + " s)");
            return;
        }
    }
}

void CSimRun::_CheckScan()
{
    // (c) Every address within two idle passes of the scan, whatever the callers do.
    if (!m_autoScan || m_format == Format::Advanced || m_scanStart == TimePoint::max())
        return;
    // A controller that refuses a probe stops the pass (the next one starts
    // from the first address again): the promise is the callers', not the
    // line's faults'.
    for (const SCtrFaults& f : m_line->Faults())
        if (f.refuseShare > 0)
            return;
    const double idlePass =
        static_cast<double>((m_lastPollAddr + 1) * m_probeTimeout + m_ctrs.size() * 2 * m_probeTimeout);
    const Us bound = Us(static_cast<long>((2 * idlePass + 3000 + 4.0 * m_t * m_attempts) * 1000));
    const TimePoint now = m_ev.Now();
    if (now - m_scanStart < bound)
        return;
    for (uint32_t a = 0; a <= m_lastPollAddr; ++a)
    {
        auto it = m_lastProbe.find(static_cast<int>(a));
        const TimePoint last = it == m_lastProbe.end() ? m_scanStart : it->second;
        if (now - last > bound)
        {
            _Fail("the scan has not asked address " + std::to_string(a) + " for " +
                  std::to_string(std::chrono::duration_cast<Ms>(now - last).count()) + " ms");
            m_lastProbe[static_cast<int>(a)] = now;
        }
    }
    // A controller plugged in is found, one taken off the line is lost.
    const std::vector<uint32_t> ids = CEngineSimProbe::TableIds(*m_worker);
    for (size_t i = 0; i < m_ctrs.size(); ++i)
    {
        SCtr& c = m_ctrs[i];
        auto has = [&] {
            return std::any_of(ids.begin(), ids.end(),
                               [&](uint32_t id) { return (id & 0xFFFF) == (c.serial & 0xFFFF); });
        };
        if (!c.foundChecked && c.plugAt != TimePoint::max() && now > c.plugAt + bound)
        {
            c.foundChecked = true;
            if (!has())
                _Fail("controller " + std::to_string(i) + ", plugged in at " + std::to_string(m_ev.Seconds(c.plugAt)) +
                      " s, is not found");
        }
        if (!c.lostChecked && c.unplugAt != TimePoint::max() && now > c.unplugAt + bound)
        {
            c.lostChecked = true;
            if (has())
                _Fail("controller " + std::to_string(i) + ", taken off at " + std::to_string(m_ev.Seconds(c.unplugAt)) +
                      " s, is still listed");
        }
    }
}

// ------------------------------------------------------------ the driver

void CSimRun::Look()
{
    if (m_looking || !m_worker)
        return;
    m_looking = true;
    _TakeNewRequests();
    _WatchHolds();
    _WatchLayouts();
    _CheckHandles();
    _Observe();
    _CheckScan();
    if (m_ev.Now() > m_deadline && !m_stopped)
    {
        _Fail("the run did not end (a call never returned)");
        m_stopped = true;
        CEngineSimProbe::Stop(*m_worker);
        m_env->MayHaveWoken();
    }
    // Every handle closed for a restart: the worker goes.
    if (m_restart && !m_stopped &&
        std::none_of(m_handles.begin(), m_handles.end(), [](const SHandle& h) { return h.h != nullptr; }))
        CEngineSimProbe::Stop(*m_worker);
    m_env->MayHaveWoken();
    m_looking = false;
}

void CSimRun::Step(CEngineEnv::EStep step)
{
    Look();
    if (!m_worker || m_ending)
        return;
    CConverterAsyncCommand* cmd = CEngineSimProbe::Current(*m_worker);
    const int id = _CurrentCall();
    if (step == CEngineEnv::EStep::CommandTaken && id > 0)
    {
        SCall& c = m_calls[static_cast<size_t>(id - 1)];
        if (!c.startedSet)
        {
            c.startedSet = true;
            c.started = m_ev.Now();
            // (A command that has ended already is only reported.)
            if (cmd->Status() == BVT_E_PENDING)
            {
                _CheckFairness(c);
                _CheckAfterHold(c);
            }
        }
    }
    // Another thread's cancel lands between the gate and the send.
    if (step == CEngineEnv::EStep::BeforeSend && id > 0 && _Chance(m_raceShare))
    {
        SCall& c = m_calls[static_cast<size_t>(id - 1)];
        if (!c.cancelled && c.cmd && m_callers[static_cast<size_t>(c.caller)].cancelShare > 0)
        {
            cmd->Cancel();
            m_env->MayHaveWoken();
            c.cancelled = true;
            c.cancelAt = m_ev.Now();
            c.cancelTick = m_ev.Tick();
        }
    }
}

void CSimRun::Stuck()
{
    bool inFlight = false;
    for (const SCaller& c : m_callers)
        inFlight = inFlight || !c.inFlight.empty();
    if (inFlight && !m_ending)
        _Fail("the worker waits for nothing while calls are in flight");
    m_stopped = true;
    CEngineSimProbe::Stop(*m_worker);
    m_env->MayHaveWoken();
}

void CSimRun::_MaybeEnd()
{
    if (m_ending)
        return;
    for (const SCaller& c : m_callers)
        if (c.left > 0 || !c.inFlight.empty())
            return;
    m_ending = true;
    // A while longer, so that late replies and pending checks come out.
    m_ev.After(_Tms(CSimLine::kBound + 2), [this] {
        if (m_worker && !m_stopped)
        {
            m_stopped = true;
            CEngineSimProbe::Stop(*m_worker);
            m_env->MayHaveWoken();
        }
    });
}

namespace {

const CEvents* g_traced = nullptr;

void TraceLog(bvt_log_level level, const char* context, const char* text, void*)
{
    std::fprintf(stderr, "%.3f s: [%d %s] %s\n", g_traced ? g_traced->Seconds(g_traced->Now()) : 0.0, level, context,
                 text);
}

}  // namespace

std::vector<std::string> CSimRun::Run()
{
    g_clock = &m_ev;
    CController::s_pfnPcNow = &SimPcNow;
    if (m_opt.trace && std::getenv("BVT_SIM_LOG"))
    {
        g_traced = &m_ev;
        CBVTApp::SetLogCallback(TraceLog, nullptr);
        CBVTApp::SetLogLevel(static_cast<bvt_log_level>(std::atoi(std::getenv("BVT_SIM_LOG"))));
    }
    _MakeWorker();
    for (size_t i = 0; i < m_handles.size(); ++i)
        _OpenHandle(static_cast<int>(i));
    for (;;)
    {
        CEngineSimProbe::Run(*m_worker);
        if (!m_restart || m_stopped)
            break;
        // Every handle of the port was closed: the worker went with them; the
        // port is opened again with new handles.
        m_worker.reset();
        m_restart = false;
        _MakeWorker();
        for (size_t i = 0; i < m_handles.size(); ++i)
            if (!m_handles[i].h)
                _OpenHandle(static_cast<int>(i));
    }
    // The callers' calls must all have ended.
    for (const SCaller& c : m_callers)
        for (int id : c.inFlight)
            _Fail("call " + std::to_string(id) + " never ended");
    return m_failures;
}

}  // namespace sim
