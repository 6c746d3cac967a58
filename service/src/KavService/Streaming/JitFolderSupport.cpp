// On-demand fill of one stub for a driver fetch request.
#include "Streaming/JitFolderSupport.h"

#include "Common/Log.h"
#include "UserStore/KavUserStore.h"

DWORD CJitFolderSupport::CacheFillFile(KavUserStore* pStore, KavJitRequestContext* pRequest) {
    (void)pStore;
    (void)pRequest;
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               TEXT("CJitFolderSupport::CacheFillFile: not implemented yet."));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD CJitFolderSupport::GetRelativePath(const KavUserStore* pStore, const CString& sPath, CString* psRelative) {
    (void)pStore;
    (void)sPath;
    if (psRelative) psRelative->Empty();
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               TEXT("CJitFolderSupport::GetRelativePath: not implemented yet."));
    return ERROR_CALL_NOT_IMPLEMENTED;
}
