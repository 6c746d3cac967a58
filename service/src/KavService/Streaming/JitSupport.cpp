// The least streaming support: the driver is reported unavailable, so streamed users get
// temporary profiles.
#include "Streaming/JitSupport.h"

#include "Common/Log.h"
#include "Common/SecurityHelpers.h"
#include "Configuration/KavConfig.h"
#include "SessionState/UserDataList.h"

CJitSupport& CJitSupport::GetInstance() {
    static CJitSupport instance;
    return instance;
}

CJitSupport::~CJitSupport() {}

BOOL CJitSupport::JitAvailable() {
    CSingleLock lock(&m_csLock);
    if (!lock.Lock()) return FALSE;
    if (m_bAvailable) return TRUE;
    if (!m_bChecked) {
        m_bChecked = TRUE;
        CString sLine;
        sLine.Format(TEXT("%S: Unable to start KAV driver. KAV users will be given temporary profiles."),
                     "CJitSupport::JitAvailable");
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, sLine);
    }
    return FALSE;
}

DWORD CJitSupport::ReadPolicySettings() {
    CSingleLock lock(&m_csLock);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    StreamingPolicyValues values;
    values.PSEnabled = PSEnabled;
    values.PSAlwaysCache = PSAlwaysCache;
    values.PSAlwaysCacheSize = PSAlwaysCacheSize;
    values.PSMidSessionWriteBack = PSMidSessionWriteBack;
    values.PSMidSessionWriteBackReg = PSMidSessionWriteBackReg;
    values.PSPendingLockTimeout = PSPendingLockTimeout;
    DWORD rc = ReadStreamingPolicyRows(&values, &m_aUserGroups, &m_csUserGroups);
    PSEnabled = values.PSEnabled;
    PSAlwaysCache = values.PSAlwaysCache;
    PSAlwaysCacheSize = values.PSAlwaysCacheSize;
    PSMidSessionWriteBack = values.PSMidSessionWriteBack;
    PSMidSessionWriteBackReg = values.PSMidSessionWriteBackReg;
    PSPendingLockTimeout = values.PSPendingLockTimeout;
    return rc;
}

void CJitSupport::GetPolicySettings(StreamingPolicyValues* pValues, CStringArray* pUserGroups) {
    {
        CSingleLock lock(&m_csLock, TRUE);
        pValues->PSEnabled = PSEnabled;
        pValues->PSAlwaysCache = PSAlwaysCache;
        pValues->PSAlwaysCacheSize = PSAlwaysCacheSize;
        pValues->PSMidSessionWriteBack = PSMidSessionWriteBack;
        pValues->PSMidSessionWriteBackReg = PSMidSessionWriteBackReg;
        pValues->PSPendingLockTimeout = PSPendingLockTimeout;
    }
    if (pUserGroups) GetPSUserGroupsList(*pUserGroups);
}

void CJitSupport::GetPSUserGroupsList(CStringArray& groups) {
    groups.RemoveAll();
    CSingleLock lock(&m_csUserGroups, TRUE);
    for (INT_PTR i = 0; i < m_aUserGroups.GetSize(); ++i) groups.Add(m_aUserGroups[i]);
}

BOOL CJitSupport::UserCanUseJit() {
    CStringArray groups;
    GetPSUserGroupsList(groups);
    if (groups.GetSize() == 0) return TRUE;
    HANDLE hToken = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ADJUST_PRIVILEGES, TRUE,
                         &hToken))
        return FALSE;
    BOOL bCan = FALSE;
    for (INT_PTR i = 0; i < groups.GetSize() && !bCan; ++i) {
        BOOL bMember = FALSE;
        DWORD rc = UserIsMemberOfGroup(hToken, groups[i], TRUE, TRUE, FALSE, &bMember);
        if (rc == ERROR_NONE_MAPPED) continue;
        if (rc != ERROR_SUCCESS) break;
        bCan = bMember;
    }
    CloseHandle(hToken);
    return bCan;
}

DWORD CJitSupport::AddJitThread(DWORD nProfileDirKey, const CString& sUser, DWORD nSessionId,
                                CPtr<CJitThreadInfo>* ppJit) {
    if (!ppJit) return ERROR_INVALID_PARAMETER;
    CSingleLock lock(&m_csLock);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    CUserDataList& registry = GetUserDataList();
    CPtr<CJitThreadInfo> jit;
    DWORD rc = registry.GetJitDataForProfileKey(nProfileDirKey, nullptr, nullptr, &jit);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_NOT_FOUND;
    if (rc != ERROR_SUCCESS) return rc;
    if (!jit) {
        jit = new (std::nothrow) CJitThreadInfo;
        if (!jit) return ERROR_OUTOFMEMORY;
        jit->m_sUser = sUser;
        jit->m_nSessionID = nSessionId;
        if ((rc = registry.SetJitDataForProfileKey(nProfileDirKey, jit)) != ERROR_SUCCESS) return rc;
    }
    *ppJit = jit;
    return ERROR_SUCCESS;
}

void CJitSupport::ClosingDown() {
    GetUserDataList().StopAllJitThreads();
}
