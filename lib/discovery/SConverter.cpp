/*
 * Fills a converter list entry, copies it into the public info record handed to callers, and tells
 * which stored statuses make the identification timer poll the entry's port again.
 */
#include "discovery/SConverter.h"

void SConverter::Init(bvt_port_type type, const std::string& name, const std::string& connection,
                      bvt_converter_model model, int32_t sn, uint32_t version, int64_t buildTime, int64_t infoValue,
                      bvt_converter_mode mode, bvt_lock_state lockState, bvt_status status)
{
    m_type = type;
    m_name = name;
    m_connection = connection;
    m_model = model;
    m_sn = sn;
    m_version = version;
    m_buildTime = buildTime;
    m_infoValue = infoValue;
    m_mode = mode;
    m_lockState = lockState;
    m_status = status;
    m_mark = false;
    // Init clears both marks, so an entry created in the middle of a UDP scan already counts as
    // confirmed and is not removed at the scan's end.
    m_udpUnseen = false;
}

void SConverter::GetConverterInfo(bvt_converter_info& info) const
{
    // The record is zeroed first, so any field not set below reads as zero; the two string
    // pointers point into this entry's strings and stay valid only while the entry and its strings
    // are unchanged.
    info = bvt_converter_info{};
    info.port_type = m_type;
    info.port_name = m_name.c_str();
    info.connection = m_connection.c_str();
    info.model = m_model;
    info.serial_number = m_sn;
    info.firmware_version = m_version;
    info.build_time = m_buildTime;
    info.mode = m_mode;
    info.info_value = m_infoValue;
    info.lock_state = m_lockState;
    info.status = m_status;
}

// Only connection failures, a lost connection and a busy port qualify; a bad response, a time-out
// or any other status is left for a fresh discovery.
bool SConverter::TimerIdentNeeded() const
{
    return m_status == BVT_E_CONNECTION || m_status == BVT_E_CONNECTION_LOST || m_status == BVT_E_PORT_BUSY;
}
