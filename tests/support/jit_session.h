// The driver with a profile client attached to C: and one folder session, and an application
// process whose opens and changes the driver holds and records; helpers to read what the driver
// hands the client (fetch requests, change logs).
#pragma once

#include "kavjit_fixture.h"

namespace kavjit::testing {

constexpr DWORD kStubTag = 0x36;
const GUID kStubGuid = {0x3ebc6f68, 0xd37e, 0x4f78, {0xa2, 0x0e, 0x54, 0x9d, 0x49, 0x6f, 0x09, 0x1a}};

inline uint64_t Get64(const std::vector<uint8_t>& bytes, size_t offset) {
    uint64_t v = 0;
    if (offset + 8 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 8);
    return v;
}
inline std::u16string GetText(const std::vector<uint8_t>& bytes, size_t offset, size_t count) {
    std::u16string s(count / 2, u'\0');
    if (offset + count <= bytes.size()) std::memcpy(s.data(), bytes.data() + offset, s.size() * 2);
    while (!s.empty() && s.back() == 0) s.pop_back();
    return s;
}

// One record of a change-log answer.
struct ChangeRecord {
    uint32_t type = 0;
    uint64_t time = 0;
    uint64_t id = 0;
    uint32_t attributes = 0;
    std::u16string name, newName;
};

class JitSessionTest : public KavJitTest {
protected:
    void SetUp() override {
        KavJitTest::SetUp();
        m_client = AttachedClient();
        kav::core::ProcessParams app{u"C:\\Windows\\notepad.exe", u"notepad.exe"};
        m_app = Machine().CreateProcessObject(app);
        m_volume = Device();
    }
    void TearDown() override {
        m_client.reset();
        m_app.reset();
        KavJitTest::TearDown();
    }

    void AsClient(const std::function<void()>& body) { m_client->Run(body); }
    void AsApp(const std::function<void()>& body) {
        std::thread t([&] {
            kav::core::CThreadScope scope(m_app);
            body();
        });
        t.join();
    }

    // The answer cut to what the driver returned.
    HRESULT Send(Message& m, std::vector<uint8_t>* answer = nullptr, size_t answerBytes = 4096) {
        m.SetLength();
        Reply r = m_client->Send(m, answerBytes);
        r.out.resize(std::min<size_t>(r.returned, r.out.size()));
        if (answer) *answer = std::move(r.out);
        return r.hr;
    }

    // A session for `folder` ("\Device\HarddiskVolumeN\...\"); its semaphores become the
    // current ones. 0 on failure.
    uint32_t CreateSession(const std::u16string& folder, bool changeSemaphore) {
        m_requests = m_client->CreateSemaphore();
        m_changes = changeSemaphore ? m_client->CreateSemaphore() : nullptr;
        Message create = SessionCreate(reinterpret_cast<uintptr_t>(m_requests),
                                       reinterpret_cast<uintptr_t>(m_changes), folder);
        std::vector<uint8_t> answer;
        if (Send(create, &answer, 36) != S_OK || Get32(answer, 20) != 0) return 0;
        return Get32(answer, 16);
    }

    // Takes one count of `semaphore` if it has one; no time passes.
    bool Signalled(HANDLE semaphore) {
        DWORD wait = WAIT_FAILED;
        AsClient([&] { wait = WaitForSingleObject(semaphore, 0); });
        return wait == WAIT_OBJECT_0;
    }

    std::vector<ChangeRecord> TakeChanges(uint32_t session, uint32_t* code, size_t bufferBytes = 8192) {
        std::vector<ChangeRecord> records;
        Message get(kCodeGetRequest, session);
        std::vector<uint8_t> answer;
        *code = 0;
        if (Send(get, &answer, bufferBytes) != S_OK || answer.size() < 44) return records;
        *code = Get32(answer, 12);
        const bool file = *code == kCodeFileChangeLog;
        const uint32_t copied = Get32(answer, 32);
        for (size_t at = 40; at < 40 + copied && at + 24 <= answer.size();) {
            ChangeRecord r;
            const uint32_t length = Get32(answer, at);
            r.type = Get32(answer, at + 4);
            r.time = Get64(answer, at + 8);
            const size_t counts = file ? at + 28 : at + 20;
            const uint32_t nameBytes = Get32(answer, counts) & 0xFFFF, newBytes = Get32(answer, counts) >> 16;
            r.id = file ? Get64(answer, at + 16) : Get32(answer, at + 16);
            r.attributes = file ? Get32(answer, at + 24) : 0;
            r.name = GetText(answer, counts + 4, nameBytes);
            r.newName = GetText(answer, counts + 4 + nameBytes, newBytes);
            records.push_back(r);
            if (length == 0) break;
            at += length;
        }
        return records;
    }

    // A stub of the driver's kind at `path`: its reparse data starts with the owner byte.
    void MakeStub(const std::u16string& path, const std::string& content, char owner = 'K') {
        HANDLE h =
            CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD done = 0;
        ASSERT_WIN32_OK(WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &done, nullptr));
        const char data[] = {owner, 's', 't', 'u', 'b'};
        std::vector<BYTE> buf(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE + sizeof data, 0);
        auto* r = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(buf.data());
        r->ReparseTag = kStubTag;
        r->ReparseDataLength = sizeof data;
        r->ReparseGuid = kStubGuid;
        std::memcpy(r->GenericReparseBuffer.DataBuffer, data, sizeof data);
        ASSERT_WIN32_OK(DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                        static_cast<DWORD>(buf.size()), nullptr, 0, &done, nullptr));
        CloseHandle(h);
    }
    static bool IsStub(const char16_t* path) {
        DWORD attributes = GetFileAttributesW(path);
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    }

    std::unique_ptr<Client> m_client;            // the profile service
    std::shared_ptr<kav::core::KProcess> m_app;  // an ordinary application
    HANDLE m_requests = nullptr;                 // the last session's semaphores, in the client
    HANDLE m_changes = nullptr;
    std::u16string m_volume;  // "\Device\HarddiskVolumeN"
};

}  // namespace kavjit::testing
