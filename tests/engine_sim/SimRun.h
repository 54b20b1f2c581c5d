// One run of the engine's simulation: a converter worker, its line with
// 2-4 controllers, callers that read, write, cancel and close, and the
// worker's own periodic work, all on one simulated clock, chosen from one
// seed. The run checks, as it goes, what the library promises:
//
//   (a) no call ends 0 with data other than its own reply's, nor with a
//       status that another request earned, while every reply comes within
//       the engine's bound (6 time-outs) and each controller answers in order
//       (an Advanced converter: every request in order); a reply past the
//       bound may shift the replies of its key by one until its controller's
//       line is quiet (the header says so), and a damaged reply that still
//       passes its frame's check may read as any answer, nobody's data (read
//       as a controller's version, a key layout it does not have: its key
//       calls are not checked cell by cell while the library keeps it);
//   (b) every call ends within its bound: a command waits for the commands
//       queued before it and for its controller's hold, never for commands
//       queued after it, and once the hold is over only for the periodic
//       job on the line (no new job starts, the worker does not sleep); its
//       own work is its requests' time-outs;
//   (c) the automatic scan visits every address within two idle passes,
//       whatever the callers do: a controller plugged in is found, one taken
//       off the line is reported lost;
//   (d) a cancel is final: nothing of the command goes on the line after it,
//       6 stays 6, and a write's count is final once its end function says so;
//   (e) a controller that answers at once again costs at most one wait of the
//       bound: its commands after that run at line speed;
//   (f) opening and closing a handle is taken up at the worker's next wake
//       (a close whose command writes a piece on the line: once that piece
//       has come back).
//
// A failure names the seed; the same seed repeats the run exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "SimWorld.h"

class CBVTApp;
class CBVTController;
class CConverterThread;
class CConverterAsyncCommand;

namespace sim {

enum class Profile
{
    Chaos,     // everything at once: late, lost, broken and refused replies, junk, cancels, closes, reconnects
    Delays,    // one controller answers every request late, in order, up to the bound; the others at once
    Recovery,  // a controller switched off for a while, then answering at once again
    Steady,    // a caller with a steady rhythm beside the automatic scan; a controller plugged in, one taken off
    Defaults,  // the library's default time-outs and polls; a controller switched off and on
    Reopen,    // late replies owed while every handle of the port is closed and the port opened again
};
const char* ProfileName(Profile p);

struct SRunOptions
{
    uint64_t seed = 1;
    int calls = 200;  // calls the callers make in all (at least)
    // Only this profile (-1: chosen from the seed).
    int profile = -1;
    // Prints what happens (the calls, the line) to stderr.
    bool trace = false;
};

class CSimRun : public ISimDriver
{
public:
    explicit CSimRun(const SRunOptions& options);
    ~CSimRun() override;
    CSimRun(const CSimRun&) = delete;
    CSimRun& operator=(const CSimRun&) = delete;

    // Runs it; the failures found (empty: none).
    std::vector<std::string> Run();
    std::string Describe() const;
    int CallsMade() const { return static_cast<int>(m_calls.size()); }
    double SimSeconds() const { return m_ev.Seconds(m_ev.Now()); }

    // ISimDriver
    void Look() override;
    void Step(CEngineEnv::EStep step) override;
    void Stuck() override;
    std::unique_ptr<CCvtPort> Open(bvt_converter_info& info) override;

private:
    enum class Kind
    {
        ReadKeys,
        WriteKeys,
        ReadLockTimes,
        WriteLockTimes,
        ReadLines,
        ReadRtc,
        Connect,
        OpenDoor,
        WriteConfig,
    };
    struct SCall
    {
        int id = 0;
        int caller = -1;
        int handle = -1;
        int ctr = -1;
        Kind kind = Kind::ReadKeys;
        uint8_t bank = 0;
        uint32_t first = 0, count = 0;
        std::vector<std::array<uint8_t, 6>> written;
        CConverterAsyncCommand* cmd = nullptr;  // the caller's reference, until the call ends
        TimePoint queued{}, started{}, ended{};
        bool startedSet = false;
        bool ended_ = false;
        bool statusSeen6 = false;
        bool cancelled = false;
        TimePoint cancelAt{};
        uint64_t cancelTick = 0;
        bool handleClosed = false;
        bool abandoned = false;
        bvt_status status = BVT_E_PENDING;
        size_t done = 0;
        std::vector<uint64_t> requests;  // the line's requests this call's work sent
        uint64_t endTick = 0;
        int prevSameCtr = -1;  // the call of its controller queued just before it
    };
    struct SHandle
    {
        CBVTController* h = nullptr;
        int ctr = -1;
        bool usable = false;
        uint64_t ticket = 0;
        bool closing = false;
        TimePoint closeAt{};
        bool writingAtClose = false;
        TimePoint openAt{};
        bool opening = false;
        bool reopen = false;  // opened again a while after its close is over
    };
    struct SCaller
    {
        int handle = -1;
        int ctr = -1;
        int depth = 1;  // calls it keeps in flight
        int left = 0;   // calls still to make
        std::vector<int> inFlight;
        double thinkMax = 0;  // time-outs between calls (0: back to back)
        Ms rhythm{0};         // fixed rhythm instead (0: none)
        bool keysOnly = false;
        double cancelShare = 0;
        double cancelWithin = 3;  // time-outs after the call's start a cancel comes within
        double closeShare = 0;
        bool sameKeys = false;  // reads the same six keys again and again
        bool waiting = false;   // its next call is scheduled
    };

    void _Choose();
    void _Build();
    void _MakeWorker();
    // Does `what` again and again, a random number of time-outs apart, until the run ends.
    void _Every(double minTimeouts, double maxTimeouts, std::function<void()> what);
    void _OpenHandle(int index);
    void _CloseHandle(int index, bool reopen);
    void _Issue(int caller);
    void _ScheduleNext(int caller, Us after);
    void _Observe();
    void _Ended(SCall& c);
    // Whether a reply past its bound may have reached the call (see CSimLine::PastBoundReaches).
    bool _PastBoundReaches(const SCall& c);
    void _CheckCall(SCall& c);
    void _CheckKeys(const SCall& c, const bvt_key* keys, size_t count);
    void _TakeNewRequests();
    void _CheckHandles();
    void _CheckFairness(const SCall& taken);
    void _CheckScan();
    void _MaybeEnd();
    int _CurrentCall();
    void _Fail(const std::string& text);
    std::string _At() const;
    bool _Chance(double p);
    double _Uniform(double a, double b);
    int _Int(int a, int b);
    Us _Tms(double timeouts) const;
    uint32_t _Pieces(const SCall& c) const;
    static const char* KindName(Kind k);

    SRunOptions m_opt;
    std::mt19937_64 m_rng;
    Profile m_profile = Profile::Chaos;
    Format m_format = Format::Normal;
    uint32_t m_t = 200;  // request time-out, ms
    uint32_t m_attempts = 2;
    Us m_byteTime{174};
    uint32_t m_clockPoll = BVT_NO_LIMIT;
    uint32_t m_probeTimeout = 500;
    bool m_autoScan = false;
    uint32_t m_lastPollAddr = 69;
    double m_junkEvery = 0;     // time-outs between junk bursts (0: none)
    double m_dropEvery = 0;     // time-outs between link drops
    double m_restartEvery = 0;  // time-outs between closing every handle and opening again
    double m_raceShare = 0;     // share of the steps between a gate and a send where a cancel lands
    double m_lagShare = 0;      // share of the worker's waits that end late (a busy machine)
    double m_lagMax = 0;        // by up to this many time-outs

    CEvents m_ev;
    std::unique_ptr<CSimLine> m_line;
    std::unique_ptr<CSimEnv> m_env;
    std::unique_ptr<CBVTApp> m_app;
    std::unique_ptr<CConverterThread> m_worker;

    struct SCtr
    {
        int serial = 0;
        uint8_t address = 0;
        int model = 3;
        bool pluggedAtStart = true;
        TimePoint plugAt = TimePoint::max(), unplugAt = TimePoint::max();
        TimePoint offAt = TimePoint::max(), onAt = TimePoint::max();
        bool foundChecked = false, lostChecked = false;
        // While the library knew its keys by a layout they do not have
        // (read from a damaged reply that passed the format's check).
        std::vector<std::pair<TimePoint, TimePoint>> misread;
    };
    std::vector<SCtr> m_ctrs;
    std::vector<SHandle> m_handles;
    std::vector<SCaller> m_callers;
    std::vector<SCall> m_calls;
    std::map<const void*, int> m_byCmd;
    size_t m_requestsSeen = 0;
    std::map<int, TimePoint> m_lastProbe;  // address -> last probe of the automatic scan
    TimePoint m_scanStart = TimePoint::max();
    std::vector<std::string> m_failures;
    bool m_ending = false;
    bool m_restart = false;
    bool m_stopped = false;
    TimePoint m_deadline{};
    int m_nextCall = 1;
    bool m_looking = false;
    std::map<int, bool> m_firstAfterOn;  // controller -> its first command after it came back was checked
    // Each controller's hold on its commands as last seen, and when it last ended.
    struct SHold
    {
        TimePoint until{};
        bool active = false;
        TimePoint ended = TimePoint::min();
    };
    std::map<int, SHold> m_holds;
    void _WatchHolds();
    void _WatchLayouts();
    bool _Misread(const SCall& c) const;
    void _CheckAfterHold(const SCall& c);
};

}  // namespace sim
