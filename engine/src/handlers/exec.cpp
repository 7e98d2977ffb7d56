// Exec sessions.
#include "handlers/server.h"

namespace tolvane::handlers {

TOLVANE_NOT_AVAILABLE(ExecPod, exec_pod, ExecRequest, ExecEvent, Streaming)
TOLVANE_NOT_AVAILABLE(WriteExec, write_exec, WriteExecRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(ResizeExec, resize_exec, ResizeExecRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(CloseExec, close_exec, CloseExecRequest, AckReply, Unary)

}  // namespace tolvane::handlers
