// A test machine with the kavjit driver installed and started as the kernel-driver service
// "kavjit", and clients that speak the driver's protocol through the user side of its ports,
// each as a process of the service account its port admits.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel.h"
#include "inc/KavJitProtocol.h"
#include "kavplatform.h"
#include "kernel/fltobjects.h"
#include "security/accounts.h"
#include "testing/machinetest.h"

#ifndef STATUS_DUPLICATE_OBJECTID
#define STATUS_DUPLICATE_OBJECTID ((NTSTATUS)0xC000022AL)
#endif

namespace kavjit::testing {

constexpr const char16_t* kProfilePort = u"\\KAVJITPort";
constexpr const char16_t* kSharingPort = u"\\KAVJITDropvalePort";
constexpr const char16_t* kProfileService = u"qvrProfile";
constexpr const char16_t* kSharingService = u"qvrDropvale";

// A message under construction: a header and its body, little-endian as on the wire.
class Message {
public:
    Message(uint32_t code, uint32_t sessionId = 0, uint32_t version = kProtocolVersion) : m_bytes(24) {
        Put32(4, kMessageSignature);
        Put32(8, version);
        Put32(12, code);
        Put32(16, sessionId);
        SetLength();
    }
    Message& Put32(size_t offset, uint32_t v) { return Put(offset, &v, 4); }
    Message& Put64(size_t offset, uint64_t v) { return Put(offset, &v, 8); }
    Message& PutText(size_t offset, const std::u16string& text, bool zero = true) {
        return Put(offset, text.c_str(), (text.size() + (zero ? 1 : 0)) * sizeof(char16_t));
    }
    Message& Put(size_t offset, const void* data, size_t bytes) {
        if (m_bytes.size() < offset + bytes) m_bytes.resize(offset + bytes);
        std::memcpy(m_bytes.data() + offset, data, bytes);
        return *this;
    }
    Message& Resize(size_t bytes) {
        m_bytes.resize(bytes);
        return *this;
    }
    // The header's length: the whole message unless a test says otherwise.
    Message& SetLength() { return SetLength(static_cast<uint32_t>(m_bytes.size())); }
    Message& SetLength(uint32_t length) {
        std::memcpy(m_bytes.data(), &length, 4);
        return *this;
    }
    std::vector<uint8_t>& Bytes() { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

inline uint32_t Get32(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t v = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// Standard messages, as the client library will build them.
Message Attach(const std::u16string& volume, uint32_t version = kProtocolVersion);
Message SessionCreate(uint64_t requestSemaphore, uint64_t changeSemaphore, const std::u16string& folder,
                      uint32_t version = kProtocolVersion);
Message KeyMessage(uint32_t code, const std::u16string& name, uint8_t fill);

// The answer of one send.
struct Reply {
    HRESULT hr = E_FAIL;
    DWORD returned = 0;
    std::vector<uint8_t> out;
    uint32_t Code() const { return Get32(out, 12); }
    uint32_t Session() const { return Get32(out, 16); }
    NTSTATUS Status() const { return static_cast<NTSTATUS>(Get32(out, 20)); }
    uint32_t Version() const { return Get32(out, 8); }
    uint32_t Length() const { return Get32(out, 0); }
};

// HRESULT_FROM_WIN32 of the status the driver answered, as FilterSendMessage reports it.
HRESULT SendResult(NTSTATUS status);

// One client: a process of a service account, connected (or not) to a port.
class Client {
public:
    Client(kav::core::CMachine& machine, const char16_t* service);
    ~Client();
    // Connects, waiting while the driver's port-creation thread has not made the port yet.
    HRESULT Connect(const char16_t* port);
    void Disconnect();
    // Sends `message` as the input and a separate output buffer of `outBytes`.
    Reply Send(Message& message, size_t outBytes = 64);
    // Sends with the message's buffer as input and output, as the client library does.
    Reply SendInPlace(Message& message);
    // Sends each message in turn from one thread of the process, without an output buffer, as a
    // client with many messages does; the result of each send.
    std::vector<HRESULT> SendEach(std::vector<Message>& messages);
    // A semaphore of this process; its handle value for a session-create message.
    HANDLE CreateSemaphore();
    void Run(const std::function<void()>& body);
    std::shared_ptr<kav::core::KProcess> Process() { return m_process; }
    // Ends the process with its connection still open.
    void End();

private:
    std::shared_ptr<kav::core::KProcess> m_process;
    HANDLE m_port = nullptr;
    std::mutex m_handlesLock;  // tests send from several threads
    std::vector<HANDLE> m_handles;
};

class KavJitTest : public kav::testing::KavMachineTest {
protected:
    std::string MachineConfigText() override { return "[drives]\nD=data\n[filesystems]\nD=FAT\n"; }
    void SetUp() override;
    void TearDown() override;
    // Runs after the machine's boot, before the driver is installed.
    virtual void ConfigureMachine() {}

    // Names of the driver's instances attached to the volume of `drive`.
    std::vector<std::u16string> Instances(const char16_t* drive = u"C:");
    std::unique_ptr<Client> NewClient(const char16_t* service = kProfileService) {
        return std::make_unique<Client>(Machine(), service);
    }
    // A profile client, connected and attached to C:.
    std::unique_ptr<Client> AttachedClient(const char16_t* service = kProfileService,
                                           const char16_t* port = kProfilePort);
    std::u16string Device(const char16_t* drive = u"C:");
    void StopDriver();

    SC_HANDLE m_scm = nullptr;
    SC_HANDLE m_service = nullptr;
};

}  // namespace kavjit::testing
