// The streaming thread as a logon starts it: a machine with kavjit started, the service's process
// loading kavdriver.dll through the streaming support, alice's state made by AddJitThread under
// her token, and an application opening the stubs the logon copy made. The thread serves the
// driver from its own folder session until the service stops.
#include "MiniFilter/lib/tests/kavlib_fixture.h"

#include "Common/NetworkDetection.h"
#include "Common/tests/common_fixture.h"
#include "Logon/CopyEngine/KavDriverClient.h"
#include "SessionState/UserDataList.h"
#include "Streaming/JitSupport.h"
#include "UserStore/KavUserStore.h"
#include "security/accounts.h"

namespace {

constexpr const char16_t* kProfile = u"C:\\Users\\alice";
constexpr const char16_t* kStoreProfile = u"D:\\store\\alice\\KAV_Profile";
constexpr const char16_t* kSid = u"S-1-5-21-1-2-3-1001";

DWORD FailingRegStart(KavJitContext*, LPCWSTR) {
    return ERROR_NOT_SUPPORTED;
}

class JitThreadTest : public kavlib::testing::KavLibTest {
protected:
    void SetUp() override {
        KavLibTest::SetUp();
        KavConfig::ReleaseInstance();
        KavConfig& config = KavConfig::GetInstance();
        SetLogFlushImmediately(TRUE);
        config.SetLoggingEnabled(1);
        config.SetLogLevelFileSystemActions(1);
        config.SetProfilesDirectory(TEXT("C:\\Users"));
        g_pTlsUserData = nullptr;
        m_bNetworkWas = NetworkDetection::GetInstance().m_bNetworkAvailable;
        NetworkDetection::GetInstance().m_bNetworkAvailable = 1;
        ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"alice", u"alice-pw", false), ERROR_SUCCESS);
        for (const char16_t* folder : {u"C:\\Users", u"D:\\store", u"D:\\store\\alice", kStoreProfile})
            ASSERT_TRUE(CreateDirectoryW(folder, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) << GetLastError();
        // Her profile folder is hers, as the logon makes it: the streaming thread works as her.
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                            &descriptor, nullptr));
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        ASSERT_WIN32_OK(CreateDirectoryW(kProfile, &attributes));
        LocalFree(descriptor);
        kav::core::ProcessParams app{u"C:\\Windows\\notepad.exe", u"notepad.exe"};
        m_app = Machine().CreateProcessObject(app);
        CJitSupport::GetInstance().PSEnabled = 1;
    }
    void TearDown() override {
        // The service stops: every streaming thread is told to end and joined, then the library goes.
        AsService([] { CJitSupport::DestroyInstance(); });
        if (m_state) {
            EXPECT_FALSE(Running());
        }
        AsService([&] { m_state.Reset(); });
        CJitSupport& support = CJitSupport::GetInstance();
        support.PSEnabled = support.PSMidSessionWriteBack = support.PSMidSessionWriteBackReg = 0;
        NetworkDetection::GetInstance().m_bNetworkAvailable = m_bNetworkWas;
        KavConfig::ReleaseInstance();
        m_app.reset();
        KavLibTest::TearDown();
    }

    // The logon's part: the library connected, alice's session registered and her streaming state
    // made with its thread, under her token. pCalls, when given, replaces the bound calls first.
    void LogOn(const KavDriverClientCalls* pCalls = nullptr) {
        CPtr<CProfileDirData> folder;
        ASSERT_NE(GetUserDataList().AddSessionData(TEXT("PC1"), TEXT("alice"), kSid, 1, kProfile,
                                                   TEXT("D:\\store\\alice"), CString(), FILETIME{}, 0, &folder),
                  0u);
        DWORD rc = ~0u;
        AsService([&] {
            ASSERT_TRUE(CJitSupport::GetInstance().JitAvailable());
            if (pCalls) BindKavDriverClient(pCalls);
            // Her token, as the logon thread holds it (a handle of the service's process).
            HANDLE primary = nullptr;
            ASSERT_WIN32_OK(LogonUserW(u"alice", u"PC1", u"alice-pw", LOGON32_LOGON_INTERACTIVE, 0, &primary));
            HANDLE token = nullptr;
            ASSERT_WIN32_OK(
                DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &token));
            CloseHandle(primary);
            ASSERT_WIN32_OK(SetThreadToken(nullptr, token));
            CloseHandle(token);
            CPtr<KavUserStore> store(new KavUserStore(TEXT("D:\\store\\alice"), TEXT("alice"), kProfile));
            rc = CJitSupport::GetInstance().AddJitThread(folder->m_nKey, TEXT("alice"), TEXT("PC1"), kSid, &store,
                                                         &m_state, 1);
            SetThreadToken(nullptr, nullptr);
        });
        ASSERT_EQ(rc, ERROR_SUCCESS);
        ASSERT_TRUE(m_state);
        ASSERT_TRUE(Running());
    }
    // Whether alice's streaming thread runs (its handle is the service process's).
    bool Running() {
        BOOL running = FALSE;
        AsService([&] { running = m_state->StillRunning(); });
        return running == TRUE;
    }


    // A store file and its stub in the profile, as the logon copy makes them.
    void MakeStub(const std::u16string& name, const std::string& content) {
        const std::u16string source = std::u16string(kStoreProfile) + u"\\" + name;
        HANDLE h = CreateFileW(source.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD done = 0;
        ASSERT_WIN32_OK(WriteFile(h, content.data(), DWORD(content.size()), &done, nullptr));
        CloseHandle(h);
        WIN32_FIND_DATAW data{};
        HANDLE find = FindFirstFileW(source.c_str(), &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        FindClose(find);
        const std::u16string stub = std::u16string(kProfile) + u"\\" + name;
        DWORD rc = ~0u;
        AsService([&] { rc = CallCreateReparseTaggedFile(stub.c_str(), &data, m_state->GetDriverContext()); });
        ASSERT_EQ(rc, ERROR_SUCCESS);
    }

    // Opens of one file by several application threads at once; what each read, "" for a failed
    // open, with its error. The openers share writing: one that comes just after the fill dropped
    // the tag is not held, and may meet the fill's own handle.
    std::vector<std::pair<std::string, DWORD>> OpenAtOnce(const std::u16string& name, int nOpeners) {
        const std::u16string path = std::u16string(kProfile) + u"\\" + name;
        std::vector<std::pair<std::string, DWORD>> results(nOpeners);
        std::vector<std::thread> openers;
        for (int i = 0; i < nOpeners; ++i)
            openers.emplace_back([&, i] {
                kav::core::CThreadScope scope(m_app);
                HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
                if (h == INVALID_HANDLE_VALUE) {
                    results[i] = {"", GetLastError()};
                    return;
                }
                char buf[256] = {};
                DWORD got = 0;
                if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) got = 0;
                results[i] = {std::string(buf, got), 0};
                CloseHandle(h);
            });
        for (auto& t : openers) t.join();
        return results;
    }

    BOOL m_bNetworkWas = 0;
    std::shared_ptr<kav::core::KProcess> m_app;
    CPtr<CJitThreadInfo> m_state;
};

TEST_F(JitThreadTest, StreamedLogonServesFirstOpensWithOneFillPerFile) {
    LogOn();
    MakeStub(u"doc.txt", "alice's document");
    MakeStub(u"shared.txt", "opened by many");
    m_state->StartJitSupport(TRUE);

    auto one = OpenAtOnce(u"doc.txt", 1);
    EXPECT_EQ(one[0], std::make_pair(std::string("alice's document"), DWORD{0}));
    for (const auto& result : OpenAtOnce(u"shared.txt", 6))
        EXPECT_EQ(result, std::make_pair(std::string("opened by many"), DWORD{0}));
    EXPECT_EQ(LogLinesWith(u"CJitFolderSupport::CacheFillFile: request for <doc.txt> succeeded."), 1);
    EXPECT_EQ(LogLinesWith(u"CJitFolderSupport::CacheFillFile: request for <shared.txt> succeeded."), 1);
    EXPECT_TRUE(Running());
}

// The store goes away mid-session: the open fails with 4350 and the file stays a stub, which
// fills once the store is back.
TEST_F(JitThreadTest, StoreGoneFailsTheOpenAndTheStubFillsLater) {
    LogOn();
    MakeStub(u"doc.txt", "alice's document");
    ASSERT_WIN32_OK(MoveFileW(u"D:\\store\\alice", u"D:\\store\\away"));
    EXPECT_EQ(OpenAtOnce(u"doc.txt", 1)[0], std::make_pair(std::string(), DWORD{ERROR_FILE_OFFLINE}));
    EXPECT_NE(GetFileAttributesW(u"C:\\Users\\alice\\doc.txt") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    ASSERT_WIN32_OK(MoveFileW(u"D:\\store\\away", u"D:\\store\\alice"));
    NetworkDetection::GetInstance().m_bNetworkAvailable = 1;
    EXPECT_EQ(OpenAtOnce(u"doc.txt", 1)[0], std::make_pair(std::string("alice's document"), DWORD{0}));
}

// Without the registry monitor the thread still serves fills; the failure is logged.
TEST_F(JitThreadTest, RegistryMonitorFailureIsLoggedAndFillsGoOn) {
    CJitSupport& support = CJitSupport::GetInstance();
    support.PSMidSessionWriteBack = support.PSMidSessionWriteBackReg = 1;
    HMODULE library = nullptr;
    KavDriverClientCalls calls;
    AsService([&] { ASSERT_EQ(LoadKavDriverClient(&library, &calls), ERROR_SUCCESS); });
    calls.pRegStart = &FailingRegStart;
    LogOn(&calls);
    MakeStub(u"doc.txt", "alice's document");
    EXPECT_EQ(OpenAtOnce(u"doc.txt", 1)[0], std::make_pair(std::string("alice's document"), DWORD{0}));
    EXPECT_EQ(LogLinesWith(u"JitThread: KAVJIT_RegStart returned error 50"), 1);
    EXPECT_FALSE(m_state->IsRegistryMonitorRunning());
    AsService([&] {
        CJitSupport::DestroyInstance();
        FreeLibrary(library);
    });
}

}  // namespace
