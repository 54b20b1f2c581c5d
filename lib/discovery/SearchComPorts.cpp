// Serial port enumeration and hot plug of the discovery thread. Until the
// device enumeration exists no serial port is found automatically; serial
// converters are still opened by name through the open-port command.

#include "discovery/CSearchThread.h"

void CSearchThread::UpdateComPortList()
{
    m_bUpdateComList = false;
}

void CSearchThread::GetComPorts(bool /*ownUsb*/, bool /*otherUsb*/)
{
}

void CSearchThread::EnableComMonitor(bool /*enable*/)
{
}

void CSearchThread::_ProcessComMonEvents(uint32_t /*events*/)
{
}
