// The library's test machine.
#include "kavlib_fixture.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace kavlib::testing {

void KavLibTest::SetUp() {
    KavJitTest::SetUp();
    std::ifstream in(KAVDRIVER_DESCRIPTOR_PATH);
    std::stringstream text;
    text << in.rdbuf();
    const std::string descriptor = text.str();
    ASSERT_FALSE(descriptor.empty());
    HANDLE file = CreateFileW(u"C:\\Windows\\System32\\kavdriver.dll", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_WIN32_OK(WriteFile(file, descriptor.data(), static_cast<DWORD>(descriptor.size()), &written, nullptr));
    CloseHandle(file);
    m_client = NewClient();
    WaitForPorts();
}

void KavLibTest::TearDown() {
    // The linked-in library's state is the test program's own and outlives the machine.
    if (m_client) AsService([] { KAVJIT_DeInitOnStop(); });
    m_client.reset();
    KavJitTest::TearDown();
}

const CPlugin& KavLibTest::Plugin() {
    if (!m_plugin.Module()) {
        HMODULE module = nullptr;
        AsService([&] { module = LoadLibraryW(u"kavdriver.dll"); });
        EXPECT_NE(module, nullptr);
        m_plugin = CPlugin(module);
    }
    return m_plugin;
}

void KavLibTest::Connect(DWORD version) {
    DWORD negotiated = 0, result = ~0u;
    AsService([&] { result = KAVJIT_InitOnStart(u"C:", version, &negotiated); });
    ASSERT_EQ(result, ERROR_SUCCESS);
    ASSERT_EQ(negotiated, version);
}

void KavLibTest::RunThroughRetries(Client& client, const std::function<void()>& body) {
    const size_t others = Clock().TimedWaiters();
    std::atomic<bool> done{false};
    std::thread connecting([&] {
        client.Run(body);
        done = true;
    });
    // A woken sleeper leaves the clock's list only when it runs again, so time is moved on
    // whenever a sleeper is seen, until the connect is over.
    while (!done)
        if (Clock().WaitForTimedWaiters(others + 1, 10)) Clock().AdvanceMs(10);
    connecting.join();
}

std::vector<BYTE> KavLibTest::Hmac(KavJitContext* context, const char16_t* text) {
    std::vector<BYTE> hmac(kHmacBytes);
    DWORD bytes = kHmacBytes, result = ~0u;
    AsService([&] { result = KAVJIT_GetHmac(context, hmac.data(), &bytes, text); });
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(bytes, kHmacBytes);
    return hmac;
}

void KavLibTest::WaitForPorts() {
    for (auto [service, port] : {std::pair{kavjit::testing::kProfileService, kavjit::testing::kProfilePort},
                                 {kavjit::testing::kSharingService, kavjit::testing::kSharingPort}}) {
        auto probe = NewClient(service);
        ASSERT_EQ(probe->Connect(port), S_OK);
        probe->Disconnect();
    }
}

void KavLibTest::RestartDriver() {
    StopDriver();
    m_service = OpenServiceW(m_scm, u"kavjit", SERVICE_ALL_ACCESS);
    ASSERT_NE(m_service, nullptr);
    ASSERT_WIN32_OK(StartServiceW(m_service, 0, nullptr));
    WaitForPorts();
}

}  // namespace kavlib::testing
