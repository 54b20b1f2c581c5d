// Port polling and the identification timer of the discovery thread. Until
// converter identification exists no port is polled: StartPollPort only
// keeps the rule that a port handed out to a converter worker is never
// polled, and StopPollPort lists a port whose poll ends.

#include "discovery/CSearchThread.h"

void CSearchThread::ProcessIdentTimer()
{
    m_bIdentTimer = false;
}

void CSearchThread::DoPortPolling()
{
    m_bPortPolling = !m_pollPorts.empty();
}

void CSearchThread::StartPollPort(bvt_port_type type, const std::string& name, bvt_converter_model /*model*/)
{
    // Root bypasses the exclusive open of a serial device: polling a port a
    // worker uses would mix our requests into its traffic.
    if (IsPortInUse(type, name))
        return;
}

void CSearchThread::StopPollPort(size_t index, bvt_status status)
{
    PollPort poll = std::move(m_pollPorts[index]);
    m_pollPorts.erase(m_pollPorts.begin() + static_cast<ptrdiff_t>(index));
    if (poll.m_port && poll.m_port->IsOpened())
        RemoveFromEpoll(poll.m_port->m_fd);
    ConverterIt pos;
    if (!SearchConverter(poll.m_type, poll.m_name, pos))
    {
        m_ident = SIdentRecord{};
        _AddSConverter(poll.m_type, poll.m_name, status, pos);
    }
}

void CSearchThread::_ProcessPollPortEvents(uint32_t /*events*/, CCvtPort* /*port*/)
{
}
