// Listening ports for converters in client mode. Until they exist no port
// listens: client-mode converters cannot call in, and opening one gives 15.

#include "discovery/CSearchThread.h"

void CSearchThread::UpdateListeners()
{
    m_bUpdateListeners = false;
}

void CSearchThread::ProcessListeners()
{
}

void CSearchThread::_ProcessListenPortEvents(uint32_t /*events*/, uint16_t /*port*/)
{
}

void CSearchThread::_ProcessConnectPortEvents(uint32_t /*events*/, uint16_t /*port*/, CCvtPort* /*conn*/)
{
}

void CSearchThread::_ProcessClientPortEvents(uint32_t /*events*/, uint16_t /*port*/, int /*sn*/)
{
}
