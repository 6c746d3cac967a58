// A streamed user: alice's local profile C:\Users\alice with stub files, her folder in the user
// store \\store\profiles$ (shared with a second machine on demand), and a stand-in for the driver
// and the streaming thread: a file-system filter that takes the opens of stubs, records them in
// order and "fills" each by removing its reparse point before the open goes on.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/tests/shared_store_fixture.h"
#include "files/filterhook.h"

namespace stubtree {

constexpr DWORD kStubTag = 0x00004712;  // a third-party tag, as the driver's stubs carry one
const GUID kStubGuid = {0x5f1e2d3c, 0x4b5a, 0x6978, {8, 7, 6, 5, 4, 3, 2, 1}};

inline std::u16string LastName(const std::u16string& path) {
    size_t pos = path.find_last_of(u'\\');
    return pos == std::u16string::npos ? path : path.substr(pos + 1);
}

// Opens a path's reparse point itself and applies one control code to it.
inline BOOL ReparseControl(const std::u16string& path, DWORD code, std::vector<BYTE> in) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    DWORD returned = 0;
    BOOL ok =
        DeviceIoControl(h, code, in.data(), static_cast<DWORD>(in.size()), nullptr, 0, &returned, nullptr);
    DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    return ok;
}

class CFetchFilter : public kav::files::IFileSystemFilter {
public:
    kav::files::FilterAction PostCreate(kav::files::FileCreateRequest& request,
                                        kav::files::FileCreateResult& result) override {
        if (result.status != STATUS_REPARSE || result.reparseTag != kStubTag)
            return kav::files::FilterAction::Continue;
        const std::u16string name = LastName(request.path);
        bool fail = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_opens.push_back(name);
            m_times.push_back(m_pClock ? m_pClock->Now() : 0);
            fail = std::find(m_failing.begin(), m_failing.end(), name) != m_failing.end();
        }
        m_changed.notify_all();
        if (fail) {
            result.error = ERROR_ACCESS_DENIED;
            return kav::files::FilterAction::Complete;
        }
        std::vector<BYTE> header(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE, 0);
        auto* r = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(header.data());
        r->ReparseTag = kStubTag;
        r->ReparseGuid = kStubGuid;
        if (!ReparseControl(request.path, FSCTL_DELETE_REPARSE_POINT, header)) {
            result.error = GetLastError();
            return kav::files::FilterAction::Complete;
        }
        return kav::files::FilterAction::Reissue;
    }

    void SetClock(const kav::core::CClock* pClock) { m_pClock = pClock; }
    // Machine time of each stub open, 100-ns units.
    std::vector<LONGLONG> Times() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_opens.size();
    }
    std::vector<std::u16string> Opens() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_opens;
    }
    // Waits (real time, bounded) until at least n stub opens were seen.
    bool WaitForOpens(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_opens.size() >= n; });
    }
    void FailOpensOf(const std::u16string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failing.push_back(name);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::u16string> m_opens;
    std::vector<LONGLONG> m_times;
    std::vector<std::u16string> m_failing;
    const kav::core::CClock* m_pClock = nullptr;
};

}  // namespace stubtree

class StreamedUserTest : public SharedStoreTest {
protected:
    static constexpr const char16_t* kProfile = u"C:\\Users\\alice";
    static constexpr const char16_t* kStore = u"\\\\store\\profiles$\\alice";

    void SetUp() override {
        SharedStoreTest::SetUp();
        CreateDirectoryW(u"C:\\Users", nullptr);
        CreateDirectoryW(kProfile, nullptr);
        m_filter.SetClock(&Clock());
        ASSERT_EQ(kav::files::RegisterFileSystemFilter(Machine(), &m_filter, 100000),
                  static_cast<DWORD>(ERROR_SUCCESS));
    }
    void TearDown() override {
        kav::files::UnregisterFileSystemFilter(Machine(), &m_filter);
        SharedStoreTest::TearDown();
    }

    // A stub of the given size below the profile (relative path).
    void MakeStub(const std::u16string& rel, LONGLONG size) {
        const std::u16string path = std::u16string(kProfile) + u"\\" + rel;
        MakeFile(rel, size);
        std::vector<BYTE> buf(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE + 4, 0);
        auto* r = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(buf.data());
        r->ReparseTag = stubtree::kStubTag;
        r->ReparseDataLength = 4;
        r->ReparseGuid = stubtree::kStubGuid;
        std::memcpy(r->GenericReparseBuffer.DataBuffer, "stub", 4);
        ASSERT_WIN32_OK(stubtree::ReparseControl(path, FSCTL_SET_REPARSE_POINT, buf));
    }
    void MakeFile(const std::u16string& rel, LONGLONG size) {
        const std::u16string path = std::u16string(kProfile) + u"\\" + rel;
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        LARGE_INTEGER at;
        at.QuadPart = size;
        ASSERT_WIN32_OK(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
        ASSERT_WIN32_OK(SetEndOfFile(h));
        CloseHandle(h);
    }
    void MakeFolder(const std::u16string& rel) {
        ASSERT_WIN32_OK(CreateDirectoryW((std::u16string(kProfile) + u"\\" + rel).c_str(), nullptr));
    }
    static bool IsStub(const std::u16string& rel) {
        DWORD a = GetFileAttributesW((std::u16string(kProfile) + u"\\" + rel).c_str());
        return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
    }
    // An impersonation token of the test process, as the logon's duplicate is one.
    static HANDLE ImpersonationToken() {
        HANDLE hProcess = nullptr, hToken = nullptr;
        EXPECT_WIN32_OK(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &hProcess));
        EXPECT_WIN32_OK(DuplicateTokenEx(hProcess, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                         TokenImpersonation, &hToken));
        if (hProcess) CloseHandle(hProcess);
        return hToken;
    }
    // Advances the clock in steps until the condition holds, each step once a thread of the
    // machine is in a timed wait (or after a few real milliseconds). A waiter that was woken may
    // not have run yet when the next step comes, so machine time is no measure of progress here:
    // `realLimitMs` bounds the whole. True when the condition held.
    bool AdvanceUntil(const std::function<bool()>& done, DWORD realLimitMs, ULONGLONG step = 100) {
        const ULONGLONG end = RealMs() + realLimitMs;
        while (!done()) {
            if (RealMs() >= end) return false;
            Clock().WaitForTimedWaiters(1, 10);
            Clock().AdvanceMs(step);
        }
        return true;
    }
    static ULONGLONG RealMs() {
        return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
    }
    // Another handle of a thread, for waiting on it after the caller's is closed or handed on.
    static HANDLE Duplicate(HANDLE hThread) {
        HANDLE h = nullptr;
        EXPECT_WIN32_OK(DuplicateHandle(GetCurrentProcess(), hThread, GetCurrentProcess(), &h, 0, FALSE,
                                        DUPLICATE_SAME_ACCESS));
        return h;
    }

    stubtree::CFetchFilter m_filter;
};
