// The session counter: resolution of its terminal-services functions and the count itself.
#include "Logon/SessionCount.h"

#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"

SessionCount::SessionCount() {
    m_hWtsapi = LoadLibraryW(TEXT("Wtsapi32.dll"));
    if (!m_hWtsapi) return;
    static const struct {
        const char* pszName;
        FARPROC SessionCount::*pField;
        LPCWSTR pszFailure;
    } functions[] = {
        {"WTSEnumerateSessionsW", &SessionCount::m_pfnEnumerateSessions,
         TEXT("SessionCount::SessionCount: WTSEnumerateSessions assignment fail with: ")},
        {"WTSQuerySessionInformationW", &SessionCount::m_pfnQuerySessionInformation,
         TEXT("SessionCount::SessionCount: WTSQuerySessionInformation assignment fail with: ")},
        {"WTSFreeMemory", &SessionCount::m_pfnFreeMemory,
         TEXT("SessionCount::SessionCount: WTSFreeMemory assignment fail with: ")},
    };
    for (const auto& f : functions) {
        this->*f.pField = GetProcAddress(m_hWtsapi, f.pszName);
        if (!(this->*f.pField)) {
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       f.pszFailure + GetErrorMessageText(GetLastError()));
            return;
        }
    }
    m_bUsable = TRUE;
}

SessionCount::~SessionCount() {
    if (m_hWtsapi) FreeLibrary(m_hWtsapi);
}

// Built on first use: a process-start instance would log before the settings object exists.
SessionCount& GetSessionCount() {
    static SessionCount instance;
    return instance;
}

namespace {

using PfnEnumerateSessions = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, PWTS_SESSION_INFOW*, DWORD*);
using PfnQuerySessionInformation = BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
using PfnFreeMemory = void(WINAPI*)(PVOID);

// The terminal service answers 1702 until it is ready: five more tries, each after its ready
// event (at most 1 s) or a 200 ms pause when the event does not exist yet.
constexpr int kNotReadyRetries = 5;
constexpr DWORD kReadyEventWaitMs = 1000;
constexpr DWORD kNotReadyPauseMs = 200;

// A session that changes hands this often between two questions is not counted on a guess.
constexpr int kTurnoverRetries = 5;

void WaitForTerminalService() {
    HANDLE hReady = OpenEventW(SYNCHRONIZE, FALSE, TEXT("Global\\TermSrvReadyEvent"));
    if (!hReady) {
        Sleep(kNotReadyPauseMs);
        return;
    }
    WaitForSingleObject(hReady, kReadyEventWaitMs);
    CloseHandle(hReady);
}

}  // namespace

DWORD SessionCount::Enumerate(BOOL bLogFailure, const CString& sUser, PWTS_SESSION_INFOW* ppSessions,
                              DWORD* pnSessions) const {
    auto enumerate = reinterpret_cast<PfnEnumerateSessions>(m_pfnEnumerateSessions);
    DWORD rc = ERROR_SUCCESS;
    for (int nTry = 0; nTry <= kNotReadyRetries; ++nTry) {
        if (nTry > 0) WaitForTerminalService();
        if (enumerate(WTS_CURRENT_SERVER_HANDLE, 0, 1, ppSessions, pnSessions)) return ERROR_SUCCESS;
        rc = GetLastError();
        if (rc != RPC_S_INVALID_BINDING) break;
    }
    if (bLogFailure) {
        if (rc == RPC_S_INVALID_BINDING)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                       TEXT("SessionCount:RealTimeCount - error = RPC_S_INVALID_BINDING, Could not enumerate "
                            "sessions:<") +
                           sUser + TEXT("> because: ") + GetErrorMessageText(rc));
        else
            LogError(TEXT("SessionCount:RealTimeCount - Could not enumerate sessions:<") + sUser + TEXT("> because: ") +
                     GetErrorMessageText(rc));
    }
    return rc;
}

DWORD SessionCount::QueryText(DWORD nSessionId, WTS_INFO_CLASS nClass, CString* psText) const {
    auto query = reinterpret_cast<PfnQuerySessionInformation>(m_pfnQuerySessionInformation);
    auto freeMemory = reinterpret_cast<PfnFreeMemory>(m_pfnFreeMemory);
    LPWSTR pszText = nullptr;
    DWORD nBytes = 0;
    if (!query(WTS_CURRENT_SERVER_HANDLE, nSessionId, nClass, &pszText, &nBytes)) return GetLastError();
    *psText = pszText ? pszText : TEXT("");
    if (pszText) freeMemory(pszText);
    return ERROR_SUCCESS;
}

DWORD SessionCount::AskUserAndDomain(DWORD nSessionId, CString* psUser, CString* psDomain, bool* pbUserFailed) const {
    // A session's number is given again once it ends: the two answers may come from two sessions,
    // pairing one user's name with the next user's domain. The name asked again after the domain
    // shows whether the session stayed the same across both answers.
    CString sAgain;
    for (int nTry = 0; nTry < kTurnoverRetries; ++nTry) {
        *pbUserFailed = true;
        DWORD rc = QueryText(nSessionId, WTSUserName, psUser);
        if (rc != ERROR_SUCCESS) return rc;
        *pbUserFailed = false;
        rc = QueryText(nSessionId, WTSDomainName, psDomain);
        if (rc != ERROR_SUCCESS) return rc;
        *pbUserFailed = true;
        rc = QueryText(nSessionId, WTSUserName, &sAgain);
        if (rc != ERROR_SUCCESS) return rc;
        if (sAgain == *psUser) return ERROR_SUCCESS;
    }
    return ERROR_RETRY;
}

DWORD SessionCount::CountIn(const CTlsUserData& tls, BOOL bLogFailure, const WTS_SESSION_INFOW* pSessions,
                            DWORD nSessions, DWORD* pnCount) const {
    DWORD nCount = 0;
    for (DWORD i = 0; i < nSessions; ++i) {
        const DWORD nId = pSessions[i].SessionId;
        if (nId == tls.m_nSessionID) continue;
        CString sUser, sDomain;
        bool bUserFailed = false;
        DWORD rc = AskUserAndDomain(nId, &sUser, &sDomain, &bUserFailed);
        if (rc == ERROR_CTX_CLOSE_PENDING && bUserFailed) {
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_BANNER | LOG_SEVERITY_WARNING | LOG_SEVERITY_INFORMATION,
                       TEXT("SessionCount:RealTimeCount - Ignoring a session about to close for user session "
                            "count, Error Code: ") +
                           GetErrorMessageText(rc));
            continue;
        }
        // Ended since the list was taken: no one's session, and no reason to fail the count.
        if (rc == ERROR_CTX_WINSTATION_NOT_FOUND) continue;
        if (rc != ERROR_SUCCESS) {
            if (bLogFailure)
                LogError(CString(bUserFailed ? TEXT("SessionCount:RealTimeCount - Could not query session "
                                                    "information for user name, because: ")
                                             : TEXT("SessionCount:RealTimeCount - Could not query session "
                                                    "information for domain name, because: ")) +
                         GetErrorMessageText(rc));
            return rc;
        }
        if (sUser.CompareNoCase(tls.m_sUser) == 0 && sDomain.CompareNoCase(tls.m_sDomain) == 0) ++nCount;
    }
    *pnCount = nCount;
    return ERROR_SUCCESS;
}

DWORD SessionCount::RealTimeCount(const CTlsUserData* pTls, BOOL bLogFailure, DWORD* pnCount) const {
    if (!pnCount) return ERROR_INVALID_PARAMETER;
    *pnCount = 0;
    if (!pTls) {
        LogError(TEXT("SessionCount::RealTimeCount - Invalid UserInfo"));
        return ERROR_INVALID_PARAMETER;
    }
    DWORD nCount = 0;
    if (!m_bUsable || KavConfig::GetInstance().GetOSVersionInfo().wProductType == VER_NT_WORKSTATION) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   TEXT("SessionCount:RealTimeCount - Detected a Client OS, not using WTS calls "));
    } else {
        PWTS_SESSION_INFOW pSessions = nullptr;
        DWORD nSessions = 0;
        DWORD rc = Enumerate(bLogFailure, pTls->m_sUser, &pSessions, &nSessions);
        if (rc != ERROR_SUCCESS) return rc;
        rc = CountIn(*pTls, bLogFailure, pSessions, nSessions, &nCount);
        reinterpret_cast<PfnFreeMemory>(m_pfnFreeMemory)(pSessions);
        if (rc != ERROR_SUCCESS) return rc;
    }
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_BANNER | LOG_SEVERITY_WARNING | LOG_SEVERITY_INFORMATION,
               Formatted(TEXT("%S - User: %s, Domain: %s, Session Count: %d."), "SessionCount::RealTimeCount",
                         (LPCWSTR)pTls->m_sUser, (LPCWSTR)pTls->m_sDomain, nCount));
    *pnCount = nCount;
    return ERROR_SUCCESS;
}
