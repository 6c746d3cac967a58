// The domain directory shared by machines, as the security area serves it: domain accounts and
// logon, DC discovery, user names that need the controller, LSA domain information, NetUserGetInfo
// on the controller, domain-relative SDDL aliases, and what the controller and network switches
// take away. ADSI over the same directory is tested in platform/directory/tests.
#include <gtest/gtest.h>

#include <fstream>

#include "security/accounts.h"
#include "security/directory.h"
#include "security/internal.h"
#include "security/security.h"
#include "testing/domaintest.h"

using namespace kav::security;
using kav::testing::Narrow;

namespace {

using DirectoryTest = kav::testing::KavDomainTest;

// Follows one domain user from name to SID, to a logon token with its groups, and to the name
// formats seen while impersonating. Both the CORP\jdoe form and the user@domain form must resolve.
TEST_F(DirectoryTest, DomainAccountsResolveAndLogOn) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    WCHAR domain[64];
    DWORD cb = sizeof sid, cch = 64;
    SID_NAME_USE use;
    ASSERT_WIN32_OK(LookupAccountNameW(nullptr, u"CORP\\jdoe", sid, &cb, domain, &cch, &use));
    EXPECT_EQ(Narrow(SidString(Bytes(sid, sid + cb))), "S-1-5-21-1000-2000-3000-1105");
    EXPECT_EQ(Narrow(domain), "CORP");
    // Both sizes are in/out and now hold the previous results, so they are reset to the full
    // capacities before the next lookup.
    cb = sizeof sid, cch = 64;
    ASSERT_WIN32_OK(LookupAccountNameW(nullptr, u"jdoe@corp.example.com", sid, &cb, domain, &cch, &use));
    EXPECT_EQ(use, SidTypeUser);
    WCHAR name[64];
    DWORD cchName = 64;
    cch = 64;
    Bytes domainUsers = SidOf(u"S-1-5-21-1000-2000-3000-513");
    ASSERT_WIN32_OK(LookupAccountSidW(nullptr, domainUsers.data(), name, &cchName, domain, &cch, &use));
    EXPECT_EQ(Narrow(name), "Domain Users");

    HANDLE bad = nullptr;
    EXPECT_WIN32_FAIL(LogonUserW(u"jdoe", u"CORP", u"nope", LOGON32_LOGON_INTERACTIVE, 0, &bad),
                      ERROR_LOGON_FAILURE);
    HANDLE jdoe = LogonJdoe();
    ASSERT_TRUE(jdoe);
    HANDLE imp = nullptr;
    // CheckTokenMembership needs an impersonation token, so the logon token is duplicated as one.
    ASSERT_WIN32_OK(
        DuplicateTokenEx(jdoe, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &imp));
    // Membership must cover a domain group (RID 1200), Domain Users (RID 513) and the machine's
    // own built-in Users group, which shows that domain and local groups are both in the token.
    for (const char16_t* group :
         {u"S-1-5-21-1000-2000-3000-1200", u"S-1-5-21-1000-2000-3000-513", u"S-1-5-32-545"}) {
        Bytes g = SidOf(group);
        BOOL member = FALSE;
        ASSERT_WIN32_OK(CheckTokenMembership(imp, g.data(), &member));
        EXPECT_TRUE(member) << Narrow(group);
    }

    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(jdoe));
    DWORD err;
    EXPECT_EQ(UserNameEx(NameSamCompatible, &err), "CORP\\jdoe");
    EXPECT_EQ(UserNameEx(NameDnsDomain, &err), "corp.example.com\\jdoe");
    EXPECT_EQ(UserNameEx(NameFullyQualifiedDN, &err), "CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com");
    EXPECT_EQ(UserNameEx(NameUserPrincipal, &err), "jdoe@corp.example.com");
    // The last name check must run as the process itself, so impersonation ends first.
    RevertToSelf();
    EXPECT_EQ(UserNameEx(NameSamCompatible, &err), "CORP\\PC1$");  // SYSTEM acts as the computer
    CloseHandle(imp);
    CloseHandle(jdoe);
}

// Switches off the controller and then the network, and checks which calls fail, with which code,
// and which still answer from what the machine already knows.
TEST_F(DirectoryTest, ControllerAndNetworkSwitches) {
    PDOMAIN_CONTROLLER_INFOW dc = nullptr;
    ASSERT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr,
                           DS_DIRECTORY_SERVICE_REQUIRED | DS_RETURN_DNS_NAME, &dc),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Narrow(dc->DomainControllerName), "\\\\DC1.corp.example.com");
    EXPECT_EQ(Narrow(dc->DomainControllerAddress), "\\\\10.0.0.10");
    EXPECT_EQ(dc->DomainControllerAddressType, static_cast<ULONG>(DS_INET_ADDRESS));
    EXPECT_EQ(Narrow(dc->DomainName), "corp.example.com");
    EXPECT_EQ(Narrow(dc->DcSiteName), "HQ");
    EXPECT_EQ(dc->DomainGuid.Data1, 0x6B29FC40u);
    NetApiBufferFree(dc);
    // An unknown domain name gives the same error as an unreachable controller does below.
    EXPECT_EQ(DsGetDcNameW(nullptr, u"OTHER", nullptr, nullptr, 0, &dc),
              static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    DWORD flags = 0;
    EXPECT_TRUE(IsNetworkAlive(&flags));

    // This logon has to come before the controller goes away, because the LogonUserW call further
    // down shows that a new one then fails.
    HANDLE jdoe = LogonJdoe();
    SetDomainControllerReachable(Machine(), false);
    EXPECT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &dc),
              static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    // A failed call must clear the out pointer, so that a caller cannot use or free a stale one.
    EXPECT_EQ(dc, nullptr);
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(jdoe));
    DWORD err;
    EXPECT_EQ(UserNameEx(NameSamCompatible, &err),
              "CORP\\jdoe");  // known from the logon, no controller needed
    // The return value is ignored because only the error code matters here. The distinguished name
    // and the DNS form both need the controller, unlike the SAM name above.
    UserNameEx(NameFullyQualifiedDN, &err);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    UserNameEx(NameDnsDomain, &err);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    RevertToSelf();
    HANDLE h = nullptr;
    // The rejected-password code, ERROR_LOGON_FAILURE, would be wrong here: with no controller to
    // ask, the password cannot be judged.
    EXPECT_WIN32_FAIL(LogonUserW(u"jdoe", u"CORP", u"jdoe-pw", LOGON32_LOGON_INTERACTIVE, 0, &h),
                      ERROR_NO_LOGON_SERVERS);
    // The domain's identity stays known locally.
    LSA_HANDLE policy = nullptr;
    ASSERT_EQ(LsaOpenPolicy(nullptr, nullptr, POLICY_VIEW_LOCAL_INFORMATION, &policy), STATUS_SUCCESS);
    PPOLICY_DNS_DOMAIN_INFO info = nullptr;
    ASSERT_EQ(LsaQueryInformationPolicy(policy, PolicyDnsDomainInformation, reinterpret_cast<PVOID*>(&info)),
              STATUS_SUCCESS);
    // Length counts bytes, not characters, and the buffer need not end in a null. "CORP" has
    // Length 8, so 4 characters are copied.
    EXPECT_EQ(Narrow(std::u16string(info->Name.Buffer, info->Name.Length / 2)), "CORP");
    EXPECT_EQ(Narrow(std::u16string(info->DnsDomainName.Buffer, info->DnsDomainName.Length / 2)),
              "corp.example.com");
    EXPECT_EQ(Narrow(SidString(SidBytes(info->Sid))), "S-1-5-21-1000-2000-3000");
    LsaFreeMemory(info);
    LsaClose(policy);

    // The controller is switched back on first, so the failures that follow can only come from the
    // network switch.
    SetDomainControllerReachable(Machine(), true);
    SetNetworkAlive(Machine(), false);
    // A value planted to prove that IsNetworkAlive sets the last error itself. FALSE with
    // ERROR_SUCCESS means there is no network, as opposed to a call that failed.
    SetLastError(1234);
    EXPECT_FALSE(IsNetworkAlive(&flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &dc),
              static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    SetNetworkAlive(Machine(), true);
    // Turning the network back on is enough for discovery to work again; the earlier failure must
    // not stick.
    ASSERT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &dc), static_cast<DWORD>(ERROR_SUCCESS));
    NetApiBufferFree(dc);
    CloseHandle(jdoe);
}

// A null server name asks the local machine and \\DC1 asks the controller. The level selects the
// structure returned, so each cast must match the level passed: 1 for USER_INFO_1, 4 for
// USER_INFO_4.
TEST_F(DirectoryTest, NetUserInfoFromMachineAndController) {
    ASSERT_EQ(CreateLocalAccount(Machine(), u"alice", u"a", false), ERROR_SUCCESS);
    LPBYTE buf = nullptr;
    ASSERT_EQ(NetUserGetInfo(nullptr, u"alice", 1, &buf), static_cast<DWORD>(NERR_Success));
    auto* local = reinterpret_cast<USER_INFO_1*>(buf);
    EXPECT_EQ(Narrow(local->usri1_name), "alice");
    EXPECT_EQ(local->usri1_priv, static_cast<DWORD>(USER_PRIV_USER));
    // The structure has a password field, but a query must leave it null.
    EXPECT_EQ(local->usri1_password, nullptr);
    NetApiBufferFree(buf);
    ASSERT_EQ(NetUserGetInfo(u"\\\\DC1", u"jdoe", 4, &buf), static_cast<DWORD>(NERR_Success));
    auto* domain = reinterpret_cast<USER_INFO_4*>(buf);
    EXPECT_EQ(Narrow(domain->usri4_profile), "\\\\fs1\\profiles\\jdoe");
    EXPECT_EQ(Narrow(domain->usri4_home_dir), "\\\\fs1\\home\\jdoe");
    EXPECT_EQ(Narrow(SidString(SidBytes(domain->usri4_user_sid))), "S-1-5-21-1000-2000-3000-1105");
    NetApiBufferFree(buf);
    EXPECT_EQ(NetUserGetInfo(nullptr, u"nobody", 1, &buf), static_cast<DWORD>(NERR_UserNotFound));
    // Uses an account that exists, so the bad level is the only possible cause of the error.
    EXPECT_EQ(NetUserGetInfo(nullptr, u"alice", 99, &buf), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    SetDomainControllerReachable(Machine(), false);
    // An unreachable server must be reported as such, not as an unknown user, since jdoe was found
    // a moment ago.
    EXPECT_EQ(NetUserGetInfo(u"\\\\DC1", u"jdoe", 4, &buf), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
}

// DA and DU stand for RIDs 512 and 513 in the joined domain, while LA belongs to the machine's own
// account domain. Reading and writing must use the same domain for each alias, or the round trip
// changes the meaning.
TEST_F(DirectoryTest, DomainRelativeSddlAliases) {
    Sd sd;
    ASSERT_EQ(SddlToSd(u"O:DAG:DUD:(A;;FA;;;LA)(A;;FR;;;DC)", sd), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Narrow(SidString(sd.owner)), "S-1-5-21-1000-2000-3000-512");
    EXPECT_EQ(Narrow(SidString(sd.group)), "S-1-5-21-1000-2000-3000-513");
    // The LA entry's SID must begin with the machine SID, not the domain's.
    EXPECT_TRUE(SidPrefixOf(State(Machine()).m_machineSid, sd.dacl->aces[0].sid));
    std::u16string text;
    SdToSddl(sd, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, text);
    EXPECT_EQ(Narrow(text), "O:DAG:DUD:(A;;FA;;;LA)(A;;FR;;;DC)");
    // Another domain's groups are written out as SIDs.
    ASSERT_EQ(SddlToSd(u"O:S-1-5-21-9-9-9-512", sd), static_cast<DWORD>(ERROR_SUCCESS));
    // The same string is reused, so the exact match below also requires SdToSddl to replace the
    // old text rather than append to it.
    SdToSddl(sd, OWNER_SECURITY_INFORMATION, text);
    EXPECT_EQ(Narrow(text), "O:S-1-5-21-9-9-9-512");
}

// Two machines share one directory: an edit is seen by both, the switches are each machine's own.
TEST_F(DirectoryTest, MachinesShareTheDirectoryButNotTheSwitches) {
    // PC2's Path names the first machine's directory folder, which is what makes the two share
    // accounts.
    auto pc2 =
        BootMachine("PC2", "[machine]\nNetbiosDomain=CORP\nDnsDomain=corp.example.com\n[directory]\nPath=" +
                               (TempDir() / "directory").string() + "\n");
    ASSERT_TRUE(pc2);
    // Reduces a lookup to its error code. It takes no machine argument: the answer depends on the
    // machine the calling thread is running on.
    auto lookup = [](const char16_t* name) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        WCHAR domain[64];
        DWORD cb = sizeof sid, cch = 64;
        SID_NAME_USE use;
        return LookupAccountNameW(nullptr, name, sid, &cb, domain, &cch, &use) ? ERROR_SUCCESS
                                                                               : GetLastError();
    };
    EXPECT_EQ(lookup(u"CORP\\newhire"), static_cast<DWORD>(ERROR_NONE_MAPPED));
    // The temporary stream closes at the end of this statement, so the new section is on disk
    // before the next lookup. That lookup must see the edit even though the same name has just
    // failed.
    std::ofstream(TempDir() / "directory" / "directory.ini", std::ios::app) << "\n[user:newhire]\nRid=1300\n";
    EXPECT_EQ(lookup(u"CORP\\newhire"), static_cast<DWORD>(ERROR_SUCCESS));

    SetDomainControllerReachable(Machine(), false);
    // With the controller unreachable, a domain name that exists gives the same error as one that
    // does not.
    EXPECT_EQ(lookup(u"CORP\\newhire"), static_cast<DWORD>(ERROR_NONE_MAPPED));
    {
        // Moves this thread onto PC2 until the block ends. The same lookup now succeeds, because
        // only the first machine's controller switch is off.
        kav::core::CThreadScope onPc2(pc2->SystemProcess());
        EXPECT_EQ(lookup(u"CORP\\newhire"), static_cast<DWORD>(ERROR_SUCCESS));
        PDOMAIN_CONTROLLER_INFOW dc = nullptr;
        ASSERT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &dc),
                  static_cast<DWORD>(ERROR_SUCCESS));
        NetApiBufferFree(dc);
        // Each machine has its own account domain.
        EXPECT_NE(State(*pc2).m_machineSid, State(Machine()).m_machineSid);
    }
}

}  // namespace
