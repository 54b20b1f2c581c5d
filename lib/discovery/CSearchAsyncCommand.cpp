#include "discovery/CSearchAsyncCommand.h"

#include <unistd.h>

#include "discovery/CBVTSearch.h"

CSearchAsyncCommand::CSearchAsyncCommand(CBVTSearch* owner, CmdKind kind, std::thread::id callerThread)
    : CAsyncCommand(BVT_HT_SEARCH_COMMAND, owner->m_pOwner, callerThread), m_pSearch(owner), m_kind(kind)
{
}

CSearchAsyncCommand::~CSearchAsyncCommand()
{
    if (m_kind == kClosePort && m_fd != -1)
        ::close(m_fd);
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
