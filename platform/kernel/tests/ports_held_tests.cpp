// An open held by a minifilter until its user-mode client, connected through the filter's port,
// answers for the file: the client is woken by the semaphore it handed over, takes the open's
// normalized name with a message and replies; the opener then gets the file, or the client's
// failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavplatform.h"
#include "testing/machinetest.h"
#include "held_opens.h"

namespace {

using kav::testing::Opener;

constexpr DWORD kTag = 0x00004B49;  // the port test filter's tag
const GUID kGuid = {0x5a5a4321, 0x1234, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
enum : ULONG { kAttach = 1, kGet = 2, kReply = 3 };

class HeldByPortTest : public kav::testing::KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        Machine().MapModule(u"kavportflt.sys", KAV_PORTFLT_PATH);
        m_scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_scm, nullptr);
        m_service = CreateServiceW(m_scm, u"KavPortFlt", u"KavPortFlt", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"System32\\drivers\\kavportflt.sys",
                                   u"FSFilter Activity Monitor", nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(m_service, nullptr);
        ASSERT_WIN32_OK(StartServiceW(m_service, 0, nullptr));
    }

    void TearDown() override {
        if (m_port != INVALID_HANDLE_VALUE) CloseHandle(m_port);
        if (m_semaphore) CloseHandle(m_semaphore);
        if (m_service) {
            SERVICE_STATUS s{};
            ControlService(m_service, SERVICE_CONTROL_STOP, &s);
            CloseServiceHandle(m_service);
        }
        if (m_scm) CloseServiceHandle(m_scm);
        KavMachineTest::TearDown();
    }

    void MakeStub(const std::u16string& path, const std::string& content) {
        kav::testing::MakeTaggedFile(path, content, kTag, kGuid);
    }

    // Connects as the filter's client and hands it the semaphore it wakes the client with.
    void ConnectClient() {
        ASSERT_EQ(FilterConnectCommunicationPort(u"\\KavHoldPort", 0, nullptr, 0, nullptr, &m_port), S_OK);
        m_semaphore = CreateSemaphoreW(nullptr, 0, 100, nullptr);
        ASSERT_NE(m_semaphore, nullptr);
        ULONG attach[2] = {kAttach, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(m_semaphore))};
        DWORD returned = 0;
        ASSERT_EQ(FilterSendMessage(m_port, attach, sizeof attach, nullptr, 0, &returned), S_OK);
    }

    // Waits for the filter's signal and takes the held open: its id and name.
    ULONG TakeRequest(std::u16string* name) {
        EXPECT_EQ(WaitForSingleObject(m_semaphore, INFINITE), WAIT_OBJECT_0);
        ULONG get = kGet;
        std::vector<ULONG> answer(256);
        DWORD returned = 0;
        EXPECT_EQ(FilterSendMessage(m_port, &get, sizeof get, answer.data(),
                                    static_cast<DWORD>(answer.size() * sizeof(ULONG)), &returned),
                  S_OK);
        if (returned < 8) return 0;
        name->assign(reinterpret_cast<const char16_t*>(&answer[2]), answer[1] / sizeof(WCHAR));
        return answer[0];
    }

    HRESULT Reply(ULONG id, NTSTATUS status) {
        ULONG reply[3] = {kReply, id, static_cast<ULONG>(status)};
        DWORD returned = 0;
        return FilterSendMessage(m_port, reply, sizeof reply, nullptr, 0, &returned);
    }

    SC_HANDLE m_scm = nullptr;
    SC_HANDLE m_service = nullptr;
    HANDLE m_port = INVALID_HANDLE_VALUE;
    HANDLE m_semaphore = nullptr;
};

TEST_F(HeldByPortTest, OpenOfATaggedFileWaitsForTheClientsAnswerThroughThePort) {
    MakeStub(u"C:\\stub.dat", "content");
    ConnectClient();
    WCHAR device[64] = {};
    ASSERT_TRUE(QueryDosDeviceW(u"C:", device, 64));

    struct Case {
        const char* what;
        NTSTATUS answer;
        DWORD openError;
    } const cases[] = {
        {"the client filled the file", STATUS_SUCCESS, 0},
        {"the client could not", STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Opener opener{u"C:\\stub.dat"};
        opener.Start();
        std::u16string name;
        ULONG id = TakeRequest(&name);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(name, std::u16string(device) + u"\\stub.dat");
        EXPECT_FALSE(opener.Finished());  // held until the answer
        ASSERT_EQ(Reply(id, c.answer), S_OK);
        opener.Wait();
        EXPECT_EQ(opener.error, c.openError);
        if (opener.file != INVALID_HANDLE_VALUE) {
            char buf[16] = {};
            DWORD got = 0;
            EXPECT_WIN32_OK(ReadFile(opener.file, buf, sizeof buf, &got, nullptr));
            EXPECT_EQ(std::string(buf, got), "content");
            CloseHandle(opener.file);
        }
    }
    // An answer for an open no longer held is refused.
    EXPECT_EQ(Reply(999, STATUS_SUCCESS), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

}  // namespace
