#pragma once

#include <cstdint>
#include <string>

#include "bvtolva.h"
#include "core/CBVTMessage.h"

// The notices of search handles that carry a record. Each is made once per
// event and shared by the queues of every search handle; immutable.

class CConverterInfoMsg : public CBVTMessage
{
public:
    // Copies the record and its two texts; the record points at the copies.
    CConverterInfoMsg(bool found, const bvt_converter_info& info)
        : CBVTMessage(found ? BVT_SEARCH_MSG_CONVERTER_FOUND : BVT_SEARCH_MSG_CONVERTER_LOST, nullptr),
          m_portName(info.port_name ? info.port_name : ""), m_connection(info.connection ? info.connection : ""),
          m_info(info)
    {
        m_info.port_name = m_portName.c_str();
        m_info.connection = m_connection.c_str();
        SetData(&m_info);
    }

private:
    const std::string m_portName;
    const std::string m_connection;
    bvt_converter_info m_info;
};

class CListenPortMsg : public CBVTMessage
{
public:
    CListenPortMsg(bool opened, uint16_t port)
        : CBVTMessage(opened ? BVT_SEARCH_MSG_LISTEN_OPENED : BVT_SEARCH_MSG_LISTEN_CLOSED, nullptr), m_port(port)
    {
        SetData(&m_port);
    }

private:
    const uint16_t m_port;
};

class CListenErrorMsg : public CBVTMessage
{
public:
    CListenErrorMsg(uint16_t port, bvt_status status)
        : CBVTMessage(BVT_SEARCH_MSG_LISTEN_ERROR, nullptr), m_error{port, 0, status}
    {
        SetData(&m_error);
    }

private:
    const bvt_listen_error m_error;
};
