#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "bvtolva.h"
#include "core/CAsyncCommand.h"
#include "ports/CCvtPort.h"

class CBVTSearch;

// A command of a search handle, run by the discovery thread.
class CSearchAsyncCommand : public CAsyncCommand
{
public:
    enum CmdKind : uint32_t
    {
        kUpdateHandles = 0,
        kScan = 1,
        kUpdateAutoScan = 2,
        kOpenPort = 3,
        kClosePort = 4,
    };

    CSearchAsyncCommand(CBVTSearch* owner, CmdKind kind, std::thread::id callerThread = {});
    // Closes a descriptor that a close-port command still holds (it never ran),
    // and gives back the port of an open whose descriptor nobody took.
    ~CSearchAsyncCommand() override;

    // bvt_search_end_open_port: the descriptor of a successful open (once) and
    // the record. Reads only the command.
    static bvt_status End_OpenPort(CSearchAsyncCommand* cmd, int* descriptor, bvt_converter_info* info);

    CBVTSearch* const m_pSearch;
    const CmdKind m_kind;
    // Reset flag (scan), switch (auto-scan), port type (open, close).
    int64_t m_arg = 0;
    // Close port: the descriptor given back, owned by the command until the
    // discovery thread takes it.
    int m_fd = -1;
    // Blocking open: the caller's variables, written before the command ends.
    int* m_pCallerFd = nullptr;
    bvt_converter_info* m_pCallerInfo = nullptr;
    std::string m_portName;
    // Asynchronous open: the record and the copies of its texts.
    std::string m_infoPortName;
    std::string m_connection;
    bvt_converter_info m_info{};
    bool m_hasInfo = false;
    // Open: the port being opened; an asynchronous command keeps the opened
    // port until bvt_search_end_open_port takes its descriptor.
    std::unique_ptr<CCvtPort> m_port;
    std::chrono::steady_clock::time_point m_startTime{};
    // Converter server: 0 before the greeting was sent, 1 after.
    int m_greetingStep = 0;
    // Set under the discovery mutex when the owning handle let go of the
    // command: it is finished without a notice.
    bool m_bOwnerGone = false;
};
