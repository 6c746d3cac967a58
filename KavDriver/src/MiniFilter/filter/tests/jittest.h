// The driver on a test machine: loaded as its kernel-driver service, its two instances attached
// to C: by a test client that speaks the protocol with hand-built messages from a process
// running as the profile service, and an application process whose opens and changes the
// driver holds and records.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel.h"
#include "kavplatform.h"
#include "kernel/fltuser.h"
#include "security/accounts.h"
#include "testing/machinetest.h"

namespace kav::jittest {

constexpr DWORD kStubTag = 0x36;
const GUID kStubGuid = {0x3ebc6f68, 0xd37e, 0x4f78, {0xa2, 0x0e, 0x54, 0x9d, 0x49, 0x6f, 0x09, 0x1a}};

inline std::u16string Narrow16(const char* s) {
    return std::u16string(s, s + std::strlen(s));
}

// A message: the 24-byte header, then the code's fields.
class CMessage {
public:
    CMessage(ULONG code, ULONG session, size_t bytes = 24) : m_bytes(std::max<size_t>(bytes, 24), 0) {
        Put32(0, static_cast<ULONG>(m_bytes.size()));
        Put32(4, KAV_TEST_VALIDATION);
        Put32(8, 5);
        Put32(12, code);
        Put32(16, session);
    }
    void Put32(size_t at, ULONG v) { Fit(at + 4), std::memcpy(&m_bytes[at], &v, 4); }
    void Put64(size_t at, ULONGLONG v) { Fit(at + 8), std::memcpy(&m_bytes[at], &v, 8); }
    void PutText(size_t at, const std::u16string& s, bool zero = true) {
        size_t n = (s.size() + (zero ? 1 : 0)) * sizeof(WCHAR);
        Fit(at + n);
        std::memcpy(&m_bytes[at], s.c_str(), n);
    }
    // The length field follows the bytes.
    void Fit(size_t n) {
        if (m_bytes.size() < n) m_bytes.resize(n, 0);
        ULONG length = static_cast<ULONG>(m_bytes.size());
        std::memcpy(&m_bytes[0], &length, 4);
    }
    std::vector<BYTE>& Bytes() { return m_bytes; }

private:
    std::vector<BYTE> m_bytes;
};

inline ULONG Get32(const std::vector<BYTE>& b, size_t at) {
    ULONG v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, &b[at], 4);
    return v;
}
inline ULONGLONG Get64(const std::vector<BYTE>& b, size_t at) {
    ULONGLONG v = 0;
    if (at + 8 <= b.size()) std::memcpy(&v, &b[at], 8);
    return v;
}
inline std::u16string GetText(const std::vector<BYTE>& b, size_t at, size_t bytes) {
    std::u16string s(bytes / sizeof(WCHAR), u'\0');
    if (at + bytes <= b.size()) std::memcpy(s.data(), &b[at], s.size() * sizeof(WCHAR));
    while (!s.empty() && s.back() == 0) s.pop_back();
    return s;
}

// One record of a change-log answer.
struct ChangeRecord {
    ULONG type = 0;
    ULONGLONG time = 0;
    ULONGLONG id = 0;
    ULONG attributes = 0;
    std::u16string name, newName;
};

class JitDriverTest : public kav::testing::KavMachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs `body` on a new thread of `process` and waits for it.
    static void RunIn(const std::shared_ptr<core::KProcess>& process, const std::function<void()>& body) {
        std::thread t([&] {
            core::CThreadScope scope(process);
            body();
        });
        t.join();
    }
    void AsClient(const std::function<void()>& body) { RunIn(m_client, body); }
    void AsApp(const std::function<void()>& body) { RunIn(m_app, body); }

    // Sends `m` as the client; the answer is cut to what the driver returned.
    HRESULT Send(CMessage& m, std::vector<BYTE>* answer = nullptr, DWORD answerBytes = 4096);
    // A session for `folder` ("\Device\HarddiskVolumeN\..." ending in "\"), its semaphores in
    // the client's process; 0 on failure.
    ULONG CreateSession(const std::u16string& folder, bool changeSemaphore);
    // Waits (no time passes) for the client's request semaphore; false when not released.
    bool Signalled(HANDLE semaphore);
    std::vector<ChangeRecord> TakeChanges(ULONG session, ULONG* code, DWORD bufferBytes = 8192);

    std::u16string Device(const char16_t* drive);
    // A stub of the driver's kind at `path` with the owner byte `owner`.
    void MakeStub(const std::u16string& path, const std::string& content, char owner = 'K');
    bool IsStub(const std::u16string& path);

    std::shared_ptr<core::KProcess> m_client;  // runs as the profile service
    std::shared_ptr<core::KProcess> m_app;     // an ordinary application
    SC_HANDLE m_scm = nullptr;
    SC_HANDLE m_service = nullptr;
    HANDLE m_port = INVALID_HANDLE_VALUE;
    HANDLE m_requests = nullptr;  // the last session's semaphores, in the client's process
    HANDLE m_changes = nullptr;
    std::u16string m_volume;      // "\Device\HarddiskVolumeN"
};

}  // namespace kav::jittest
