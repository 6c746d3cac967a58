// The streaming thread as a logon starts it: a machine with kavjit started, the service's process
// loading kavdriver.dll through the streaming support, alice's state made by AddJitThread under
// her token, and an application opening the stubs the logon copy made. The thread serves the
// driver from its own folder session until the service stops; the maintenance pass watches its
// fills.
#include "support/kavlib_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Common/KavConstants.h"
#include "Common/NetworkDetection.h"
#include "Common/tests/common_fixture.h"
#include "CopyEngine/KavDriverClient.h"
#include "SessionState/UserDataList.h"
#include "Streaming/JitSupport.h"
#include "UserStore/KavUserStore.h"
#include "eventlog/eventlog.h"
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
            // Records the thread fetched before it ended may have started a consumer after the
            // test's own join; the logoff joins it after the thread, and so does the test. Its
            // handle in the service's thread table would keep the service's process alive.
            AsService([&] {
                m_state->StopDriverChangeLogThread();
                m_state->StopDriverRegChangeLogThread();
            });
        }
        AsService([&] {
            m_state.Reset();
            CommonTest::CloseEndedServiceThreads();
        });
        CJitSupport& support = CJitSupport::GetInstance();
        support.PSEnabled = support.PSMidSessionWriteBack = support.PSMidSessionWriteBackReg = 0;
        support.PSAlwaysCache = 0;
        NetworkDetection::GetInstance().m_bNetworkAvailable = m_bNetworkWas;
        KavConfig::ReleaseInstance();
        m_app.reset();
        KavLibTest::TearDown();
    }

    // The logon's part: the library connected, alice's session registered and her streaming state
    // made with its thread, under her token. pCalls, when given, replaces the bound calls first.
    // Without the store the session is one that logged on offline: no store folder, no store object.
    void LogOn(const KavDriverClientCalls* pCalls = nullptr, bool bWithStore = true) {
        CPtr<CProfileDirData> folder;
        ASSERT_NE(GetUserDataList().AddSessionData(m_pszDomain, TEXT("alice"), m_pszSid, 1, kProfile,
                                                   bWithStore ? CString(TEXT("D:\\store\\alice")) : CString(),
                                                   CString(), FILETIME{}, 0, &folder),
                  0u);
        DWORD rc = ~0u;
        AsService([&] {
            ASSERT_TRUE(CJitSupport::GetInstance().JitAvailable());
            if (pCalls) BindKavDriverClient(pCalls);
            // Her token, as the logon thread holds it (a handle of the service's process).
            HANDLE primary = nullptr;
            ASSERT_WIN32_OK(LogonUserW(u"alice", m_pszDomain, m_pszPassword, LOGON32_LOGON_INTERACTIVE, 0, &primary));
            HANDLE token = nullptr;
            ASSERT_WIN32_OK(
                DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &token));
            CloseHandle(primary);
            ASSERT_WIN32_OK(SetThreadToken(nullptr, token));
            CloseHandle(token);
            CPtr<KavUserStore> store;
            if (bWithStore) store = new KavUserStore(TEXT("D:\\store\\alice"), TEXT("alice"), kProfile);
            rc = CJitSupport::GetInstance().AddJitThread(folder->m_nKey, TEXT("alice"), m_pszDomain, m_pszSid, &store,
                                                         &m_state, 1);
            SetThreadToken(nullptr, nullptr);
        });
        ASSERT_EQ(rc, ERROR_SUCCESS);
        ASSERT_TRUE(m_state);
        ASSERT_TRUE(Running());
        ASSERT_TRUE(FolderSessionStarted());
    }
    // The thread starts the folder's driver session on its own; a stub opened before that is the
    // driver's alone, which fails the open. The logon's part returns only once it has: programs of
    // the session open stubs from then on.
    bool FolderSessionStarted() {
        KavJitContext* context = m_state->GetDriverContext();
        return !context || std::atomic_ref<ULONG>(context->sessionId).load() != 0;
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

    // Who alice is: the machine's own account unless a test makes her a domain user.
    const char16_t* m_pszDomain = u"PC1";
    const char16_t* m_pszPassword = u"alice-pw";
    const char16_t* m_pszSid = kSid;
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

// A program saves a download into the streamed profile and marks it with its zone stream: the
// driver's records name the file, written, never the stream, and the session's write-back copies
// the file with its stream into the store.
TEST_F(JitThreadTest, ADownloadsZoneStreamReachesTheStoreWithItsFile) {
    LogOn();
    const std::u16string file = std::u16string(kProfile) + u"\\setup.exe";
    const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
    std::thread app([&] {
        kav::core::CThreadScope scope(m_app);
        for (const auto& [path, bytes] :
             {std::pair{file, std::string("program")}, {file + u":Zone.Identifier", zone}}) {
            HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << kav::testing::Narrow(path) << " " << GetLastError();
            DWORD done = 0;
            EXPECT_WIN32_OK(WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr));
            CloseHandle(h);
        }
    });
    app.join();
    // The records reach the change list through the streaming thread and its consumer.
    std::vector<std::u16string> listed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        listed.clear();
        {
            CSingleLock lock(&m_state->m_csFSChanges, TRUE);
            for (POSITION pos = m_state->m_oFSChanges.GetHeadPosition(); pos;)
                listed.push_back(std::u16string(m_state->m_oFSChanges.GetNext(pos)->m_sOldPath));
        }
        if (!listed.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The list holds paths below the profile: the file once, its stream as its change.
    EXPECT_EQ(listed, std::vector<std::u16string>{u"setup.exe"});
    DWORD saved = ~0u;
    AsService([&] {
        CList<CString> descriptions;
        saved = m_state->SaveChangedFiles(&descriptions, FALSE);
    });
    EXPECT_EQ(saved, 0u);
    const std::u16string stored = std::u16string(kStoreProfile) + u"\\setup.exe";
    auto read = [](const std::u16string& path) {
        HANDLE h =
            CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::string("<error>");
        char buf[256] = {};
        DWORD got = 0;
        ReadFile(h, buf, sizeof buf, &got, nullptr);
        CloseHandle(h);
        return std::string(buf, got);
    };
    EXPECT_EQ(read(stored), "program");
    EXPECT_EQ(read(stored + u":Zone.Identifier"), zone);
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

// Holds the streaming thread at the start of its folder's driver session until the test lets it go.
struct HeldFolderStart {
    static inline PFN_KAVJIT_FolderStart s_pReal = nullptr;
    static inline std::mutex s_lock;
    static inline std::condition_variable s_changed;
    static inline bool s_bEntered = false;
    static inline bool s_bReleased = false;

    static DWORD Start(LPCWSTR pszFolder, HANDLE hSemaphore, KavJitContext* pContext) {
        {
            std::unique_lock<std::mutex> lock(s_lock);
            s_bEntered = true;
            s_changed.notify_all();
            s_changed.wait_for(lock, std::chrono::seconds(60), [] { return s_bReleased; });
        }
        return s_pReal(pszFolder, hSemaphore, pContext);
    }
    static bool WaitEntered() {
        std::unique_lock<std::mutex> lock(s_lock);
        return s_changed.wait_for(lock, std::chrono::seconds(60), [] { return s_bEntered; });
    }
    static void Release() {
        std::lock_guard<std::mutex> lock(s_lock);
        s_bReleased = true;
        s_changed.notify_all();
    }
    static void Reset() {
        std::lock_guard<std::mutex> lock(s_lock);
        s_bEntered = s_bReleased = false;
    }
};

// A machine under load runs the streaming thread late: the logon must not come back before the
// thread has started its folder's driver session, or the first stub opened after it (the
// classes hive the profile load opens, the user's first file) fails at once with 1920. The
// thread is held at that start while the logon runs; the logon waits for it there, a timed wait
// of the machine's clock, and comes back with the session started once the thread goes on.
TEST_F(JitThreadTest, TheLogonComesBackOnlyOnceTheFolderIsServed) {
    HMODULE library = nullptr;
    KavDriverClientCalls calls;
    AsService([&] { ASSERT_EQ(LoadKavDriverClient(&library, &calls), ERROR_SUCCESS); });
    HeldFolderStart::s_pReal = calls.pFolderStart;
    calls.pFolderStart = &HeldFolderStart::Start;
    const size_t nTimedWaiters = Clock().TimedWaiters();
    std::atomic<bool> bLoggedOn{false};
    std::thread logon([&] {
        LogOn(&calls);
        bLoggedOn = true;
    });
    ASSERT_TRUE(HeldFolderStart::WaitEntered());
    // Let the thread go once the logon waits for it (or, as it must not, has come back).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!bLoggedOn && !Clock().WaitForTimedWaiters(nTimedWaiters + 1, 10) &&
           std::chrono::steady_clock::now() < limit) {
    }
    const bool bCameBackEarly = bLoggedOn;
    HeldFolderStart::Release();
    logon.join();
    EXPECT_FALSE(bCameBackEarly);
    ASSERT_TRUE(bLoggedOn);
    MakeStub(u"doc.txt", "alice's document");
    EXPECT_EQ(OpenAtOnce(u"doc.txt", 1)[0], std::make_pair(std::string("alice's document"), DWORD{0}));
    AsService([&] {
        CJitSupport::DestroyInstance();
        FreeLibrary(library);
    });
}

// An always-cached profile that is to be usable offline: once the logon copy is complete the
// thread starts a background fill, whose opens of the stubs (through the service's own
// long-path wrappers) the driver sends back to the thread as fetches, smallest size class first.
// Offline, the job neither waits nor is paced, so the machine's clock stands still throughout.
TEST_F(JitThreadTest, AlwaysCachedStubsAreFilledInTheBackgroundSmallestFirst) {
    CJitSupport::GetInstance().PSAlwaysCache = 1;
    KavConfig::GetInstance().SetOfflineSupport(1);
    LogOn();
    const struct {
        const char16_t* name;
        size_t size;
    } files[] = {{u"big.bin", 600000}, {u"mid.bin", 200000}, {u"two.bin", 5000}, {u"one.txt", 100}};
    for (const auto& f : files) MakeStub(f.name, std::string(f.size, 'x'));
    AsService([&] { m_state->StartJitSupport(TRUE); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (m_state->GetFilledCount() < 4) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << m_state->GetFilledCount() << " filled";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(m_state->GetStubCount(), 4u);
    FlushLogQueue();
    std::vector<size_t> at;
    const std::vector<std::u16string> lines = ReadLogLines(KavConfig::GetInstance().GetLogFilePath());
    for (const char16_t* name : {u"one.txt", u"two.bin", u"mid.bin", u"big.bin"}) {
        const std::u16string text =
            u"CJitFolderSupport::CacheFillFile: request for <" + std::u16string(name) + u"> succeeded.";
        size_t found = lines.size();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::u16string::npos) found = i;
        ASSERT_LT(found, lines.size()) << kav::testing::Narrow(name);
        at.push_back(found);
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    for (const auto& f : files)
        EXPECT_EQ(GetFileAttributesW((std::u16string(kProfile) + u"\\" + f.name).c_str()) &
                      FILE_ATTRIBUTE_REPARSE_POINT,
                  0u);
    EXPECT_TRUE(Running());
}

// A fill held inside its copy from the store (a slow share, a file the store hands out slowly)
// until the test lets it go.
struct HeldCopy {
    static inline PFN_KAVJIT_CopyFileByContext s_pReal = nullptr;
    static inline std::mutex s_lock;
    static inline std::condition_variable s_changed;
    static inline bool s_bEntered = false;
    static inline bool s_bReleased = false;

    static DWORD Copy(KavJitRequestContext* pRequest, LPCWSTR pszSource) {
        {
            std::unique_lock<std::mutex> lock(s_lock);
            s_bEntered = true;
            s_changed.notify_all();
            s_changed.wait(lock, [] { return s_bReleased; });
        }
        return s_pReal(pRequest, pszSource);
    }
    static bool WaitEntered() {
        std::unique_lock<std::mutex> lock(s_lock);
        return s_changed.wait_for(lock, std::chrono::seconds(60), [] { return s_bEntered; });
    }
    static void Release() {
        std::lock_guard<std::mutex> lock(s_lock);
        s_bReleased = true;
        s_changed.notify_all();
    }
    static void Reset() {
        std::lock_guard<std::mutex> lock(s_lock);
        s_bEntered = s_bReleased = false;
    }
};

// The maintenance pass watches a fill the streaming thread holds: nothing up to 60 s, a warning
// and event 22 from 61 s, the stall error and event 23 from 121 s, and the stall only once.
TEST_F(JitThreadTest, AHeldFillRaisesTheSlowAndStallEventsAtTheirTimes) {
    const HANDLE hSource = RegisterEventSourceW(nullptr, KAV_EVENT_SOURCE);
    ASSERT_NE(hSource, nullptr);
    KavConfig::GetInstance().SetEventSource(hSource);
    HMODULE library = nullptr;
    KavDriverClientCalls calls;
    AsService([&] { ASSERT_EQ(LoadKavDriverClient(&library, &calls), ERROR_SUCCESS); });
    HeldCopy::s_pReal = calls.pCopyFileByContext;
    calls.pCopyFileByContext = &HeldCopy::Copy;
    LogOn(&calls);
    MakeStub(u"big.iso", "the whole image");
    std::thread opener([&] { OpenAtOnce(u"big.iso", 1); });
    ASSERT_TRUE(HeldCopy::WaitEntered());
    auto findings = [&] {
        std::vector<kav::eventlog::EventRecord> events;
        EXPECT_EQ(kav::eventlog::ReadEventLog(Machine(), u"Application", events), 0u);
        std::vector<DWORD> ids;
        for (const auto& e : events) ids.push_back(e.eventId);
        return ids;
    };
    // Seconds since the fill began at each maintenance pass, and the events raised so far.
    const struct {
        ULONGLONG seconds;
        std::vector<DWORD> ids;
    } passes[] = {{60, {}}, {61, {22}}, {120, {22, 22}}, {121, {22, 22, 23}}, {200, {22, 22, 23}}};
    ULONGLONG elapsed = 0;
    for (const auto& pass : passes) {
        Clock().AdvanceMs((pass.seconds - elapsed) * 1000);
        elapsed = pass.seconds;
        GetUserDataList().CheckForStalledJitThreads();
        EXPECT_EQ(findings(), pass.ids) << pass.seconds << " s";
    }
    std::vector<kav::eventlog::EventRecord> events;
    ASSERT_EQ(kav::eventlog::ReadEventLog(Machine(), u"Application", events), 0u);
    for (const auto& e : events)
        EXPECT_EQ(e.strings, (std::vector<std::u16string>{u"alice", u"C:\\Users\\alice\\big.iso"}));
    EXPECT_EQ(
        LogLinesWith(u"A cache fill for user 'alice' of file 'C:\\Users\\alice\\big.iso' is taking a long "
                     u"time..."),
        2);
    EXPECT_EQ(LogLinesWith(u"User 'alice' appears to have stalled while trying to cache fill file "
                           u"'C:\\Users\\alice\\big.iso'. User may be blocked."),
              1);
    // The opener gave up long ago; the fill still ends and the thread goes on serving.
    HeldCopy::Release();
    opener.join();
    EXPECT_EQ(OpenAtOnce(u"big.iso", 1)[0], std::make_pair(std::string("the whole image"), DWORD{0}));
    EXPECT_TRUE(Running());
    KavConfig::GetInstance().SetEventSource(nullptr);
    DeregisterEventSource(hSource);
    AsService([&] {
        CJitSupport::DestroyInstance();
        FreeLibrary(library);
    });
}

// The service stops while the profile still has stubs: the thread warns that the user may have
// problems with some files, and ends. The service's stop sets its event and then terminates every
// state, so a thread busy between the two (here, in a fill held inside its copy) finds itself
// terminated before it sees the event: it still warns.
class ServiceStopTest : public JitThreadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceStopTest, StubsLeftLogTheWarningAndEndTheThread) {
    const bool bBusyThrough = GetParam();
    // The service's own event: the thread waits on it from the service's process.
    HANDLE hStop = nullptr;
    AsService([&] { hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr); });
    ASSERT_NE(hStop, nullptr);
    KavConfig::GetInstance().SetStopEvent(hStop);
    HMODULE library = nullptr;
    KavDriverClientCalls calls;
    AsService([&] { ASSERT_EQ(LoadKavDriverClient(&library, &calls), ERROR_SUCCESS); });
    HeldCopy::Reset();
    HeldCopy::s_pReal = calls.pCopyFileByContext;
    if (bBusyThrough) calls.pCopyFileByContext = &HeldCopy::Copy;
    LogOn(&calls);
    MakeStub(u"opened.txt", "opened");
    MakeStub(u"left.txt", "never opened");
    // The logon copy is complete; the thread's semaphore is a handle of the service's process.
    // The start request comes before the fetch in the thread's wait set: both stubs are counted.
    AsService([&] { m_state->StartJitSupport(TRUE); });
    std::thread opener;
    if (bBusyThrough) {
        opener = std::thread([&] { OpenAtOnce(u"opened.txt", 1); });
        ASSERT_TRUE(HeldCopy::WaitEntered());
    } else {
        EXPECT_EQ(OpenAtOnce(u"opened.txt", 1)[0], std::make_pair(std::string("opened"), DWORD{0}));
    }
    BOOL bSet = FALSE, bEnded = FALSE;
    AsService([&] {
        bSet = SetEvent(hStop);
        if (bBusyThrough) m_state->Terminate(FALSE, 0);
    });
    if (bBusyThrough) {
        HeldCopy::Release();
        opener.join();
    }
    AsService([&] { bEnded = m_state->WaitForThreadToTerminate(INFINITE); });
    ASSERT_TRUE(bSet);
    EXPECT_TRUE(bEnded);
    EXPECT_EQ(m_state->GetStubCount(), 2u);
    EXPECT_EQ(
        LogLinesWith(u"JIT thread terminating due to service shutdown. Profile Streaming is in use and the "
                     u"user may have problems accessing some files."),
        1);
    KavConfig::GetInstance().SetStopEvent(nullptr);
    AsService([&] {
        CloseHandle(hStop);
        CJitSupport::DestroyInstance();
        FreeLibrary(library);
    });
}

INSTANTIATE_TEST_SUITE_P(Order, ServiceStopTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("TerminatedBeforeTheEventIsSeen") : std::string("EventSeenWhileWaiting");
});

// ---- sessions: the move to another session, the refresh after an offline logon --------------

// The session the thread serves ends while another session of alice uses the same profile
// folder (the logoff removes its record, then releases it): the thread serves that session from
// then on. Another session's end, or the last one's, changes nothing; the thread serves on.
TEST_F(JitThreadTest, TheThreadMovesToTheSessionThatRemains) {
    LogOn();
    CUserDataList& registry = GetUserDataList();
    CPtr<CProfileDirData> folder;
    ASSERT_NE(registry.AddSessionData(TEXT("PC1"), TEXT("alice"), kSid, 2, kProfile, TEXT("D:\\store\\alice"),
                                      CString(), FILETIME{}, 1, &folder),
              0u);
    const struct {
        DWORD ended;         // the session whose logoff releases the state
        DWORD servedAfter;   // the thread's session once it has served the next open
    } steps[] = {{7, 1}, {1, 2}, {2, 2}};
    int n = 0;
    for (const auto& step : steps) {
        const std::u16string name = u"doc" + std::u16string(1, char16_t(u'0' + n++)) + u".txt";
        MakeStub(name, "served");
        if (DWORD key = registry.GetSessionKey(TEXT("PC1"), TEXT("alice"), step.ended))
            registry.RemoveSessionData(key, TRUE, TRUE);
        AsService([&] { m_state->ReleaseSession(step.ended); });
        EXPECT_EQ(OpenAtOnce(name, 1)[0], std::make_pair(std::string("served"), DWORD{0})) << step.ended;
        // The move is taken at the thread's next wake, which a fetch being served may delay.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (((m_state->m_nState & JIT_STATE_MOVE_SESSION) || m_state->GetSessionId() != step.servedAfter) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(m_state->m_nState & JIT_STATE_MOVE_SESSION, 0) << "after session " << step.ended << " ended";
        EXPECT_EQ(m_state->GetSessionId(), step.servedAfter) << "after session " << step.ended << " ended";
    }
    EXPECT_TRUE(Running());
}

// alice as a user of the domain CORP: her store folder is resolved from PathToUserStore with
// her directory entry, as the logon resolves it.
class JitDomainUserTest : public JitThreadTest {
protected:
    JitDomainUserTest() {
        m_pszDomain = u"CORP";
        m_pszPassword = u"alice-corp-pw";
        m_pszSid = u"S-1-5-21-1000-2000-3000-1105";
    }
    std::string MachineConfigText() override {
        const std::filesystem::path directory = TempDir() / "directory";
        std::filesystem::create_directories(directory);
        std::ofstream(directory / "directory.ini") << "[domain]\nDnsName=corp.example.com\nNetbiosName=CORP\n"
                                                      "Sid=S-1-5-21-1000-2000-3000\n[dc:DC1]\nAddress=10.0.0.10\n"
                                                      "Site=HQ\n[user:alice]\nRid=1105\n"
                                                      "DN=CN=Alice,OU=Staff,DC=corp,DC=example,DC=com\n"
                                                      "password=alice-corp-pw\n";
        return JitThreadTest::MachineConfigText() +
               "[machine]\nNetbiosDomain=CORP\nDnsDomain=corp.example.com\n[directory]\nPath=" +
               directory.string() + "\n";
    }
};

// alice logged on while the store could not be reached: the thread has no store, so an open of
// a stub fails with 4350 and the file stays a stub. Once the network is back, the maintenance
// pass's refresh makes the thread resolve her store folder from PathToUserStore and take it: the
// next open is filled from the store.
TEST_F(JitDomainUserTest, RefreshAfterAnOfflineLogonTakesTheStoreAndFillsFromIt) {
    KavConfig::GetInstance().SetPathToUserStore(TEXT("D:\\store\\%USERNAME%"));
    LogOn(nullptr, false);
    MakeStub(u"doc.txt", "alice's document");
    EXPECT_EQ(OpenAtOnce(u"doc.txt", 1)[0], std::make_pair(std::string(), DWORD{ERROR_FILE_OFFLINE}));
    EXPECT_NE(GetFileAttributesW(u"C:\\Users\\alice\\doc.txt") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    AsService([&] { m_state->ChangeNotify(4); });
    // The refresh is taken at the thread's next wake, which a fetch being served may delay.
    CPtr<KavUserStore> store;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (m_state->GetStore(&store); !store && std::chrono::steady_clock::now() < deadline; m_state->GetStore(&store))
        std::this_thread::yield();
    ASSERT_TRUE(store);
    // Resolved as the logon resolves store paths, in lower case.
    EXPECT_EQ(kav::testing::Narrow(store->GetStorePath().GetString()), "d:\\store\\alice");
    EXPECT_EQ(OpenAtOnce(u"doc.txt", 1)[0], std::make_pair(std::string("alice's document"), DWORD{0}));
    EXPECT_EQ(LogLinesWith(u"CJitFolderSupport::CacheFillFile: request for <doc.txt> succeeded."), 1);
    EXPECT_TRUE(Running());
}

// The user's first opens after the logon copy are filled before the profile's stubs are
// counted: the thread counts them only once the folder has been quiet for a second. Each fill
// counts when its open goes on, and the count, once taken, holds every stub there was when
// streaming started, the ones filled before it included.
TEST_F(JitThreadTest, FirstOpensAreFilledBeforeTheStubsAreCountedAndTheCountHoldsThem) {
    LogOn();
    for (const char16_t* folder : {u"\\f1", u"\\f2"}) {
        ASSERT_WIN32_OK(CreateDirectoryW((std::u16string(kProfile) + folder).c_str(), nullptr));
        ASSERT_WIN32_OK(CreateDirectoryW((std::u16string(kStoreProfile) + folder).c_str(), nullptr));
    }
    MakeStub(u"first.txt", "first");
    MakeStub(u"f1\\second.txt", "second");
    MakeStub(u"f2\\third.txt", "third");
    AsService([&] { m_state->StartJitSupport(TRUE); });
    EXPECT_EQ(OpenAtOnce(u"first.txt", 1)[0], std::make_pair(std::string("first"), DWORD{0}));
    EXPECT_EQ(m_state->GetFilledCount(), 1u);
    EXPECT_EQ(m_state->GetStubCount(), 1u) << "no walk of the profile before the quiet second";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (m_state->GetStubCount() != 3 && std::chrono::steady_clock::now() < deadline) {
        Clock().WaitForTimedWaiters(1, 10);
        Clock().AdvanceMs(1000);
    }
    EXPECT_EQ(m_state->GetStubCount(), 3u);
    EXPECT_EQ(m_state->GetFilledCount(), 1u);
    EXPECT_EQ(OpenAtOnce(u"f2\\third.txt", 1)[0], std::make_pair(std::string("third"), DWORD{0}));
    EXPECT_EQ(m_state->GetStubCount(), 3u);
    EXPECT_EQ(m_state->GetFilledCount(), 2u);
}

// The folder has been quiet since the logon copy completed, and the user opens a stub just as
// the thread counts the profile's stubs: the thread serves the open between folders of that
// walk or after it. Either way the fill counts, against a stub count that holds every stub there
// was when streaming started, also the opened one when its folder was walked only after its fill.
TEST_F(JitThreadTest, AFillServedWhileTheStubsAreCountedCounts) {
    LogOn();
    constexpr int kFolders = 200;
    for (int i = 0; i < kFolders; ++i) {
        const std::u16string folder = u"C:\\Users\\alice\\f" + kav::testing::Wide(std::to_string(i));
        ASSERT_WIN32_OK(CreateDirectoryW(folder.c_str(), nullptr));
    }
    ASSERT_WIN32_OK(CreateDirectoryW((std::u16string(kStoreProfile) + u"\\f199").c_str(), nullptr));
    MakeStub(u"first.txt", "first");
    MakeStub(u"f199\\last.txt", "the last folder's");
    AsService([&] { m_state->StartJitSupport(TRUE); });
    // The thread waits for the quiet second (once it has taken the start); the walk starts when
    // it has passed.
    for (int i = 0; i < 2; ++i) {
        Clock().WaitForTimedWaiters(1, 10);
        Clock().AdvanceMs(1000);
    }
    EXPECT_EQ(OpenAtOnce(u"f199\\last.txt", 1)[0], std::make_pair(std::string("the last folder's"), DWORD{0}));
    EXPECT_EQ(OpenAtOnce(u"first.txt", 1)[0], std::make_pair(std::string("first"), DWORD{0}));
    // The counts are stored when the walk ends, which may be after both opens, the stubs' before
    // the fills': a reader may see the one and not yet the other.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((m_state->GetStubCount() == 0 || m_state->GetFilledCount() < 2) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(m_state->GetStubCount(), 2u);
    EXPECT_EQ(m_state->GetFilledCount(), 2u);
    // The folders made were recorded: their change-log consumer is joined, as a logoff joins it.
    AsService([&] { m_state->StopDriverChangeLogThread(); });
}

// ---- a second fetch after the 30-second give-up ---------------------------------------------

// A fill held in its copy from the store until the test lets it go, and held again after the
// copy (the file whole, its tag off) before the streaming thread answers its request. Only the
// first fill is held; any later one runs straight through, and is counted.
struct LateFill {
    static inline PFN_KAVJIT_CopyFileByContext s_pReal = nullptr;
    static inline std::mutex s_lock;
    static inline std::condition_variable s_changed;
    static inline int s_nCalls = 0;
    // 1 in the copy, 2 copy let go, 3 copied, 4 answer let go.
    static inline int s_nStep = 0;

    static DWORD Copy(KavJitRequestContext* pRequest, LPCWSTR pszSource) {
        std::unique_lock<std::mutex> lock(s_lock);
        if (++s_nCalls > 1) {
            lock.unlock();
            return s_pReal(pRequest, pszSource);
        }
        Step(lock, 1, 2);
        lock.unlock();
        const DWORD rc = s_pReal(pRequest, pszSource);
        lock.lock();
        Step(lock, 3, 4);
        return rc;
    }
    static void Step(std::unique_lock<std::mutex>& lock, int reached, int awaited) {
        s_nStep = reached;
        s_changed.notify_all();
        s_changed.wait(lock, [&] { return s_nStep >= awaited; });
    }
    static bool WaitFor(int step) {
        std::unique_lock<std::mutex> lock(s_lock);
        return s_changed.wait_for(lock, std::chrono::seconds(60), [&] { return s_nStep >= step; });
    }
    static void Let(int step) {
        std::lock_guard<std::mutex> lock(s_lock);
        s_nStep = step;
        s_changed.notify_all();
    }
    static int Calls() {
        std::lock_guard<std::mutex> lock(s_lock);
        return s_nCalls;
    }
};

struct GiveUpCase {
    const char* name;
    bool userWrites;  // the user writes the file between the late fill and the second answer
};

class JitGiveUpTest : public JitThreadTest, public ::testing::WithParamInterface<GiveUpCase> {
protected:
    void SetUp() override {
        JitThreadTest::SetUp();
        LateFill::s_nCalls = 0;
        LateFill::s_nStep = 0;
    }
    void TearDown() override {
        // A failed check must not leave the streaming thread held in the copy.
        LateFill::Let(4);
        // The user's write was recorded: its change-log consumer is joined, as a logoff joins it.
        if (m_state) AsService([&] { m_state->StopDriverChangeLogThread(); });
        if (m_library)
            AsService([&] {
                CJitSupport::DestroyInstance();
                FreeLibrary(m_library);
            });
        JitThreadTest::TearDown();
    }
    HMODULE m_library = nullptr;
    // Bound by address: it must outlive the streaming thread, which ends in TearDown.
    KavDriverClientCalls m_calls;
};

// The first open of a stub waits 30 s for a fill that the store is slow to give, and gives up.
// A new open of the file asks a second fetch while that fill is still running. The late fill
// makes the file whole; the second fetch then finds it so and lets its open go on without a
// fill of its own: one fill, one success line, one count. A user who wrote the file and made it
// read-only and hidden in between keeps his bytes and his attributes.
TEST_P(JitGiveUpTest, ASecondFetchAfterAGiveUpMakesNoSecondFill) {
    const GiveUpCase& c = GetParam();
    AsService([&] { ASSERT_EQ(LoadKavDriverClient(&m_library, &m_calls), ERROR_SUCCESS); });
    LateFill::s_pReal = m_calls.pCopyFileByContext;
    m_calls.pCopyFileByContext = &LateFill::Copy;
    LogOn(&m_calls);
    MakeStub(u"late.txt", "the store's bytes");
    AsService([&] { m_state->StartJitSupport(TRUE); });

    std::pair<std::string, DWORD> first, second;
    std::atomic<bool> firstDone{false};
    std::thread firstOpener([&] {
        first = OpenAtOnce(u"late.txt", 1)[0];
        firstDone = true;
    });
    ASSERT_TRUE(LateFill::WaitFor(1));
    // Its wait may begin only after the fill has: the clock moves on until the open gives up.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!firstDone && std::chrono::steady_clock::now() < limit) {
        Clock().WaitForTimedWaiters(1, 10);
        Clock().AdvanceMs(5000);
    }
    firstOpener.join();
    // Reissued on a file that is still a stub, the open gets the stub's unhandled tag.
    EXPECT_EQ(first, std::make_pair(std::string(), DWORD{ERROR_CANT_ACCESS_FILE}));

    // The second open is held once its wait for the fill, timed, has begun.
    const size_t nTimed = Clock().TimedWaiters();
    std::thread secondOpener([&] { second = OpenAtOnce(u"late.txt", 1)[0]; });
    ASSERT_TRUE(Clock().WaitForTimedWaiters(nTimed + 1, 60000));
    LateFill::Let(2);
    ASSERT_TRUE(LateFill::WaitFor(3));
    const std::u16string path = u"C:\\Users\\alice\\late.txt";
    std::string expected = "the store's bytes";
    DWORD attributes = 0;
    if (c.userWrites) {
        expected = "the user's own words";
        kav::core::CThreadScope scope(m_app);
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD done = 0;
        EXPECT_WIN32_OK(WriteFile(h, expected.data(), DWORD(expected.size()), &done, nullptr));
        CloseHandle(h);
        ASSERT_WIN32_OK(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
        attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    }
    LateFill::Let(4);
    secondOpener.join();
    EXPECT_EQ(second, std::make_pair(expected, DWORD{0}));
    EXPECT_EQ(LateFill::Calls(), 1);
    EXPECT_EQ(LogLinesWith(u"CJitFolderSupport::CacheFillFile: request for <late.txt> succeeded."), 1);
    EXPECT_EQ(LogLinesWith(u"request for <late.txt> failed"), 0);
    EXPECT_EQ(m_state->GetFilledCount(), 1u);
    const DWORD now = GetFileAttributesW(path.c_str());
    EXPECT_EQ(now & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_REPARSE_POINT), attributes);
    // A later open reads the file as it is, with no fetch.
    if (c.userWrites) ASSERT_WIN32_OK(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(OpenAtOnce(u"late.txt", 1)[0], std::make_pair(expected, DWORD{0}));
    EXPECT_EQ(LateFill::Calls(), 1);
    EXPECT_TRUE(Running());
}

INSTANTIATE_TEST_SUITE_P(AfterTheLateFill, JitGiveUpTest,
                         ::testing::Values(GiveUpCase{"NobodyWrites", false}, GiveUpCase{"TheUserWrites", true}),
                         [](const ::testing::TestParamInfo<GiveUpCase>& info) { return std::string(info.param.name); });

}  // namespace
