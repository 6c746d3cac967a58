// The driver's test machine: service, instances, client and application processes.
#include "jittest.h"

namespace kav::jittest {

namespace {

// Where the installation data puts the two instances: the monitor instance above the stub one.
struct InstanceAltitude {
    const char16_t* name;
    const char16_t* altitude;
};
constexpr InstanceAltitude kInstances[] = {
    {u"KAVJIT Instance", u"137000"},
    {u"KAVJIT Upper Instance", u"137100"},
};

void SetString(HKEY root, const std::u16string& key, const char16_t* name, const char16_t* value) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             static_cast<DWORD>((std::char_traits<char16_t>::length(value) + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(h);
}

}  // namespace

void JitDriverTest::SetUp() {
    KavMachineTest::SetUp();
    Machine().MapModule(u"kavjit.sys", KAV_JIT_DRIVER_PATH);
    m_scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_scm, nullptr);
    m_service = CreateServiceW(m_scm, u"kavjit", u"kavjit", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"System32\\drivers\\kavjit.sys",
                               u"FSFilter Activity Monitor", nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(m_service, nullptr);
    for (const auto& i : kInstances)
        SetString(HKEY_LOCAL_MACHINE, std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\kavjit\\Instances\\") + i.name,
                  u"Altitude", i.altitude);
    ASSERT_WIN32_OK(StartServiceW(m_service, 0, nullptr));

    core::ProcessParams client{u"C:\\Program Files\\Kav\\KavService.exe", u"KavService.exe"};
    client.token = security::MakeServiceToken(Machine(), nullptr, u"qvrProfile");
    m_client = Machine().CreateProcessObject(client);
    core::ProcessParams app{u"C:\\Windows\\notepad.exe", u"notepad.exe"};
    m_app = Machine().CreateProcessObject(app);
    m_volume = Device(u"C:");

    // The port is created by the driver's own thread: connect once it is there.
    HRESULT hr = E_FAIL;
    AsClient([&] {
        for (int attempt = 0; attempt < 1000 && hr != S_OK; ++attempt) {
            hr = FilterConnectCommunicationPort(u"\\KAVJITPort", 0, nullptr, 0, nullptr, &m_port);
            if (hr != S_OK) std::this_thread::yield();
        }
    });
    ASSERT_EQ(hr, S_OK);
    CMessage attach(1, 0);
    attach.Put32(24, 4);
    attach.PutText(28, u"C:", false);
    std::vector<BYTE> answer;
    ASSERT_EQ(Send(attach, &answer, 36), S_OK);
    ASSERT_EQ(Get32(answer, 20), static_cast<ULONG>(STATUS_SUCCESS));
}

void JitDriverTest::TearDown() {
    if (m_port != INVALID_HANDLE_VALUE)
        AsClient([&] {
            if (m_requests) CloseHandle(m_requests);
            if (m_changes) CloseHandle(m_changes);
            CloseHandle(m_port);
        });
    if (m_service) {
        SERVICE_STATUS s{};
        ControlService(m_service, SERVICE_CONTROL_STOP, &s);
        CloseServiceHandle(m_service);
    }
    if (m_scm) CloseServiceHandle(m_scm);
    m_app.reset();
    m_client.reset();
    KavMachineTest::TearDown();
}

HRESULT JitDriverTest::Send(CMessage& m, std::vector<BYTE>* answer, DWORD answerBytes) {
    HRESULT hr = E_FAIL;
    std::vector<BYTE> out(answerBytes, 0xCC);
    DWORD returned = 0;
    AsClient([&] {
        hr = FilterSendMessage(m_port, m.Bytes().data(), static_cast<DWORD>(m.Bytes().size()),
                               answerBytes ? out.data() : nullptr, answerBytes, &returned);
    });
    out.resize(std::min<DWORD>(returned, answerBytes));
    if (answer) *answer = std::move(out);
    return hr;
}

ULONG JitDriverTest::CreateSession(const std::u16string& folder, bool changeSemaphore) {
    AsClient([&] {
        m_requests = CreateSemaphoreW(nullptr, 0, 1000, nullptr);
        m_changes = changeSemaphore ? CreateSemaphoreW(nullptr, 0, 1, nullptr) : nullptr;
    });
    CMessage create(3, 0);
    create.Put64(24, reinterpret_cast<ULONG_PTR>(m_requests));
    create.Put64(32, reinterpret_cast<ULONG_PTR>(m_changes));
    create.Put32(40, static_cast<ULONG>((folder.size() + 1) * sizeof(WCHAR)));
    create.PutText(44, folder);
    std::vector<BYTE> answer;
    if (Send(create, &answer, 36) != S_OK || Get32(answer, 20) != 0) return 0;
    return Get32(answer, 16);
}

bool JitDriverTest::Signalled(HANDLE semaphore) {
    DWORD wait = WAIT_FAILED;
    AsClient([&] { wait = WaitForSingleObject(semaphore, 0); });
    return wait == WAIT_OBJECT_0;
}

std::vector<ChangeRecord> JitDriverTest::TakeChanges(ULONG session, ULONG* code, DWORD bufferBytes) {
    std::vector<ChangeRecord> records;
    CMessage get(5, session);
    std::vector<BYTE> answer;
    *code = 0;
    if (Send(get, &answer, bufferBytes) != S_OK || answer.size() < 44) return records;
    *code = Get32(answer, 12);
    const bool file = *code == 9;
    const ULONG copied = Get32(answer, 32);
    for (size_t at = 40; at < 40 + copied && at + 24 <= answer.size();) {
        ChangeRecord r;
        const ULONG length = Get32(answer, at);
        r.type = Get32(answer, at + 4);
        r.time = Get64(answer, at + 8);
        size_t names;
        ULONG nameBytes, newBytes;
        if (file) {
            r.id = Get64(answer, at + 16);
            r.attributes = Get32(answer, at + 24);
            nameBytes = Get32(answer, at + 28) & 0xFFFF;
            newBytes = Get32(answer, at + 28) >> 16;
            names = at + 32;
        } else {
            r.id = Get32(answer, at + 16);
            nameBytes = Get32(answer, at + 20) & 0xFFFF;
            newBytes = Get32(answer, at + 20) >> 16;
            names = at + 24;
        }
        r.name = GetText(answer, names, nameBytes);
        r.newName = GetText(answer, names + nameBytes, newBytes);
        records.push_back(r);
        if (length == 0) break;
        at += length;
    }
    return records;
}

std::u16string JitDriverTest::Device(const char16_t* drive) {
    WCHAR device[64] = {};
    EXPECT_TRUE(QueryDosDeviceW(drive, device, 64));
    return device;
}

void JitDriverTest::MakeStub(const std::u16string& path, const std::string& content, char owner) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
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
    ASSERT_WIN32_OK(DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr,
                                    0, &done, nullptr));
    CloseHandle(h);
}

bool JitDriverTest::IsStub(const std::u16string& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace kav::jittest
