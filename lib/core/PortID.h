#pragma once

#include <string>

#include "bvtolva.h"

// Names one serial or network port; keys the table of converter workers.
struct PortID
{
    PortID(bvt_port_type type, const char* name) : m_type(type), m_name(name ? name : "") {}
    PortID(const PortID&) = default;
    PortID& operator=(const PortID&) = default;

    // Port type first (signed), then the names byte by byte.
    bool operator<(const PortID& other) const noexcept
    {
        if (m_type != other.m_type)
            return m_type < other.m_type;
        return m_name < other.m_name;
    }
    bool operator==(const PortID& other) const noexcept { return m_type == other.m_type && m_name == other.m_name; }

    bvt_port_type m_type;
    std::string m_name;
};
