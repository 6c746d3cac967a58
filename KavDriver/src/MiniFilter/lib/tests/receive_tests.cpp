// The driver query's answers longer than the buffer first offered: a fetch request for a stub
// with a long name and a change log whose one record does not fit are both taken whole, instead
// of the session's queue stalling on them.
#include "support/kavlib_fixture.h"

#include <thread>

#include "support/jit_session.h"

namespace kavlib::testing {
namespace {

using kavjit::testing::Get32;
using kavjit::testing::GetText;

class ReceiveTest : public KavLibTest {
protected:
    void SetUp() override {
        KavLibTest::SetUp();
        ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Users\\a", nullptr));
        kav::core::ProcessParams app{u"C:\\Windows\\notepad.exe", u"notepad.exe"};
        m_app = Machine().CreateProcessObject(app);
        Connect();
        AsService([&] {
            m_requests = CreateSemaphoreW(nullptr, 0, 30, nullptr);
            ASSERT_EQ(KAVJIT_CreateContext(&m_context, u"CONTOSO\\alice"), ERROR_SUCCESS);
        });
    }
    void StartSession() {
        AsService([&] { ASSERT_EQ(KAVJIT_FolderStart(u"C:\\Users\\a\\", m_requests, m_context), ERROR_SUCCESS); });
    }
    void TearDown() override {
        AsService([&] {
            if (m_context) {
                KAVJIT_FolderStop(m_context);
                KAVJIT_FreeContext(m_context);
            }
            if (m_requests) CloseHandle(m_requests);
        });
        m_app.reset();
        KavLibTest::TearDown();
    }

    // The answer to one query, after the driver has signalled the session's semaphore.
    std::vector<uint8_t> Query(DWORD code, DWORD initialBytes) {
        std::vector<uint8_t> bytes;
        AsService([&] {
            ASSERT_EQ(WaitForSingleObject(m_requests, INFINITE), WAIT_OBJECT_0);
            kavjit::MessageHeader* answer = nullptr;
            DWORD answerBytes = 0;
            ASSERT_EQ(KAVJITLIB_QueryDriver(code, m_context->sessionId, initialBytes, &answer, &answerBytes),
                      ERROR_SUCCESS);
            const auto* first = reinterpret_cast<const uint8_t*>(answer);
            bytes.assign(first, first + answerBytes);
            Free(answer);
        });
        return bytes;
    }

    void AsApp(const std::function<void()>& body) {
        std::thread t([&] {
            kav::core::CThreadScope scope(m_app);
            body();
        });
        t.join();
    }

    std::shared_ptr<kav::core::KProcess> m_app;
    KavJitContext* m_context = nullptr;
    HANDLE m_requests = nullptr;
};

// An open by the application, held by the driver until the session ends.
struct HeldOpen {
    std::u16string path;
    HANDLE file = INVALID_HANDLE_VALUE;
    static DWORD WINAPI Run(LPVOID self) {
        auto* o = static_cast<HeldOpen*>(self);
        o->file = CreateFileW(o->path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        return 0;
    }
};

TEST_F(ReceiveTest, AFetchRequestLongerThanTheBufferIsTakenWhole) {
    const std::u16string leaf = std::u16string(200, u'n') + u".txt";
    const std::u16string path = u"C:\\Users\\a\\" + leaf;
    {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const char data[] = {'K', 's', 't', 'u', 'b'};
        std::vector<BYTE> buf(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE + sizeof data, 0);
        auto* r = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(buf.data());
        r->ReparseTag = kavjit::testing::kStubTag;
        r->ReparseDataLength = sizeof data;
        r->ReparseGuid = kavjit::testing::kStubGuid;
        std::memcpy(r->GenericReparseBuffer.DataBuffer, data, sizeof data);
        DWORD done = 0;
        ASSERT_WIN32_OK(DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                                        nullptr, 0, &done, nullptr));
        CloseHandle(h);
    }
    StartSession();
    HeldOpen open{path};
    HANDLE thread = nullptr;
    AsApp([&] { thread = CreateThread(nullptr, 0, HeldOpen::Run, &open, 0, nullptr); });

    const std::vector<uint8_t> request = Query(kavjit::kCodeGetRequestWithHandle, 64);
    ASSERT_GE(request.size(), size_t{kavjit::kFetchRequestFixedBytes});
    EXPECT_EQ(Get32(request, 12), kavjit::kCodeGetRequest);  // a fetch request, either way asked
    EXPECT_EQ(Get32(request, 0), request.size());
    const uint32_t nameBytes = Get32(request, 32);
    EXPECT_EQ(GetText(request, kavjit::kFetchRequestFixedBytes, nameBytes), Device(u"C:") + u"\\Users\\a\\" + leaf);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&request[kavjit::kFetchRequestFixedBytes + nameBytes]), 5),
              "Kstub");
    HANDLE stub = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(kavjit::testing::Get64(request, 40)));
    AsService([&] { EXPECT_TRUE(CloseHandle(stub)); });

    // Ending the session lets the held open go on.
    AsService([&] { EXPECT_EQ(KAVJIT_FolderStop(m_context), ERROR_SUCCESS); });
    AsApp([&] {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        if (open.file != INVALID_HANDLE_VALUE) CloseHandle(open.file);
    });
}

TEST_F(ReceiveTest, AChangeRecordLongerThanTheBufferIsTakenWhole) {
    const std::u16string leaf = std::u16string(200, u'c') + u".txt";
    StartSession();
    AsApp([&] {
        HANDLE h = CreateFileW((u"C:\\Users\\a\\" + leaf).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    });
    // Nothing else is asked for: the change log answers the request query.
    const std::vector<uint8_t> log = Query(kavjit::kCodeGetRequest, 64);
    ASSERT_GE(log.size(), sizeof(kavjit::ChangeLogAnswer));
    EXPECT_EQ(Get32(log, 12), kavjit::kCodeFileChangeLog);
    EXPECT_EQ(Get32(log, 20), 0u) << "status";
    const uint32_t copied = Get32(log, 32);
    ASSERT_GE(copied, sizeof(kavjit::FileChangeRecord));
    ASSERT_LE(sizeof(kavjit::ChangeLogAnswer) + copied, log.size());
    const size_t record = sizeof(kavjit::ChangeLogAnswer);
    const uint32_t nameBytes = Get32(log, record + 28) & 0xFFFF;
    EXPECT_EQ(Get32(log, record), copied) << "one record";
    const std::u16string name = GetText(log, record + sizeof(kavjit::FileChangeRecord), nameBytes);
    EXPECT_EQ(name.substr(name.size() - leaf.size()), leaf);
}

}  // namespace
}  // namespace kavlib::testing
