#include "discovery/CSearchAsyncCommand.h"

#include <unistd.h>

#include "core/CBVTApp.h"
#include "discovery/CBVTSearch.h"
#include "discovery/CSearchThread.h"

CSearchAsyncCommand::CSearchAsyncCommand(CBVTSearch* owner, CmdKind kind, std::thread::id callerThread)
    : CAsyncCommand(BVT_HT_SEARCH_COMMAND, owner->m_pOwner, callerThread), m_pSearch(owner), m_kind(kind)
{}

CSearchAsyncCommand::~CSearchAsyncCommand()
{
    if (m_kind == kClosePort && m_fd != -1)
        ::close(m_fd);
    // A successful open whose descriptor nobody took: the port still counts as
    // handed out, so it goes back as a close-port command would give it.
    if (m_kind == kOpenPort && Status() == BVT_OK && m_port && m_port->IsOpened() && m_pOwner)
        CSearchThread::ReturnPort(m_pOwner, static_cast<bvt_port_type>(m_arg), m_portName, m_port->Detach());
}

bvt_status CSearchAsyncCommand::End_OpenPort(CSearchAsyncCommand* cmd, int* descriptor, bvt_converter_info* info)
{
    if (!descriptor)
        return BVT_E_INVALIDARG;
    *descriptor = -1;
    // The discovery thread stored port and record before the final status.
    const bool ok = cmd->m_kind == kOpenPort && cmd->Status() == BVT_OK;
    if (ok && cmd->m_port && cmd->m_port->IsOpened())
        *descriptor = cmd->m_port->Detach();
    if (info)
    {
        if (cmd->m_hasInfo)
        {
            *info = cmd->m_info;
        }
        else
        {
            *info = bvt_converter_info{};
            info->port_name = "";
            info->connection = "";
            info->serial_number = -1;
        }
    }
    return BVT_OK;
}
