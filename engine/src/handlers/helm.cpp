// Helm releases.
#include "handlers/server.h"

namespace tolvane::handlers {

TOLVANE_NOT_AVAILABLE(HelmList, helm_list, HelmListRequest, HelmListReply, Unary)
TOLVANE_NOT_AVAILABLE(HelmInstall, helm_install, HelmInstallRequest, ProgressEvent, Streaming)
TOLVANE_NOT_AVAILABLE(HelmUpgrade, helm_upgrade, HelmInstallRequest, ProgressEvent, Streaming)
TOLVANE_NOT_AVAILABLE(HelmUninstall, helm_uninstall, HelmUninstallRequest, AckReply, Unary)

}  // namespace tolvane::handlers
