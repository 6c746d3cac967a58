// Communication ports between a test filter (built against the kernel-side declarations, as a
// driver is) and user-mode clients: messages answered on the sender's thread with the sender's
// buffers, hostile messages refused without a crash, the connection limit, the port's
// descriptor against the client's token, and every way a connection ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/kernel.h"
#include "kernel/fltkernel.h"
#include "kernel/fltuser.h"
#include "kernel/ports.h"
#include "security/accounts.h"
#include "testing/machinetest.h"

namespace kav::kernel {
namespace {

// The test filter's message: u32 length, u32 code, u32 name bytes, then the name. Its answer:
// u32 length (16), u32 code, u32 process id of the sender, u32 name bytes read.
constexpr ULONG kHeader = 12;
constexpr ULONG kAnswer = 16;

struct PortState {
    std::mutex lock;
    std::condition_variable changed;
    int connects = 0;
    int disconnects = 0;
    std::vector<BYTE> context;  // what the last client handed its connect
    PFLT_PORT client = nullptr;
    // What the message routine saw last.
    PVOID input = nullptr;
    DWORD threadId = 0;
    DWORD processId = 0;
    std::u16string name;

    bool WaitForDisconnects(int n) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(30), [&] { return disconnects >= n; });
    }
};

NTSTATUS Connect(PFLT_PORT client, PVOID serverCookie, PVOID context, ULONG size, PVOID* connectionCookie) {
    auto* state = static_cast<PortState*>(serverCookie);
    std::lock_guard<std::mutex> g(state->lock);
    ++state->connects;
    state->client = client;
    state->context.assign(static_cast<BYTE*>(context), static_cast<BYTE*>(context) + size);
    *connectionCookie = state;
    return STATUS_SUCCESS;
}

void Disconnect(PVOID connectionCookie) {
    auto* state = static_cast<PortState*>(connectionCookie);
    std::lock_guard<std::mutex> g(state->lock);
    FltCloseClientPort(nullptr, &state->client);
    ++state->disconnects;
    state->changed.notify_all();
}

// Written as a driver must: every access to the client's memory probed inside __try.
NTSTATUS Message(PVOID cookie, PVOID in, ULONG inLength, PVOID out, ULONG outLength, PULONG returned) {
    auto* state = static_cast<PortState*>(cookie);
    {
        std::lock_guard<std::mutex> g(state->lock);
        state->input = in;
        state->threadId = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId()));
        state->processId = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
    }
    *returned = 0;
    if (!in || inLength < kHeader) return STATUS_INVALID_PARAMETER;
    __try {
        ProbeForRead(in, kHeader, alignof(ULONG));
        const auto* words = static_cast<const ULONG*>(in);
        ULONG code = words[1];
        ULONG nameBytes = words[2];
        const BYTE* name = static_cast<const BYTE*>(in) + kHeader;
        ProbeForRead(name, nameBytes, 1);
        std::u16string text(nameBytes / sizeof(WCHAR), u'\0');
        memcpy(text.data(), name, text.size() * sizeof(WCHAR));
        ProbeForWrite(out, kAnswer, alignof(ULONG));
        auto* answer = static_cast<ULONG*>(out);
        answer[0] = kAnswer;
        answer[1] = code;
        answer[2] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
        answer[3] = nameBytes;
        *returned = kAnswer;
        std::lock_guard<std::mutex> g(state->lock);
        state->name = text;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
    return STATUS_SUCCESS;
}

std::vector<BYTE> Request(ULONG code, const std::u16string& name, ULONG claimedNameBytes) {
    std::vector<BYTE> bytes(kHeader + name.size() * sizeof(WCHAR));
    ULONG header[3] = {static_cast<ULONG>(bytes.size()), code, claimedNameBytes};
    memcpy(bytes.data(), header, kHeader);
    memcpy(bytes.data() + kHeader, name.data(), name.size() * sizeof(WCHAR));
    return bytes;
}

class PortTest : public kav::testing::KavMachineTest {
protected:
    void TearDown() override {
        if (m_port) FltCloseCommunicationPort(m_port);
        ports::OnFilterUnregistering(Filter());
        KavMachineTest::TearDown();
    }

    // The filter is only the owner of its ports here; no volume work is involved.
    PFLT_FILTER Filter() { return reinterpret_cast<PFLT_FILTER>(&m_filterTag); }

    // Creates the port as a driver's system thread would: in the System process.
    NTSTATUS CreatePort(const char16_t* name, LONG maxConnections, PSECURITY_DESCRIPTOR sd) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        std::thread t([&] {
            core::CThreadScope scope(Machine().SystemProcess());
            UNICODE_STRING portName{static_cast<USHORT>(std::char_traits<char16_t>::length(name) * 2),
                                    static_cast<USHORT>(std::char_traits<char16_t>::length(name) * 2),
                                    const_cast<PWSTR>(name)};
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &portName, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, sd);
            status = FltCreateCommunicationPort(Filter(), &m_port, &attributes, &m_state, Connect, Disconnect,
                                                Message, maxConnections);
        });
        t.join();
        return status;
    }

    // A process of the machine running as `user` (null: the test process's SYSTEM token).
    std::shared_ptr<core::KProcess> UserProcess(const char16_t* user) {
        core::ProcessParams params{u"C:\\client.exe", u"client.exe"};
        if (user) {
            EXPECT_EQ(security::CreateLocalAccount(Machine(), user, u"Pw#12345", false), ERROR_SUCCESS);
            EXPECT_EQ(security::CreateAccountToken(Machine(), user, 1, 2 /* interactive */, false, params.token),
                      ERROR_SUCCESS);
        }
        return Machine().CreateProcessObject(params);
    }

    // Runs `body` on a new thread of `process` and waits for it.
    static void RunIn(const std::shared_ptr<core::KProcess>& process, const std::function<void()>& body) {
        std::thread t([&] {
            core::CThreadScope scope(process);
            body();
        });
        t.join();
    }

    static HANDLE ConnectTo(const char16_t* name, HRESULT* hr) {
        HANDLE port = nullptr;
        *hr = FilterConnectCommunicationPort(name, 0, nullptr, 0, nullptr, &port);
        return port;
    }

    int m_filterTag = 0;
    PFLT_PORT m_port = nullptr;
    PortState m_state;
};

TEST_F(PortTest, MessageRunsOnTheSendersThreadWithItsBuffersAndProcess) {
    ASSERT_EQ(CreatePort(u"\\TestPort", 1, nullptr), STATUS_SUCCESS);
    auto client = UserProcess(nullptr);
    RunIn(client, [&] {
        HANDLE port = nullptr;
        const char context[] = "hello";
        ASSERT_EQ(FilterConnectCommunicationPort(u"\\testport", 0, context, sizeof context, nullptr, &port), S_OK);
        auto request = Request(7, u"abc", 6);
        ULONG answer[4] = {};
        DWORD returned = 0;
        ASSERT_EQ(FilterSendMessage(port, request.data(), static_cast<DWORD>(request.size()), answer, sizeof answer,
                                    &returned),
                  S_OK);
        EXPECT_EQ(returned, kAnswer);
        EXPECT_EQ(answer[1], 7u);
        EXPECT_EQ(answer[2], client->Id());
        EXPECT_EQ(answer[3], 6u);
        EXPECT_EQ(m_state.input, request.data());
        EXPECT_EQ(m_state.threadId, GetCurrentThreadId());
        EXPECT_EQ(m_state.name, u"abc");
        EXPECT_EQ(std::string(m_state.context.begin(), m_state.context.end()), std::string(context, sizeof context));
        EXPECT_TRUE(CloseHandle(port));
    });
    EXPECT_EQ(m_state.processId, client->Id());
    EXPECT_EQ(m_state.connects, 1);
    EXPECT_EQ(m_state.disconnects, 1);  // the last handle's close, before CloseHandle returned
}

TEST_F(PortTest, HostileMessagesAreRefusedWithoutTouchingMemoryOutsideTheCallersBuffers) {
    ASSERT_EQ(CreatePort(u"\\TestPort", 1, nullptr), STATUS_SUCCESS);
    HRESULT hr = E_FAIL;
    HANDLE port = ConnectTo(u"\\TestPort", &hr);
    ASSERT_EQ(hr, S_OK);
    const HRESULT kNoAccess = HRESULT_FROM_WIN32(ERROR_NOACCESS);
    struct Case {
        const char* what;
        std::vector<BYTE> request;
        DWORD sentBytes;  // what the caller claims to send
        DWORD answerBytes;
        HRESULT expected;
    };
    auto good = Request(1, u"name", 8);
    const Case cases[] = {
        {"well formed", good, static_cast<DWORD>(good.size()), kAnswer, S_OK},
        {"shorter than a header", good, kHeader - 1, kAnswer, E_INVALIDARG},
        {"name count past the message", Request(1, u"name", 4000), static_cast<DWORD>(good.size()), kAnswer,
         kNoAccess},
        {"name count that wraps the address space", Request(1, u"name", 0xFFFFFFF0u),
         static_cast<DWORD>(good.size()), kAnswer, kNoAccess},
        {"answer larger than the output buffer", good, static_cast<DWORD>(good.size()), kAnswer - 1, kNoAccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each request sits in a block exactly as long as claimed, so a read past it would be
        // seen by the address sanitizer.
        std::vector<BYTE> in(c.request.begin(), c.request.begin() + std::min<size_t>(c.sentBytes, c.request.size()));
        std::vector<BYTE> out(c.answerBytes);
        DWORD returned = 12345;
        EXPECT_EQ(FilterSendMessage(port, in.data(), static_cast<DWORD>(in.size()), out.data(),
                                    static_cast<DWORD>(out.size()), &returned),
                  c.expected);
        EXPECT_EQ(returned, c.expected == S_OK ? kAnswer : 0u);
    }
    // A length with no buffer never reaches the filter.
    m_state.input = reinterpret_cast<PVOID>(1);
    DWORD returned = 0;
    EXPECT_EQ(FilterSendMessage(port, nullptr, 64, nullptr, 0, &returned), kNoAccess);
    EXPECT_EQ(m_state.input, reinterpret_cast<PVOID>(1));
    // Outside a message no user memory exists for a probe.
    BYTE kernelBuffer[4];
    EXPECT_THROW(ProbeForRead(kernelBuffer, sizeof kernelBuffer, 1), CRaisedStatus);
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(PortTest, ConnectionsBeyondTheMaximumAreRefusedUntilOneEnds) {
    ASSERT_EQ(CreatePort(u"\\TestPort", 1, nullptr), STATUS_SUCCESS);
    HRESULT hr = E_FAIL;
    HANDLE first = ConnectTo(u"\\TestPort", &hr);
    ASSERT_EQ(hr, S_OK);
    HANDLE second = ConnectTo(u"\\TestPort", &hr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(1238 /* ERROR_CONNECTION_COUNT_LIMIT */));
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(m_state.connects, 1);
    ASSERT_TRUE(CloseHandle(first));
    EXPECT_EQ(m_state.disconnects, 1);
    second = ConnectTo(u"\\TestPort", &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(CloseHandle(second));

    ConnectTo(u"\\NoSuchPort", &hr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 4, nullptr, &first), E_INVALIDARG);
}

TEST_F(PortTest, ThePortsDescriptorDecidesWhichTokenMayConnect) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(FltBuildDefaultSecurityDescriptor(&sd, FLT_PORT_ALL_ACCESS), STATUS_SUCCESS);
    NTSTATUS created = CreatePort(u"\\TestPort", 2, sd);
    FltFreeSecurityDescriptor(sd);  // the port keeps its own copy
    ASSERT_EQ(created, STATUS_SUCCESS);

    HRESULT userResult = S_OK;
    RunIn(UserProcess(u"bob"), [&] { ConnectTo(u"\\TestPort", &userResult); });
    EXPECT_EQ(userResult, E_ACCESSDENIED);
    EXPECT_EQ(HRESULT_CODE(userResult), ERROR_ACCESS_DENIED);
    EXPECT_EQ(m_state.connects, 0);

    HRESULT systemResult = E_FAIL;
    HANDLE port = ConnectTo(u"\\TestPort", &systemResult);  // the test process runs as SYSTEM
    EXPECT_EQ(systemResult, S_OK);
    EXPECT_TRUE(CloseHandle(port));
}

// As a driver builds the descriptor of a port for one service account: that account's SID alone
// is granted everything, and owns the port.
TEST_F(PortTest, APortForOneServiceAccountAdmitsOnlyThatServicesProcesses) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    WCHAR domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use;
    ASSERT_WIN32_OK(LookupAccountNameW(nullptr, u"NT SERVICE\\KavPortSvc", sid, &sidSize, domain, &domainSize, &use));
    SECURITY_DESCRIPTOR sd;
    BYTE aclBuffer[128];
    auto* acl = reinterpret_cast<PACL>(aclBuffer);
    ASSERT_EQ(RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    ASSERT_EQ(RtlCreateAcl(acl, sizeof aclBuffer, ACL_REVISION), STATUS_SUCCESS);
    ASSERT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid), STATUS_SUCCESS);
    ASSERT_EQ(RtlSetDaclSecurityDescriptor(&sd, TRUE, acl, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(RtlSetOwnerSecurityDescriptor(&sd, sid, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(CreatePort(u"\\TestPort", 1, &sd), STATUS_SUCCESS);

    core::ProcessParams params{u"C:\\svc.exe", u"svc.exe"};
    params.token = security::MakeServiceToken(Machine(), nullptr, u"KavPortSvc");
    HRESULT serviceResult = E_FAIL, userResult = S_OK, systemResult = S_OK;
    RunIn(Machine().CreateProcessObject(params), [&] { CloseHandle(ConnectTo(u"\\TestPort", &serviceResult)); });
    RunIn(UserProcess(u"bob"), [&] { ConnectTo(u"\\TestPort", &userResult); });
    ConnectTo(u"\\TestPort", &systemResult);
    EXPECT_EQ(serviceResult, S_OK);
    EXPECT_EQ(userResult, E_ACCESSDENIED);
    EXPECT_EQ(systemResult, E_ACCESSDENIED);
    EXPECT_EQ(m_state.connects, 1);
}

TEST_F(PortTest, EveryWayAConnectionEndsRunsTheDisconnectRoutineOnce) {
    ASSERT_EQ(CreatePort(u"\\TestPort", 1, nullptr), STATUS_SUCCESS);

    // The client process ends with its handle open.
    auto client = UserProcess(nullptr);
    HANDLE port = nullptr;
    RunIn(client, [&] {
        HRESULT hr = E_FAIL;
        port = ConnectTo(u"\\TestPort", &hr);
        ASSERT_EQ(hr, S_OK);
    });
    core::EndProcess(*client, 0);
    ASSERT_TRUE(m_state.WaitForDisconnects(1));

    // The filter closes its client port: the client's next send finds the connection gone.
    HRESULT hr = E_FAIL;
    port = ConnectTo(u"\\TestPort", &hr);
    ASSERT_EQ(hr, S_OK);
    {
        std::lock_guard<std::mutex> g(m_state.lock);
        FltCloseClientPort(Filter(), &m_state.client);
        EXPECT_EQ(m_state.client, nullptr);
    }
    auto request = Request(1, u"x", 2);
    ULONG answer[4];
    DWORD returned = 0;
    EXPECT_EQ(FilterSendMessage(port, request.data(), static_cast<DWORD>(request.size()), answer, sizeof answer,
                                &returned),
              E_HANDLE);
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_EQ(m_state.disconnects, 2);

    // The filter unloads while a client is connected.
    port = ConnectTo(u"\\TestPort", &hr);
    ASSERT_EQ(hr, S_OK);
    ports::OnFilterUnregistering(Filter());
    m_port = nullptr;  // closed with the filter
    EXPECT_EQ(m_state.disconnects, 3);
    EXPECT_EQ(FilterSendMessage(port, request.data(), static_cast<DWORD>(request.size()), answer, sizeof answer,
                                &returned),
              E_HANDLE);
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_EQ(m_state.disconnects, 3);
    ConnectTo(u"\\TestPort", &hr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace kav::kernel
