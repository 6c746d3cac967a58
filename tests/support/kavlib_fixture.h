// The driver client library against the real driver: a machine with kavjit started, the
// library's descriptor in place as kavdriver.dll, and a process of the profile service's account
// that loads it (each process gets its own copy of the library's state, as with any DLL). Tests
// of the library's internals call its linked-in copy from that same process instead.
#pragma once

#include <functional>
#include <memory>

#include "lib/KavLib.h"
#include "kavjit_fixture.h"

namespace kavlib::testing {

using kavjit::testing::Client;

// The library as a process loaded it; exports looked up by ordinal, as the service binds them.
class CPlugin {
public:
    CPlugin() = default;
    explicit CPlugin(HMODULE module) : m_module(module) {}
    HMODULE Module() const { return m_module; }
    template <typename F>
    F* At(WORD ordinal) const {
        return reinterpret_cast<F*>(GetProcAddress(m_module, MAKEINTRESOURCEA(ordinal)));
    }

private:
    HMODULE m_module = nullptr;
};

class KavLibTest : public kavjit::testing::KavJitTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs body on a thread of the service's process.
    void AsService(const std::function<void()>& body) { m_client->Run(body); }
    // The service process's copy of the library, loaded on first use.
    const CPlugin& Plugin();
    // Connects the linked-in library for the profile service, attached to C:.
    void Connect(DWORD version = kavjit::kProtocolVersion);
    // Runs body on a new thread of `client`, moving the machine's clock on while the library's
    // connect waits between its tries.
    void RunThroughRetries(Client& client, const std::function<void()>& body);
    // The HMAC of text under a context of the linked-in library.
    std::vector<BYTE> Hmac(KavJitContext* context, const char16_t* text);
    // Stops the driver and starts it again, its ports ready for a connect.
    void RestartDriver();
    // Returns once the driver's port-creation thread has made both ports: the library's connect
    // waits on the machine clock for a port not there yet, which the tests hold still.
    void WaitForPorts();

    std::unique_ptr<Client> m_client;  // a process of NT SERVICE\qvrProfile

private:
    CPlugin m_plugin;
};

}  // namespace kavlib::testing
