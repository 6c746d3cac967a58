// The management interface through COM: the server registers its class from an STA thread, a
// caller holding the allowed SID as a group gets the interface and runs tasks through it, any
// other caller is refused before an object exists, and the registration is written and removed.
#include "Shell/tests/shell_fixture.h"

#include <atomic>
#include <thread>

#include "core/kernel.h"
#include "Common/DirectoryOps.h"
#include "Common/NetworkDetection.h"
#include "logon/logon.h"
#include "security/accounts.h"
#include "Shell/ComServer.h"
#include "Shell/KavComClass.h"
#include "Shell/KavResetProfileTask.h"

namespace {

class ComServerTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        ASSERT_EQ(kav::security::CreateLocalGroup(Machine(), u"Brokers"), ERROR_SUCCESS);
        for (const char16_t* account : {u"broker", u"intruder"})
            ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), account, u"", false), ERROR_SUCCESS);
        ASSERT_EQ(kav::security::AddLocalGroupMember(Machine(), u"Brokers", u"broker"), ERROR_SUCCESS);
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD sidSize = sizeof(sid), domainSize = 64;
        WCHAR domain[64];
        SID_NAME_USE use;
        ASSERT_WIN32_OK(
            LookupAccountNameW(nullptr, TEXT("Brokers"), sid, &sidSize, domain, &domainSize, &use));
        LPWSTR text = nullptr;
        ASSERT_WIN32_OK(ConvertSidToStringSidW(sid, &text));
        m_allowedSid = text;
        LocalFree(text);
    }
    void TearDown() override {
        {
            CSingleLock lock(&g_csTaskList, TRUE);
            g_oTaskList.RemoveAll();
        }
        ShellTest::TearDown();
    }

    std::shared_ptr<kav::core::KProcess> MakeProcess(const char16_t* account) {
        kav::core::ProcessParams params;
        params.imagePath = u"C:\\Windows\\system32\\client.exe";
        std::shared_ptr<kav::core::KObject> token;
        EXPECT_EQ(kav::security::CreateAccountToken(Machine(), account, 1, 2, false, token), ERROR_SUCCESS);
        params.token = token;
        return Machine().CreateProcessObject(params);
    }

    // Runs the server as the service's COM thread does, until `body` has run as `account`.
    void WithServer(std::function<void()> clients) {
        std::atomic<DWORD> serverThread{0};
        std::atomic<bool> started{false};
        std::thread server([&] {
            kav::core::CThreadScope scope(m_process);
            ASSERT_EQ(CoInitialize(nullptr), S_OK);
            ASSERT_EQ(ComSecurity_Initialize(KAV_COM_SECURITY_DESCRIPTOR, m_allowedSid.c_str()), S_OK);
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
            ASSERT_EQ(ComSupport_StartServer(), S_OK);
            serverThread = GetCurrentThreadId();
            started = true;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            ComSupport_StopServer();
            ComSecurity_Shutdown();
            CoUninitialize();
        });
        while (!started) std::this_thread::yield();
        clients();
        PostThreadMessageW(serverThread, WM_QUIT, 0, 0);
        server.join();
    }

    // Runs `body` as the broker holding the interface, the server up; the interface is released
    // after, as its last reference.
    void AsBroker(const std::function<void(IKavComIdl*)>& body) {
        auto broker = MakeProcess(u"broker");
        WithServer([&] {
            std::thread client([&] {
                kav::core::CThreadScope scope(broker);
                ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
                IKavComIdl* pKav = nullptr;
                ASSERT_EQ(CoCreateInstance(CLSID_KavComServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IKavComIdl,
                                           reinterpret_cast<void**>(&pKav)),
                          S_OK);
                body(pKav);
                EXPECT_EQ(pKav->Release(), 0u);
                CoUninitialize();
            });
            client.join();
        });
    }

    std::u16string m_allowedSid;
};

TEST_F(ComServerTest, BrokerRunsTasksThroughTheInterface) {
    AsBroker([&](IKavComIdl* pKav) {
        DWORD taskId = 0, result = 99;
        BSTR sid = SysAllocString(u"S-1-5-21-1-2-3-1001");
        BSTR name = SysAllocString(u"old");
        ASSERT_EQ(pKav->ResetProfile(0, sid, name, &taskId, &result), S_OK);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(pKav->ResetProfile(1, sid, name, &taskId, &result), E_INVALIDARG);
        LONG state = -1;
        ASSERT_EQ(pKav->QueryTaskStatus(taskId, &state, &result), S_OK);
        EXPECT_EQ(state, 0);
        ASSERT_EQ(pKav->CancelTask(taskId, &result), S_OK);
        EXPECT_EQ(result, 0u);
        pKav->QueryTaskStatus(taskId, &state, &result);
        EXPECT_EQ(state, 2);
        pKav->QueryTaskStatus(taskId + 100, &state, &result);
        EXPECT_EQ(result, 87u);

        DWORD status = 0;
        BSTR backup = nullptr;
        VARIANT restored, failed;
        VariantInit(&restored);
        VariantInit(&failed);
        EXPECT_EQ(pKav->ResetProfileResult(taskId + 100, &status, &backup, &restored, &failed, &result),
                  E_INVALIDARG);
        EXPECT_EQ(result, 87u);
        KavPhaseTimes times{};
        pKav->QueryLogonTimes(42, &times, &result);
        EXPECT_EQ(result, 87u);

        VARIANT sections, names, values;
        VariantInit(&sections);
        VariantInit(&names);
        VariantInit(&values);
        ASSERT_EQ(pKav->QueryKavConfigSettings(&sections, &names, &values, &result), S_OK);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(names.vt, VT_ARRAY | VT_BSTR);
        VariantClear(&sections);
        VariantClear(&names);
        VariantClear(&values);
        pKav->QueryKavConfigSettingsForSession(7, &sections, &names, &values, &result);
        EXPECT_EQ(result, 87u);
        BSTR store = nullptr;
        ULONGLONG f = 0, t = 0, tf = 0;
        VARIANT v[5];
        for (VARIANT& each : v) VariantInit(&each);
        ASSERT_EQ(pKav->HealthCheck(99, &store, &f, &t, &tf, &v[0], &v[1], &v[2], &v[3], &v[4], &result),
                  S_OK);
        EXPECT_EQ(result, 1168u);  // a session the service knows nothing of
        DWORD statsTask = 0;
        ASSERT_EQ(pKav->QueryRoamingProfileStats(99, 0, &statsTask, &result), S_OK);
        EXPECT_EQ(result, 1168u);
        SysFreeString(sid);
        SysFreeString(name);
    });
}

// The health check of a session whose user alice has folders redirected to the store share.
class HealthCheckTest : public ComServerTest {
protected:
    std::string MachineConfigText() override {
        m_share = kav::testing::MakeTempDir("healthshare");
        return ComServerTest::MachineConfigText() + "[shares]\n\\\\store\\profiles$=" + m_share.string() +
               "\n";
    }
    void SetUp() override {
        ComServerTest::SetUp();
        NetworkDetection::GetInstance().m_bNetworkAvailable = 1;  // without it nothing is measured
        ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"alice", u"Secret1", false), ERROR_SUCCESS);
        kav::logon::LogonRequest request;
        request.user = u"alice";
        request.password = u"Secret1";
        ASSERT_EQ(kav::logon::Logon(Machine(), request, &m_nSession), ERROR_SUCCESS);
        for (const auto& s : kav::logon::ListSessions(Machine()))
            if (s.id == m_nSession) m_sSid = s.userSid.c_str();
        ASSERT_FALSE(m_sSid.IsEmpty());
        // Alice makes her own folders on the share; a folder beside them is closed to her, and a
        // junction in hers leads into it.
        HANDLE hAlice = nullptr;
        ASSERT_WIN32_OK(WTSQueryUserToken(m_nSession, &hAlice));
        ASSERT_WIN32_OK(ImpersonateLoggedOnUser(hAlice));
        ASSERT_WIN32_OK(CreateDirectoryW(TEXT("\\\\store\\profiles$\\alice"), nullptr));
        ASSERT_WIN32_OK(CreateDirectoryW(TEXT("\\\\store\\profiles$\\alice\\Documents"), nullptr));
        RevertToSelf();
        CloseHandle(hAlice);
        ASSERT_WIN32_OK(CreateDirectoryW(TEXT("\\\\store\\profiles$\\closed"), nullptr));
        ASSERT_EQ(kav::testing::SetProtectedDacl(u"\\\\store\\profiles$\\closed", SE_FILE_OBJECT,
                                                 u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"),
                  0u);
        ASSERT_WIN32_OK(CreateDirectoryW(TEXT("C:\\Closed"), nullptr));
        ASSERT_EQ(kav::testing::SetProtectedDacl(u"C:\\Closed", SE_FILE_OBJECT,
                                                 u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"),
                  0u);
        ASSERT_EQ(CreateJunctionPoint(TEXT("\\\\store\\profiles$\\alice\\Via"), TEXT("C:\\Closed"),
                                      kLogFailure, kQuietSuccess, kCreateFolder),
                  0u);
    }
    void TearDown() override {
        NetworkDetection::GetInstance().m_bNetworkAvailable = 0;
        kav::logon::EndAllSessions(Machine());
        ComServerTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(m_share, ec);
    }
    // The session as a logon of ours registers it, the store on the share.
    void RegisterSession(DWORD nSessionId) {
        FILETIME t{1, 2};
        ASSERT_NE(GetUserDataList().AddSessionData(
                      TEXT("PC1"), TEXT("alice"), m_sSid, nSessionId, TEXT("C:\\Users\\alice"),
                      TEXT("\\\\store\\profiles$\\alice"), TEXT(""), t, 0, nullptr),
                  0u);
    }
    void RedirectTo(const std::vector<std::pair<const WCHAR*, const WCHAR*>>& folders) {
        const CString sKey =
            m_sSid + TEXT("\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders");
        DeleteRegKey(HKEY_USERS, sKey, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
        for (const auto& [name, path] : folders)
            ASSERT_EQ(SetRegStringData(HKEY_USERS, sKey, name, path, FALSE, FALSE), ERROR_SUCCESS);
    }
    struct Answer {
        DWORD result = 0xFFFFFFFF;
        CString store;
        ULONGLONG storeTotal = 0;
        std::vector<CString> names;
        std::vector<ULONGLONG> totals;
        bool foldersWritten = false;
    };
    // HealthCheck of the session as the broker asks for it.
    Answer Check(DWORD nSessionId) {
        Answer a;
        AsBroker([&](IKavComIdl* pKav) {
            BSTR store = nullptr;
            ULONGLONG f = 0, tf = 0;
            VARIANT v[5];
            for (VARIANT& each : v) VariantInit(&each);
            ASSERT_EQ(pKav->HealthCheck(nSessionId, &store, &f, &a.storeTotal, &tf, &v[0], &v[1], &v[2],
                                        &v[3], &v[4], &a.result),
                      S_OK);
            a.store = store ? store : TEXT("");
            SysFreeString(store);
            a.foldersWritten = v[0].vt != VT_EMPTY;
            for (VARIANT& each : v) EXPECT_EQ(each.vt == VT_EMPTY, !a.foldersWritten);
            if (a.foldersWritten) {
                for (LONG i = 0; i < static_cast<LONG>(v[0].parray->rgsabound[0].cElements); ++i) {
                    BSTR name = nullptr;
                    ULONGLONG total = 0;
                    SafeArrayGetElement(v[0].parray, &i, &name);
                    SafeArrayGetElement(v[3].parray, &i, &total);
                    a.names.push_back(name);
                    a.totals.push_back(total);
                    SysFreeString(name);
                }
            }
            for (VARIANT& each : v) VariantClear(&each);
        });
        return a;
    }
    std::filesystem::path m_share;
    DWORD m_nSession = 0;
    CString m_sSid;
};

// Folders alice may list are measured as she sees them, the store with them.
TEST_F(HealthCheckTest, FoldersTheUserMayListAreMeasured) {
    RegisterSession(m_nSession);
    RedirectTo({{TEXT("Personal"), TEXT("\\\\store\\profiles$\\alice\\Documents\\")},
                {TEXT("Desktop"), TEXT("\\\\store\\profiles$\\alice")}});
    const Answer a = Check(m_nSession);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.store, CString(TEXT("\\\\store\\profiles$\\alice")));
    EXPECT_GT(a.storeTotal, 0u);
    ASSERT_TRUE(a.foldersWritten);
    EXPECT_EQ(a.names.size(), 2u);
    for (ULONGLONG total : a.totals) EXPECT_GT(total, 0u);
}

// A folder redirected to a place alice may not list, directly or through a junction in her own
// folder, is not measured: the answer is the denial, with no figures of it.
TEST_F(HealthCheckTest, AFolderTheUserMayNotListIsNotMeasured) {
    RegisterSession(m_nSession);
    for (const WCHAR* pszTarget :
         {TEXT("\\\\store\\profiles$\\closed"), TEXT("\\\\store\\profiles$\\alice\\Via\\")}) {
        SCOPED_TRACE(CStringA(pszTarget).GetString());
        RedirectTo({{TEXT("Personal"), TEXT("\\\\store\\profiles$\\alice\\Documents")},
                    {TEXT("Desktop"), pszTarget}});
        const Answer a = Check(m_nSession);
        EXPECT_EQ(a.result, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_FALSE(a.foldersWritten);
    }
}

// Without a token of the session's user (no such session, or one now another user's), nothing is
// measured: the answer says so rather than giving the service's figures.
TEST_F(HealthCheckTest, NoTokenOfTheUserMeasuresNothing) {
    ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"bob", u"Secret2", false), ERROR_SUCCESS);
    kav::logon::LogonRequest request;
    request.user = u"bob";
    request.password = u"Secret2";
    DWORD nBob = 0;
    ASSERT_EQ(kav::logon::Logon(Machine(), request, &nBob), ERROR_SUCCESS);
    RedirectTo({{TEXT("Personal"), TEXT("\\\\store\\profiles$\\alice\\Documents")}});
    for (DWORD nSessionId : {DWORD{77}, nBob}) {
        SCOPED_TRACE(nSessionId);
        RegisterSession(nSessionId);
        const Answer a = Check(nSessionId);
        EXPECT_EQ(a.result, static_cast<DWORD>(ERROR_NO_TOKEN));
        EXPECT_EQ(a.store, CString(TEXT("\\\\store\\profiles$\\alice")));
        EXPECT_EQ(a.storeTotal, 0u);
        EXPECT_FALSE(a.foldersWritten);
    }
}

TEST_F(ComServerTest, CallerWithoutTheAllowedSidGetsNoObject) {
    auto intruder = MakeProcess(u"intruder");
    WithServer([&] {
        std::thread client([&] {
            kav::core::CThreadScope scope(intruder);
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            IKavComIdl* pKav = nullptr;
            EXPECT_EQ(CoCreateInstance(CLSID_KavComServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IKavComIdl,
                                       reinterpret_cast<void**>(&pKav)),
                      E_ACCESSDENIED);
            EXPECT_EQ(pKav, nullptr);
            CoUninitialize();
        });
        client.join();
    });
    // An object reached without a caller context (no COM call) refuses every method but AddRef
    // and Release, QueryInterface included.
    KavComClass* pObject = new KavComClass;
    pObject->AddRef();
    DWORD taskId = 0, result = 0;
    EXPECT_EQ(pObject->ResetProfile(0, nullptr, nullptr, &taskId, &result), E_ACCESSDENIED);
    for (const IID& iid : {IID_IUnknown, IID_IKavComIdl}) {
        void* pInterface = pObject;
        EXPECT_EQ(pObject->QueryInterface(iid, &pInterface), E_ACCESSDENIED);
        EXPECT_EQ(pInterface, nullptr);
    }
    EXPECT_EQ(pObject->Release(), 0u);
}

TEST_F(ComServerTest, RegistrationIsWrittenForTheBrokerAndRemovedAgain) {
    LPWSTR sid = ComSecurity_GetServiceSid(KAV_COM_BROKER_ACCOUNT);
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(std::u16string(sid).rfind(u"S-1-5-80-", 0), 0u);
    LocalFree(sid);
    ASSERT_EQ(KavComRegisterServer(), ERROR_SUCCESS);
    const WCHAR* keys[] = {TEXT("AppId\\{0827D396-EC57-492C-B23D-89E170EA33E8}"),
                           TEXT("CLSID\\{984D2CB6-4977-4648-9FD3-8B771200D8EA}\\TypeLib"),
                           TEXT("Interface\\{395A5B85-C76F-4653-A755-52F08757B159}\\ProxyStubClsid32"),
                           TEXT("TypeLib\\{E10503E3-697D-4E35-9456-B835733CFAA0}\\1.0\\0\\win32")};
    for (const WCHAR* key : keys)
        EXPECT_TRUE(RegKeyExists(HKEY_CLASSES_ROOT, key)) << CStringA(key).GetString();
    DWORD type = 0, size = 0;
    EXPECT_EQ(
        RegGetValueW(HKEY_CLASSES_ROOT, keys[0], TEXT("AccessPermission"), RRF_RT_ANY, &type, nullptr, &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    ASSERT_EQ(KavComRegisterServer(), ERROR_SUCCESS);  // a second run overwrites the same values
    ASSERT_EQ(KavComUnregisterServer(), ERROR_SUCCESS);
    for (const WCHAR* key : keys)
        EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, key)) << CStringA(key).GetString();
}

}  // namespace
