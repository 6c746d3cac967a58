// The dispatcher on a domain-joined server: who is processed, the per-user dispatch event, the
// logoff-in-progress flag and the session count.
#include <atomic>
#include <thread>

#include "Logon/tests/dispatch_fixture.h"
#include "Common/RegistryValues.h"
#include "Common/SecurityHelpers.h"
#include "Configuration/PolicyReaders.h"
#include "Features/GroupPolicyBridge.h"
#include "Logon/LogoffActive.h"
#include "Logon/LogonDispatcher.h"
#include "Logon/SessionCount.h"
#include "Logon/UserFilter.h"
#include "SessionState/UserDataList.h"
#include "logon/logon.h"
#include "security/directory.h"
#include "security/rpcctx.h"

namespace {

// The managed logon registers the session with its store folder; the logoff removes it and
// leaves no logoff flag behind. The logon's result is the policy extension's history entry, which
// names the folder-redirection extension; what the logoff saves is the logoff tests' concern.
TEST_F(DispatchTest, ManagedUserIsRegisteredAtLogonAndRemovedAtLogoff) {
    const DWORD nSession = StartSession(u"jdoe", u"CORP");
    EXPECT_CODE(Dispatch(1, nSession), 0);
    const CString sHistory = GpCseHistoryKey(TEXT("S-1-5-21-1000-2000-3000-1105"));
    CString sText;
    EXPECT_CODE(GetRegStringData(HKEY_LOCAL_MACHINE, sHistory, TEXT("Extensions"), &sText, nullptr, FALSE, FALSE), 0);
    EXPECT_EQ(sText, TEXT("[{1E6F7175-113D-4BCE-8470-D44E9702F8CF}{0FD5DCB8-5511-4338-A0B2-8D2E581C2D45}]"));
    DWORD nVersion = 0;
    EXPECT_CODE(GetRegDWORDData(HKEY_LOCAL_MACHINE, sHistory, TEXT("Version"), &nVersion, FALSE, FALSE), 0);
    EXPECT_EQ(nVersion, 20002u);
    EXPECT_TRUE(Logged(u"DispatchLogonLogoff: Updated Group Policy Extension history for <S-1-5-21-1000-2000-3000-1105>"));
    CSessionData session;
    ASSERT_TRUE(GetUserDataList().GetSessionInfoFromSessionID(nSession, &session));
    EXPECT_EQ(session.m_sUser, TEXT("jdoe"));
    EXPECT_EQ(session.m_sDomain, TEXT("CORP"));
    EXPECT_EQ(session.m_sSID, TEXT("S-1-5-21-1000-2000-3000-1105"));
    EXPECT_EQ(session.m_sUserStorePath.CompareNoCase(TEXT("C:\\Store\\jdoe")), 0)
        << CStringA(session.m_sUserStorePath).GetString();
    EXPECT_TRUE(Logged(u"DispatchLogonLogoff: ---------- Starting logon processing..."));
    EXPECT_TRUE(Logged(u"DispatchLogonLogoff: UserSID = S-1-5-21-1000-2000-3000-1105"));

    Dispatch(0, nSession);
    EXPECT_FALSE(Registered(nSession));
    DWORD nActive = 1;
    EXPECT_CODE(LogoffActive(session.m_sSID, &nActive, TRUE), 0);
    EXPECT_EQ(nActive, 0u);
    EXPECT_TRUE(Logged(u"DispatchLogonLogoff: ---------- Finished logoff processing"));
}

// The history entry names the policy folder below this machine's own system folder.
TEST_F(DispatchTest, HistoryEntryNamesTheMachinesSystemFolder) {
    m_machine->Config().Set("machine", "WindowsFolder", "C:\\WINNT");
    const CString sSID = TEXT("S-1-5-21-1000-2000-3000-1105");
    EXPECT_CODE(UpdateKavGpCseHistory(sSID), 0);
    CString sPath;
    EXPECT_CODE(GetRegStringData(HKEY_LOCAL_MACHINE, GpCseHistoryKey(sSID), TEXT("FileSysPath"), &sPath, nullptr, FALSE,
                                 FALSE),
                0);
    EXPECT_EQ(sPath.CompareNoCase(TEXT("C:\\WINNT\\System32\\GroupPolicy\\User")), 0) << CStringA(sPath).GetString();
}

// Computer-local users and users of a service switched off by policy are never processed; the
// latter are kept as unmanaged sessions until their logoff.
TEST_F(DispatchTest, UsersNotToTouchAreIgnored) {
    const DWORD nLocal = StartSession(u"alice", u"");
    EXPECT_CODE(Dispatch(1, nLocal), 0);
    EXPECT_FALSE(Registered(nLocal));
    EXPECT_TRUE(Logged(u"DispatchLogonLogoff: User is computer local (non-domain). Ignoring event."));

    Policy(TEXT("ServiceActive"), 0);
    KavConfig::GetInstance().SetServiceActive(0);
    const DWORD nSession = StartSession(u"jdoe", u"CORP");
    EXPECT_CODE(Dispatch(1, nSession), 0);
    EXPECT_FALSE(Registered(nSession));
    EXPECT_TRUE(Logged(u"DispatchLogonLogoff: Ignoring event because KAV is disabled by policy."));
    CPtr<CNonKavSessionData> data;
    EXPECT_TRUE(GetUserDataList().GetNonKavSessionData(nSession, &data));
    EXPECT_CODE(Dispatch(0, nSession), 0);
    EXPECT_FALSE(GetUserDataList().GetNonKavSessionData(nSession, &data));
}

// While another thread owns the user's dispatch event, a notification waits 20 times 30 s and
// then fails with ERROR_TIMEOUT: it neither runs nor sets the event it never took.
TEST_F(DispatchTest, SecondProcessingOfAUserTimesOutWithoutTouchingTheEvent) {
    const DWORD nSession = StartSession(u"jdoe", u"CORP");
    HANDLE hEvent = GetDispatchBlockingNamedEvent(TEXT("CORP"), TEXT("jdoe"));
    ASSERT_NE(hEvent, nullptr);
    ASSERT_EQ(WaitForSingleObject(hEvent, 0), WAIT_OBJECT_0);  // held, as a running logoff holds it
    const LONGLONG nStart = Clock().Now();
    EXPECT_CODE(Dispatch(1, nSession), ERROR_TIMEOUT);
    EXPECT_GE(Clock().Now() - nStart, LONGLONG{KAV_DISPATCH_WAITS} * KAV_DISPATCH_WAIT_MS * 10000);
    EXPECT_FALSE(Registered(nSession));
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Released, the next notification runs and gives the event back.
    ASSERT_TRUE(SetEvent(hEvent));
    EXPECT_CODE(Dispatch(1, nSession), 0);
    EXPECT_TRUE(Registered(nSession));
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), WAIT_OBJECT_0);
    CloseHandle(hEvent);
}

// ExcludedGroups wins, administrators need ProcessAdmins, an empty ProcessedGroups admits every
// user and groups that do not exist are skipped.
TEST_F(DispatchTest, UserFilterDecides) {
    const struct {
        const char* name;
        const char16_t* user;
        std::vector<const char16_t*> excluded, processed;
        DWORD nProcessAdmins;
        DWORD nProcessed;
    } cases[] = {
        {"both lists empty", u"alice", {}, {}, 0, 1},
        {"excluded and processed", u"alice", {u"Users"}, {u"Users"}, 0, 0},
        {"administrator", u"admin", {}, {u"Administrators"}, 0, 0},
        {"administrator admitted", u"admin", {}, {}, 1, 1},
        {"misspelt group beside a valid one", u"alice", {}, {u"No Such Group", u"Users"}, 0, 1},
        {"no listed group exists", u"alice", {}, {u"No Such Group"}, 0, 0},
        {"not in the processed group", u"alice", {}, {u"Administrators"}, 0, 0},
    };
    KavConfig& config = KavConfig::GetInstance();
    for (const auto& c : cases) {
        SetGroups(&KavSettings::m_aExcludedGroups, c.excluded);
        SetGroups(&KavSettings::m_aProcessedGroups, c.processed);
        config.SetProcessAdmins(c.nProcessAdmins);
        HANDLE hPrimary = Logon(c.user, u"", c.user == std::u16string(u"alice") ? u"alice-pw" : u"admin-pw");
        HANDLE hToken = Impersonation(hPrimary);
        ASSERT_TRUE(SetThreadToken(nullptr, hToken));
        DWORD nProcessed = 7;
        EXPECT_EQ(CheckIfUserNeedsToBeProcessed(1, TRUE, TRUE, &nProcessed), 0u) << c.name;
        EXPECT_EQ(nProcessed, c.nProcessed) << c.name;
        RevertToSelf();
        CloseHandle(hToken);
        CloseHandle(hPrimary);
    }
    EXPECT_CODE(CheckIfUserNeedsToBeProcessed(1, TRUE, TRUE, nullptr), ERROR_INVALID_PARAMETER);
    // Without an impersonation token there is nobody to decide about: a failure, not a verdict.
    DWORD nProcessed = 7;
    EXPECT_NE(CheckIfUserNeedsToBeProcessed(1, TRUE, TRUE, &nProcessed), 0u);
    EXPECT_EQ(nProcessed, 0u);
}

TEST_F(DispatchTest, LogoffActiveFlag) {
    const CString sSid = TEXT("S-1-5-21-1000-2000-3000-1105");
    DWORD nValue = 7;
    EXPECT_CODE(LogoffActive(sSid, &nValue, TRUE), 0);  // no key at all
    EXPECT_EQ(nValue, 0u);
    DWORD nWasActive = 7;
    EXPECT_CODE(BeginLogoffActive(sSid, &nWasActive), 0);
    EXPECT_EQ(nWasActive, 0u);
    EXPECT_CODE(LogoffActive(sSid, &nValue, TRUE), 0);
    EXPECT_EQ(nValue, 1u);
    EXPECT_CODE(BeginLogoffActive(sSid, &nWasActive), 0);
    EXPECT_EQ(nWasActive, 1u);
    EXPECT_CODE(LogoffActive(sSid, DWORD{0}, TRUE), 0);
    EXPECT_CODE(LogoffActive(sSid, &nValue, TRUE), 0);
    EXPECT_EQ(nValue, 0u);
    EXPECT_CODE(LogoffActive(sSid, nullptr, TRUE), ERROR_INVALID_PARAMETER);
}

// jdoe of CORP's user context in his session, as a count's caller holds it.
void SetJdoe(CTlsUserData& tls, DWORD nSession) {
    tls.m_sUser = TEXT("jdoe");
    tls.m_sDomain = TEXT("CORP");
    tls.m_nSessionID = nSession;
}

// Another user's logoff between the list of sessions and the questions about them: the ended
// session is no one's, and the count (on which a logoff's save depends) does not fail for it.
TEST_F(DispatchTest, ASessionEndedAfterTheListWasTakenIsNotCountedAndFailsNothing) {
    const DWORD nMine = StartSession(u"jdoe", u"CORP");
    const DWORD nGone = StartSession(u"alice", u"");
    const DWORD nOther = StartSession(u"jdoe", u"CORP");
    CTlsUserData tls;
    SetJdoe(tls, nMine);
    PWTS_SESSION_INFOW pSessions = nullptr;
    DWORD nSessions = 0;
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &pSessions, &nSessions));
    ASSERT_EQ(kav::logon::Logoff(*m_machine, nGone), 0u);
    ASSERT_EQ(kav::logon::Logoff(*m_machine, nOther), 0u);
    DWORD nCount = 7;
    EXPECT_CODE(GetSessionCount().CountIn(tls, TRUE, pSessions, nSessions, &nCount), 0);
    EXPECT_EQ(nCount, 0u);
    WTSFreeMemory(pSessions);
}

// The terminal service as a count meets it when a session ends between two of its questions and
// its number goes to the next logon: the session named below ends, and the directory's other
// user logs on into its number, just before the question about its domain is answered.
struct SessionTurnover {
    static inline kav::core::CMachine* pMachine = nullptr;
    static inline DWORD nSession = 0;
    static inline DWORD nTakenBy = 0;
    static BOOL WINAPI Query(HANDLE hServer, DWORD nId, WTS_INFO_CLASS nClass, LPWSTR* ppBuffer,
                             DWORD* pnBytes) {
        if (nClass == WTSDomainName && nId == nSession && nTakenBy == 0) {
            EXPECT_EQ(kav::logon::Logoff(*pMachine, nId), 0u);
            kav::logon::LogonRequest request;
            request.user = u"web/ops";
            request.domain = u"CORP";
            request.trusted = true;
            request.remote = true;
            EXPECT_EQ(kav::logon::CreateSession(*pMachine, request, &nTakenBy), 0u);
            EXPECT_EQ(kav::logon::AuthenticateSession(*pMachine, nTakenBy, request), 0u);
        }
        return WTSQuerySessionInformationW(hServer, nId, nClass, ppBuffer, pnBytes);
    }
};

// A local account of the user's name whose session ends mid-count, its number taken by another
// directory user: its name and the newcomer's domain are no session of the user's, and a count
// of one would keep the user's profile from being saved at logoff.
TEST_F(DispatchTest, ASessionChangingHandsMidCountPairsNoNameWithTheNextUsersDomain) {
    ASSERT_EQ(kav::security::CreateLocalAccount(*m_machine, u"jdoe", u"local-pw", false), ERROR_SUCCESS);
    const DWORD nMine = StartSession(u"jdoe", u"CORP");
    const DWORD nLocal = StartSession(u"jdoe", u".");
    LPWSTR pszText = nullptr;
    DWORD nBytes = 0;
    ASSERT_TRUE(
        WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, nLocal, WTSDomainName, &pszText, &nBytes));
    EXPECT_NE(CString(pszText).CompareNoCase(TEXT("CORP")), 0);
    WTSFreeMemory(pszText);

    SessionTurnover::pMachine = m_machine.get();
    SessionTurnover::nSession = nLocal;
    SessionTurnover::nTakenBy = 0;
    m_machine->RegisterBuiltinModule(
        u"Wtsapi32.dll",
        {{"WTSEnumerateSessionsW", 0, kav::testing::ExportAddress(&WTSEnumerateSessionsW)},
         {"WTSQuerySessionInformationW", 0, kav::testing::ExportAddress(&SessionTurnover::Query)},
         {"WTSFreeMemory", 0, kav::testing::ExportAddress(&WTSFreeMemory)}});
    SessionCount counter;
    ASSERT_TRUE(counter.IsUsable());
    CTlsUserData tls;
    SetJdoe(tls, nMine);
    PWTS_SESSION_INFOW pSessions = nullptr;
    DWORD nSessions = 0;
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &pSessions, &nSessions));
    DWORD nCount = 7;
    EXPECT_CODE(counter.CountIn(tls, TRUE, pSessions, nSessions, &nCount), 0);
    WTSFreeMemory(pSessions);
    ASSERT_EQ(SessionTurnover::nTakenBy, nLocal);
    EXPECT_EQ(nCount, 0u);
}

// The count is of the user's other sessions: its own session never counts, a workstation sees
// none, and a terminal service that cannot answer fails the count.
TEST_F(DispatchTest, SessionCountIsOfOtherSessions) {
    const DWORD nFirst = StartSession(u"jdoe", u"CORP");
    StartSession(u"alice", u"");
    CTlsUserData tls;
    tls.m_sUser = TEXT("JDOE");
    tls.m_sDomain = TEXT("corp");
    tls.m_nSessionID = nFirst;
    g_pTlsUserData = &tls;
    DWORD nCount = 7;
    EXPECT_CODE(GetSessionCount().RealTimeCount(&tls, TRUE, &nCount), 0);
    EXPECT_EQ(nCount, 0u);
    const DWORD nSecond = StartSession(u"jdoe", u"CORP");
    EXPECT_CODE(GetSessionCount().RealTimeCount(&tls, TRUE, &nCount), 0);
    EXPECT_EQ(nCount, 1u);
    tls.m_nSessionID = nSecond;
    EXPECT_CODE(GetSessionCount().RealTimeCount(&tls, TRUE, &nCount), 0);
    EXPECT_EQ(nCount, 1u);

    kav::logon::SetTerminalServiceRunning(*m_machine, false);
    DWORD rc = 0;
    RunAdvancingClock([&] {
        g_pTlsUserData = &tls;
        rc = GetSessionCount().RealTimeCount(&tls, TRUE, &nCount);
    });
    EXPECT_CODE(rc, RPC_S_INVALID_BINDING);
    EXPECT_EQ(nCount, 0u);
    EXPECT_TRUE(Logged(u"SessionCount:RealTimeCount - error = RPC_S_INVALID_BINDING"));
    kav::logon::SetTerminalServiceRunning(*m_machine, true);

    m_machine->Config().Set("machine", "ProductType", "1");
    KavConfig::ReleaseInstance();
    EXPECT_CODE(GetSessionCount().RealTimeCount(&tls, TRUE, &nCount), 0);
    EXPECT_EQ(nCount, 0u);
    g_pTlsUserData = nullptr;
    EXPECT_CODE(GetSessionCount().RealTimeCount(nullptr, TRUE, &nCount), ERROR_INVALID_PARAMETER);
}

// The first notifications find the environment unchecked and read the settings while other
// logons run and read them, and the policy is read again meanwhile: every logon is served. A logon
// that took the check as done while the settings read with it were not yet there answered success
// without serving the user.
TEST_F(DispatchTest, ConcurrentLogonsWhileTheSettingsAreReadAgainAreAllServed) {
    constexpr int kUsers = 6;
    std::vector<DWORD> sessions;
    for (int i = 0; i < kUsers; ++i) {
        const std::u16string name = u"user" + std::u16string(1, char16_t(u'a' + i));
        ASSERT_EQ(kav::security::AddDirectoryUser(*m_machine, name, u"pw", 0), 0u);
        sessions.push_back(StartSession(name.c_str(), u"CORP"));
    }
    std::vector<DWORD> results(kUsers, 0xFFFFFFFF);
    RunAdvancingClock([&] {
        std::atomic<int> running{kUsers};
        std::vector<std::shared_ptr<kav::core::KWaitable>> threads;
        for (int i = 0; i < kUsers; ++i) {
            std::shared_ptr<kav::core::KObject> token;
            EXPECT_EQ(kav::logon::SessionToken(*m_machine, sessions[i], token), 0u);
            threads.push_back(kav::core::StartSystemThread(m_process, [&, i, token] {
                kav::security::BeginRpcCall(token);
                results[i] = DispatchLogonLogoff(1, sessions[i]);
                kav::security::EndRpcCall();
                --running;
                return DWORD{0};
            }));
        }
        threads.push_back(kav::core::StartSystemThread(m_process, [&] {
            // A few passes while the logons run; bounded, so no logon waits on the pass lock for long.
            for (int n = 0; n < 3 && running > 0; ++n) {
                KavConfig::GetInstance().Reload();
                std::this_thread::yield();
            }
            return DWORD{0};
        }));
        kav::core::WaitObjects(threads, true, INFINITE);
    });
    for (int i = 0; i < kUsers; ++i) {
        EXPECT_CODE(results[i], 0);
        EXPECT_TRUE(Registered(sessions[i])) << "session " << sessions[i];
    }
    EXPECT_FALSE(Logged(u"DispatchLogonLogoff: Ignoring event because KAV is disabled by policy."));
}

// Ten users log on, change their hives, and log off all at once on one machine: every logoff
// succeeds and every user's own change is in that user's stored hive, none in another's.
TEST_F(DispatchTest, ConcurrentLogoffsEachSaveTheirUsersChange) {
    // The service enables both at its start; the logoffs mount hives with them.
    ASSERT_EQ(SetPrivilege(SE_BACKUP_NAME, kEnable, kLogFailure, kQuietSuccess), 0u);
    ASSERT_EQ(SetPrivilege(SE_RESTORE_NAME, kEnable, kLogFailure, kQuietSuccess), 0u);
    constexpr int kUsers = 10;
    std::vector<DWORD> sessions;
    std::vector<std::u16string> names;
    for (int i = 0; i < kUsers; ++i) {
        names.push_back(u"conc" + std::u16string(1, char16_t(u'a' + i)));
        ASSERT_EQ(kav::security::AddDirectoryUser(*m_machine, names.back(), u"pw", 0), 0u);
        sessions.push_back(StartSession(names.back().c_str(), u"CORP"));
    }
    auto all = [&](DWORD nKind) {
        std::vector<DWORD> results(kUsers, 0xFFFFFFFF);
        RunAdvancingClock([&] {
            std::vector<std::shared_ptr<kav::core::KWaitable>> threads;
            for (int i = 0; i < kUsers; ++i) {
                std::shared_ptr<kav::core::KObject> token;
                EXPECT_EQ(kav::logon::SessionToken(*m_machine, sessions[i], token), 0u);
                threads.push_back(kav::core::StartSystemThread(m_process, [&, i, token] {
                    kav::security::BeginRpcCall(token);
                    results[i] = DispatchLogonLogoff(nKind, sessions[i]);
                    kav::security::EndRpcCall();
                    return DWORD{0};
                }));
            }
            kav::core::WaitObjects(threads, true, INFINITE);
        });
        return results;
    };
    for (DWORD rc : all(1)) ASSERT_EQ(rc, 0u);
    // Each session's change, made in its hive as the profile service loads it, a while after the
    // logon: the logoff takes keys written since the logon as the session's.
    Clock().AdvanceMs(2000);
    for (int i = 0; i < kUsers; ++i) {
        ASSERT_EQ(kav::logon::LoadProfile(*m_machine, sessions[i]), 0u);
        CString sSid;
        for (const auto& s : kav::logon::ListSessions(*m_machine))
            if (s.id == sessions[i]) sSid = CString(s.userSid.c_str());
        ASSERT_EQ(SetRegStringData(HKEY_USERS, sSid + TEXT("\\Software\\Concurrent"), TEXT("Owner"),
                                   CString(names[i].c_str()), FALSE, FALSE),
                  0u);
        ASSERT_EQ(kav::logon::UnloadProfile(*m_machine, sessions[i]), 0u);
    }
    for (DWORD rc : all(0)) EXPECT_CODE(rc, 0);
    for (int i = 0; i < kUsers; ++i) {
        SCOPED_TRACE(kav::testing::Narrow(names[i]));
        EXPECT_FALSE(Registered(sessions[i]));
        const CString sHive = TEXT("C:\\Store\\") + CString(names[i].c_str()) + TEXT("\\KAV_Profile\\NTUSER.DAT");
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, TEXT("ConcurrentCheck"), sHive), 0u);
        CString sOwner;
        EXPECT_CODE(GetRegStringData(HKEY_USERS, TEXT("ConcurrentCheck\\Software\\Concurrent"), TEXT("Owner"), &sOwner,
                                     nullptr, FALSE, FALSE),
                    0);
        EXPECT_EQ(kav::testing::Narrow(sOwner.GetString()), kav::testing::Narrow(names[i]));
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, TEXT("ConcurrentCheck")), 0u);
    }
}

}  // namespace
