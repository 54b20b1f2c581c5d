#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "bvtolva.h"

// One entry of the discovery thread's converter list: a port on which a
// converter was identified or tried, with what the identification found.
struct SConverter
{
    bvt_port_type m_type = BVT_PORT_NONE;
    std::string m_name;
    std::string m_connection;
    bvt_converter_model m_model = 0;
    int32_t m_sn = -1;
    uint32_t m_version = 0;
    int64_t m_buildTime = 0;
    int64_t m_infoValue = -1;
    bvt_converter_mode m_mode = BVT_CVT_MODE_UNKNOWN;
    bvt_lock_state m_lockState = BVT_LOCK_UNKNOWN;
    bvt_status m_status = BVT_E_PENDING;
    // When the entry was last listed or refreshed by polling.
    std::chrono::steady_clock::time_point m_identTime{};
    // Set by the serial sweep on serial entries not seen again yet.
    bool m_mark = false;
    // Set by the UDP sweep on UDP-found entries not seen again yet. A flag of
    // its own: the two sweeps run at different times and must not remove each
    // other's entries.
    bool m_udpUnseen = false;

    void Init(bvt_port_type type, const std::string& name, const std::string& connection, bvt_converter_model model,
              int32_t sn, uint32_t version, int64_t buildTime, int64_t infoValue, bvt_converter_mode mode,
              bvt_lock_state lockState, bvt_status status);
    // The record's texts point into this entry (valid while it lives unchanged).
    void GetConverterInfo(bvt_converter_info& info) const;
    // Connection error, lost connection or busy port: the identification
    // timer tries these again.
    bool TimerIdentNeeded() const;
};
