// On-demand fills through the real driver: a machine with kavjit started, a service process that
// serves the folder C:\Users\a with the driver client library, and an application whose opens of
// stubs the driver holds until the service has answered. The service's driver calls are bound to
// the library the fixture connected. A fill that cannot complete never lets the open go on with
// the stub's zeros: the open fails and the file stays a stub.
#include "support/stub_fixture.h"

#include "Common/NetworkDetection.h"
#include "Common/tests/common_fixture.h"
#include "CopyEngine/KavDriverClient.h"
#include "SessionState/JitThreadInfo.h"
#include "Streaming/JitFolderSupport.h"
#include "Streaming/JitThread.h"
#include "UserStore/KavUserStore.h"

namespace {

using kavlib::testing::AppOpen;
using kavlib::testing::kFolder;
using kavlib::testing::kStub;

constexpr const char16_t* kProfileStore = u"D:\\store\\a\\KAV_Profile";
constexpr const char16_t* kProfileSource = u"D:\\store\\a\\KAV_Profile\\doc.txt";

// The service's driver calls reach the library linked into this test, which the fixture connected
// in the service's process.
const KavDriverClientCalls kLinkedLibrary = [] {
    KavDriverClientCalls calls;
    calls.pCreateReparseTaggedFile = &KAVJIT_CreateReparseTaggedFile;
    calls.pCopyFileByContext = &KAVJIT_CopyFileByContext;
    calls.pInitOnStart = &KAVJIT_InitOnStart;
    calls.pDeInitOnStop = &KAVJIT_DeInitOnStop;
    calls.pCreateContext = &KAVJIT_CreateContext;
    calls.pFreeContext = &KAVJIT_FreeContext;
    calls.pFolderStart = &KAVJIT_FolderStart;
    calls.pFolderStop = &KAVJIT_FolderStop;
    calls.pRegStart = &KAVJIT_RegStart;
    calls.pRegStop = &KAVJIT_RegStop;
    calls.pGetRequestContextWithHandle = &KAVJIT_GetRequestContextWithHandle;
    calls.pReleaseRequestContext = &KAVJIT_ReleaseRequestContext;
    calls.pGetRequestCode = &KAVJIT_GetRequestCode;
    calls.pGetRequestFileName = &KAVJIT_GetRequestFileName;
    calls.pGetRequestOrigName = &KAVJIT_GetRequestOrigName;
    calls.pDeleteReparseTagByContext = &KAVJIT_DeleteReparseTagByContext;
    calls.pRequestChangeLog = &KAVJIT_RequestChangeLog;
    calls.pRequestRegChangeLog = &KAVJIT_RequestRegChangeLog;
    calls.pGetChangeContextBuffer = &KAVJIT_GetChangeContextBuffer;
    calls.pGetRegChangeContextBuffer = &KAVJIT_GetRegChangeContextBuffer;
    calls.pChangeLogBytesRemaining = &KAVJIT_ChangeLogBytesRemaining;
    calls.pReadChangeRecord = &KAVJIT_ReadChangeRecord;
    calls.pDevicePathToDrivePath = &KAVJIT_DevicePathToDrivePath;
    return calls;
}();

class OnDemandFillTest : public kavlib::testing::StubServingTest {
protected:
    void SetUp() override {
        StubServingTest::SetUp();
        KavConfig::ReleaseInstance();
        SetLogFlushImmediately(TRUE);
        KavConfig::GetInstance().SetLoggingEnabled(1);
        KavConfig::GetInstance().SetLogLevelFileSystemActions(1);
        KavConfig::GetInstance().SetLogLevelRegistryActions(1);
        g_pTlsUserData = nullptr;
        m_bNetworkWas = NetworkDetection::GetInstance().m_bNetworkAvailable;
        NetworkDetection::GetInstance().m_bNetworkAvailable = 1;
        ASSERT_WIN32_OK(CreateDirectoryW(kProfileStore, nullptr));
        BindKavDriverClient(&kLinkedLibrary);
        m_store = new KavUserStore(TEXT("D:\\store\\a"), TEXT("a"), TEXT("C:\\Users\\a"));
        // The state takes over the fixture's folder context, as the streaming state owns its own.
        m_state = new CJitThreadInfo(1, TEXT("a"), TEXT("CONTOSO"), TEXT("S-1-5-21-1-2-3-1001"), 1,
                                     TEXT("C:\\Users\\a"), m_store, m_context);
    }
    void TearDown() override {
        // A change-log consumer a drain started ends after a quiet period of the clock, as in the
        // service; it must end while the driver library is still bound, or the state it holds
        // last could not free its driver context.
        for (int i = 0; i < 10 && m_state && ChangeConsumersRunning(); ++i)
            Clock().AdvanceInSteps(60 * kav::core::k100nsPerSecond, 60 * kav::core::k100nsPerSecond, 200);
        AsService([&] {
            if (m_context) KAVJIT_FolderStop(m_context);
            m_state.Reset();
        });
        m_context = nullptr;
        m_store.Reset();
        BindKavDriverClient(nullptr);
        NetworkDetection::GetInstance().m_bNetworkAvailable = m_bNetworkWas;
        KavConfig::ReleaseInstance();
        StubServingTest::TearDown();
    }

    bool ChangeConsumersRunning() {
        CSingleLock lock(&CJitThreadInfo::ChangeRecordLock());
        return lock.Lock() && (m_state->m_nChangeThreadId || m_state->m_nRegChangeThreadId);
    }
    // Waits until the driver has signalled a request, then serves as the streaming thread does.
    DWORD ServeOnce(BOOL bDraining = FALSE) {
        DWORD taken = 0;
        AsService([&] {
            EXPECT_EQ(WaitForSingleObject(m_requests, INFINITE), WAIT_OBJECT_0);
            taken = JitServeDriverRequests(m_state, nullptr, bDraining);
        });
        return taken;
    }
    // An application open of `path` served once; what the application read and its open's error.
    std::string OpenServed(const char16_t* path, DWORD* pError, BOOL bDraining = FALSE) {
        AppOpen open{path};
        Start(open);
        ServeOnce(bDraining);
        std::string content = Join(open);
        *pError = open.error;
        return content;
    }

    BOOL m_bNetworkWas = 0;
    CPtr<KavUserStore> m_store;
    CPtr<CJitThreadInfo> m_state;
};

TEST_F(OnDemandFillTest, FirstOpenGetsTheStoresBytesAndTheFillIsLogged) {
    WriteText(kProfileSource, "the store's bytes");
    ASSERT_EQ(MakeStub(kStub, kProfileSource), ERROR_SUCCESS);
    DWORD error = ~0u;
    EXPECT_EQ(OpenServed(kStub, &error), "the store's bytes");
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(IsStub(kStub));
    EXPECT_EQ(LogLinesWith(u"CJitFolderSupport::CacheFillFile: request for <doc.txt> succeeded."), 1);
    EXPECT_EQ(m_state->GetFilledCount(), 0u) << "no stub count yet: the filled count stays at it";
}

// Failures keep the stub and fail the open with a code that says why; once the cause is gone
// the next open fills.
TEST_F(OnDemandFillTest, FailedFillKeepsTheStubAndFailsTheOpen) {
    struct Case {
        const char* what;
        std::function<void()> breakIt, mendIt;
        DWORD error;
    };
    const std::vector<Case> cases = {
        {"store file deleted", [] { ASSERT_WIN32_OK(DeleteFileW(kProfileSource)); },
         [] { WriteText(kProfileSource, "the store's bytes"); }, ERROR_FILE_NOT_FOUND},
        {"store folder gone",
         [] { ASSERT_WIN32_OK(MoveFileW(u"D:\\store\\a", u"D:\\store\\gone")); },
         [] { ASSERT_WIN32_OK(MoveFileW(u"D:\\store\\gone", u"D:\\store\\a")); }, ERROR_FILE_OFFLINE},
        {"network down", [] { NetworkDetection::GetInstance().m_bNetworkAvailable = 0; },
         [] { NetworkDetection::GetInstance().m_bNetworkAvailable = 1; }, ERROR_FILE_OFFLINE},
    };
    WriteText(kProfileSource, "the store's bytes");
    ASSERT_EQ(MakeStub(kStub, kProfileSource), ERROR_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.breakIt();
        DWORD error = 0;
        EXPECT_EQ(OpenServed(kStub, &error), "");
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(IsStub(kStub));
        EXPECT_TRUE(Verifies());
        c.mendIt();
    }
    DWORD error = ~0u;
    EXPECT_EQ(OpenServed(kStub, &error), "the store's bytes");
    EXPECT_EQ(error, 0u);
}

// A stub whose recorded path lies outside the store object's profile fails with 87, unlogged.
TEST_F(OnDemandFillTest, StubOutsideTheProfileFailsWithInvalidParameter) {
    WriteText(kProfileSource, "x");
    ASSERT_EQ(MakeStub(kStub, kProfileSource), ERROR_SUCCESS);
    m_state->SetStore(CPtr<KavUserStore>(new KavUserStore(TEXT("D:\\store\\a"), TEXT("a"), TEXT("C:\\Users\\a\\sub"))));
    DWORD error = 0;
    OpenServed(kStub, &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(IsStub(kStub));
    EXPECT_EQ(LogLinesWith(u"CacheFillFile"), 0);
}

// The driver's semaphore may count fewer requests than it holds: one serving pass takes them all.
TEST_F(OnDemandFillTest, OnePassServesEveryQueuedRequest) {
    constexpr int kFiles = 4;
    std::vector<std::u16string> stubs;
    for (int i = 0; i < kFiles; ++i) {
        const std::u16string name = u"f" + std::u16string(1, char16_t(u'0' + i)) + u".txt";
        const std::u16string source = std::u16string(kProfileStore) + u"\\" + name;
        WriteText(source.c_str(), "bytes of " + kav::testing::Narrow(name));
        stubs.push_back(std::u16string(kFolder) + u"\\" + name);
        ASSERT_EQ(MakeStub(stubs.back().c_str(), source.c_str()), ERROR_SUCCESS);
    }
    std::vector<AppOpen> opens(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        opens[i].path = stubs[i];
        Start(opens[i]);
        // Each release is taken here, as if lost past the semaphore's maximum.
        AsService([&] { ASSERT_EQ(WaitForSingleObject(m_requests, INFINITE), WAIT_OBJECT_0); });
    }
    DWORD taken = 0;
    AsService([&] { taken = JitServeDriverRequests(m_state, nullptr, FALSE); });
    EXPECT_EQ(taken, static_cast<DWORD>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(Join(opens[i]), "bytes of f" + std::to_string(i) + ".txt");
        EXPECT_EQ(opens[i].error, 0u);
    }
}

// The end-of-session drain: a fetch that still arrives fails with 4350 (nothing is filled any
// more), and every change log the driver holds is taken until it has none left.
TEST_F(OnDemandFillTest, DrainFailsFetchesAndLeavesTheDriverEmpty) {
    WriteText(kProfileSource, "x");
    ASSERT_EQ(MakeStub(kStub, kProfileSource), ERROR_SUCCESS);
    DWORD error = 0;
    EXPECT_EQ(OpenServed(kStub, &error, TRUE), "");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_OFFLINE));
    EXPECT_TRUE(IsStub(kStub));

    // Changes of the application, several change logs' worth, none taken yet.
    RunInApp([&] {
        for (int i = 0; i < 40; ++i) {
            const std::u16string path = std::u16string(kFolder) + u"\\new" + std::u16string(1, char16_t(u'a' + i % 26)) +
                                        std::u16string(1, char16_t(u'0' + i / 26)) + u".txt";
            HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            CloseHandle(h);
        }
    });
    DWORD taken = 0;
    AsService([&] { taken = JitServeDriverRequests(m_state, nullptr, TRUE); });
    EXPECT_GE(taken, 1u);
    EXPECT_GE(LogLinesWith(u"JitThread: Change log message for profile"), 1);
    DWORD code = ~0u;
    AsService([&] {
        KavJitRequestContext* request = KAVJIT_GetRequestContextWithHandle(m_context);
        ASSERT_NE(request, nullptr);
        code = KAVJIT_GetRequestCode(request);
        KAVJIT_ReleaseRequestContext(request, 0);
    });
    EXPECT_EQ(code, 0u) << "the drain left something with the driver";
}

}  // namespace
