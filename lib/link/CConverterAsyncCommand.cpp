#include "link/CConverterAsyncCommand.h"

CConverterAsyncCommand::CConverterAsyncCommand(CBVTApp* app, CBVTConverter* cvtOwner,
                                               CBVTController* ctrOwner, uint32_t kind,
                                               std::thread::id callerThread)
    : CAsyncCommand(BVT_HT_CONVERTER_COMMAND, app, callerThread),
      m_pCvtOwner(cvtOwner),
      m_pCtrOwner(ctrOwner),
      m_kind(kind)
{
}

CConverterAsyncCommand::~CConverterAsyncCommand() = default;
