// The streaming singleton and the per-folder streaming state against a test machine: the state
// bits and wake-ups other threads rely on, the fill bookkeeping, the making of a folder's state
// with its thread through a stand-in driver library, and the order of the service's stop.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Common/tests/domain_fixture.h"
#include "Common/DirectoryOps.h"
#include "CopyEngine/KavDriverClient.h"
#include "SessionState/UserDataList.h"
#include "Streaming/JitSupport.h"
#include "UserStore/KavUserStore.h"
#include "files/filterhook.h"

namespace {

// Takes what the semaphore holds without waiting; the number of releases pending.
int Drain(HANDLE hSemaphore) {
    int n = 0;
    while (WaitForSingleObject(hSemaphore, 0) == WAIT_OBJECT_0) ++n;
    return n;
}

// A state with its three semaphores, as the streaming singleton gives them.
struct StateWithSemaphores {
    CPtr<CJitThreadInfo> jit{new CJitThreadInfo};
    HANDLE hControl = CreateSemaphoreW(nullptr, 0, JIT_CONTROL_SEM_MAX, nullptr);
    StateWithSemaphores() {
        jit->SetSemaphores(hControl, CreateSemaphoreW(nullptr, 0, 1, nullptr),
                           CreateSemaphoreW(nullptr, 0, 1, nullptr));
    }
    LONG Bits() const { return jit->m_nState & ~JIT_STATE_WRITE_BACK_ALLOWED; }
};

// The driver library as the service sees it through its binding table.
struct FakeLibrary {
    static inline std::vector<CString> contextKeys;
    static inline int freed = 0;
    static inline int deinits = 0;
    static inline CJitThreadInfo* watched = nullptr;
    static inline BOOL threadRanAtDeinit = FALSE;

    static DWORD CreateContext(KavJitContext** ppContext, LPCWSTR pszKeyName) {
        contextKeys.push_back(pszKeyName);
        *ppContext = reinterpret_cast<KavJitContext*>(new int(0));
        return ERROR_SUCCESS;
    }
    static void FreeContext(KavJitContext* pContext) {
        delete reinterpret_cast<int*>(pContext);
        ++freed;
    }
    // A folder session that starts keeps the thread in its loop until it is told to end, so a
    // test sees the thread running however the scheduler treats it.
    static DWORD FolderStart(LPCWSTR, HANDLE, KavJitContext*) { return ERROR_SUCCESS; }
    static DWORD FolderStop(KavJitContext*) { return ERROR_SUCCESS; }
    static DWORD DeInitOnStop() {
        ++deinits;
        if (watched) threadRanAtDeinit = watched->StillRunning();
        return ERROR_SUCCESS;
    }
    static KavDriverClientCalls Calls() {
        contextKeys.clear();
        freed = deinits = 0;
        watched = nullptr;
        threadRanAtDeinit = FALSE;
        KavDriverClientCalls calls;
        calls.pCreateContext = &CreateContext;
        calls.pFreeContext = &FreeContext;
        calls.pDeInitOnStop = &DeInitOnStop;
        calls.pFolderStart = &FolderStart;
        calls.pFolderStop = &FolderStop;
        return calls;
    }
};

}  // namespace

class JitStateTest : public CommonTest {};

TEST_F(JitStateTest, ChangeNotifySetsItsBitAndWakesTheThreadOnce) {
    const struct {
        DWORD flags;
        LONG bits;
        int wakes;
    } cases[] = {
        {0, 0, 0},
        {JIT_NOTIFY_FILE_CHANGE, JIT_STATE_ARM_TIMER, 1},
        {JIT_NOTIFY_BG_FILL, JIT_STATE_BG_FILL, 1},
        {JIT_NOTIFY_REFRESH, JIT_STATE_REFRESH, 1},
        {JIT_NOTIFY_FORCED_BG_FILL, JIT_STATE_FORCED_BG_FILL, 1},
        {JIT_NOTIFY_REG_CHANGE, JIT_STATE_ARM_TIMER, 1},
        {JIT_NOTIFY_BG_FILL | JIT_NOTIFY_REFRESH, JIT_STATE_BG_FILL | JIT_STATE_REFRESH, 1},
        {0x20, 0, 0},
    };
    for (const auto& c : cases) {
        StateWithSemaphores s;
        EXPECT_EQ(s.jit->ChangeNotify(c.flags) != FALSE, c.wakes != 0) << c.flags;
        EXPECT_EQ(s.Bits(), c.bits) << c.flags;
        EXPECT_EQ(Drain(s.hControl), c.wakes) << c.flags;
    }
    // A state without semaphores keeps the request for the thread to find.
    CPtr<CJitThreadInfo> bare(new CJitThreadInfo);
    EXPECT_FALSE(bare->ChangeNotify(JIT_NOTIFY_FORCED_BG_FILL));
    EXPECT_TRUE(bare->TestAndClearState(JIT_STATE_FORCED_BG_FILL));
    EXPECT_FALSE(bare->TestAndClearState(JIT_STATE_FORCED_BG_FILL));
}

TEST_F(JitStateTest, SemaphoresAreSetOnceAndStartWakesOnlyOnAChange) {
    StateWithSemaphores s;
    HANDLE hOther = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    s.jit->SetSemaphores(hOther, hOther, hOther);
    EXPECT_EQ(s.jit->GetControlSemaphore(), s.hControl);
    CloseHandle(hOther);

    EXPECT_TRUE(s.jit->StartJitSupport(TRUE));
    EXPECT_FALSE(s.jit->StartJitSupport(TRUE));
    EXPECT_EQ(Drain(s.hControl), 1);
    EXPECT_EQ(s.Bits(), JIT_STATE_STARTED);
    EXPECT_TRUE(s.jit->StartJitSupport(FALSE));
    EXPECT_EQ(Drain(s.hControl), 1);
    EXPECT_EQ(s.Bits(), 0);
    // A new state may write back and has nothing else set.
    EXPECT_EQ(CPtr<CJitThreadInfo>(new CJitThreadInfo)->m_nState, JIT_STATE_WRITE_BACK_ALLOWED);
}

TEST_F(JitStateTest, ReleaseSessionMovesTheThreadOnlyForItsOwnSession) {
    StateWithSemaphores s;
    s.jit->SetSessionId(3);
    s.jit->ReleaseSession(0xFFFFFFFF);
    EXPECT_EQ(s.Bits(), JIT_STATE_SESSIONS_CHANGED);
    EXPECT_EQ(Drain(s.hControl), 0);
    s.jit->ClearState(JIT_STATE_SESSIONS_CHANGED);
    s.jit->ReleaseSession(3);
    EXPECT_EQ(s.Bits(), JIT_STATE_SESSIONS_CHANGED | JIT_STATE_MOVE_SESSION);
    EXPECT_EQ(Drain(s.hControl), 1);
}

TEST_F(JitStateTest, FillsCountOnSuccessUpToTheStubCountAndTheFileIsReadWithItsStart) {
    CPtr<CJitThreadInfo> jit(new CJitThreadInfo);
    CString sFile;
    EXPECT_EQ(jit->GetFillState(&sFile), 0);
    jit->SetStubCount(2);
    jit->PreCacheFill(TEXT("C:\\Users\\alice\\a.txt"));
    EXPECT_NE(jit->GetFillState(&sFile), 0);
    EXPECT_EQ(sFile, CString(TEXT("C:\\Users\\alice\\a.txt")));
    jit->PostCacheFill(ERROR_ACCESS_DENIED);
    EXPECT_EQ(jit->GetFillState(nullptr), 0);
    EXPECT_EQ(jit->GetFilledCount(), 0u);
    for (int i = 0; i < 3; ++i) {
        jit->PreCacheFill(TEXT("C:\\Users\\alice\\b.txt"));
        jit->PostCacheFill(ERROR_SUCCESS);
    }
    EXPECT_EQ(jit->GetFilledCount(), 2u);
}

TEST_F(JitStateTest, TheThreadCannotWaitForItselfAndDestroyingTheStateEndsItsThread) {
    CPtr<CJitThreadInfo> jit(new CJitThreadInfo);
    HANDLE hControl = CreateSemaphoreW(nullptr, 0, JIT_CONTROL_SEM_MAX, nullptr);
    jit->SetSemaphores(hControl, CreateSemaphoreW(nullptr, 0, 1, nullptr),
                       CreateSemaphoreW(nullptr, 0, 1, nullptr));
    struct Run {
        CJitThreadInfo* jit;
        BOOL waitedOnItself = TRUE;
    } run{jit.Get()};
    // The thread checks that waiting for itself answers at once, then serves until told to end.
    auto body = [](LPVOID p) -> DWORD {
        auto* r = static_cast<Run*>(p);
        r->waitedOnItself = r->jit->WaitForThreadToTerminate(INFINITE);
        while (!r->jit->IsTerminating()) WaitForSingleObject(r->jit->GetControlSemaphore(), INFINITE);
        return 0;
    };
    DWORD nId = 0;
    HANDLE hThread = CreateThread(nullptr, 0, body, &run, CREATE_SUSPENDED, &nId);
    ASSERT_TRUE(hThread);
    HANDLE hWatch = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), hThread, GetCurrentProcess(), &hWatch, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    jit->SetThreadHandle(hThread, nId);
    EXPECT_EQ(jit->GetThreadId(), nId);
    ASSERT_NE(ResumeThread(hThread), static_cast<DWORD>(-1));
    EXPECT_TRUE(jit->StillRunning());

    jit.Reset();  // the last reference: the destructor tells the thread to end and waits for it
    DWORD nExit = 0;
    ASSERT_TRUE(GetExitCodeThread(hWatch, &nExit));
    EXPECT_EQ(nExit, 0u);
    EXPECT_FALSE(run.waitedOnItself);
    CloseHandle(hWatch);
}

class JitSupportTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        m_calls = FakeLibrary::Calls();
        BindKavDriverClient(&m_calls);
        KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
        CreateDirectoryW(TEXT("C:\\Users"), nullptr);
        CreateDirectoryW(kProfile, nullptr);
        FILETIME t{1, 2};
        CPtr<CProfileDirData> dir;
        ASSERT_NE(GetUserDataList().AddSessionData(TEXT("."), TEXT("alice"), kSID, 2, kProfile,
                                                   TEXT("C:\\Store\\alice"), TEXT(""), t, 0, &dir),
                  0u);
        m_nKey = dir->m_nKey;
        m_hUser = Logon(u"alice", u".", u"alice-pw");
    }
    void TearDown() override {
        RevertToSelf();
        CJitSupport& jit = CJitSupport::GetInstance();
        jit.ClosingDown();
        BindKavDriverClient(nullptr);
        if (m_hUser) CloseHandle(m_hUser);
        DomainTest::TearDown();
    }
    // AddJitThread as the logon calls it, impersonating the user.
    DWORD Add(CPtr<KavUserStore>* ppStore, CPtr<CJitThreadInfo>* ppJit) {
        EXPECT_TRUE(ImpersonateLoggedOnUser(m_hUser));
        DWORD rc = CJitSupport::GetInstance().AddJitThread(m_nKey, TEXT("alice"), TEXT("PC1"), kSID, ppStore,
                                                           ppJit, 2);
        RevertToSelf();
        return rc;
    }

    static constexpr LPCWSTR kProfile = TEXT("C:\\Users\\alice");
    static constexpr LPCWSTR kSID = TEXT("S-1-5-21-7-8-9-1001");
    KavDriverClientCalls m_calls;
    DWORD m_nKey = 0;
    HANDLE m_hUser = nullptr;
};

TEST_F(JitSupportTest, ALogonMakesTheFoldersStateWithItsThreadAndASecondLogonSharesIt) {
    CPtr<KavUserStore> first(new KavUserStore(TEXT("C:\\Store\\alice"), TEXT("alice"), kProfile));
    CPtr<CJitThreadInfo> jit;
    ASSERT_EQ(Add(&first, &jit), 0u);
    ASSERT_TRUE(jit);
    // Every logon of the folder derives the same stub key: the context is named by the folder.
    ASSERT_EQ(FakeLibrary::contextKeys.size(), 1u);
    EXPECT_EQ(FakeLibrary::contextKeys[0].CompareNoCase(kProfile), 0)
        << CStringA(FakeLibrary::contextKeys[0]).GetString();
    EXPECT_TRUE(jit->GetDriverContext());
    EXPECT_TRUE(jit->GetToken());
    EXPECT_TRUE(jit->StillRunning());
    EXPECT_EQ(jit->GetProfileDirKey(), m_nKey);
    EXPECT_EQ(jit->GetSessionId(), 2u);
    CPtr<CJitThreadInfo> attached;
    ASSERT_EQ(GetUserDataList().GetJitDataForProfileKey(m_nKey, nullptr, nullptr, &attached), 0u);
    EXPECT_EQ(attached.Get(), jit.Get());
    // The semaphores are the user's named ones (domain first), with their maximum counts.
    HANDLE hControl = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, TEXT("KavJitThreadSem#PC1#alice"));
    EXPECT_TRUE(hControl);
    if (hControl) CloseHandle(hControl);
    for (LPCWSTR name : {TEXT("KavChangeThreadSem#PC1#alice"), TEXT("KavRegChangeThreadSem#PC1#alice")}) {
        HANDLE h = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name);
        ASSERT_TRUE(h) << CStringA(name).GetString();
        EXPECT_TRUE(ReleaseSemaphore(h, 1, nullptr));
        EXPECT_FALSE(ReleaseSemaphore(h, 1, nullptr));  // maximum 1
        CloseHandle(h);
    }

    // The second logon is served by the running thread, on the store object it already has.
    CPtr<KavUserStore> second(new KavUserStore(TEXT("C:\\Store\\alice"), TEXT("alice"), kProfile));
    CPtr<CJitThreadInfo> again;
    ASSERT_EQ(Add(&second, &again), 0u);
    EXPECT_EQ(again.Get(), jit.Get());
    EXPECT_EQ(second.Get(), first.Get());
    EXPECT_EQ(FakeLibrary::contextKeys.size(), 1u);

    // A state told to end is replaced by the next logon; its recorded changes go on in the new one.
    jit->m_oFSChanges.AddTail(CPtr<CFSChange>(new CFSChange));
    EXPECT_TRUE(jit->Terminate(TRUE, INFINITE));
    CPtr<CJitThreadInfo> next;
    ASSERT_EQ(Add(&second, &next), 0u);
    EXPECT_NE(next.Get(), jit.Get());
    EXPECT_EQ(next->m_oFSChanges.GetCount(), 1);
    EXPECT_EQ(FakeLibrary::contextKeys.size(), 2u);
}

TEST_F(JitSupportTest, AnUnknownFolderMakesNothingAndAMissingTokenNoThread) {
    CPtr<CJitThreadInfo> jit;
    CPtr<KavUserStore> store;
    EXPECT_EQ(CJitSupport::GetInstance().AddJitThread(m_nKey + 1, TEXT("alice"), TEXT("PC1"), kSID, &store,
                                                      &jit, 2),
              static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_FALSE(jit);
    EXPECT_TRUE(FakeLibrary::contextKeys.empty());
    // Not impersonating: the thread would have no user to work as.
    EXPECT_EQ(
        CJitSupport::GetInstance().AddJitThread(m_nKey, TEXT("alice"), TEXT("PC1"), kSID, &store, &jit, 2),
        static_cast<DWORD>(ERROR_NO_TOKEN));
    ASSERT_TRUE(jit);
    EXPECT_FALSE(jit->GetThreadHandle());
    // The folder keeps the state without a thread, and with it what it records.
    CPtr<CJitThreadInfo> attached;
    ASSERT_EQ(GetUserDataList().GetJitDataForProfileKey(m_nKey, nullptr, nullptr, &attached), 0u);
    EXPECT_EQ(attached.Get(), jit.Get());
    attached->m_oFSChanges.AddTail(CPtr<CFSChange>(new CFSChange));
    attached.Reset();
    jit.Reset();
    EXPECT_EQ(FakeLibrary::freed, 0);
    // The next logon starts the thread on a new state that carries the recorded change over.
    CPtr<CJitThreadInfo> next;
    ASSERT_EQ(Add(&store, &next), 0u);
    EXPECT_TRUE(next->StillRunning());
    EXPECT_EQ(next->m_oFSChanges.GetCount(), 1);
    EXPECT_EQ(FakeLibrary::freed, 1);
}

TEST_F(JitSupportTest, WithoutTheLibraryTheFolderKeepsOneStateWithoutThread) {
    BindKavDriverClient(nullptr);
    CPtr<CJitThreadInfo> jit, again;
    CPtr<KavUserStore> store;
    ASSERT_EQ(Add(&store, &jit), 0u);
    ASSERT_TRUE(jit);
    EXPECT_FALSE(jit->GetThreadHandle());
    EXPECT_FALSE(jit->GetDriverContext());
    ASSERT_EQ(Add(&store, &again), 0u);
    EXPECT_EQ(again.Get(), jit.Get());
}

TEST_F(JitSupportTest, StopEndsTheThreadsBeforeTheLibraryIsShutDown) {
    CJitSupport& support = CJitSupport::GetInstance();
    CPtr<CJitThreadInfo> jit;
    CPtr<KavUserStore> store;
    ASSERT_EQ(Add(&store, &jit), 0u);
    ASSERT_TRUE(jit->StillRunning());
    InterlockedExchange(&support.m_bDriverReady, 1);
    support.PSEnabled = 1;
    FakeLibrary::watched = jit.Get();
    support.ClosingDown();
    EXPECT_EQ(FakeLibrary::deinits, 1);
    EXPECT_FALSE(FakeLibrary::threadRanAtDeinit);
    EXPECT_TRUE(jit->IsTerminating());
    EXPECT_EQ(support.m_bDriverReady, 0);
    EXPECT_EQ(support.PSEnabled, 0);
    CPtr<CJitThreadInfo> attached;
    ASSERT_EQ(GetUserDataList().GetJitDataForProfileKey(m_nKey, nullptr, nullptr, &attached), 0u);
    EXPECT_FALSE(attached);
    // A second stop (process exit after the service's stop) shuts nothing down twice.
    support.ClosingDown();
    EXPECT_EQ(FakeLibrary::deinits, 1);
    jit.Reset();
    EXPECT_EQ(FakeLibrary::freed, 1);
}

TEST_F(JitSupportTest, WithoutTheDriverServiceStreamingIsUnavailableAndSaysSo) {
    KavConfig::GetInstance().SetLoggingEnabled(1);
    CJitSupport& support = CJitSupport::GetInstance();
    EXPECT_EQ(support.CheckDriverRunning(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_FALSE(support.JitAvailable());
    EXPECT_EQ(support.m_bDriverReady, 0);
    EXPECT_EQ(LogLinesWith(
                  u"CJitSupport::JitAvailable: Unable to start KAV driver. KAV users will be given temporary "
                  u"profiles."),
              1);
}

namespace {

constexpr DWORD kStubTag = 0x00004711;
const GUID kStubGuid = {0x1234abcd, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// Makes sPath a file with a reparse point of a tag the file system leaves to the filters.
void MakeStub(const CString& sPath) {
    HANDLE h = CreateFileW(sPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << CStringA(sPath).GetString();
    std::vector<BYTE> buf(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE + 4, 0);
    auto* r = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(buf.data());
    r->ReparseTag = kStubTag;
    r->ReparseDataLength = 4;
    r->ReparseGuid = kStubGuid;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                                nullptr, 0, &returned, nullptr));
    CloseHandle(h);
}

// Stands in for the driver: every open of a stub is recorded and answered, "inuse" stubs with
// a sharing violation and "broken" ones with access denied.
class StubOpens : public kav::files::IFileSystemFilter {
public:
    kav::files::FilterAction PostCreate(kav::files::FileCreateRequest& request,
                                        kav::files::FileCreateResult& result) override {
        if (result.reparseTag != kStubTag) return kav::files::FilterAction::Continue;
        std::u16string name = request.path.substr(request.path.find_last_of(u'\\') + 1);
        opened.insert(name);
        if (name.find(u"inuse") != std::u16string::npos || name.find(u"broken") != std::u16string::npos) {
            const bool bInUse = name.find(u"inuse") != std::u16string::npos;
            result.error = bInUse ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED;
            result.status = bInUse ? STATUS_SHARING_VIOLATION : STATUS_ACCESS_DENIED;
            return kav::files::FilterAction::Complete;
        }
        request.path = u"C:\\filled.dat";
        return kav::files::FilterAction::Reissue;
    }
    std::set<std::u16string> opened;
};

}  // namespace

TEST_F(JitSupportTest, CacheFillOpensEveryStubBelowTheFoldersButNotThroughJunctions) {
    HANDLE h = CreateFileW(TEXT("C:\\filled.dat"), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    const CString sCookies = CString(kProfile) + TEXT("\\Cookies");
    for (const CString& sFolder : {CString(TEXT("C:\\Elsewhere")), sCookies, sCookies + TEXT("\\Sub")})
        ASSERT_TRUE(CreateDirectoryW(sFolder, nullptr)) << CStringA(sFolder).GetString();
    h = CreateFileW(sCookies + TEXT("\\plain.txt"), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(h);
    MakeStub(sCookies + TEXT("\\a.dat"));
    MakeStub(sCookies + TEXT("\\Sub\\b.dat"));
    MakeStub(sCookies + TEXT("\\inuse.dat"));
    MakeStub(TEXT("C:\\Elsewhere\\behind.dat"));
    ASSERT_EQ(CreateJunctionPoint(sCookies + TEXT("\\Link"), TEXT("C:\\Elsewhere"), kQuietFailure,
                                  kQuietSuccess, kCreateFolder),
              0u);

    StubOpens filter;
    ASSERT_EQ(kav::files::RegisterFileSystemFilter(Machine(), &filter, 100000),
              static_cast<DWORD>(ERROR_SUCCESS));
    CStringArray folders;
    folders.Add(TEXT("Cookies"));
    folders.Add(TEXT("Missing"));
    EXPECT_EQ(CJitSupport::GetInstance().CacheFillFolders(kProfile, folders), 0u);
    EXPECT_EQ(filter.opened, (std::set<std::u16string>{u"a.dat", u"b.dat", u"inuse.dat"}));

    // A failed open becomes the result; the walk still opens the rest.
    MakeStub(sCookies + TEXT("\\Sub\\broken.dat"));
    filter.opened.clear();
    EXPECT_EQ(CJitSupport::GetInstance().CacheFillFolders(kProfile, folders),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(filter.opened, (std::set<std::u16string>{u"a.dat", u"b.dat", u"broken.dat", u"inuse.dat"}));
    kav::files::UnregisterFileSystemFilter(Machine(), &filter);
}
