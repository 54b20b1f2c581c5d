/*
 * Supplies the real steady clock and poll() through one function-local static object; Between
 * stays a no-op and OpenPort returns null.
 */
#include "link/CEngineEnv.h"

namespace {

class CSystemEnv final : public CEngineEnv
{
public:
    Clock::time_point Now() override { return Clock::now(); }
    int Poll(pollfd* fds, nfds_t count, int timeoutMs) override { return poll(fds, count, timeoutMs); }
};

}  // namespace

CEngineEnv& CEngineEnv::System()
{
    static CSystemEnv s_env;
    return s_env;
}
