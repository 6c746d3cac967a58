// ADSI over the shared domain directory: binding LDAP paths and reading attributes, searching
// with escaped filter values, the system-info object, and binds failing while the controller is
// switched off.
#include <gtest/gtest.h>

#include "com/com.h"
#include "directory/adsi.h"
#include "security/directory.h"
#include "security/security.h"
#include "testing/domaintest.h"

using kav::security::SetDomainControllerReachable;
using kav::testing::Narrow;

namespace {

// RFC 4515 escaping, as the system's directory lookups do it.
std::u16string Escape(std::u16string_view v) {
    std::u16string out;
    for (char16_t c : v) {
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

template <class T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
    void** Out() { return reinterpret_cast<void**>(&p); }
    T* operator->() { return p; }
};

std::string TakeBstr(BSTR b) {
    std::string s = b ? Narrow(std::u16string(b, SysStringLen(b))) : "<null>";
    SysFreeString(b);
    return s;
}

class DirectoryTest : public kav::testing::KavDomainTest {
protected:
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
        LPWSTR attrs[] = {const_cast<LPWSTR>(u"sAMAccountName"), const_cast<LPWSTR>(u"objectSid")};
        ADS_SEARCH_HANDLE h = nullptr;
        HRESULT hr = search->ExecuteSearch(const_cast<LPWSTR>(filter.c_str()), attrs, 2, &h);
        if (result) *result = hr;
        if (FAILED(hr)) return names;
        for (hr = search->GetFirstRow(h); hr == S_OK; hr = search->GetNextRow(h)) {
            ADS_SEARCH_COLUMN col;
            EXPECT_EQ(search->GetColumn(h, const_cast<LPWSTR>(u"sAMAccountName"), &col), S_OK);
            EXPECT_EQ(col.dwADsType, ADSTYPE_CASE_IGNORE_STRING);
            names.push_back(Narrow(col.pADsValues[0].CaseIgnoreString));
            search->FreeColumn(&col);
            EXPECT_EQ(search->GetColumn(h, const_cast<LPWSTR>(u"objectSid"), &col), S_OK);
            EXPECT_EQ(col.dwADsType, ADSTYPE_OCTET_STRING);
            EXPECT_TRUE(IsValidSid(col.pADsValues[0].OctetString.lpValue));
            search->FreeColumn(&col);
            EXPECT_EQ(search->GetColumn(h, const_cast<LPWSTR>(u"homeDirectory"), &col), E_ADS_COLUMN_NOT_SET);
        }
        EXPECT_EQ(hr, S_ADS_NOMORE_ROWS);
        search->CloseSearchHandle(h);
        return names;
    }
};

TEST_F(DirectoryTest, BindReadsAttributesOfObjects) {
    ComPtr<IADs> user;
    ASSERT_EQ(
        ADsGetObject(u"LDAP://DC1/CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com", IID_IADs, user.Out()),
        S_OK);
    VARIANT v;
    BSTR name = SysAllocString(u"homeDirectory");
    ASSERT_EQ(user->Get(name, &v), S_OK);
    SysFreeString(name);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(TakeBstr(v.bstrVal), "\\\\fs1\\home\\jdoe");
    name = SysAllocString(u"userAccountControl");
    ASSERT_EQ(user->Get(name, &v), S_OK);
    SysFreeString(name);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 512);
    name = SysAllocString(u"scriptPath");
    EXPECT_EQ(user->Get(name, &v), E_ADS_PROPERTY_NOT_FOUND);
    SysFreeString(name);
    BSTR path = nullptr;
    ASSERT_EQ(user->get_ADsPath(&path), S_OK);
    EXPECT_EQ(TakeBstr(path), "LDAP://DC1/CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com");
    EXPECT_EQ(user->GetInfo(), S_OK);

    ComPtr<IADsTSUserEx> ts;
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
    EXPECT_EQ(ADsGetObject(u"LDAP://CN=web/ops,OU=Staff,DC=corp,DC=example,DC=com", IID_IADs, wrong.Out()),
              E_ADS_BAD_PATHNAME);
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
    EXPECT_EQ(ADsOpenObject(u"LDAP://DC=corp,DC=example,DC=com", u"CORP\\jdoe", u"bad",
                            ADS_SECURE_AUTHENTICATION, IID_IADs, withCreds.Out()),
              HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE));
    EXPECT_EQ(ADsOpenObject(u"LDAP://DC=corp,DC=example,DC=com", u"CORP\\jdoe", u"jdoe-pw",
                            ADS_SECURE_AUTHENTICATION, IID_IADs, withCreds.Out()),
              S_OK);
}

TEST_F(DirectoryTest, SearchFilterValuesAreEscaped) {
    auto filter = [](const char16_t* attr, std::u16string value) {
        return u"(&(objectCategory=person)(objectClass=user)(" + std::u16string(attr) + u"=" + value + u"))";
    };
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
    EXPECT_EQ(hr, E_ADS_INVALID_FILTER);
    EXPECT_EQ(Search(filter(u"displayName", u"Smith*")), (std::vector<std::string>{"smith(c)", "smithers"}));
    EXPECT_EQ(
        Search(
            u"(&(objectClass=user)(!(objectClass=computer))(|(sAMAccountName=jdoe)(sAMAccountName=sm*s)))"),
        (std::vector<std::string>{"jdoe", "smithers"}));
    for (const char16_t* broken :
         {u"(sAMAccountName=jdoe", u"sAMAccountName=jdoe", u"(&)", u"(x=\\2)", u"(=x)"}) {
        Search(broken, &hr);
        EXPECT_EQ(hr, E_ADS_INVALID_FILTER) << Narrow(broken);
    }
}

TEST_F(DirectoryTest, SystemInfoNamesTheUserAndComputer) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        ComPtr<IADsADSystemInfo> info;
        ASSERT_EQ(CoCreateInstance(CLSID_ADSystemInfo, nullptr, CLSCTX_INPROC_SERVER, IID_IADsADSystemInfo,
                                   info.Out()),
                  S_OK);
        BSTR b = nullptr;
        ASSERT_EQ(info->get_ComputerName(&b), S_OK);
        EXPECT_EQ(TakeBstr(b), "CN=PC1,OU=Workstations,DC=corp,DC=example,DC=com");
        HANDLE jdoe = LogonJdoe();
        ASSERT_WIN32_OK(ImpersonateLoggedOnUser(jdoe));
        ASSERT_EQ(info->get_UserName(&b), S_OK);
        EXPECT_EQ(TakeBstr(b), "CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com");
        SetDomainControllerReachable(Machine(), false);
        EXPECT_EQ(info->get_UserName(&b), HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN));
        ASSERT_EQ(info->get_DomainDNSName(&b), S_OK);
        EXPECT_EQ(TakeBstr(b), "corp.example.com");
        RevertToSelf();
        CloseHandle(jdoe);
    }
    CoUninitialize();
}

TEST_F(DirectoryTest, BindsFailWhileTheControllerIsDown) {
    SetDomainControllerReachable(Machine(), false);
    void* obj = nullptr;
    EXPECT_EQ(ADsGetObject(u"LDAP://CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com", IID_IADs, &obj),
              HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
    EXPECT_EQ(obj, nullptr);
    DWORD adsErr = 0;
    WCHAR text[128], provider[64];
    ASSERT_EQ(ADsGetLastError(&adsErr, text, 128, provider, 64), S_OK);
    EXPECT_EQ(adsErr, static_cast<DWORD>(ERROR_DS_SERVER_DOWN));
}

}  // namespace
