// The cross-platform state of one user: whether processing applies and where its store is.
#include "CpsEngine/CpsUserData.h"

#include "Common/Log.h"
#include "UserStore/KavUserStore.h"

CpsUserData* CpsUserData::For(CJitThreadInfo* pJit) {
    if (!pJit) return nullptr;
    if (!pJit->m_pCpsUserData) pJit->m_pCpsUserData.reset(new (std::nothrow) CpsUserData);
    return static_cast<CpsUserData*>(pJit->m_pCpsUserData.get());
}

DWORD CpsUserData::NotBuilt(LPCSTR pszOperation) const {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               Formatted(TEXT("CpsUserData::%S: Cross-platform processing for <%s> is not available in this "
                              "version; nothing was done."),
                         pszOperation, (LPCWSTR)m_sFolder));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD CpsUserData::Init(CJitThreadInfo* pJit, const CString& sCpsFolder) {
    if (!pJit) return ERROR_INVALID_PARAMETER;
    m_sFolder = sCpsFolder;
    m_nFlags = CPS_FLAG_INITIALISED;
    // A user without a cross-platform folder has nothing to import or export.
    if (sCpsFolder.IsEmpty()) return ERROR_SUCCESS;
    m_nFlags |= CPS_FLAG_ACTIVE;
    return ERROR_SUCCESS;
}

DWORD CpsUserData::Logon(CJitThreadInfo* pJit) {
    if (!pJit) return ERROR_INVALID_PARAMETER;
    if (!IsInitialised()) return ERROR_NOT_READY;
    if (!IsActive()) return ERROR_SUCCESS;
    return NotBuilt("Logon");
}

DWORD CpsUserData::ProcessChangedFiles(CJitThreadInfo* pJit, KavUserStore* pStore, BOOL, HKEY) {
    if (!pJit || !pStore) return ERROR_INVALID_PARAMETER;
    if (!IsInitialised()) return ERROR_NOT_READY;
    if (!IsActive()) return ERROR_SUCCESS;
    return NotBuilt("ProcessChangedFiles");
}
