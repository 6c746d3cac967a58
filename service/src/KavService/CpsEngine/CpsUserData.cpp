// The per-user cross-platform state: whether the user takes part, the user's folders and identity,
// the definition set and the user's state of each group.
#include "CpsEngine/CpsUserData.h"

#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Common/SecurityHelpers.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/UserStorePath.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsHelpers.h"
#include "CpsEngine/CpsStore.h"
#include "CpsEngine/SchemaMap.h"
#include "UserStore/KavUserStore.h"

CpsUserCompartmentState::CpsUserCompartmentState(CCPSCompartment* pCompartment, const CString& sMetadataFolder)
    : m_pCompartment(pCompartment), m_sMetadataFolder(sMetadataFolder) {
    // Without a group there is no GUID to look up, so the times keep their initial values.
    if (!pCompartment) return;
    CPSReadAppliedTimes(sMetadataFolder, pCompartment->GetGUID(), &m_lastApplyTime, &m_appliedLastWrite);
    // Without a LastApply time the group is imported whatever the store holds.
    if (IsZero(m_lastApplyTime)) m_appliedLastWrite = FILETIME{};
}

CpsUserData::CpsUserData() : m_impersonator(nullptr, TRUE, FALSE) {}

// The order matters. The states point to groups of the definition set, so they go before the
// schema is let go. The store data is unloaded here and not left to its own destructor, because
// that would run after this body, when impersonation has stopped and the token is closed, and
// unloading may still write a file.
CpsUserData::~CpsUserData() {
    for (POSITION pos = m_lStates.GetHeadPosition(); pos;) delete m_lStates.GetNext(pos);
    m_lStates.RemoveAll();
    m_oStoreData.Unload();
    m_pSchema.Reset();
    m_pJit.Reset();
    m_pStore.Reset();
    if (m_impersonator.IsActive()) m_impersonator.ImpersonateClientStop();
    if (m_hToken) CloseHandle(m_hToken);
}

CpsUserData* CpsUserData::For(CJitThreadInfo* pJit) {
    if (!pJit) return nullptr;
    // The state is made on first use and belongs to the thread's info from then on. A failed
    // allocation leaves the pointer empty, so callers must expect null here as well as for a null
    // pJit.
    if (!pJit->m_pCpsUserData) pJit->m_pCpsUserData.reset(new (std::nothrow) CpsUserData);
    return static_cast<CpsUserData*>(pJit->m_pCpsUserData.get());
}

DWORD CpsUserData::Init(HANDLE hToken) {
    KavConfig& config = KavConfig::GetInstance();
    if (!config.GetCPEnabled()) {
        // A disabled feature counts as initialised but not active. The return comes before the
        // token, the folders and the schema are set, so those members must not be relied on when
        // the active flag is off.
        m_nFlags = (m_nFlags | CPS_FLAG_INITIALISED) & ~CPS_FLAG_ACTIVE;
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("%S: Cross Platform is not enabled"), "CpsUserData::Init"));
        return ERROR_SUCCESS;
    }
    CTlsUserData* pTls = g_pTlsUserData;
    if (!pTls) {
        LogError(Formatted(TEXT("%S: Called without having the TLS structure allocated!"), "CpsUserData::Init"));
        return ERROR_INTERNAL_ERROR;
    }
    // The token must be in place before the group check and the schema load further down, since
    // both start impersonation with it.
    if (DWORD rc = KeepToken(hToken)) return rc;
    m_impersonator.SetToken(m_hToken, TRUE, FALSE);

    // These are copies of the thread's data, taken so that the state can be used later without it;
    // RestoreTLSInfo writes some of them back.
    m_sUserStoreProfile = pTls->m_sUserStoreDir;
    m_sLocalProfile = pTls->m_sProfilePath;
    m_nSessionId = pTls->m_nSessionID;
    m_sDomain = pTls->m_sDomain;
    m_sSID = pTls->m_sSID;
    m_sHiveKeyName = m_sSID;
    m_sMetadataFolder = CPSMetadataFolderOf(m_sUserStoreProfile);

    // The store path is worked out only when the thread's data has none yet. A path found earlier,
    // or put back by RestoreTLSInfo, is used as it is.
    if (pTls->m_sCPSPath.IsEmpty()) {
        CString sPath;
        DWORD rc = GetUserStorePath(pTls, config.GetCPPath(), &sPath, TEXT("Cross Platform Store"),
                                    config.GetOfflineSupport());
        // An empty path with a success code is treated as a failure, because m_sFolder would
        // otherwise be empty while Init reported success.
        if (rc == ERROR_SUCCESS && sPath.IsEmpty()) rc = ERROR_BAD_ENVIRONMENT;
        if (rc != ERROR_SUCCESS) {
            LogError(Formatted(TEXT("%S: Failed to retrieve the path to the Cross Platform store. Error: 0x%x, '%s'"),
                               "CpsUserData::Init", rc, (LPCWSTR)GetErrorMessageText(rc)));
            return rc;
        }
        pTls->m_sCPSPath = sPath;
    }
    m_sFolder = pTls->m_sCPSPath;

    DWORD rc;
    {
        // The inner block ends the life of the group list holder right after the check, before the
        // longer schema load begins.
        auto groups = config.GetCPUserGroupList();
        rc = CPSCheckIfUserNeedsToBeProcessed(TRUE, &config.GetCPUserGroupListLock(), groups.get(), TRUE, TRUE);
    }
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("ProcessLogoff: CPSCheckIfUserNeedsToBeProcessed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    // Set once the membership question is answered, and before the schema is loaded. A schema
    // failure therefore leaves the state initialised but not active.
    m_nFlags |= CPS_FLAG_INITIALISED;

    // Impersonation is started only if it is not already running, and bStarted remembers that. The
    // stop at the end then ends only what was started here and leaves a caller's impersonation
    // running.
    const BOOL bStarted = !m_impersonator.IsActive() && m_impersonator.ImpersonateClientStart() == ERROR_SUCCESS;
    rc = InitializeSchema(TRUE, TRUE);
    // A set without files switches the user off even when rc is 0, and Init then returns 0. A
    // return of 0 therefore does not by itself mean that the user will be processed.
    if (rc != ERROR_SUCCESS || !m_pSchema || m_pSchema->GetFileCount() == 0) {
        m_nFlags &= ~CPS_FLAG_ACTIVE;
        LogError(Formatted(TEXT("%S: Couldn't load Cross Platform schema configuration files from: %ws"),
                           "CpsUserData::Init", (LPCWSTR)config.GetCPSchemaPath()));
    }
    if (bStarted) m_impersonator.ImpersonateClientStop();
    return rc;
}

// The state outlives the caller's handle: it keeps a token of its own.
DWORD CpsUserData::KeepToken(HANDLE hToken) {
    // The first token kept stays for the life of the state. Later calls, and calls without a
    // token, succeed and change nothing.
    if (!hToken || m_hToken) return ERROR_SUCCESS;
    // With DUPLICATE_SAME_ACCESS the access argument of 0 is ignored, and the copy has the same
    // rights as the caller's handle. The destructor closes it.
    if (!DuplicateHandle(GetCurrentProcess(), hToken, GetCurrentProcess(), &m_hToken, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        const DWORD rc = GetLastError();
        m_hToken = nullptr;
        LogError(TEXT("CpsUserData: The user's token could not be kept: ") + GetErrorMessageText(rc));
        // If the system gives no error code, a fixed one is returned, so that a missing token is
        // not taken for success.
        return rc ? rc : ERROR_INVALID_HANDLE;
    }
    // While impersonation is running the token is not exchanged underneath it.
    if (!m_impersonator.IsActive()) m_impersonator.SetToken(m_hToken, TRUE, FALSE);
    return ERROR_SUCCESS;
}

DWORD CpsUserData::CPSCheckIfUserNeedsToBeProcessed(BOOL bAtLogon, CCriticalSection* pLock,
                                                    const CStringArray* pGroups, BOOL bLogErrors, BOOL bLogInfo) {
    if (!pLock || !pGroups) return ERROR_INVALID_PARAMETER;
    // A thread has a token of its own only while it impersonates, so this has to come before
    // OpenThreadToken below.
    const BOOL bStarted = !m_impersonator.IsActive() && m_impersonator.ImpersonateClientStart() == ERROR_SUCCESS;
    HANDLE hThreadToken = nullptr, hDuplicate = nullptr;
    DWORD rc = ERROR_SUCCESS;
    // The TRUE asks for the access check to be made against the process and not against the
    // impersonated user, who may lack the right to open the token.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, TRUE,
                         &hThreadToken) ||
        !DuplicateToken(hThreadToken, SecurityImpersonation, &hDuplicate)) {
        rc = GetLastError();
        if (rc == ERROR_SUCCESS) rc = ERROR_NO_TOKEN;
    } else {
        rc = CPSCheckUserExistsInProcessedGroups(hDuplicate, bAtLogon, pLock, pGroups, bLogErrors, bLogInfo);
        if (rc != ERROR_SUCCESS) {
            LogError(TEXT("CPSCheckIfUserNeedsToBeProcessed: Group membership check failed. Aborting..."));
            // After a failed check the user counts as not taking part, whatever an earlier check
            // had found.
            m_nFlags &= ~CPS_FLAG_ACTIVE;
        }
    }
    // Both handles start as null, so this clean-up fits each way out of the steps above, including
    // an opened token whose duplication failed.
    if (hDuplicate) CloseHandle(hDuplicate);
    if (hThreadToken) CloseHandle(hThreadToken);
    if (rc == ERROR_SUCCESS && bLogInfo)
        LogMessage(bAtLogon ? LOG_CLASS_LOGON : LOG_CLASS_LOGOFF, LOG_SEVERITY_INFORMATION,
                   IsActive() ? TEXT("CPSCheckIfUserNeedsToBeProcessed: Logon/logoff will be processed.")
                              : TEXT("CPSCheckIfUserNeedsToBeProcessed: Logon/logoff will not be processed."));
    else if (rc != ERROR_SUCCESS && bLogErrors)
        LogError(TEXT("CPSCheckIfUserNeedsToBeProcessed: Could not determine if a logon/logoff should be processed, "
                      "reason: ") +
                 GetErrorMessageText(rc));
    if (bStarted) m_impersonator.ImpersonateClientStop();
    return rc;
}

DWORD CpsUserData::CPSCheckUserExistsInProcessedGroups(HANDLE hToken, BOOL bAtLogon, CCriticalSection* pLock,
                                                       const CStringArray* pGroups, BOOL bLogErrors,
                                                       BOOL bLogInfo) {
    if (!pLock || !pGroups) return ERROR_INVALID_PARAMETER;
    const int nClass = bAtLogon ? LOG_CLASS_LOGON : LOG_CLASS_LOGOFF;
    // The lock guards the configured list for the whole walk, so that it cannot change between
    // GetSize and GetAt for code that takes the same lock. The lock object also frees it on the
    // early return below.
    CSingleLock lock(pLock);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    // An empty list places no restriction: each user is active, and the token is not looked at.
    if (pGroups->GetSize() == 0) {
        if (bLogInfo)
            LogMessage(nClass, LOG_SEVERITY_INFORMATION,
                       TEXT("CPSCheckUserExistsInProcessedGroups: Processing all users (processed groups not set)."));
        m_nFlags |= CPS_FLAG_ACTIVE;
        return ERROR_SUCCESS;
    }
    if (bLogInfo)
        LogMessage(nClass, LOG_SEVERITY_INFORMATION,
                   TEXT("CPSCheckUserExistsInProcessedGroups: Checking if user is a member of one of the processed "
                        "groups..."));
    // No group named yet means not a member: a list of unresolvable names processes nobody.
    m_nFlags &= ~CPS_FLAG_ACTIVE;
    DWORD rc = ERROR_SUCCESS;
    for (INT_PTR i = 0; i < pGroups->GetSize(); ++i) {
        BOOL bMember = FALSE;
        rc = UserIsMemberOfGroup(hToken, pGroups->GetAt(i), bAtLogon, bLogErrors, bLogInfo, &bMember);
        // A name that cannot be resolved is skipped. Resetting rc matters when it is the last
        // entry: with one known group the user is not in, followed by one unknown name, the result
        // is 0 and not active, not an error.
        if (rc == ERROR_NONE_MAPPED) {
            rc = ERROR_SUCCESS;
            continue;
        }
        // Any other failure ends the walk with the active flag still cleared from above, even if a
        // later group would have matched.
        if (rc != ERROR_SUCCESS) break;
        if (bMember) {
            m_nFlags |= CPS_FLAG_ACTIVE;
            break;
        }
    }
    lock.Unlock();
    if (rc == ERROR_SUCCESS && bLogInfo)
        LogMessage(nClass, LOG_SEVERITY_INFORMATION,
                   IsActive() ? TEXT("CPSCheckUserExistsInProcessedGroups: User is member of a processed group.")
                              : TEXT("CPSCheckUserExistsInProcessedGroups: User is not member of any processed group."));
    else if (rc != ERROR_SUCCESS && bLogErrors)
        LogError(TEXT("CPSCheckUserExistsInProcessedGroups: User group membership could not be determined."));
    return rc;
}

DWORD CpsUserData::InitializeSchema(BOOL bLogErrors, BOOL bLogStart) {
    if (bLogStart)
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   TEXT("Initializing Schema: Starting CPS preprocessing..."));
    // The cache half: the set of the configured folder, found or loaded under the cache lock.
    CPtr<CCPSSchema> schema;
    DWORD rc = g_oSchemaMap.GetCurrentSchema(&schema);
    m_pSchema = schema;
    // The states are built from the groups of m_pSchema, so the new set has to be in place first.
    // A failed load skips this step and its code is returned.
    if (rc == ERROR_SUCCESS) rc = InitUserCpsCompartmentStates();
    return rc;
}

DWORD CpsUserData::InitUserCpsCompartmentStates() {
    // The old states are dropped, not merged. A rebuild therefore reads the apply times from the
    // metadata folder again and puts the per-group marks back to their initial values.
    for (POSITION pos = m_lStates.GetHeadPosition(); pos;) delete m_lStates.GetNext(pos);
    m_lStates.RemoveAll();
    // Having no definition set is not an error here: the list just stays empty, and Init makes its
    // own check for a missing schema.
    if (!m_pSchema) return ERROR_SUCCESS;
    DWORD rc = ERROR_SUCCESS;
    for (POSITION pos = m_pSchema->m_lCompartments.GetHeadPosition(); pos;) {
        CCPSCompartment* pGroup = m_pSchema->m_lCompartments.GetNext(pos);
        if (!pGroup) {
            // One bad entry does not stop the others from getting their states. The code of the
            // last failure is returned, so a nonzero result can come with a partly filled list.
            rc = ERROR_INVALID_PARAMETER;
            continue;
        }
        auto* pState = new (std::nothrow) CpsUserCompartmentState(pGroup, m_sMetadataFolder);
        if (!pState) {
            rc = ERROR_OUTOFMEMORY;
            continue;
        }
        m_lStates.AddTail(pState);
    }
    return rc;
}

// Groups are matched by address, not by GUID, so the pointer must come from the definition set the
// states were built from. For any other pointer the getters below give 0 or null and the setters
// do nothing.
CpsUserCompartmentState* CpsUserData::FindState(CCPSCompartment* pGroup) const {
    for (POSITION pos = m_lStates.GetHeadPosition(); pos;) {
        CpsUserCompartmentState* pState = m_lStates.GetNext(pos);
        if (pState && pState->m_pCompartment == pGroup) return pState;
    }
    return nullptr;
}

DWORD CpsUserData::GetCompartmentNeverApplied(CCPSCompartment* pGroup) const {
    const CpsUserCompartmentState* pState = FindState(pGroup);
    // A group without a state reads the same as one whose mark is 0; callers cannot tell the two
    // apart.
    return pState ? pState->m_nNeverApplied : 0;
}

void CpsUserData::SetCompartmentNeverApplied(CCPSCompartment* pGroup, DWORD nValue) {
    if (CpsUserCompartmentState* pState = FindState(pGroup)) pState->m_nNeverApplied = nValue;
}

DWORD CpsUserData::GetCompartmentDataWritten(CCPSCompartment* pGroup) const {
    const CpsUserCompartmentState* pState = FindState(pGroup);
    return pState ? pState->m_nDataWritten : 0;
}

void CpsUserData::SetCompartmentDataWritten(CCPSCompartment* pGroup, DWORD nValue) {
    if (CpsUserCompartmentState* pState = FindState(pGroup)) pState->m_nDataWritten = nValue;
}

DWORD CpsUserData::GetCompartmentProcessingRequired(CCPSCompartment* pGroup) const {
    const CpsUserCompartmentState* pState = FindState(pGroup);
    return pState ? pState->m_nProcessingRequired : 0;
}

void CpsUserData::SetCompartmentProcessingRequired(CCPSCompartment* pGroup, DWORD nValue) {
    if (CpsUserCompartmentState* pState = FindState(pGroup)) pState->m_nProcessingRequired = nValue;
}

// The pointer leads into the state itself and is valid only until the states are rebuilt or
// destroyed. A time written through it bypasses the comparison and the mark made in
// SetCompartmentLastApplyTime.
FILETIME* CpsUserData::GetCompartmentLastApplyTime(CCPSCompartment* pGroup) const {
    CpsUserCompartmentState* pState = FindState(pGroup);
    return pState ? &pState->m_lastApplyTime : nullptr;
}

void CpsUserData::SetCompartmentLastApplyTime(CCPSCompartment* pGroup, const FILETIME& time) {
    CpsUserCompartmentState* pState = FindState(pGroup);
    // The time only moves forward. With 10:00 stored, 09:55 and 10:00 are ignored, while 10:05 is
    // taken and sets m_bApplyTimesMoved.
    if (pState && CompareFileTime(&time, &pState->m_lastApplyTime) > 0) {
        pState->m_lastApplyTime = time;
        m_bApplyTimesMoved = TRUE;
    }
}

const FILETIME* CpsUserData::GetCompartmentAppliedLastWrite(CCPSCompartment* pGroup) const {
    const CpsUserCompartmentState* pState = FindState(pGroup);
    return pState ? &pState->m_appliedLastWrite : nullptr;
}

void CpsUserData::SetCompartmentAppliedLastWrite(CCPSCompartment* pGroup, const FILETIME& time) {
    CpsUserCompartmentState* pState = FindState(pGroup);
    // A zero time means that nothing is known, so it must not overwrite a real one. Unlike the
    // apply time, an earlier nonzero time is accepted here.
    if (!pState || IsZero(time)) return;
    pState->m_appliedLastWrite = time;
    // Marks that the value was set during this run, as opposed to read from the metadata folder by
    // the constructor.
    pState->m_bAppliedLastWriteSet = TRUE;
}

void CpsUserData::RestoreTLSInfo() {
    CTlsUserData* pTls = g_pTlsUserData;
    if (!pTls) return;
    // With the path back in the thread's data, a later Init finds it non-empty and does not work
    // it out again.
    pTls->m_sCPSPath = m_sFolder;
    pTls->m_sSID = m_sSID;
    // The session number goes whichever way has a value. With 3 kept here, a thread value of 0
    // becomes 3, while a thread value of 5 stays and replaces the 3 in this state.
    if (pTls->m_nSessionID == 0) pTls->m_nSessionID = m_nSessionId;
    else m_nSessionId = pTls->m_nSessionID;
}
