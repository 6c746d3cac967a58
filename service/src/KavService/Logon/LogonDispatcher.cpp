// The dispatcher of logon and logoff notifications: it identifies the user, ignores the users it
// must not touch, serialises all processing of one user with the user's named dispatch event and
// hands the notification to the logon or logoff sequence (Logon/ProcessLogon.cpp,
// Logon/ProcessLogoff.cpp).
#include "Logon/LogonDispatcher.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/Impersonator.h"
#include "Common/KavConstants.h"
#include "Common/Log.h"
#include "Common/NetworkDetection.h"
#include "Common/RegistryValues.h"
#include "Common/SecurityHelpers.h"
#include "Common/ServiceThreads.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/UserStorePath.h"
#include "Features/GroupPolicyBridge.h"
#include "Logon/LogoffActive.h"
#include "Logon/ProcessLogoff.h"
#include "Logon/ProcessLogon.h"
#include "Logon/SessionCount.h"
#include "Logon/UserFilter.h"
#include "SessionState/LogonLogoffTimes.h"
#include "SessionState/PerfmonSharedMemory.h"
#include "SessionState/ServiceStateFile.h"
#include "SessionState/UserDataList.h"

// Carries one logon or logoff notification from the client's call to a result code and a logged
// duration. DispatchLogonLogoff waits for g_bServiceReady, puts a fresh CTlsUserData into the
// thread's slot and hands it to a CDispatch. Run fills that context from the recorded session or
// from the caller, then goes to NotManaged, or through Managed to Serialised, where the user's
// event lets one sequence run at a time. Impersonation of the client starts in Run, and the
// branches stop it where the work needs the service's own account. End has to follow Run whatever
// its result, because Run can return while still impersonating.
volatile LONG g_bServiceReady = 0;
// Guards the read and the set of the logoff flag as one step; with two separate steps, two logoffs
// of a user could both read 0 and both go on.
CCriticalSection g_csLogoffActive;

namespace {
// The ready flag is polled, so a waiting notification goes on about 200 ms after the flag is set
// at the latest.
constexpr DWORD kReadyPollMs = 200;
// A failed wait returns at once. Without this pause the 20 tries would be used up in a moment;
// with it they last at least 200 s.
constexpr DWORD kUnexpectedWaitPauseMs = 10000;

int DispatchClass(BOOL bLogon) {
    return bLogon ? LOG_CLASS_LOGON : LOG_CLASS_LOGOFF;
}

LPCWSTR KindWord(BOOL bLogon) {
    return bLogon ? TEXT("logon") : TEXT("logoff");
}

// The user's other sessions on this machine; on failure the profile counts as still in use.
DWORD CountOtherSessions(const CTlsUserData* pTls, LPCWSTR pszCaller, DWORD* pnCount) {
    DWORD rc = GetSessionCount().RealTimeCount(pTls, TRUE, pnCount);
    if (rc != ERROR_SUCCESS) {
        // The count falls back to 1 because NotManaged tests it with "> 0": a failed count then
        // keeps the profile marked as in use. The error code is still returned beside it.
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_BANNER | LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%s: User session count update failed."), pszCaller));
        *pnCount = 1;
    }
    return rc;
}

// The calling client's name (domain\user) and the SID of its logon session, while impersonating.
DWORD IdentifyCaller(CTlsUserData* pTls, BOOL bLogon) {
    const BOOL bOffline = KavConfig::GetInstance().GetOfflineSupport();
    // A separate impersonation for the name query alone. The one in CDispatch has not started when
    // Run calls this.
    CImpersonator impersonator(nullptr, TRUE, FALSE);
    DWORD rc = impersonator.ImpersonateClientStart();
    if (rc != ERROR_SUCCESS) return rc;
    CString sName;
    rc = GetUserNameExAPIWrapper(NameSamCompatible, &sName, !bOffline);
    // A domain that cannot be found is accepted only with offline support. The network issue is
    // flagged and the dispatch goes on; without offline support the same code ends it.
    if (rc == ERROR_NO_SUCH_DOMAIN && bOffline) {
        LogMessage(DispatchClass(bLogon), LOG_SEVERITY_INFORMATION, TEXT("DispatchLogonLogoff: Flagging network issue"));
        NetworkDetection::GetInstance().FlagNetworkIssue();
        rc = ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) return rc;
    // "CORP\alice" gives domain "CORP" and user "alice". A name without a backslash becomes the
    // user, with an empty domain.
    const int nSlash = sName.Find(TEXT('\\'));
    pTls->m_sDomain = nSlash < 0 ? CString() : sName.Left(nSlash);
    pTls->m_sUser = nSlash < 0 ? sName : sName.Mid(nSlash + 1);
    // Impersonation stops first, so the session lookup below runs under the service's account and
    // not under the client's.
    rc = impersonator.ImpersonateClientStop();
    if (rc != ERROR_SUCCESS) return rc;
    rc = GetSidFromSessions(pTls->m_sUser, pTls->m_sDomain, &pTls->m_sSID);
    // A user without a logon session cannot be told apart from anyone: not a success.
    if (rc == ERROR_SUCCESS && pTls->m_sSID.IsEmpty()) rc = ERROR_NONE_MAPPED;
    return rc;
}

// Waits for the user's dispatch event: 0 once this thread owns it, ERROR_TIMEOUT when another
// logon or logoff of the user still runs after every wait. Only an owner may set it again.
DWORD TakeDispatchEvent(HANDLE hEvent) {
    // 20 waits of 30000 ms make ten minutes before the notification is given up. A timeout and a
    // failed wait both use up one try.
    for (DWORD nWait = 0; nWait < KAV_DISPATCH_WAITS; ++nWait) {
        DWORD nResult = WaitForSingleObject(hEvent, KAV_DISPATCH_WAIT_MS);
        if (nResult == WAIT_OBJECT_0) return ERROR_SUCCESS;
        if (nResult == WAIT_TIMEOUT) {
            LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("%S: Logon/Logoff in process, re-trying..."), "DispatchLogonLogoff"));
            continue;
        }
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%S: Unexpected result waiting on blocking event (0x%x), re-trying..."),
                             "DispatchLogonLogoff", GetLastError()));
        Sleep(kUnexpectedWaitPauseMs);
    }
    LogError(Formatted(TEXT("%S: Another logon or logoff of the user is still being processed after %u waits. "
                            "This one is not processed."),
                       "DispatchLogonLogoff", KAV_DISPATCH_WAITS));
    return ERROR_TIMEOUT;
}

// Steps 13 of the logon: the user's folders in the user store and the cross-platform store.
DWORD ResolveStorePaths(CTlsUserData* pTls) {
    KavConfig& config = KavConfig::GetInstance();
    const BOOL bOffline = config.GetOfflineSupport();
    DWORD rc = GetUserStorePath(pTls, config.GetPathToUserStore(), &pTls->m_sUserStoreDir, TEXT("User Store"),
                                bOffline);
    // With offline support an unreachable domain counts as success. The return comes before the
    // cross-platform lookup, so m_sCPSPath stays as it was.
    if (rc == ERROR_NO_SUCH_DOMAIN && bOffline) {
        NetworkDetection::GetInstance().FlagNetworkIssue();
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_BANNER | LOG_SEVERITY_INFORMATION,
                   TEXT("DispatchLogonLogoff: Network problem detected while retrieving the path to the userstore - "
                        "assuming offline."));
        return ERROR_SUCCESS;
    }
    // The cross-platform path is looked up only after the user store path was found and when the
    // feature is switched on.
    if (rc != ERROR_SUCCESS || config.GetCPEnabled() != 1) return rc;
    return GetUserStorePath(pTls, config.GetCPPath(), &pTls->m_sCPSPath, TEXT("Cross Platform Store"),
                            bOffline);
}

// Logs the outcome itself. The caller passes null for pnResult when a failure must not affect its
// own result.
void UpdateGpCseHistory(const CString& sSID, DWORD* pnResult) {
    DWORD rc = UpdateKavGpCseHistory(sSID);
    if (rc == ERROR_SUCCESS)
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("%S: Updated Group Policy Extension history for <%s>"), "DispatchLogonLogoff",
                             (LPCWSTR)sSID));
    else
        LogError(Formatted(TEXT("%S: Updating Group Policy Extension history for <%s> failed: 0x%x"),
                           "DispatchLogonLogoff", (LPCWSTR)sSID, rc));
    if (pnResult) *pnResult = rc;
}

void RunPolicyBridges(const CTlsUserData* pTls) {
    // Nothing here can stop the logon, as no result is returned. ERROR_FILE_NOT_FOUND passes
    // without a log entry; other failures go to the log and to the event log.
    DWORD rc = VarnelProcessGroupPolicy(pTls->m_sSID);
    if (rc == ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("%S: Triggered policy evaluation for <%s>"), "DispatchLogonLogoff",
                             (LPCWSTR)pTls->m_sSID));
    } else if (rc != ERROR_FILE_NOT_FOUND) {
        LogError(Formatted(TEXT("%S: Triggering policy evaluation for <%s> failed: 0x%x"), "DispatchLogonLogoff",
                           (LPCWSTR)pTls->m_sSID, rc));
        CString sCode;
        sCode.Format(TEXT("%u"), rc);
        // The array holds plain pointers into the CStrings, so sCode must live until ReportEventW
        // returns. The code is decimal here and hexadecimal in the log: 1355 against 0x54b.
        LPCWSTR strings[3] = {pTls->m_sDomain, pTls->m_sUser, sCode};
        if (HANDLE hSource = KavConfig::GetInstance().GetEventSource())
            ReportEventW(hSource, EVENTLOG_ERROR_TYPE, 0, 40, nullptr, 3, 0, strings, nullptr);
    }
    UpdateGpCseHistory(pTls->m_sSID, nullptr);
}

// The dispatch of one notification; the context lives in the thread's slot throughout.
class CDispatch {
public:
    CDispatch(BOOL bLogon, DWORD nSessionId, CTlsUserData* pTls, ILogonProfileReset* pReset)
        : m_bLogon(bLogon), m_nSessionId(nSessionId), m_pTls(pTls), m_pReset(pReset), m_impersonator(nullptr, TRUE, FALSE) {}
    DWORD Run();
    void End(DWORD rc, DWORD nStart);

private:
    DWORD Managed();
    DWORD Serialised();
    DWORD NotManaged();

    BOOL m_bLogon;
    DWORD m_nSessionId;
    CTlsUserData* m_pTls;
    ILogonProfileReset* m_pReset;
    // One object is shared by Run, Managed, NotManaged and End, so a stop in one of them ends what
    // Run started.
    CImpersonator m_impersonator;
    // Nonzero once the session is found in the list or the user filter accepts the user. It stays
    // 0 when Run returns earlier, and End relies on that to tell a missing counter record from a
    // user that needs none.
    DWORD m_nManaged = 0;
    // Null until Managed has started the counters; ProcessLogon and End use the same record.
    PerfmonInstanceRecord* m_pPerf = nullptr;
};

DWORD CDispatch::Run() {
    KavConfig& config = KavConfig::GetInstance();
    const int nClass = DispatchClass(m_bLogon);
    CSessionData session;
    // A logoff takes its identity and paths from the session recorded at logon, so it writes back
    // to the folders that logon used even if the settings have changed since.
    if (!m_bLogon && GetUserDataList().GetSessionInfoFromSessionID(m_nSessionId, &session)) {
        m_pTls->m_sUser = session.m_sUser;
        m_pTls->m_sDomain = session.m_sDomain;
        m_pTls->m_sSID = session.m_sSID;
        m_pTls->m_sProfilePath = session.m_sProfileDir;
        m_pTls->m_sUserStoreDir = session.m_sUserStorePath;
        m_pTls->m_sCPSPath = session.m_sCPSPath;
        m_pTls->m_bTSSession = session.m_bTSSession ? 1 : 0;
        LogMessage(nClass, LOG_SEVERITY_INFORMATION,
                   m_pTls->m_bTSSession ? TEXT("DispatchLogonLogoff: Session is a terminalserver session.")
                                        : TEXT("DispatchLogonLogoff: Session is a console session."));
        m_nManaged = 1;
    } else {
        // Reached by a logon, and by a logoff whose session was not recorded. Only the session
        // type is known here, so the identity has to come from the caller below.
        m_pTls->m_bTSSession = IsRunningInTerminalServerSession(m_nSessionId) ? 1 : 0;
    }
    if (m_pTls->m_sSID.IsEmpty()) {
        DWORD rc = IdentifyCaller(m_pTls, m_bLogon);
        if (rc != ERROR_SUCCESS) return rc;
    }
    LogMessage(nClass, LOG_SEVERITY_INFORMATION, TEXT("DispatchLogonLogoff: UserSID = ") + m_pTls->m_sSID);
    LogMessage(nClass, LOG_SEVERITY_INFORMATION,
               Formatted(TEXT("DispatchLogonLogoff: %s notification for session %d, user %s\\%s."),
                         m_bLogon ? TEXT("Logon") : TEXT("Logoff"), m_nSessionId, (LPCWSTR)m_pTls->m_sDomain,
                         (LPCWSTR)m_pTls->m_sUser));
    // A domain equal to the computer's name means a local account. The return comes before the
    // policy bridges, so such a user causes no policy work, and the result is success.
    if (m_pTls->m_sDomain.CompareNoCase(config.GetComputerName()) == 0) {
        LogMessage(nClass, LOG_SEVERITY_INFORMATION,
                   TEXT("DispatchLogonLogoff: User is computer local (non-domain). Ignoring event."));
        return ERROR_SUCCESS;
    }
    // Runs before the impersonation below starts, so the policy work is done under the service's
    // account.
    if (m_bLogon) RunPolicyBridges(m_pTls);
    DWORD rc = m_impersonator.ImpersonateClientStart();
    if (rc != ERROR_SUCCESS) return rc;
    // A session from the list skips the filter. Changed group lists therefore cannot make the
    // service drop the logoff of a session it already manages.
    if (!m_nManaged) {
        rc = CheckIfUserNeedsToBeProcessed(m_bLogon ? 1 : 0, TRUE, TRUE, &m_nManaged);
        if (rc != ERROR_SUCCESS) return rc;
    }
    // An inactive service takes this way for managed users too, which is why NotManaged also has
    // to clean up recorded sessions.
    if (!m_nManaged || !config.GetServiceActive()) return NotManaged();
    return Managed();
}

DWORD CDispatch::Managed() {
    KavConfig& config = KavConfig::GetInstance();
    // Resolved while still impersonating, so the paths are looked up as the client. A mandatory
    // template needs no store folders, and a logoff has them from its session record.
    if (m_bLogon && !config.GetTemplateProfileIsMandatory()) {
        DWORD rc = ResolveStorePaths(m_pTls);
        if (rc != ERROR_SUCCESS) return rc;
    }
    // From here on the thread works as the service. ProcessLogon and ProcessLogoff are entered in
    // that state.
    DWORD rc = m_impersonator.ImpersonateClientStop();
    if (rc != ERROR_SUCCESS) return rc;
    CString sInstance;
    sInstance.Format(TEXT("Session %d"), m_nSessionId);
    // Started before the wait for the event, so the instance already exists while another logon or
    // logoff of the user is running.
    m_pPerf = StartPerfmonInstance(m_nSessionId, sInstance, m_bLogon);
    return Serialised();
}

// Never two logons or logoffs of one user at once: without the event nothing is processed.
DWORD CDispatch::Serialised() {
    HANDLE hEvent = GetDispatchBlockingNamedEvent(m_pTls->m_sDomain, m_pTls->m_sUser);
    if (!hEvent) {
        // The code is saved before logging, which may change the thread's last error. A saved 0 is
        // replaced below so that a missing event is not reported as success.
        DWORD rc = GetLastError();
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%S: Failed to retrieve the dispatch Logon/Logoff blocking event!"),
                             "DispatchLogonLogoff"));
        return rc != ERROR_SUCCESS ? rc : ERROR_INVALID_HANDLE;
    }
    DWORD rc = TakeDispatchEvent(hEvent);
    if (rc == ERROR_SUCCESS) {
        if (m_bLogon) {
            rc = ProcessLogon(m_pTls, m_pPerf, m_pReset);
            DWORD rcHistory = ERROR_SUCCESS;
            // The history is updated again after the logon, this time with its result kept. The
            // logon's own failure wins: logon 0 and history 5 return 5, logon 3 and history 5
            // return 3.
            UpdateGpCseHistory(m_pTls->m_sSID, &rcHistory);
            if (rc == ERROR_SUCCESS) rc = rcHistory;
        } else {
            rc = ProcessLogoff(m_pTls);
        }
        // Set after the history update, so that step is serialised as well. After a timeout this
        // is not reached; setting the event then would let a second sequence in beside the running
        // one.
        SetEvent(hEvent);
    }
    CloseHandle(hEvent);
    return rc;
}

DWORD CDispatch::NotManaged() {
    KavConfig& config = KavConfig::GetInstance();
    if (!config.GetServiceActive())
        LogMessage(DispatchClass(m_bLogon), LOG_SEVERITY_INFORMATION,
                   TEXT("DispatchLogonLogoff: Ignoring event because KAV is disabled by policy."));
    // The client is still impersonated here and must be, because KeepNonKavSessionData duplicates
    // the thread's token.
    if (m_bLogon) return KeepNonKavSessionData(m_pTls);
    DWORD rc = m_impersonator.ImpersonateClientStop();
    if (rc != ERROR_SUCCESS) return rc;
    DWORD nProfileKey = 0;
    DWORD nKey = GetUserDataList().GetSessionKey(m_pTls->m_sDomain, m_pTls->m_sUser, m_nSessionId, &nProfileKey);
    // Key 0 means that the list has no entry for this session, so there is nothing to remove.
    if (nKey == 0) return ERROR_SUCCESS;
    DWORD nOthers = 0;
    // A failed count does not prevent the removal below. The entry goes with the profile counted
    // as in use, and the failure is still returned.
    rc = CountOtherSessions(m_pTls, TEXT("DispatchLogonLogoff"), &nOthers);
    GetUserDataList().RemoveSessionData(nKey, nOthers > 0, TRUE);
    return rc;
}

void CDispatch::End(DWORD rc, DWORD nStart) {
    // Run may have returned from a failed step or from NotManaged with the client still
    // impersonated. The counters and logs below should run as the service.
    m_impersonator.ImpersonateClientStop();
    // Unsigned subtraction stays right when the tick count wraps once: from 0xFFFFFF00 to 0x100
    // gives 0x200, which is 512 ms.
    const DWORD nElapsed = GetTickCount() - nStart;
    if (m_pPerf) {
        if (m_bLogon)
            SetPerfmonLogonTime(m_pPerf, nElapsed);
        else
            SetPerfmonLogoffTime(m_pPerf, nElapsed);
    } else if (m_nManaged) {
        LogError(TEXT("DispatchLogonLogoff: Updating Perfmon Logon/Logoff Counters failed."));
    } else if (m_bLogon) {
        FreePerfmonInstance(m_nSessionId);
    }
    const CString sSeconds = Formatted(TEXT("%.02f"), static_cast<double>(nElapsed) / 1000.0);
    if (rc == ERROR_SUCCESS) {
        LogMessage(DispatchClass(m_bLogon), LOG_SEVERITY_INFORMATION,
                   CString(TEXT("DispatchLogonLogoff: ---------- Finished ")) + KindWord(m_bLogon) +
                       TEXT(" processing successfully in [s]: <") + sSeconds + TEXT(">."));
    } else {
        // A failed logon with a known SID and no entry in the list is recorded as a session that
        // is not managed. Impersonation is started again for its token. The outcome of this is not
        // returned, so rc keeps the code of the logon.
        CSessionData session;
        if (m_bLogon && !m_pTls->m_sSID.IsEmpty() &&
            !GetUserDataList().GetSessionInfoFromSessionID(m_nSessionId, &session) &&
            m_impersonator.ImpersonateClientStart() == ERROR_SUCCESS) {
            KeepNonKavSessionData(m_pTls);
            m_impersonator.ImpersonateClientStop();
        }
        LogError(CString(TEXT("DispatchLogonLogoff: ---------- Finished ")) + KindWord(m_bLogon) +
                 TEXT(" processing with errors in [s]: <") + sSeconds + TEXT(">."));
    }
}

}  // namespace

DWORD DispatchLogonLogoff(DWORD nEvent, DWORD nSessionId, ILogonProfileReset* pReset) {
    KavConfig& config = KavConfig::GetInstance();
    // Every step reads settings (logging switches, the group lists), which the service's start
    // reads before it declares itself ready: a notification that came first waits for that.
    while (!g_bServiceReady && !config.IsServiceStopping()) Sleep(kReadyPollMs);
    // The clock starts after the wait for readiness. The reported time leaves out the service's
    // start but includes the wait for the user's dispatch event.
    const DWORD nStart = GetTickCount();
    if (!config.GetEnvironmentChecked() && !config.GetDisableDynamicConfig()) KavConfig::CheckEnvironmentAndReload();
    CTlsUserData* pTls = new (std::nothrow) CTlsUserData;
    if (!pTls) {
        LogError(TEXT("DispatchLogonLogoff: Out of memory!"));
        return ERROR_OUTOFMEMORY;
    }
    // The slot must be filled before the steps below, because code they call can find the context
    // through the thread instead of a parameter.
    g_pTlsUserData = pTls;
    pTls->m_nSessionID = nSessionId;
    pTls->m_nFlags &= ~(TLS_FLAG_TS_SESSION | TLS_FLAG_IMPERSONATING);
    NetworkDetection& network = NetworkDetection::GetInstance();
    // A network last seen as unavailable is checked again for each notification, so one earlier
    // outage does not leave the service offline.
    if (!network.m_bNetworkAvailable) network.CheckForNetwork(TRUE);
    // Any value other than 1 is handled as a logoff.
    const BOOL bLogon = nEvent == 1;
    LogMessage(DispatchClass(bLogon), LOG_SEVERITY_INFORMATION,
               CString(TEXT("DispatchLogonLogoff: ---------- Starting ")) + KindWord(bLogon) + TEXT(" processing..."));
    DWORD rc;
    {
        // The inner scope destroys the dispatch, with its impersonation and its pointer to the
        // context, before the context is deleted below.
        CDispatch dispatch(bLogon, nSessionId, pTls, pReset);
        rc = dispatch.Run();
        dispatch.End(rc, nStart);
    }
    // Done for a logoff whether or not it succeeded or was managed, so the record that
    // KeepNonKavSessionData made at logon does not outlive the session.
    if (!bLogon) GetUserDataList().RemoveNonKavSessionData(nSessionId);
    FlushLogQueue();
    // Cleared before the delete, so that nothing on this thread can reach a freed context through
    // the slot.
    g_pTlsUserData = nullptr;
    delete pTls;
    return rc;
}

// The thread must be impersonating the client when this is called. Without a thread token the open
// fails and the session is not recorded.
DWORD KeepNonKavSessionData(const CTlsUserData* pTls) {
    if (!pTls) return ERROR_INVALID_PARAMETER;
    HANDLE hThreadToken = nullptr, hDuplicate = nullptr;
    // Logs and hands the code back. GetLastError is evaluated as an argument, before the logging
    // could change it.
    auto fail = [](LPCWSTR pszWhat, DWORD rc) {
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%S: Failed to %s. Impersonation will not be available for this non-KAV session. "
                                  "Error 0x%x, %s"),
                             "KeepNonKavSessionData", pszWhat, rc, (LPCWSTR)GetErrorMessageText(rc)));
        return rc;
    };
    // TRUE checks the access against the service's process and not against the impersonated
    // client, who may lack these rights.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, TRUE,
                         &hThreadToken))
        return fail(TEXT("open the thread token"), GetLastError());
    BOOL bOk = DuplicateTokenEx(hThreadToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation,
                                &hDuplicate);
    // The error is read before CloseHandle, which could overwrite it. The thread token is closed
    // on both paths.
    DWORD rc = bOk ? ERROR_SUCCESS : GetLastError();
    CloseHandle(hThreadToken);
    if (!bOk) return fail(TEXT("duplicate the thread token"), rc);
    // On success the duplicate stays open for the list entry; it is closed here only when the
    // entry could not be made.
    rc = GetUserDataList().AddNonKavSessionData(pTls->m_nSessionID, pTls->m_sUser, pTls->m_sDomain, pTls->m_sSID,
                                                hDuplicate);
    if (rc != ERROR_SUCCESS) {
        CloseHandle(hDuplicate);
        return fail(TEXT("create a non-KAV session list object"), rc);
    }
    return ERROR_SUCCESS;
}

BOOL IsWindows10RS1OrLater() {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = 10;
    info.dwMinorVersion = 0;
    info.wServicePackMajor = 0;
    // Builds from 14000 up pass: 10.0 build 14393 is accepted, 10.0 build 10586 is not.
    info.dwBuildNumber = 14000;
    ULONGLONG mask = 0;
    VER_SET_CONDITION(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    VER_SET_CONDITION(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    VER_SET_CONDITION(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    VER_SET_CONDITION(mask, VER_BUILDNUMBER, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(
        &info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_BUILDNUMBER, mask);
}

DWORD GetKavProfileFlags(DWORD* pnFlags, LPCWSTR pszSID) {
    if (!pnFlags) return ERROR_INVALID_PARAMETER;
    if (!pszSID) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%S called before TLS data initialised!"), "GetKavProfileFlags"));
        return ERROR_INVALID_PARAMETER;
    }
    const CString sSID = pszSID;
    *pnFlags = 0;
    // The value is read from the machine hive, so the user's own hive need not be loaded.
    DWORD rc =
        GetRegDWORDData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID), g_sTmpProfileValue, pnFlags, FALSE, FALSE);
    // A missing value is the normal case of a profile without flags: 0 with success. Other read
    // errors are returned.
    if (rc == ERROR_FILE_NOT_FOUND) {
        *pnFlags = 0;
        return ERROR_SUCCESS;
    }
    return rc;
}
