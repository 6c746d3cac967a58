// The user filter over the thread's impersonation token and the two group lists.
#include "Logon/UserFilter.h"

#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Common/SecurityHelpers.h"
#include "Configuration/KavConfig.h"

namespace {

int DecisionClass(DWORD nKind) {
    return nKind == 1 ? LOG_CLASS_LOGON : LOG_CLASS_LOGOFF;
}

// Both token handles are closed however the filter ends.
struct TokenPair {
    HANDLE hThread = nullptr;
    HANDLE hDuplicate = nullptr;
    ~TokenPair() {
        if (hDuplicate) CloseHandle(hDuplicate);
        if (hThread) CloseHandle(hThread);
    }
    DWORD Open() {
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, TRUE,
                             &hThread))
            return GetLastError();
        if (!DuplicateToken(hThread, SecurityImpersonation, &hDuplicate)) return GetLastError();
        return ERROR_SUCCESS;
    }
};

}  // namespace

DWORD CheckUserExistsInGroup(const CStringArray& groups, CCriticalSection& lock, LPCWSTR pszListName,
                             HANDLE hToken, DWORD nKind, BOOL bLogFailure, BOOL bLogDecision, DWORD* pnMember,
                             DWORD nValueWhenEmpty) {
    if (!pnMember) return ERROR_INVALID_PARAMETER;
    *pnMember = 0;
    CSingleLock guard(&lock);
    if (!guard.Lock()) return ERROR_INVALID_FUNCTION;
    const int nClass = DecisionClass(nKind);
    if (groups.GetSize() == 0) {
        if (bLogDecision)
            LogMessage(nClass, LOG_SEVERITY_INFORMATION,
                       CString(TEXT("CheckUserExistsInGroup: No Entries Found In ")) + pszListName);
        *pnMember = nValueWhenEmpty;
        return ERROR_SUCCESS;
    }
    if (bLogDecision)
        LogMessage(nClass, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("CheckUserExistsInGroup: Checking if user is a member of one of the ")) + pszListName);
    DWORD rc = ERROR_SUCCESS;
    for (INT_PTR i = 0; i < groups.GetSize() && !*pnMember; ++i) {
        BOOL bMember = FALSE;
        rc = UserIsMemberOfGroup(hToken, groups[i], nKind == 1, bLogFailure, bLogDecision, &bMember);
        // A group that does not exist is a misconfiguration (logged as such), not a member.
        if (rc == ERROR_NONE_MAPPED) {
            rc = ERROR_SUCCESS;
            continue;
        }
        if (rc != ERROR_SUCCESS) break;
        *pnMember = bMember ? 1 : 0;
    }
    guard.Unlock();
    if (rc != ERROR_SUCCESS) {
        *pnMember = 0;
        if (bLogFailure) LogError(TEXT("CheckUserExistsInGroup: User group membership could not be determined."));
    } else if (bLogDecision) {
        LogMessage(nClass, LOG_SEVERITY_INFORMATION,
                   CString(*pnMember ? TEXT("CheckUserExistsInGroup: User is member of a ")
                                     : TEXT("CheckUserExistsInGroup: User is not a member of ")) +
                       pszListName);
    }
    return rc;
}

DWORD CheckIfUserNeedsToBeProcessed(DWORD nKind, BOOL bLogFailure, BOOL bLogDecision, DWORD* pnProcessed) {
    if (!pnProcessed) return ERROR_INVALID_PARAMETER;
    *pnProcessed = 0;
    KavConfig& config = KavConfig::GetInstance();
    TokenPair token;
    DWORD rc = token.Open();
    if (rc == ERROR_SUCCESS) {
        DWORD nExcluded = 0;
        rc = CheckUserExistsInGroup(*config.GetExcludedGroups(), config.GetExcludedGroupsLock(), TEXT("ExcludedGroups"),
                                    token.hDuplicate, nKind, bLogFailure, bLogDecision, &nExcluded, 0);
        if (rc == ERROR_SUCCESS && !nExcluded) {
            if (IsTokenMemberOfAdministrators(token.hDuplicate) && !config.GetProcessAdmins()) {
                if (bLogDecision)
                    LogMessage(DecisionClass(nKind), LOG_SEVERITY_INFORMATION,
                               TEXT("CheckIfUserNeedsToBeProcessed: User is member of the local group administrators "
                                    "and per configuration administrators are not to be processed."));
            } else {
                rc = CheckUserExistsInGroup(*config.GetProcessedGroups(), config.GetProcessedGroupsLock(),
                                            TEXT("ProcessedGroups"), token.hDuplicate, nKind, bLogFailure,
                                            bLogDecision, pnProcessed, 1);
                if (rc != ERROR_SUCCESS) {
                    *pnProcessed = 0;
                    LogError(TEXT("CheckIfUserNeedsToBeProcessed: Group membership check failed. Aborting."));
                }
            }
        }
    }
    if (rc != ERROR_SUCCESS) {
        *pnProcessed = 0;
        if (bLogFailure)
            LogError(TEXT("CheckIfUserNeedsToBeProcessed: Could not determine if a logon/logoff should be processed: ") +
                     GetErrorMessageText(rc));
    } else if (bLogDecision) {
        LogMessage(DecisionClass(nKind), LOG_SEVERITY_INFORMATION,
                   *pnProcessed ? TEXT("CheckIfUserNeedsToBeProcessed: Logon/logoff will be processed.")
                                : TEXT("CheckIfUserNeedsToBeProcessed: Logon/logoff will not be processed."));
    }
    return rc;
}
