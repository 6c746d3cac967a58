// The library serving a user's folder as the service does: connected, a folder context and its
// session on C:\Users\a, the user's store folder on D:, and an application process whose opens
// of stubs the driver holds until the library has filled them.
#pragma once

#include <string>
#include <vector>

#include "lib/RequestContext.h"
#include "kavlib_fixture.h"

namespace kavlib::testing {

constexpr const char16_t* kFolder = u"C:\\Users\\a";
constexpr const char16_t* kStub = u"C:\\Users\\a\\doc.txt";
constexpr const char16_t* kStore = u"D:\\store\\a";
constexpr const char16_t* kSource = u"D:\\store\\a\\doc.txt";
constexpr const char16_t* kKeyName = u"CONTOSO\\alice";

// An open by the application on its own thread.
struct AppOpen {
    std::u16string path;
    HANDLE thread = nullptr;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;

    static DWORD WINAPI Run(LPVOID self) {
        auto* o = static_cast<AppOpen*>(self);
        o->file = CreateFileW(o->path.c_str(), GENERIC_READ, o->share, nullptr, OPEN_EXISTING, 0, nullptr);
        o->error = o->file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        return 0;
    }
};

class StubServingTest : public KavLibTest {
protected:
    void SetUp() override {
        KavLibTest::SetUp();
        ASSERT_WIN32_OK(CreateDirectoryW(kFolder, nullptr));
        ASSERT_WIN32_OK(CreateDirectoryW(u"D:\\store", nullptr));
        ASSERT_WIN32_OK(CreateDirectoryW(kStore, nullptr));
        kav::core::ProcessParams app{u"C:\\Windows\\notepad.exe", u"notepad.exe"};
        m_app = Machine().CreateProcessObject(app);
        Connect();
        AsService([&] {
            m_requests = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
            ASSERT_EQ(KAVJIT_CreateContext(&m_context, kKeyName), ERROR_SUCCESS);
            ASSERT_EQ(KAVJIT_FolderStart(u"C:\\Users\\a\\", m_requests, m_context), ERROR_SUCCESS);
        });
        ASSERT_NE(m_context->sessionId, 0u);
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

    static void WriteText(const char16_t* path, const std::string& content) {
        HANDLE h =
            CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD done = 0;
        ASSERT_WIN32_OK(WriteFile(h, content.data(), DWORD(content.size()), &done, nullptr));
        CloseHandle(h);
    }
    static WIN32_FIND_DATAW FindData(const char16_t* path) {
        WIN32_FIND_DATAW data{};
        HANDLE find = FindFirstFileW(path, &data);
        EXPECT_NE(find, INVALID_HANDLE_VALUE);
        if (find != INVALID_HANDLE_VALUE) FindClose(find);
        return data;
    }
    // A stub at `stub` standing for `source` as the logon copy makes it.
    DWORD MakeStub(const char16_t* stub = kStub, const char16_t* source = kSource) {
        const WIN32_FIND_DATAW data = FindData(source);
        DWORD result = ~0u;
        AsService([&] { result = KAVJIT_CreateReparseTaggedFile(stub, &data, m_context); });
        return result;
    }
    bool Verifies(const char16_t* stub = kStub, KavJitContext* context = nullptr) {
        BOOL ok = FALSE;
        AsService([&] { ok = KAVJIT_VerifyReparseData(stub, context ? context : m_context); });
        return ok == TRUE;
    }
    static bool IsStub(const char16_t* path) {
        const DWORD attributes = GetFileAttributesW(path);
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    }
    // The stub's whole reparse buffer, read past the driver.
    std::vector<BYTE> ReparseBuffer(const char16_t* path) {
        std::vector<BYTE> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
        AsService([&] {
            HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                   nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            DWORD got = 0;
            if (!DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(), DWORD(buffer.size()),
                                 &got, nullptr))
                got = 0;
            buffer.resize(got);
            CloseHandle(h);
        });
        return buffer;
    }

    void Start(AppOpen& o) {
        RunInApp([&] { o.thread = CreateThread(nullptr, 0, AppOpen::Run, &o, 0, nullptr); });
    }
    // Waits for the open to end; what the file then holds (empty when the open failed).
    std::string Join(AppOpen& o) {
        std::string content;
        RunInApp([&] {
            WaitForSingleObject(o.thread, INFINITE);
            CloseHandle(o.thread);
            if (o.file == INVALID_HANDLE_VALUE) return;
            char buf[256] = {};
            DWORD got = 0;
            if (ReadFile(o.file, buf, sizeof buf, &got, nullptr)) content.assign(buf, got);
            CloseHandle(o.file);
        });
        return content;
    }
    void RunInApp(const std::function<void()>& body) {
        std::thread t([&] {
            kav::core::CThreadScope scope(m_app);
            body();
        });
        t.join();
    }

    // The service's answer to the next fetch request, as its streaming thread gives it: answers
    // that are not fetches (change logs of the test's own file operations) are released; the
    // fetch is taken with its handle, filled from `source` and released with the fill's result.
    struct Served {
        DWORD code = ~0u;
        std::u16string fileName, origName;
        DWORD fill = ~0u;
        DWORD release = ~0u;
    };
    Served ServeOne(const char16_t* source = kSource) {
        Served s;
        AsService([&] {
            while (s.code != 1) {
                ASSERT_EQ(WaitForSingleObject(m_requests, INFINITE), WAIT_OBJECT_0);
                KavJitRequestContext* request = KAVJIT_GetRequestContextWithHandle(m_context);
                ASSERT_NE(request, nullptr);
                s.code = KAVJIT_GetRequestCode(request);
                if (s.code == 1) {
                    s.fileName = KAVJIT_GetRequestFileName(request);
                    s.origName = KAVJIT_GetRequestOrigName(request);
                    s.fill = KAVJIT_CopyFileByContext(request, source);
                }
                s.release = KAVJIT_ReleaseRequestContext(request, s.code == 1 ? s.fill : 0);
            }
        });
        return s;
    }
    // Whether the request semaphore holds a signal (taking it); no time passes.
    bool Signalled() {
        DWORD wait = WAIT_FAILED;
        AsService([&] { wait = WaitForSingleObject(m_requests, 0); });
        return wait == WAIT_OBJECT_0;
    }

    std::shared_ptr<kav::core::KProcess> m_app;
    HANDLE m_requests = nullptr;
    KavJitContext* m_context = nullptr;
};

}  // namespace kavlib::testing
