// The domain directory shared by machines: domain accounts and logon, DC discovery, user names
// that need the controller, LSA domain information, ADSI binding and searching with escaped
// filter values, and what the controller and network switches take away.
#include <gtest/gtest.h>

#include <fstream>

#include "com/com.h"
#include "security/accounts.h"
#include "security/adsi.h"
#include "security/directory.h"
#include "security/internal.h"
#include "security/security.h"
#include "testing/machinetest.h"

using namespace kav::security;
using kav::testing::KavMachineTest;
using kav::testing::Narrow;

namespace {

// Account SIDs are the domain's Sid with the Rid added, so Rid=1105 makes jdoe
// S-1-5-21-1000-2000-3000-1105. The odd names are chosen for the tests below: smith(c) and its
// display name hold filter metacharacters, web/ops holds a path separator, and smithers shares a
// prefix with smith(c) so that a wildcard catches both. OU=Workstations has no section of its own
// and appears just in PC1's DN.
const char* kDirectory = R"([domain]
DnsName=corp.example.com
NetbiosName=CORP
Sid=S-1-5-21-1000-2000-3000
Guid={6B29FC40-CA47-1067-B31D-00DD010662DA}

[dc:DC1]
Address=10.0.0.10
Site=HQ

[ou:Staff]
DN=OU=Staff,DC=corp,DC=example,DC=com

[group:Staff]
Rid=1200
DN=CN=Staff,OU=Staff,DC=corp,DC=example,DC=com

[user:jdoe]
Rid=1105
DN=CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com
password=jdoe-pw
displayName=John Doe
userPrincipalName=jdoe@corp.example.com
memberOf=CN=Staff,OU=Staff,DC=corp,DC=example,DC=com
homeDirectory=\\fs1\home\jdoe
profilePath=\\fs1\profiles\jdoe
TerminalServicesProfilePath=\\fs1\tsprofiles\jdoe
TerminalServicesHomeDirectory=\\fs1\tshome\jdoe

[user:smith(c)]
Rid=1106
DN=CN=Smith (Contractor) *,OU=Staff,DC=corp,DC=example,DC=com
displayName=Smith (Contractor) *
password=x

[user:smithers]
Rid=1107
displayName=Smithers
password=y

[user:web/ops]
Rid=1108
DN=CN=web/ops,OU=Staff,DC=corp,DC=example,DC=com
password=z

[computer:PC1]
Rid=1500
DN=CN=PC1,OU=Workstations,DC=corp,DC=example,DC=com
)";

// RFC 4515 escaping, as the system's directory lookups do it.
std::u16string Escape(std::u16string_view v) {
    std::u16string out;
    for (char16_t c : v) {
        // Each input character is mapped once, so a backslash that an escape adds is not escaped
        // again. "smith(c)" comes out as smith\28c\29, and a lone "*" as \2a.
        if (c == u'*')
            out += u"\\2a";
        else if (c == u'(')
            out += u"\\28";
        else if (c == u')')
            out += u"\\29";
        else if (c == u'\\')
            out += u"\\5c";
        else if (c == 0)
            out += u"\\00";
        else
            out += c;
    }
    return out;
}

// Holds one COM reference and releases it at the end of the scope, including when a failed ASSERT
// leaves the test early.
template <class T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
    // Hands out the address of p without releasing what p already holds, so it should be given to
    // a call while p is still null.
    void** Out() { return reinterpret_cast<void**>(&p); }
    T* operator->() { return p; }
};

// Takes ownership of b and frees it, so the caller must not use it again. The length comes from
// SysStringLen and not from a terminator. A null BSTR gives "<null>", which makes a failed
// comparison readable, and SysFreeString accepts null.
std::string TakeBstr(BSTR b) {
    std::string s = b ? Narrow(std::u16string(b, SysStringLen(b))) : "<null>";
    SysFreeString(b);
    return s;
}

// Fixture for a machine joined to CORP: it writes the directory file, points the machine's
// configuration at it, and offers helpers for logging jdoe on, asking for the thread's user name
// and searching.
class DirectoryTest : public KavMachineTest {
protected:
    std::string MachineConfigText() override {
        std::filesystem::create_directories(TempDir() / "directory");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the configuration naming its folder is returned.
        std::ofstream(TempDir() / "directory" / "directory.ini") << kDirectory;
        return "[machine]\nNetbiosDomain=CORP\nDnsDomain=corp.example.com\n[directory]\nPath=" +
               (TempDir() / "directory").string() + "\n";
    }
    void TearDown() override {
        // A failed ASSERT during impersonation returns from the test body past its own
        // RevertToSelf. Reverting here makes the base teardown run under the process identity
        // again.
        RevertToSelf();
        KavMachineTest::TearDown();
    }
    // Uses EXPECT because ASSERT needs a function returning void. A failed logon therefore comes
    // back as a null handle, and a good one must be closed by the caller.
    HANDLE LogonJdoe() {
        HANDLE h = nullptr;
        EXPECT_WIN32_OK(LogonUserW(u"jdoe", u"CORP", u"jdoe-pw", LOGON32_LOGON_INTERACTIVE, 0, &h));
        return h;
    }
    // Asks for the name of whoever the thread acts as now, so the answer changes with
    // impersonation. Failure gives an empty string and the code in *error; success leaves *error
    // at 0.
    std::string UserNameEx(EXTENDED_NAME_FORMAT format, DWORD* error) {
        WCHAR buf[256];
        // In and out count in characters, matching the size of buf.
        ULONG n = 256;
        *error = 0;
        if (!GetUserNameExW(format, buf, &n)) {
            *error = GetLastError();
            return "";
        }
        return Narrow(buf);
    }
    // Runs a subtree search from the domain root and returns the sAMAccountNames found.
    std::vector<std::string> Search(const std::u16string& filter, HRESULT* result = nullptr) {
        ComPtr<IDirectorySearch> search;
        EXPECT_EQ(ADsGetObject(u"LDAP://DC=corp,DC=example,DC=com", IID_IDirectorySearch, search.Out()),
                  S_OK);
        std::vector<std::string> names;
        if (!search.p) return names;
        ADS_SEARCHPREF_INFO pref{};
        pref.dwSearchPref = ADS_SEARCHPREF_SEARCH_SCOPE;
        pref.vValue.dwType = ADSTYPE_INTEGER;
        pref.vValue.Integer = ADS_SCOPE_SUBTREE;
        EXPECT_EQ(search->SetSearchPreference(&pref, 1), S_OK);
        // The two requested attributes limit what a row carries. The interface takes non-const
        // strings, hence the casts.
        LPWSTR attrs[] = {const_cast<LPWSTR>(u"sAMAccountName"), const_cast<LPWSTR>(u"objectSid")};
        ADS_SEARCH_HANDLE h = nullptr;
        HRESULT hr = search->ExecuteSearch(const_cast<LPWSTR>(filter.c_str()), attrs, 2, &h);
        // Stored before the early return, because a refused filter and a filter without matches
        // both return an empty list and the caller can tell them apart by this value alone.
        if (result) *result = hr;
        if (FAILED(hr)) return names;
        // The loop compares with S_OK and not with SUCCEEDED, because S_ADS_NOMORE_ROWS is itself
        // a success code and would keep the loop going. A real error also ends the loop, and the
        // check after it tells the two apart.
        for (hr = search->GetFirstRow(h); hr == S_OK; hr = search->GetNextRow(h)) {
            ADS_SEARCH_COLUMN col;
            EXPECT_EQ(search->GetColumn(h, const_cast<LPWSTR>(u"sAMAccountName"), &col), S_OK);
            EXPECT_EQ(col.dwADsType, ADSTYPE_CASE_IGNORE_STRING);
            // Copied into a std::string before FreeColumn, since the value belongs to the column.
            // Each column is freed before col is filled again.
            names.push_back(Narrow(col.pADsValues[0].CaseIgnoreString));
            search->FreeColumn(&col);
            EXPECT_EQ(search->GetColumn(h, const_cast<LPWSTR>(u"objectSid"), &col), S_OK);
            EXPECT_EQ(col.dwADsType, ADSTYPE_OCTET_STRING);
            EXPECT_TRUE(IsValidSid(col.pADsValues[0].OctetString.lpValue));
            search->FreeColumn(&col);
            // homeDirectory was not requested, so it must be reported as not set even on jdoe's
            // row, although his entry has one.
            EXPECT_EQ(search->GetColumn(h, const_cast<LPWSTR>(u"homeDirectory"), &col), E_ADS_COLUMN_NOT_SET);
        }
        EXPECT_EQ(hr, S_ADS_NOMORE_ROWS);
        search->CloseSearchHandle(h);
        return names;
    }
};

TEST_F(DirectoryTest, DomainAccountsResolveAndLogOn) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    WCHAR domain[64];
    // Both sizes are in and out, cb in bytes and cch in characters. They are set again before
    // later calls because a call may leave the used length in them, here 28 bytes for a SID with
    // five subauthorities (8 + 5 * 4).
    DWORD cb = sizeof sid, cch = 64;
    SID_NAME_USE use;
    ASSERT_WIN32_OK(LookupAccountNameW(nullptr, u"CORP\\jdoe", sid, &cb, domain, &cch, &use));
    EXPECT_EQ(Narrow(SidString(Bytes(sid, sid + cb))), "S-1-5-21-1000-2000-3000-1105");
    EXPECT_EQ(Narrow(domain), "CORP");
    cb = sizeof sid, cch = 64;
    // The same account by its user principal name instead of DOMAIN\name.
    ASSERT_WIN32_OK(LookupAccountNameW(nullptr, u"jdoe@corp.example.com", sid, &cb, domain, &cch, &use));
    EXPECT_EQ(use, SidTypeUser);
    WCHAR name[64];
    DWORD cchName = 64;
    cch = 64;
    // No section of the directory text has Rid 513, so the name "Domain Users" has to come from
    // the domain's well-known groups.
    Bytes domainUsers = SidOf(u"S-1-5-21-1000-2000-3000-513");
    ASSERT_WIN32_OK(LookupAccountSidW(nullptr, domainUsers.data(), name, &cchName, domain, &cch, &use));
    EXPECT_EQ(Narrow(name), "Domain Users");

    HANDLE bad = nullptr;
    EXPECT_WIN32_FAIL(LogonUserW(u"jdoe", u"CORP", u"nope", LOGON32_LOGON_INTERACTIVE, 0, &bad),
                      ERROR_LOGON_FAILURE);
    HANDLE jdoe = LogonJdoe();
    ASSERT_TRUE(jdoe);
    HANDLE imp = nullptr;
    // CheckTokenMembership wants an impersonation token, while an interactive logon returns a
    // primary one, so the token is duplicated first.
    ASSERT_WIN32_OK(
        DuplicateTokenEx(jdoe, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &imp));
    // The three groups reach the token in different ways: 1200 is the Staff group named by jdoe's
    // memberOf, while 513 (Domain Users) and S-1-5-32-545 (the local Users group) are not
    // mentioned in his entry at all.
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
    RevertToSelf();
    EXPECT_EQ(UserNameEx(NameSamCompatible, &err), "CORP\\PC1$");  // SYSTEM acts as the computer
    CloseHandle(imp);
    CloseHandle(jdoe);
}

TEST_F(DirectoryTest, ControllerAndNetworkSwitches) {
    PDOMAIN_CONTROLLER_INFOW dc = nullptr;
    // DS_RETURN_DNS_NAME asks for DNS forms, so the section name DC1 and the domain's DnsName join
    // into DC1.corp.example.com. The name and the address both carry a leading double backslash.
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
    EXPECT_EQ(DsGetDcNameW(nullptr, u"OTHER", nullptr, nullptr, 0, &dc),
              static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    DWORD flags = 0;
    EXPECT_TRUE(IsNetworkAlive(&flags));

    // The logon must come before the controller is switched off, because a new one fails with
    // ERROR_NO_LOGON_SERVERS, as checked further down.
    HANDLE jdoe = LogonJdoe();
    SetDomainControllerReachable(Machine(), false);
    EXPECT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &dc),
              static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    // dc last pointed at a buffer that has been freed, so null here shows that a failing call
    // cleared the output instead of leaving the stale address.
    EXPECT_EQ(dc, nullptr);
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(jdoe));
    DWORD err;
    EXPECT_EQ(UserNameEx(NameSamCompatible, &err),
              "CORP\\jdoe");  // known from the logon, no controller needed
    // The returned string is ignored, as the error code is what matters. The DN and the DNS form
    // need the controller, unlike the SAM name above.
    UserNameEx(NameFullyQualifiedDN, &err);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    UserNameEx(NameDnsDomain, &err);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    RevertToSelf();
    HANDLE h = nullptr;
    EXPECT_WIN32_FAIL(LogonUserW(u"jdoe", u"CORP", u"jdoe-pw", LOGON32_LOGON_INTERACTIVE, 0, &h),
                      ERROR_NO_LOGON_SERVERS);
    void* obj = nullptr;
    EXPECT_EQ(ADsGetObject(u"LDAP://CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com", IID_IADs, &obj),
              HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
    DWORD adsErr = 0;
    WCHAR text[128], provider[64];
    // Reads the extended error the failed bind left for this thread, so no other ADSI call may
    // come between them. It is the bare Win32 code, without the HRESULT wrapping.
    ASSERT_EQ(ADsGetLastError(&adsErr, text, 128, provider, 64), S_OK);
    EXPECT_EQ(adsErr, static_cast<DWORD>(ERROR_DS_SERVER_DOWN));
    // The domain's identity stays known locally.
    LSA_HANDLE policy = nullptr;
    ASSERT_EQ(LsaOpenPolicy(nullptr, nullptr, POLICY_VIEW_LOCAL_INFORMATION, &policy), STATUS_SUCCESS);
    PPOLICY_DNS_DOMAIN_INFO info = nullptr;
    ASSERT_EQ(LsaQueryInformationPolicy(policy, PolicyDnsDomainInformation, reinterpret_cast<PVOID*>(&info)),
              STATUS_SUCCESS);
    // LSA strings count Length in bytes and need not be terminated: "CORP" has Length 8, and
    // halving it gives the 4 characters to copy.
    EXPECT_EQ(Narrow(std::u16string(info->Name.Buffer, info->Name.Length / 2)), "CORP");
    EXPECT_EQ(Narrow(std::u16string(info->DnsDomainName.Buffer, info->DnsDomainName.Length / 2)),
              "corp.example.com");
    EXPECT_EQ(Narrow(SidString(SidBytes(info->Sid))), "S-1-5-21-1000-2000-3000");
    LsaFreeMemory(info);
    LsaClose(policy);

    // The controller comes back before the network goes, so the failed lookup below can be due to
    // the network switch alone.
    SetDomainControllerReachable(Machine(), true);
    SetNetworkAlive(Machine(), false);
    // A planted value, so that ERROR_SUCCESS afterwards proves that IsNetworkAlive reset the last
    // error. That is how a caller tells "no network" from a call that failed.
    SetLastError(1234);
    EXPECT_FALSE(IsNetworkAlive(&flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &dc),
              static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    SetNetworkAlive(Machine(), true);
    ASSERT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &dc), static_cast<DWORD>(ERROR_SUCCESS));
    NetApiBufferFree(dc);
    CloseHandle(jdoe);
}

TEST_F(DirectoryTest, BindReadsAttributesOfObjects) {
    // The path names the server DC1 before the DN, and get_ADsPath below must give the path back
    // with that server in it.
    ComPtr<IADs> user;
    ASSERT_EQ(
        ADsGetObject(u"LDAP://DC1/CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com", IID_IADs, user.Out()),
        S_OK);
    VARIANT v;
    BSTR name = SysAllocString(u"homeDirectory");
    ASSERT_EQ(user->Get(name, &v), S_OK);
    SysFreeString(name);
    EXPECT_EQ(v.vt, VT_BSTR);
    // The VARIANT's string belongs to the caller. TakeBstr frees it, which lets v be reused for
    // the next Get without a clear.
    EXPECT_EQ(TakeBstr(v.bstrVal), "\\\\fs1\\home\\jdoe");
    name = SysAllocString(u"userAccountControl");
    ASSERT_EQ(user->Get(name, &v), S_OK);
    SysFreeString(name);
    EXPECT_EQ(v.vt, VT_I4);
    // jdoe's section has no userAccountControl, so the directory supplies this value itself.
    // scriptPath is also absent there, but that one is reported as not found.
    EXPECT_EQ(v.lVal, 512);
    name = SysAllocString(u"scriptPath");
    EXPECT_EQ(user->Get(name, &v), E_ADS_PROPERTY_NOT_FOUND);
    SysFreeString(name);
    BSTR path = nullptr;
    ASSERT_EQ(user->get_ADsPath(&path), S_OK);
    EXPECT_EQ(TakeBstr(path), "LDAP://DC1/CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com");
    EXPECT_EQ(user->GetInfo(), S_OK);

    ComPtr<IADsTSUserEx> ts;
    // The terminal services paths are reached through a second interface of the same user object.
    // Their values differ from homeDirectory and profilePath, so mixing up the two sets would
    // show.
    ASSERT_EQ(user->QueryInterface(IID_IADsTSUserEx, ts.Out()), S_OK);
    BSTR tsPath = nullptr;
    ASSERT_EQ(ts->get_TerminalServicesProfilePath(&tsPath), S_OK);
    EXPECT_EQ(TakeBstr(tsPath), "\\\\fs1\\tsprofiles\\jdoe");
    ASSERT_EQ(ts->get_TerminalServicesHomeDirectory(&tsPath), S_OK);
    EXPECT_EQ(TakeBstr(tsPath), "\\\\fs1\\tshome\\jdoe");

    // "/" in a name is written "\/" in a path.
    ComPtr<IADs> slash;
    EXPECT_EQ(ADsGetObject(u"LDAP://CN=web\\/ops,OU=Staff,DC=corp,DC=example,DC=com", IID_IADs, slash.Out()),
              S_OK);
    ComPtr<IADs> wrong;
    // Without the backslash the slash counts as a separator, the text no longer reads as one DN,
    // and the path is refused before any object is looked up.
    EXPECT_EQ(ADsGetObject(u"LDAP://CN=web/ops,OU=Staff,DC=corp,DC=example,DC=com", IID_IADs, wrong.Out()),
              E_ADS_BAD_PATHNAME);
    // In order: no provider prefix, an object that does not exist, a server that is not the
    // domain's controller, a DN differing in case and spacing that must still match, the RootDSE,
    // the domain's DNS name in place of a DN, and an OU known just from PC1's DN.
    struct Row {
        const char16_t* path;
        HRESULT hr;
    } rows[] = {
        {u"CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com", E_ADS_BAD_PATHNAME},
        {u"LDAP://CN=Nobody,OU=Staff,DC=corp,DC=example,DC=com", HRESULT_FROM_WIN32(ERROR_DS_NO_SUCH_OBJECT)},
        {u"LDAP://otherdc/DC=corp,DC=example,DC=com", HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN)},
        {u"LDAP://cn=john doe, ou=staff,dc=CORP,dc=example,dc=com", S_OK},
        {u"LDAP://RootDSE", S_OK},
        {u"LDAP://corp.example.com", S_OK},
        {u"LDAP://OU=Workstations,DC=corp,DC=example,DC=com", S_OK},
    };
    for (const auto& r : rows) {
        ComPtr<IADs> o;
        EXPECT_EQ(ADsGetObject(r.path, IID_IADs, o.Out()), r.hr) << Narrow(r.path);
    }
    ComPtr<IADs> withCreds;
    // The two calls differ in the password alone, so the first failure shows that explicit
    // credentials are checked and not passed over in favour of the thread's identity.
    EXPECT_EQ(ADsOpenObject(u"LDAP://DC=corp,DC=example,DC=com", u"CORP\\jdoe", u"bad",
                            ADS_SECURE_AUTHENTICATION, IID_IADs, withCreds.Out()),
              HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE));
    EXPECT_EQ(ADsOpenObject(u"LDAP://DC=corp,DC=example,DC=com", u"CORP\\jdoe", u"jdoe-pw",
                            ADS_SECURE_AUTHENTICATION, IID_IADs, withCreds.Out()),
              S_OK);
}

TEST_F(DirectoryTest, SearchFilterValuesAreEscaped) {
    // Inserts the value as it is, leaving escaping to the caller, so the same builder serves the
    // escaped and the unescaped cases.
    auto filter = [](const char16_t* attr, std::u16string value) {
        return u"(&(objectCategory=person)(objectClass=user)(" + std::u16string(attr) + u"=" + value + u"))";
    };
    // The display name ending in "*" must match literally and find smith(c) without smithers. JDOE
    // shows that matching ignores case. The lone "*", once escaped, is a plain asterisk that no
    // account is named, so nothing is found.
    struct Row {
        const char16_t* attr;
        const char16_t* value;
        std::vector<std::string> found;
    } rows[] = {
        {u"sAMAccountName", u"jdoe", {"jdoe"}},
        {u"sAMAccountName", u"smith(c)", {"smith(c)"}},
        {u"displayName", u"Smith (Contractor) *", {"smith(c)"}},
        {u"sAMAccountName", u"JDOE", {"jdoe"}},
        {u"sAMAccountName", u"web/ops", {"web/ops"}},
        {u"sAMAccountName", u"*", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(Narrow(r.value));
        EXPECT_EQ(Search(filter(r.attr, Escape(r.value))), r.found);
    }
    // Unescaped, the same names either break the filter or match more than they should.
    HRESULT hr = S_OK;
    EXPECT_TRUE(Search(filter(u"sAMAccountName", u"smith(c)"), &hr).empty());
    // The raw "(" inside the value breaks the filter's syntax, so the search is refused and does
    // not merely come back empty.
    EXPECT_EQ(hr, E_ADS_INVALID_FILTER);
    // The raw "*" acts as a wildcard and matches both display names that start with Smith.
    // Comparing vectors also fixes the order, which is that of the sections in the directory text.
    EXPECT_EQ(Search(filter(u"displayName", u"Smith*")), (std::vector<std::string>{"smith(c)", "smithers"}));
    // sm*s needs both ends to match: smithers fits, while smith(c) ends in ")" and is left out.
    EXPECT_EQ(
        Search(
            u"(&(objectClass=user)(!(objectClass=computer))(|(sAMAccountName=jdoe)(sAMAccountName=sm*s)))"),
        (std::vector<std::string>{"jdoe", "smithers"}));
    // In order: a missing closing parenthesis, no parentheses at all, an AND without operands, an
    // escape with one hex digit instead of two, and an empty attribute name.
    for (const char16_t* broken :
         {u"(sAMAccountName=jdoe", u"sAMAccountName=jdoe", u"(&)", u"(x=\\2)", u"(=x)"}) {
        Search(broken, &hr);
        EXPECT_EQ(hr, E_ADS_INVALID_FILTER) << Narrow(broken);
    }
}

TEST_F(DirectoryTest, SystemInfoNamesTheUserAndComputer) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        // The inner block exists so that this pointer is released before CoUninitialize runs.
        ComPtr<IADsADSystemInfo> info;
        ASSERT_EQ(CoCreateInstance(CLSID_ADSystemInfo, nullptr, CLSCTX_INPROC_SERVER, IID_IADsADSystemInfo,
                                   info.Out()),
                  S_OK);
        BSTR b = nullptr;
        ASSERT_EQ(info->get_ComputerName(&b), S_OK);
        EXPECT_EQ(TakeBstr(b), "CN=PC1,OU=Workstations,DC=corp,DC=example,DC=com");
        HANDLE jdoe = LogonJdoe();
        ASSERT_WIN32_OK(ImpersonateLoggedOnUser(jdoe));
        // The same object now answers for jdoe, so the name follows the thread's impersonation at
        // the time of the call and not the identity that created the object.
        ASSERT_EQ(info->get_UserName(&b), S_OK);
        EXPECT_EQ(TakeBstr(b), "CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com");
        SetDomainControllerReachable(Machine(), false);
        // The user's DN needs the controller, while the domain's DNS name just below is still
        // answered without it.
        EXPECT_EQ(info->get_UserName(&b), HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN));
        ASSERT_EQ(info->get_DomainDNSName(&b), S_OK);
        EXPECT_EQ(TakeBstr(b), "corp.example.com");
        RevertToSelf();
        CloseHandle(jdoe);
    }
    CoUninitialize();
}

TEST_F(DirectoryTest, NetUserInfoFromMachineAndController) {
    // alice exists just on this machine and is not in the directory text. A null server name asks
    // the machine, and \\DC1 asks the controller.
    ASSERT_EQ(CreateLocalAccount(Machine(), u"alice", u"a", false), ERROR_SUCCESS);
    LPBYTE buf = nullptr;
    ASSERT_EQ(NetUserGetInfo(nullptr, u"alice", 1, &buf), static_cast<DWORD>(NERR_Success));
    auto* local = reinterpret_cast<USER_INFO_1*>(buf);
    EXPECT_EQ(Narrow(local->usri1_name), "alice");
    EXPECT_EQ(local->usri1_priv, static_cast<DWORD>(USER_PRIV_USER));
    // The password field comes back null even though the account was created with one.
    EXPECT_EQ(local->usri1_password, nullptr);
    // One call frees the structure together with the strings it points to, so nothing read through
    // local may be used after it.
    NetApiBufferFree(buf);
    ASSERT_EQ(NetUserGetInfo(u"\\\\DC1", u"jdoe", 4, &buf), static_cast<DWORD>(NERR_Success));
    auto* domain = reinterpret_cast<USER_INFO_4*>(buf);
    EXPECT_EQ(Narrow(domain->usri4_profile), "\\\\fs1\\profiles\\jdoe");
    EXPECT_EQ(Narrow(domain->usri4_home_dir), "\\\\fs1\\home\\jdoe");
    EXPECT_EQ(Narrow(SidString(SidBytes(domain->usri4_user_sid))), "S-1-5-21-1000-2000-3000-1105");
    NetApiBufferFree(buf);
    EXPECT_EQ(NetUserGetInfo(nullptr, u"nobody", 1, &buf), static_cast<DWORD>(NERR_UserNotFound));
    // alice exists, so the unsupported level is the one reason left for this call to fail.
    EXPECT_EQ(NetUserGetInfo(nullptr, u"alice", 99, &buf), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    SetDomainControllerReachable(Machine(), false);
    EXPECT_EQ(NetUserGetInfo(u"\\\\DC1", u"jdoe", 4, &buf), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
}

TEST_F(DirectoryTest, DomainRelativeSddlAliases) {
    Sd sd;
    // DA and DU resolve under the domain's SID, with RIDs 512 and 513, while LA resolves under the
    // machine's own SID, which the prefix check on the first ACE confirms. Writing the descriptor
    // back must give the same aliases.
    ASSERT_EQ(SddlToSd(u"O:DAG:DUD:(A;;FA;;;LA)(A;;FR;;;DC)", sd), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Narrow(SidString(sd.owner)), "S-1-5-21-1000-2000-3000-512");
    EXPECT_EQ(Narrow(SidString(sd.group)), "S-1-5-21-1000-2000-3000-513");
    EXPECT_TRUE(SidPrefixOf(State(Machine()).m_machineSid, sd.dacl->aces[0].sid));
    std::u16string text;
    SdToSddl(sd, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, text);
    EXPECT_EQ(Narrow(text), "O:DAG:DUD:(A;;FA;;;LA)(A;;FR;;;DC)");
    // Another domain's groups are written out as SIDs.
    ASSERT_EQ(SddlToSd(u"O:S-1-5-21-9-9-9-512", sd), static_cast<DWORD>(ERROR_SUCCESS));
    SdToSddl(sd, OWNER_SECURITY_INFORMATION, text);
    EXPECT_EQ(Narrow(text), "O:S-1-5-21-9-9-9-512");
}

// Two machines share one directory: an edit is seen by both, the switches are each machine's own.
TEST_F(DirectoryTest, MachinesShareTheDirectoryButNotTheSwitches) {
    // PC2 gets the same domain names and the same directory path as the fixture's machine, so the
    // file is what the two have in common.
    auto pc2 =
        BootMachine("PC2", "[machine]\nNetbiosDomain=CORP\nDnsDomain=corp.example.com\n[directory]\nPath=" +
                               (TempDir() / "directory").string() + "\n");
    ASSERT_TRUE(pc2);
    // Returns the error code instead of a flag. It runs on whichever machine the calling thread
    // belongs to, which lets the same lambda test both.
    auto lookup = [](const char16_t* name) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        WCHAR domain[64];
        DWORD cb = sizeof sid, cch = 64;
        SID_NAME_USE use;
        return LookupAccountNameW(nullptr, name, sid, &cb, domain, &cch, &use) ? ERROR_SUCCESS
                                                                               : GetLastError();
    };
    EXPECT_EQ(lookup(u"CORP\\newhire"), static_cast<DWORD>(ERROR_NONE_MAPPED));
    // The temporary stream closes at the end of the statement, so the entry is on disk before the
    // next lookup. That lookup must succeed without a restart, so neither the file's old content
    // nor the earlier miss may be kept.
    std::ofstream(TempDir() / "directory" / "directory.ini", std::ios::app) << "\n[user:newhire]\nRid=1300\n";
    EXPECT_EQ(lookup(u"CORP\\newhire"), static_cast<DWORD>(ERROR_SUCCESS));

    SetDomainControllerReachable(Machine(), false);
    EXPECT_EQ(lookup(u"CORP\\newhire"), static_cast<DWORD>(ERROR_NONE_MAPPED));
    {
        // For the length of this block the thread runs in PC2's system process, so the calls below
        // go by PC2's switches. Its controller is still reachable although the first machine's is
        // not.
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
