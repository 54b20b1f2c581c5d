// UDP discovery of IP converters in server mode. Until it exists a UDP scan
// ends at once; the automatic scan still keeps its period, so the thread
// sleeps between scans.

#include "discovery/CSearchThread.h"

void CSearchThread::DoUdpScan()
{
    m_bUdpScanNow = false;
    m_udpScanRunning = false;
    m_lastUdpScan = std::chrono::steady_clock::now();
}
