// Opens of stubs by an application, held until the test client (speaking the protocol as the
// profile service would) has filled the file and replied; shared fetches, the 30-second wait on
// the machine clock, cancelled openers, and the client's get requests.
#include "support/jit_session.h"

namespace kavjit::testing {
namespace {

constexpr NTSTATUS kInvalidBufferSize = static_cast<NTSTATUS>(0xC0000206L);

// An open by the application on its own thread; every handle lives in the application.
struct AppOpen {
    std::u16string path;
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE thread = nullptr;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = 0;

    static DWORD WINAPI Run(LPVOID self) {
        auto* o = static_cast<AppOpen*>(self);
        o->file = CreateFileW(o->path.c_str(), o->access, o->share, nullptr, o->disposition, 0, nullptr);
        o->error = o->file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        return 0;
    }
};

class StubOpenTest : public JitSessionTest {
protected:
    void SetUp() override {
        JitSessionTest::SetUp();
        ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Users\\a", nullptr));
        MakeStub(u"C:\\Users\\a\\doc.txt", "stub bytes");
        m_session = CreateSession(m_volume + u"\\Users\\a\\", false);
        ASSERT_NE(m_session, 0u);
    }

    void Start(AppOpen& o) {
        AsApp([&] { o.thread = CreateThread(nullptr, 0, AppOpen::Run, &o, 0, nullptr); });
    }
    bool Finished(AppOpen& o) {
        DWORD wait = WAIT_FAILED;
        AsApp([&] { wait = WaitForSingleObject(o.thread, 0); });
        return wait == WAIT_OBJECT_0;
    }
    // Waits for the open to end and returns what the file holds (empty when it failed).
    std::string Join(AppOpen& o) {
        std::string content;
        AsApp([&] {
            WaitForSingleObject(o.thread, INFINITE);
            CloseHandle(o.thread);
            if (o.file == INVALID_HANDLE_VALUE) return;
            char buf[64] = {};
            DWORD got = 0;
            if (o.access & GENERIC_READ && ReadFile(o.file, buf, sizeof buf, &got, nullptr))
                content.assign(buf, got);
            CloseHandle(o.file);
        });
        return content;
    }

    // The client's wait for a request, then its get request; the answer as sent.
    std::vector<uint8_t> TakeRequest(ULONG code = 10, DWORD bufferBytes = 4096) {
        AsClient([&] { EXPECT_EQ(WaitForSingleObject(m_requests, INFINITE), WAIT_OBJECT_0); });
        Message get(code, m_session);
        std::vector<uint8_t> answer;
        EXPECT_EQ(Send(get, &answer, bufferBytes), S_OK);
        return answer;
    }

    // Fills the stub through the handle of a code-10 request as the client does: content, then
    // the tag goes, then the handle is closed.
    void Fill(HANDLE stub, const std::string& content) {
        AsClient([&] {
            DWORD done = 0;
            EXPECT_WIN32_OK(
                WriteFile(stub, content.data(), static_cast<DWORD>(content.size()), &done, nullptr));
            EXPECT_WIN32_OK(SetEndOfFile(stub));
            std::vector<uint8_t> buf(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE, 0);
            auto* r = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(buf.data());
            r->ReparseTag = kStubTag;
            r->ReparseGuid = kStubGuid;
            EXPECT_WIN32_OK(DeviceIoControl(stub, FSCTL_DELETE_REPARSE_POINT, buf.data(),
                                            static_cast<DWORD>(buf.size()), nullptr, 0, &done, nullptr));
            CloseHandle(stub);
        });
    }

    HRESULT SendReply(ULONG nodeId, NTSTATUS status) {
        Message reply(6, m_session);
        reply.Put32(20, static_cast<ULONG>(status));
        reply.Put32(24, nodeId);
        return Send(reply, nullptr, 0);
    }

    std::u16string Doc() { return m_volume + u"\\Users\\a\\doc.txt"; }

    uint32_t m_session = 0;
};

TEST_F(StubOpenTest, AHeldOpenIsServedOnceTheClientHasFilledTheStub) {
    AppOpen open{u"C:\\Users\\a\\doc.txt"};
    Start(open);
    std::vector<uint8_t> request = TakeRequest();
    ASSERT_GE(request.size(), 56u);
    EXPECT_EQ(Get32(request, 12), 5u);
    EXPECT_EQ(Get32(request, 16), m_session);
    EXPECT_EQ(Get32(request, 24), 1u);    // the session's first node
    EXPECT_EQ(Get32(request, 28), 101u);  // node ids start after 100
    const ULONG nameBytes = Get32(request, 32);
    EXPECT_EQ(GetText(request, 48, nameBytes), Doc());
    EXPECT_EQ(Get32(request, 36), nameBytes + 2 + 5);  // name, its zero, the reparse data
    EXPECT_EQ(request.size(), 56u + Get32(request, 36));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&request[48 + nameBytes]), 5), "Kstub");
    auto stub = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Get64(request, 40)));
    ASSERT_NE(Get64(request, 40), ~0ULL);
    DWORD flags = 0xFF;
    AsClient([&] { EXPECT_WIN32_OK(GetHandleInformation(stub, &flags)); });
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);  // the client's children do not get the stub
    EXPECT_FALSE(Finished(open));

    Fill(stub, "the real content");
    ASSERT_EQ(SendReply(Get32(request, 28), STATUS_SUCCESS), S_OK);
    EXPECT_EQ(Join(open), "the real content");
    EXPECT_EQ(open.error, 0u);
    EXPECT_FALSE(IsStub(u"C:\\Users\\a\\doc.txt"));
    // A reply for a node no longer there is not the client's error.
    EXPECT_EQ(SendReply(101, STATUS_SUCCESS), S_OK);
}

// What an application's open of a stub does, by access and disposition: opens that read or
// may write the content wait for a fetch (answered here with a failure); the others get the
// stub itself or the unhandled-tag error, without a request.
TEST_F(StubOpenTest, TheOpensAccessAndDispositionDecideBetweenFetchReissueAndLeave) {
    struct Case {
        const char* what;
        DWORD access;
        DWORD disposition;
        bool fetch;
        DWORD errorWithoutFetch;
    } const cases[] = {
        {"read", GENERIC_READ, OPEN_EXISTING, true, 0},
        {"write only", GENERIC_WRITE, OPEN_EXISTING, true, 0},
        {"append only", FILE_APPEND_DATA, OPEN_EXISTING, true, 0},
        {"execute", FILE_EXECUTE, OPEN_EXISTING, true, 0},
        {"overwrite", GENERIC_WRITE, TRUNCATE_EXISTING, true, 0},
        {"overwrite-if", GENERIC_WRITE, CREATE_ALWAYS, true, 0},
        {"open-if for writing", GENERIC_WRITE, OPEN_ALWAYS, true, 0},
        {"attributes", FILE_READ_ATTRIBUTES, OPEN_EXISTING, false, 0},
        {"delete", DELETE, OPEN_EXISTING, false, 0},
        {"open-if for attributes", FILE_READ_ATTRIBUTES, OPEN_ALWAYS, false, ERROR_CANT_ACCESS_FILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AppOpen open{u"C:\\Users\\a\\doc.txt", c.access, c.disposition};
        Start(open);
        if (c.fetch) {
            std::vector<uint8_t> request = TakeRequest();
            ASSERT_GE(request.size(), 56u);
            EXPECT_EQ(GetText(request, 48, Get32(request, 32)), Doc());
            AsClient(
                [&] { CloseHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Get64(request, 40)))); });
            ASSERT_EQ(SendReply(Get32(request, 28), STATUS_ACCESS_DENIED), S_OK);
            Join(open);
            EXPECT_EQ(open.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        } else {
            Join(open);
            EXPECT_EQ(open.error, c.errorWithoutFetch);
            EXPECT_FALSE(Signalled(m_requests));
        }
        EXPECT_TRUE(IsStub(u"C:\\Users\\a\\doc.txt"));
    }
}

// The client fills a stub through an open for writing: it gets the stub itself, at once.
TEST_F(StubOpenTest, TheClientOpeningAStubToWriteItGetsTheStubItself) {
    AsClient([&] {
        HANDLE h =
            CreateFileW(u"C:\\Users\\a\\doc.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    });
    EXPECT_FALSE(Signalled(m_requests));
    EXPECT_TRUE(IsStub(u"C:\\Users\\a\\doc.txt"));
}

TEST_F(StubOpenTest, AStubOutsideEverySessionFailsWithoutARequest) {
    // Made by the client, whose own changes are not recorded (they would wake it).
    AsClient([&] {
        ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Users\\b", nullptr));
        MakeStub(u"C:\\Users\\b\\other.txt", "stub");
        // A stub whose owner byte names the other owner has no session either.
        MakeStub(u"C:\\Users\\a\\shared.txt", "stub", 'D');
    });
    for (const char16_t* path : {u"C:\\Users\\b\\other.txt", u"C:\\Users\\a\\shared.txt"}) {
        AppOpen open{path};
        Start(open);
        Join(open);
        EXPECT_EQ(open.error, static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
    }
    EXPECT_FALSE(Signalled(m_requests));
}

TEST_F(StubOpenTest, TheClientsFailureFailsTheOpen) {
    // The client refuses a stub whose reparse data it cannot trust (copied from another user's).
    AppOpen open{u"C:\\Users\\a\\doc.txt"};
    Start(open);
    std::vector<uint8_t> request = TakeRequest(5);
    ASSERT_GE(request.size(), 56u);
    // Asked with code 5 the request carries no handle: the name starts at 40.
    EXPECT_EQ(GetText(request, 40, Get32(request, 32)), Doc());
    ASSERT_EQ(SendReply(Get32(request, 28), STATUS_INVALID_PARAMETER), S_OK);
    Join(open);
    EXPECT_EQ(open.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(StubOpenTest, TenOpenersShareOneFetch) {
    std::vector<AppOpen> opens(10, AppOpen{u"C:\\Users\\a\\doc.txt"});
    for (auto& o : opens) Start(o);
    std::vector<uint8_t> request = TakeRequest();
    ASSERT_GE(request.size(), 56u);
    // Every open waits on the one node (each waits on the machine clock).
    ASSERT_TRUE(Clock().WaitForTimedWaiters(10, 30000));
    EXPECT_FALSE(Signalled(m_requests));
    std::vector<uint8_t> none;
    Message get(10, m_session);
    ASSERT_EQ(Send(get, &none), S_OK);
    EXPECT_TRUE(none.empty());  // the request was handed out once; no change is waiting
    Fill(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Get64(request, 40))), "shared");
    ASSERT_EQ(SendReply(Get32(request, 28), STATUS_SUCCESS), S_OK);
    for (auto& o : opens) {
        EXPECT_EQ(Join(o), "shared");
        EXPECT_EQ(o.error, 0u);
    }
}

TEST_F(StubOpenTest, AFetchNeverAnsweredReleasesItsOpenersAfterThirtySecondsAndTheNextOpenAsksAgain) {
    std::vector<AppOpen> opens(2, AppOpen{u"C:\\Users\\a\\doc.txt"});
    for (auto& o : opens) Start(o);
    std::vector<uint8_t> lost = TakeRequest();
    ASSERT_TRUE(Clock().WaitForTimedWaiters(2, 30000));
    Clock().AdvanceMs(29000);
    for (auto& o : opens) EXPECT_FALSE(Finished(o));
    Clock().AdvanceMs(1000);
    for (auto& o : opens) {
        Join(o);
        EXPECT_EQ(o.error, static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));  // reissued: still a stub
    }
    AsClient([&] { CloseHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Get64(lost, 40)))); });
    // The abandoned fetch is gone: the next open makes a new request at once.
    AppOpen next{u"C:\\Users\\a\\doc.txt"};
    Start(next);
    std::vector<uint8_t> request = TakeRequest();
    ASSERT_GE(request.size(), 56u);
    EXPECT_NE(Get32(request, 28), Get32(lost, 28));
    Fill(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Get64(request, 40))), "late");
    ASSERT_EQ(SendReply(Get32(request, 28), STATUS_SUCCESS), S_OK);
    EXPECT_EQ(Join(next), "late");
}

TEST_F(StubOpenTest, CancellingOneOpenerLeavesTheOthersServed) {
    std::vector<AppOpen> opens(3, AppOpen{u"C:\\Users\\a\\doc.txt"});
    for (auto& o : opens) Start(o);
    std::vector<uint8_t> request = TakeRequest();
    ASSERT_TRUE(Clock().WaitForTimedWaiters(3, 30000));
    AsApp([&] { EXPECT_WIN32_OK(CancelSynchronousIo(opens[1].thread)); });
    Join(opens[1]);
    EXPECT_EQ(opens[1].error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(Finished(opens[0]));
    EXPECT_FALSE(Finished(opens[2]));
    Fill(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Get64(request, 40))), "kept");
    ASSERT_EQ(SendReply(Get32(request, 28), STATUS_SUCCESS), S_OK);
    for (size_t i : {0u, 2u}) {
        EXPECT_EQ(Join(opens[i]), "kept");
        EXPECT_EQ(opens[i].error, 0u);
    }
}

// A cancelled opener leaves the node like the others: when the rest give up, the fetch goes,
// and the next open asks again at once instead of waiting 30 seconds on the abandoned one.
TEST_F(StubOpenTest, AfterACancelTheLastOpenerGivingUpStillDropsTheFetch) {
    std::vector<AppOpen> opens(2, AppOpen{u"C:\\Users\\a\\doc.txt"});
    for (auto& o : opens) Start(o);
    std::vector<uint8_t> lost = TakeRequest(5);
    ASSERT_TRUE(Clock().WaitForTimedWaiters(2, 30000));
    AsApp([&] { EXPECT_WIN32_OK(CancelSynchronousIo(opens[0].thread)); });
    Join(opens[0]);
    EXPECT_EQ(opens[0].error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    Clock().AdvanceMs(30000);
    Join(opens[1]);
    EXPECT_EQ(opens[1].error, static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
    AppOpen next{u"C:\\Users\\a\\doc.txt"};
    Start(next);
    std::vector<uint8_t> request = TakeRequest();
    ASSERT_GE(request.size(), 56u);
    EXPECT_NE(Get32(request, 28), Get32(lost, 28));
    Fill(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Get64(request, 40))), "again");
    ASSERT_EQ(SendReply(Get32(request, 28), STATUS_SUCCESS), S_OK);
    EXPECT_EQ(Join(next), "again");
}

// Once one opener has given up on a fetch, the fetch is abandoned even while later openers
// still wait on it: a new open asks again instead of joining it, and the late waiter is still
// served by the abandoned fetch's own reply.
TEST_F(StubOpenTest, AnOpenAfterAGiveUpAsksAgainWhileALaterOpenerStillWaits) {
    AppOpen first{u"C:\\Users\\a\\doc.txt"};
    Start(first);
    std::vector<uint8_t> lost = TakeRequest(5);
    ASSERT_TRUE(Clock().WaitForTimedWaiters(1, 30000));
    Clock().AdvanceMs(20000);
    AppOpen late{u"C:\\Users\\a\\doc.txt"};
    Start(late);
    ASSERT_TRUE(Clock().WaitForTimedWaiters(2, 30000));
    EXPECT_FALSE(Signalled(m_requests));  // joined the fetch already asked for
    Clock().AdvanceMs(10000);
    Join(first);
    EXPECT_EQ(first.error, static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
    EXPECT_FALSE(Finished(late));

    AppOpen next{u"C:\\Users\\a\\doc.txt"};
    Start(next);
    std::vector<uint8_t> request = TakeRequest();
    ASSERT_GE(request.size(), 56u);
    EXPECT_NE(Get32(request, 28), Get32(lost, 28));
    Fill(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Get64(request, 40))), "asked again");
    ASSERT_EQ(SendReply(Get32(request, 28), STATUS_SUCCESS), S_OK);
    EXPECT_EQ(Join(next), "asked again");
    ASSERT_EQ(SendReply(Get32(lost, 28), STATUS_SUCCESS), S_OK);
    EXPECT_EQ(Join(late), "asked again");
    EXPECT_EQ(late.error, 0u);
}

// The client's own open for the fill must be able to write a read-only stub: its attribute goes.
TEST_F(StubOpenTest, AReadOnlyStubIsMadeWritableForTheClient) {
    AsClient([&] {
        MakeStub(u"C:\\Users\\a\\locked.txt", "stub");
        ASSERT_WIN32_OK(
            SetFileAttributesW(u"C:\\Users\\a\\locked.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    });
    AppOpen open{u"C:\\Users\\a\\locked.txt"};
    Start(open);
    std::vector<uint8_t> request = TakeRequest();
    ASSERT_GE(request.size(), 56u);
    ASSERT_NE(Get64(request, 40), ~0ULL);
    EXPECT_EQ(
        GetFileAttributesW(u"C:\\Users\\a\\locked.txt") & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
        0u);
    Fill(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Get64(request, 40))), "unlocked");
    ASSERT_EQ(SendReply(Get32(request, 28), STATUS_SUCCESS), S_OK);
    EXPECT_EQ(Join(open), "unlocked");
}

// What an application writes into a fetched stub is its change, recorded once the file is
// filled: the fill itself (the client's) is not.
TEST_F(StubOpenTest, WritesThroughAFetchedOpenAreRecorded) {
    AppOpen open{u"C:\\Users\\a\\doc.txt", GENERIC_READ | GENERIC_WRITE};
    Start(open);
    std::vector<uint8_t> request = TakeRequest();
    ASSERT_GE(request.size(), 56u);
    Fill(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Get64(request, 40))), "filled");
    ASSERT_EQ(SendReply(Get32(request, 28), STATUS_SUCCESS), S_OK);
    AsApp([&] {
        WaitForSingleObject(open.thread, INFINITE);
        CloseHandle(open.thread);
        ASSERT_NE(open.file, INVALID_HANDLE_VALUE);
        DWORD done = 0;
        EXPECT_WIN32_OK(WriteFile(open.file, "changed", 7, &done, nullptr));
        CloseHandle(open.file);
    });
    EXPECT_TRUE(Signalled(m_requests));
    uint32_t code = 0;
    std::vector<ChangeRecord> records = TakeChanges(m_session, &code);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 2u);
    EXPECT_EQ(records[0].name, Doc());
}

TEST_F(StubOpenTest, ABufferTooSmallForARequestLearnsItsLengthAndTheNextCallGetsIt) {
    AppOpen open{u"C:\\Users\\a\\doc.txt"};
    Start(open);
    AsClient([&] { ASSERT_EQ(WaitForSingleObject(m_requests, INFINITE), WAIT_OBJECT_0); });
    Message get(10, m_session);
    get.SetLength();
    // The send fails, and the four bytes that hold the length needed are reported; a buffer with
    // no room for them gets nothing.
    kavjit::testing::Reply tiny = m_client->Send(get, 3);
    EXPECT_EQ(tiny.hr, HRESULT_FROM_WIN32(RtlNtStatusToDosError(kInvalidBufferSize)));
    EXPECT_EQ(tiny.returned, 0u);
    kavjit::testing::Reply small = m_client->Send(get, 16);
    const HRESULT hr = small.hr;
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(RtlNtStatusToDosError(kInvalidBufferSize)));
    EXPECT_EQ(small.returned, 4u);
    const ULONG needed = Get32(small.out, 0);
    EXPECT_EQ(needed, 56u + (Doc().size() * 2) + 2 + 5);
    // The client is woken again and its next large enough call takes the request.
    std::vector<uint8_t> request = TakeRequest(10, needed);
    ASSERT_EQ(request.size(), needed);
    Fill(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Get64(request, 40))), "fits");
    ASSERT_EQ(SendReply(Get32(request, 28), STATUS_SUCCESS), S_OK);
    EXPECT_EQ(Join(open), "fits");
}

// The client's process ends while it fills a stub, the stub's write handle of its code-10
// request still open, and something (here the application) keeps a handle to that process: its
// handles closed with it, so once a client is back an open that shares only reading is filled
// and succeeds.
TEST_F(StubOpenTest, AStubWhoseFillingClientDiedOpensOnceAClientIsBack) {
    AppOpen first{u"C:\\Users\\a\\doc.txt"};
    first.share = FILE_SHARE_READ;
    Start(first);
    std::vector<uint8_t> request = TakeRequest();
    ASSERT_NE(Get64(request, 40), ~0ULL) << "the stub is open for writing in the client";
    HANDLE dead = nullptr;
    const DWORD pid = m_client->Process()->Id();
    AsApp([&] {
        dead = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
        ASSERT_NE(dead, nullptr);
        EXPECT_WIN32_OK(TerminateProcess(dead, 1));
    });
    Join(first);
    EXPECT_EQ(first.error, static_cast<DWORD>(ERROR_CANT_ACCESS_FILE)) << "the last client went";

    // The service starts again: a new process connects once the old connection is through.
    m_client = NewClient();
    HRESULT hr;
    while ((hr = m_client->Connect(kProfilePort)) == HRESULT_FROM_WIN32(1238)) std::this_thread::yield();
    ASSERT_EQ(hr, S_OK);
    Message attach = Attach(u"C:");
    ASSERT_EQ(m_client->Send(attach).Status(), STATUS_SUCCESS);
    m_session = CreateSession(m_volume + u"\\Users\\a\\", false);
    ASSERT_NE(m_session, 0u);
    AppOpen second{u"C:\\Users\\a\\doc.txt"};
    second.share = FILE_SHARE_READ;
    Start(second);
    request = TakeRequest();
    ASSERT_NE(Get64(request, 40), ~0ULL);
    Fill(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Get64(request, 40))), "filled after the restart");
    ASSERT_EQ(SendReply(Get32(request, 28), STATUS_SUCCESS), S_OK);
    EXPECT_EQ(Join(second), "filled after the restart");
    EXPECT_EQ(second.error, 0u) << kav::testing::DescribeError(second.error);
    AsApp([&] { CloseHandle(dead); });
}

TEST_F(StubOpenTest, TheLastDisconnectCompletesHeldOpens) {
    AppOpen open{u"C:\\Users\\a\\doc.txt"};
    Start(open);
    TakeRequest(5);
    ASSERT_TRUE(Clock().WaitForTimedWaiters(1, 30000));
    m_client->Disconnect();
    Join(open);
    EXPECT_EQ(open.error, static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
}

}  // namespace
}  // namespace kavjit::testing
