// The driver's test machine and its protocol clients.
#include "kavjit_fixture.h"

namespace kavjit::testing {

Message Attach(const std::u16string& volume, uint32_t version) {
    Message m(kCodeAttach, 0, version);
    m.Put32(24, static_cast<uint32_t>(volume.size() * 2)).PutText(28, volume, false);
    return m.SetLength();
}

Message SessionCreate(uint64_t requestSemaphore, uint64_t changeSemaphore, const std::u16string& folder,
                      uint32_t version) {
    Message m(kCodeSessionCreate, 0, version);
    const uint32_t bytes = static_cast<uint32_t>((folder.size() + 1) * 2);
    if (version >= kChangeSemaphoreVersion)
        m.Put64(24, requestSemaphore).Put64(32, changeSemaphore).Put32(40, bytes).PutText(44, folder);
    else
        m.Put64(24, requestSemaphore).Put32(32, bytes).PutText(36, folder);
    return m.SetLength();
}

Message KeyMessage(uint32_t code, const std::u16string& name, uint8_t fill) {
    Message m(code);
    std::vector<uint8_t> key(kKeyMaterialBytes, fill);
    m.Put(24, key.data(), key.size()).Put32(536, static_cast<uint32_t>((name.size() + 1) * 2)).PutText(540, name);
    return m.SetLength();
}

HRESULT SendResult(NTSTATUS status) {
    if (NT_SUCCESS(status)) return S_OK;
    // The filter manager's statuses come as its user-mode facility's HRESULTs, code kept.
    const ULONG bits = static_cast<ULONG>(status);
    if (((bits >> 16) & 0xFFF) == 0x1C) return static_cast<HRESULT>((bits & 0x8000FFFFu) | (0x1Fu << 16));
    return HRESULT_FROM_WIN32(RtlNtStatusToDosError(status));
}

Client::Client(kav::core::CMachine& machine, const char16_t* service) {
    kav::core::ProcessParams params{u"C:\\Windows\\System32\\client.exe", u"client.exe"};
    if (service) params.token = kav::security::MakeServiceToken(machine, nullptr, service);
    m_process = machine.CreateProcessObject(params);
}

Client::~Client() {
    if (!m_process) return;
    Run([&] {
        for (HANDLE h : m_handles) CloseHandle(h);
    });
    Disconnect();
    // The program ends as any does: what it still holds (a worker's thread handle) is closed
    // with its handle table, instead of keeping the process and the thread alive for each other.
    kav::core::EndProcess(*m_process, 0);
}

void Client::Run(const std::function<void()>& body) {
    std::thread t([&] {
        kav::core::CThreadScope scope(m_process);
        body();
    });
    t.join();
}

HRESULT Client::Connect(const char16_t* port) {
    HRESULT hr = E_FAIL;
    Run([&] {
        // The ports appear once the driver's port-creation thread has run.
        while ((hr = FilterConnectCommunicationPort(port, 0, nullptr, 0, nullptr, &m_port)) ==
               HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
            std::this_thread::yield();
    });
    if (FAILED(hr)) m_port = nullptr;
    return hr;
}

void Client::Disconnect() {
    if (!m_port) return;
    Run([&] { CloseHandle(m_port); });
    m_port = nullptr;
}

Reply Client::Send(Message& message, size_t outBytes) {
    Reply r;
    r.out.assign(outBytes, 0xCC);
    Run([&] {
        r.hr = FilterSendMessage(m_port, message.Bytes().data(), static_cast<DWORD>(message.Bytes().size()),
                                 r.out.empty() ? nullptr : r.out.data(), static_cast<DWORD>(r.out.size()),
                                 &r.returned);
    });
    return r;
}

Reply Client::SendInPlace(Message& message) {
    Reply r;
    Run([&] {
        r.hr = FilterSendMessage(m_port, message.Bytes().data(), static_cast<DWORD>(message.Bytes().size()),
                                 message.Bytes().data(), static_cast<DWORD>(message.Bytes().size()), &r.returned);
    });
    r.out = message.Bytes();
    return r;
}

std::vector<HRESULT> Client::SendEach(std::vector<Message>& messages) {
    std::vector<HRESULT> results;
    Run([&] {
        for (Message& m : messages) {
            DWORD returned = 0;
            results.push_back(FilterSendMessage(m_port, m.Bytes().data(),
                                                static_cast<DWORD>(m.Bytes().size()), nullptr, 0, &returned));
        }
    });
    return results;
}

HANDLE Client::CreateSemaphore() {
    HANDLE h = nullptr;
    Run([&] { h = CreateSemaphoreW(nullptr, 0, 30, nullptr); });
    std::lock_guard<std::mutex> g(m_handlesLock);
    m_handles.push_back(h);
    return h;
}

void Client::End() {
    kav::core::EndProcess(*m_process, 0);
    m_port = nullptr;
    m_handles.clear();
    m_process = nullptr;
}

void KavJitTest::SetUp() {
    KavMachineTest::SetUp();
    ConfigureMachine();
    Machine().MapModule(u"kavjit.sys", KAVJIT_DRIVER_PATH);
    // The installation data: the two instances and their altitudes, the monitor above the stub.
    for (auto [instance, altitude] : {std::pair{u"KAVJIT Instance", u"138000"}, {u"KAVJIT Upper Instance", u"268000"}}) {
        HKEY key = nullptr;
        std::u16string path = std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\kavjit\\Instances\\") + instance;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, u"Altitude", 0, REG_SZ, reinterpret_cast<const BYTE*>(altitude),
                       static_cast<DWORD>((std::char_traits<char16_t>::length(altitude) + 1) * 2));
        RegCloseKey(key);
    }
    m_scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_scm, nullptr);
    m_service = CreateServiceW(m_scm, u"kavjit", u"kavjit", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"System32\\drivers\\kavjit.sys",
                               u"FSFilter HSM", nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(m_service, nullptr);
    ASSERT_WIN32_OK(StartServiceW(m_service, 0, nullptr));
}

void KavJitTest::StopDriver() {
    if (!m_service) return;
    SERVICE_STATUS s{};
    ControlService(m_service, SERVICE_CONTROL_STOP, &s);
    CloseServiceHandle(m_service);
    m_service = nullptr;
}

void KavJitTest::TearDown() {
    StopDriver();
    if (m_scm) CloseServiceHandle(m_scm);
    KavMachineTest::TearDown();
}

std::vector<std::u16string> KavJitTest::Instances(const char16_t* drive) {
    std::vector<std::u16string> names;
    auto* kernel = kav::kernel::KernelOf(Machine());
    PFLT_VOLUME volume = kernel ? kernel->VolumeByName(drive) : nullptr;
    if (!volume) return names;
    kav::kernel::InstanceList list;
    kernel->Chain(volume, list);
    for (PFLT_INSTANCE i : list) names.push_back(i->name);
    return names;
}

std::unique_ptr<Client> KavJitTest::AttachedClient(const char16_t* service, const char16_t* port) {
    auto client = NewClient(service);
    EXPECT_EQ(client->Connect(port), S_OK);
    Message attach = Attach(u"C:");
    Reply r = client->Send(attach);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.Status(), STATUS_SUCCESS);
    return client;
}

std::u16string KavJitTest::Device(const char16_t* drive) {
    WCHAR device[64] = {};
    EXPECT_TRUE(QueryDosDeviceW(drive, device, 64));
    return device;
}

}  // namespace kavjit::testing
