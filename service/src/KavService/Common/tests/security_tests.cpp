// Security, account, session and network helpers, and the impersonation guard.
#include <gtest/gtest.h>

#include "Common/DispatchEvent.h"
#include "Common/Impersonator.h"
#include "Common/NetworkDetection.h"
#include "Common/SecurityHelpers.h"
#include "domain_fixture.h"
#include "logon/logon.h"
#include "security/rpcctx.h"

using kav::testing::Narrow;

namespace {

// Explicit entries of an object's DACL as "trustee-sid:mode:mask".
std::vector<std::string> ExplicitEntries(const CString& sPath, SE_OBJECT_TYPE type) {
    std::vector<std::string> out;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    if (GetNamedSecurityInfoW(sPath, type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl, nullptr,
                              &pSd) != 0)
        return out;
    ULONG n = 0;
    PEXPLICIT_ACCESS_W pEntries = nullptr;
    if (GetExplicitEntriesFromAclW(pDacl, &n, &pEntries) == 0) {
        for (ULONG i = 0; i < n; ++i) {
            LPWSTR pszSid = nullptr;
            std::string sid = "?";
            if (pEntries[i].Trustee.TrusteeForm == TRUSTEE_IS_SID &&
                ConvertSidToStringSidW(reinterpret_cast<PSID>(pEntries[i].Trustee.ptstrName), &pszSid)) {
                sid = Narrow(pszSid);
                LocalFree(pszSid);
            }
            out.push_back(sid + ":" + std::to_string(pEntries[i].grfAccessMode) + ":" +
                          std::to_string(pEntries[i].grfAccessPermissions));
        }
        LocalFree(pEntries);
    }
    LocalFree(pSd);
    return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& e : v)
        if (e.rfind(s, 0) == 0) return true;
    return false;
}

using SecurityTest = DomainTest;

TEST_F(SecurityTest, AddACEsMergesReplacesAndRejectsBadSids) {
    const CString sFolder = u"C:\\Data";
    ASSERT_TRUE(CreateDirectoryW(sFolder, nullptr));
    CStringArray trustees;
    trustees.Add(u"S-1-5-32-545");
    EXPECT_EQ(
        AddACEs(sFolder, ACE_OBJECT_FILE, &trustees, kTrusteeSids, GRANT_ACCESS, GENERIC_READ,
                SUB_CONTAINERS_AND_OBJECTS_INHERIT, kMergeDacl, kInheritingDacl, kLogFailure, kLogSuccess),
        0u);
    auto merged = ExplicitEntries(sFolder, SE_FILE_OBJECT);
    EXPECT_TRUE(Contains(merged, "S-1-5-32-545:"));
    const size_t nMerged = merged.size();

    CStringArray bad;
    bad.Add(u"S-1-5-18");
    bad.Add(u"not-a-sid");
    EXPECT_NE(AddACEs(sFolder, ACE_OBJECT_FILE, &bad, kTrusteeSids, GRANT_ACCESS, GENERIC_ALL, 3,
                      kReplaceDacl, kInheritingDacl, kLogFailure, kQuietSuccess),
              0u);
    EXPECT_EQ(ExplicitEntries(sFolder, SE_FILE_OBJECT).size(), nMerged);  // nothing changed

    CStringArray system;
    system.Add(u"S-1-5-18");
    EXPECT_EQ(AddACEs(sFolder, ACE_OBJECT_FILE, &system, kTrusteeSids, GRANT_ACCESS, GENERIC_ALL, 3,
                      kReplaceDacl, kProtectDacl, kLogFailure, kQuietSuccess),
              0u);
    auto replaced = ExplicitEntries(sFolder, SE_FILE_OBJECT);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_TRUE(Contains(replaced, "S-1-5-18:"));
    EXPECT_EQ(AddACEs(sFolder, ACE_OBJECT_FILE, nullptr, kTrusteeSids, GRANT_ACCESS, 0, 0, kReplaceDacl,
                      kInheritingDacl, kQuietFailure, kQuietSuccess),
              87u);

    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\KavAcl", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &hKey, nullptr),
              0);
    RegCloseKey(hKey);
    CStringArray names;
    names.Add(u"alice");
    EXPECT_EQ(AddACEs(u"MACHINE\\Software\\KavAcl", ACE_OBJECT_REGISTRY_KEY, &names, kTrusteeNames,
                      DENY_ACCESS, KEY_SET_VALUE, 0, kMergeDacl, kInheritingDacl, kLogFailure, kQuietSuccess),
              0u);
    bool bDeny = false;
    for (const auto& e : ExplicitEntries(u"MACHINE\\Software\\KavAcl", SE_REGISTRY_KEY))
        bDeny |= e.find(":3:") != std::string::npos;
    EXPECT_TRUE(bDeny);
}

TEST_F(SecurityTest, PrivilegesAndGroups) {
    EXPECT_EQ(SetPrivilege(u"SeBackupPrivilege", kEnable, kLogFailure, kLogSuccess), 0u);
    EXPECT_EQ(SetPrivilege(u"SeNoSuchPrivilege", kEnable, kQuietFailure, kQuietSuccess),
              static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));

    // A process running as alice does not hold the backup privilege.
    std::shared_ptr<kav::core::KObject> token;
    ASSERT_EQ(
        kav::security::CreateAccountToken(*m_machine, u"alice", 1, LOGON32_LOGON_INTERACTIVE, false, token),
        0u);
    kav::core::ProcessParams params;
    params.imagePath = u"C:\\Windows\\alice.exe";
    params.token = token;
    auto process = m_machine->CreateProcessObject(params);
    DWORD rc = 0;
    {
        kav::core::CThreadScope scope(process);
        rc = SetPrivilege(u"SeBackupPrivilege", kEnable, kLogFailure, kQuietSuccess);
    }
    EXPECT_EQ(rc, 1300u);

    HANDLE hAdmin = Logon(u"admin", u".", u"admin-pw");
    HANDLE hAlice = Logon(u"alice", u".", u"alice-pw");
    EXPECT_TRUE(IsTokenMemberOfAdministrators(hAdmin));  // the filtered token counts
    EXPECT_FALSE(IsTokenMemberOfAdministrators(hAlice));
    HANDLE hAdminImp = Impersonation(hAdmin), hAliceImp = Impersonation(hAlice);
    BOOL bMember = TRUE;
    EXPECT_EQ(UserIsMemberOfGroup(hAliceImp, u"Users", kAtLogon, kLogFailure, kLogResult, &bMember), 0u);
    EXPECT_TRUE(bMember);
    EXPECT_EQ(UserIsMemberOfGroup(hAliceImp, u"No Such Group", kAtLogon, kLogFailure, kLogResult, &bMember),
              1332u);
    EXPECT_FALSE(bMember);
    EXPECT_EQ(UserIsMemberOfGroup(hAliceImp, u"Users", kAtLogon, kLogFailure, kLogResult, nullptr), 87u);
    for (HANDLE h : {hAdmin, hAlice, hAdminImp, hAliceImp}) CloseHandle(h);

    auto lines = ReadLogLines(KavConfig::GetInstance().GetLogFilePath());
    bool bMisconfiguration = false;
    for (const auto& l : lines)
        bMisconfiguration |= Narrow(l).find(
                                 "UserIsMemberOfGroup: Group name <No Such Group> was not found! Please "
                                 "correct the misconfiguration.") != std::string::npos;
    EXPECT_TRUE(bMisconfiguration);
}

TEST_F(SecurityTest, LogonSessionLookups) {
    HANDLE h = Logon(u"jdoe", u"CORP", u"jdoe-pw");
    CString sSid = u"unchanged";
    EXPECT_EQ(GetSidFromSessions(u"JDOE", u"corp", &sSid), 0u);
    EXPECT_EQ(sSid, u"S-1-5-21-1000-2000-3000-1105");
    sSid = u"unchanged";
    EXPECT_EQ(GetSidFromSessions(u"nobody", u"CORP", &sSid), 0u);
    EXPECT_EQ(sSid, u"unchanged");
    EXPECT_EQ(GetSidFromSessions(CString(), u"CORP", &sSid), 87u);
    CloseHandle(h);
}

// Users come and go while a logon looks for its user's session: one that ended after the list was
// taken is passed over, not the end of the look (nor a failed logon for someone else).
TEST_F(SecurityTest, ASessionEndedAfterTheListWasTakenIsPassedOver) {
    HANDLE hGone = Logon(u"alice", u".", u"alice-pw");
    HANDLE h = Logon(u"jdoe", u"CORP", u"jdoe-pw");
    CLogonSessions sessions;
    ASSERT_EQ(sessions.Enumerate(), 0u);
    CloseHandle(hGone);  // its last token: the session ends
    CString sSid;
    EXPECT_EQ(GetSidFromSessions(sessions, u"jdoe", u"CORP", &sSid), 0u);
    EXPECT_EQ(sSid, u"S-1-5-21-1000-2000-3000-1105");
    // A session found gone is no error in the log.
    for (const auto& line : ReadLogLines(KavConfig::GetInstance().GetLogFilePath()))
        EXPECT_EQ(line.find(u"LsaGetLogonSessionData failed"), std::u16string::npos) << Narrow(line);
    CloseHandle(h);
}

// An account removed and made again under its name is another account (another SID), while a
// logon session of the removed one may live on (a token of it still held): the look-up by name
// for the new account's logon answers with the new account's SID.
TEST_F(SecurityTest, AnAccountMadeAgainUnderItsNameIsFoundByItsOwnLogon) {
    const auto sidOf = [](HANDLE token) { return CString(kav::testing::TokenSidString(token).c_str()); };
    HANDLE hRemoved = Logon(u"alice", u".", u"alice-pw");
    const CString sRemoved = sidOf(hRemoved);
    ASSERT_EQ(NetUserDel(nullptr, u"alice"), static_cast<NET_API_STATUS>(NERR_Success));
    ASSERT_EQ(kav::security::CreateLocalAccount(*m_machine, u"alice", u"new-pw", false), ERROR_SUCCESS);
    HANDLE h = Logon(u"alice", u".", u"new-pw");
    const CString sNew = sidOf(h);
    ASSERT_NE(sNew, sRemoved);
    WCHAR szDomain[64];
    DWORD nDomain = 64, nName = 64;
    WCHAR szName[64];
    SID_NAME_USE use;
    PSID pSid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(sNew, &pSid));
    ASSERT_TRUE(LookupAccountSidW(nullptr, pSid, szName, &nName, szDomain, &nDomain, &use));
    LocalFree(pSid);
    CString sSid;
    EXPECT_EQ(GetSidFromSessions(u"alice", szDomain, &sSid), 0u);
    EXPECT_EQ(std::u16string(sSid), std::u16string(sNew))
        << "the removed account's: " << Narrow(std::u16string(sRemoved));
    CloseHandle(h);
    CloseHandle(hRemoved);
}

// A session's number is given again once its session ends, while its user's logon session may
// live on (a token of it still held): asked for a number, the look-up answers with the user of the
// session that has it now, not with the user of a session that had it before.
TEST_F(SecurityTest, ASessionNumberGivenAgainAnswersForItsNewUser) {
    const auto start = [&](const char16_t* user) {
        kav::logon::LogonRequest request;
        request.user = user;
        request.trusted = true;
        DWORD id = 0;
        EXPECT_EQ(kav::logon::CreateSession(*m_machine, request, &id), 0u);
        EXPECT_EQ(kav::logon::AuthenticateSession(*m_machine, id, request), 0u);
        return id;
    };
    const DWORD first = start(u"alice");
    HANDLE kept = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(first, &kept));  // alice's logon session outlives her session
    ASSERT_EQ(kav::logon::EndSession(*m_machine, first), 0u);
    const DWORD again = start(u"admin");
    ASSERT_EQ(again, first);
    CString sSid, sUser, sDomain;
    EXPECT_EQ(GetUserInfoFromSessionId(again, &sSid, &sUser, &sDomain), 0u);
    EXPECT_EQ(sUser.CompareNoCase(u"admin"), 0) << Narrow(std::u16string(sUser));
    CloseHandle(kept);
    kav::logon::EndSession(*m_machine, again);
}

TEST_F(SecurityTest, UserNameExEscapesSlashesAndFlagsTheNetwork) {
    HANDLE h = Logon(u"web/ops", u"CORP", u"z");
    HANDLE hImp = Impersonation(h);
    CImpersonator guard(hImp, TRUE, FALSE);
    ASSERT_EQ(guard.ImpersonateClientStart(), 0u);
    CString sName;
    EXPECT_EQ(GetUserNameExAPIWrapper(NameFullyQualifiedDN, &sName, TRUE), 0u);
    EXPECT_EQ(sName, u"CN=web\\/ops,OU=Staff,DC=corp,DC=example,DC=com");
    EXPECT_EQ(GetUserNameExAPIWrapper(NameFullyQualifiedDN, nullptr, TRUE), 87u);

    kav::security::SetDomainControllerReachable(*m_machine, false);
    KavConfig::GetInstance().SetOfflineSupport(1);
    NetworkDetection::GetInstance().m_bNetworkAvailable = 1;
    DWORD rc = 0;
    RunAdvancingClock([&] {
        SetThreadToken(nullptr, hImp);
        rc = GetUserNameExAPIWrapper(NameFullyQualifiedDN, &sName, TRUE);
        SetThreadToken(nullptr, nullptr);
    });
    EXPECT_EQ(rc, 1355u);
    EXPECT_EQ(NetworkDetection::GetInstance().m_bNetworkAvailable, 0);
    EXPECT_EQ(guard.ImpersonateClientStop(), 0u);
    CloseHandle(hImp);
    CloseHandle(h);
}

TEST_F(SecurityTest, NetworkDetectionCachesItsAnswer) {
    NetworkDetection& network = NetworkDetection::GetInstance();
    network.m_bNetworkAvailable = 0;
    network.m_tLastCheck = 0;
    kav::security::SetNetworkAlive(*m_machine, false);
    EXPECT_FALSE(network.CheckForNetwork(FALSE));
    EXPECT_EQ(network.m_tLastCheck, 0);  // only a live LAN is remembered
    kav::security::SetNetworkAlive(*m_machine, true);
    kav::security::SetDomainControllerReachable(*m_machine, false);
    EXPECT_FALSE(network.CheckForNetwork(FALSE));
    EXPECT_NE(network.m_tLastCheck, 0);
    kav::security::SetDomainControllerReachable(*m_machine, true);
    EXPECT_FALSE(network.CheckForNetwork(FALSE));  // within 120 s: not tested again
    EXPECT_TRUE(network.CheckForNetwork(TRUE));
    kav::security::SetNetworkAlive(*m_machine, false);
    EXPECT_TRUE(network.CheckForNetwork(FALSE));  // available until a failure is flagged
    network.FlagNetworkIssue();
    kav::security::SetNetworkAlive(*m_machine, true);
    EXPECT_FALSE(network.CheckForNetwork(FALSE));
    Clock().AdvanceMs(121 * 1000);
    EXPECT_TRUE(network.CheckForNetwork(FALSE));
    CStringArray controllers;
    EnumerateDCs(controllers);
    ASSERT_EQ(controllers.GetSize(), 1);
    EXPECT_NE(Narrow(controllers[0].GetString()).find("DC1"), std::string::npos);
    network.m_bNetworkAvailable = 0;
}

TEST_F(SecurityTest, ImpersonationGuard) {
    HANDLE h = Logon(u"alice", u".", u"alice-pw");
    HANDLE hImp = Impersonation(h);
    CTlsUserData context;
    g_pTlsUserData = &context;
    KavConfig::GetInstance().SetLoggingEnabled(1);
    KavConfig::GetInstance().SetLogLevelRegistryActions(1);
    const size_t nBefore = ReadLogLines(KavConfig::GetInstance().GetLogFilePath()).size();
    {
        CImpersonator guard(hImp, TRUE, FALSE);
        EXPECT_EQ(guard.ImpersonateClientStart(), 0u);
        EXPECT_TRUE(context.m_bImpersonating);
        WCHAR name[64];
        DWORD n = 64;
        ASSERT_TRUE(GetUserNameW(name, &n));
        EXPECT_EQ(Narrow(name), "alice");
        LogMessage(0, 4, u"queued while impersonating");
        EXPECT_EQ(ReadLogLines(KavConfig::GetInstance().GetLogFilePath()).size(), nBefore);
        EXPECT_EQ(guard.ImpersonateClientStop(), 0u);
        EXPECT_EQ(guard.ImpersonateClientStop(), 0u);  // twice: nothing more
        EXPECT_FALSE(context.m_bImpersonating);
        EXPECT_EQ(guard.ImpersonateClientStart(), 0u);
    }  // the destructor reverts
    EXPECT_FALSE(context.m_bImpersonating);
    WCHAR name[64];
    DWORD n = 64;
    ASSERT_TRUE(GetUserNameW(name, &n));
    EXPECT_NE(Narrow(name), "alice");
    LogMessage(0, 4, u"after");
    // No success lines without the switch: only the two lines above reached the file.
    EXPECT_EQ(ReadLogLines(KavConfig::GetInstance().GetLogFilePath()).size(), nBefore + 2);

    CImpersonator bad(reinterpret_cast<HANDLE>(0x7777), FALSE, FALSE);
    EXPECT_NE(bad.ImpersonateClientStart(), 0u);
    EXPECT_FALSE(context.m_bImpersonating);
    g_pTlsUserData = nullptr;
    CloseHandle(hImp);
    CloseHandle(h);
}

// Any user may make named events, so one made under another user's dispatch name before the
// service makes its own must not become that user's lock: held unset it would stop every logon and
// logoff of the user, set for good it would let two run at once. The service's events live in a
// namespace only its own account can make or open.
TEST_F(SecurityTest, DispatchEventsNamePlantedByAnotherAccountIsNotTheUsersLock) {
    CTlsUserData context;
    g_pTlsUserData = &context;
    KavConfig::GetInstance().SetLoggingEnabled(1);
    HANDLE hAlice = Logon(u"alice", u".", u"alice-pw");
    kav::core::ProcessParams params;
    params.sessionId = 1;
    params.token = kav::core::ReferenceAnyHandle(hAlice);
    auto alicesProcess = m_machine->CreateProcessObject(params);
    const struct {
        const char* name;
        BOOL bManualReset;
        BOOL bSignalled;
    } cases[] = {{"held unset", FALSE, FALSE}, {"set for good", TRUE, TRUE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HANDLE> planted;
        {
            kav::core::CThreadScope asAlice(alicesProcess);
            for (LPCWSTR pszName : {TEXT("Global\\KavDispatchEvent#CORP#jdoe"), TEXT("KavDispatchEvent#CORP#jdoe"),
                                    TEXT("KavService\\KavDispatchEvent#CORP#jdoe")})
                planted.push_back(CreateEventW(nullptr, c.bManualReset, c.bSignalled, pszName));
        }
        HANDLE hEvent = GetDispatchBlockingNamedEvent(TEXT("CORP"), TEXT("jdoe"));
        ASSERT_NE(hEvent, nullptr);
        EXPECT_EQ(WaitForSingleObject(hEvent, 0), WAIT_OBJECT_0);
        // The same user's next dispatch meets the same event, now taken.
        HANDLE hNext = GetDispatchBlockingNamedEvent(TEXT("CORP"), TEXT("jdoe"));
        ASSERT_NE(hNext, nullptr);
        EXPECT_EQ(WaitForSingleObject(hNext, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        ASSERT_TRUE(SetEvent(hEvent));
        EXPECT_EQ(WaitForSingleObject(hNext, 0), WAIT_OBJECT_0);
        ASSERT_TRUE(SetEvent(hNext));
        CloseHandle(hNext);
        CloseHandle(hEvent);
        kav::core::CThreadScope asAlice(alicesProcess);
        for (HANDLE h : planted) {
            EXPECT_NE(h, nullptr);
            CloseHandle(h);
        }
    }
    EXPECT_EQ(LogLinesWith(u"GetDispatchBlockingNamedEvent: "), 0);
    // Nor can the user reach the service's events through its namespace.
    BYTE buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    ASSERT_EQ(ServiceAccountSid(buffer, sizeof(buffer)), 0u);
    {
        kav::core::CThreadScope asAlice(alicesProcess);
        HANDLE hBoundary = CreateBoundaryDescriptorW(TEXT("KavService"), 0);
        ASSERT_TRUE(AddSIDToBoundaryDescriptor(&hBoundary, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid));
        EXPECT_EQ(OpenPrivateNamespaceW(hBoundary, TEXT("KavService")), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        DeleteBoundaryDescriptor(hBoundary);
    }
    CloseHandle(hAlice);
    g_pTlsUserData = nullptr;
}

TEST_F(SecurityTest, ImpersonationOfTheRpcClient) {
    CImpersonator outsideCall(nullptr, TRUE, TRUE);
    EXPECT_NE(outsideCall.ImpersonateClientStart(), 0u);  // no call is being served
    auto lines = ReadLogLines(KavConfig::GetInstance().GetLogFilePath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(Narrow(lines[0]).find("ImpersonateClientStart: Impersonating a client failed with: "),
              std::string::npos);

    std::shared_ptr<kav::core::KObject> token;
    ASSERT_EQ(kav::security::CreateAccountToken(*m_machine, u"alice", 1, LOGON32_LOGON_INTERACTIVE, false, token), 0u);
    kav::security::BeginRpcCall(token);
    {
        CImpersonator guard(nullptr, TRUE, TRUE);
        EXPECT_EQ(guard.ImpersonateClientStart(), 0u);
        WCHAR name[64];
        DWORD n = 64;
        ASSERT_TRUE(GetUserNameW(name, &n));
        EXPECT_EQ(Narrow(name), "alice");
    }
    WCHAR name[64];
    DWORD n = 64;
    ASSERT_TRUE(GetUserNameW(name, &n));
    EXPECT_NE(Narrow(name), "alice");
    kav::security::EndRpcCall();
}

}  // namespace
