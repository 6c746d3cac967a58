// Test support: a fresh machine per test (own root, virtual clock, the test thread attached
// to a process of the machine) and assertions that print Win32 codes with their texts.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/core.h"
#include "core/kernel.h"
#include "security/security.h"

namespace kav::testing {

// "code (text)" for failure messages.
std::string DescribeError(DWORD code);
std::string Narrow(const std::u16string& s);
std::u16string Wide(const std::string& s);

// Makes a unique empty folder under the temp directory; removed by the fixture.
std::filesystem::path MakeTempDir(const std::string& tag);

// Where shared/ (fixtures) lives: $KAV_SHARED_DIR, else ../shared beside the checkout.
std::filesystem::path SharedDir();

// Enables a privilege the calling thread's process token holds (hive loads and saves need
// SeBackup/SeRestore enabled, as an administrator's tool enables them).
bool EnablePrivilege(const char16_t* name);

// Gives a named object (SetNamedSecurityInfoW's names) the DACL of `sddl`, protected from
// inheritance; the first error of the conversion or the set.
DWORD SetProtectedDacl(const std::u16string& object, SE_OBJECT_TYPE type, const std::u16string& sddl);

// The string form of a token's user SID; empty when it cannot be read.
std::u16string TokenSidString(HANDLE token);

// A function as a module table entry: the table holds data pointers, and the copy keeps the
// function's address as it is.
template <class F>
void* ExportAddress(F* f) {
    void* p = nullptr;
    static_assert(sizeof p == sizeof f);
    std::memcpy(&p, &f, sizeof p);
    return p;
}

// A machine booted from an existing root, the calling thread attached to a process of it; shut
// down however the test ends. For tests that stop a machine and boot its root again.
struct BootedRoot {
    std::shared_ptr<core::CMachine> machine;
    std::unique_ptr<core::CThreadScope> scope;

    DWORD Boot(const std::filesystem::path& root);
    void Stop();
    ~BootedRoot() { Stop(); }
};

class KavMachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Boots another machine (own root) for multi-machine scenarios. `configure` may edit its
    // machine.ini text before boot. The first machine is booted by SetUp as "PC1".
    std::shared_ptr<core::CMachine> BootMachine(const std::string& computerName,
                                                const std::string& extraConfig = "");
    // Extra [section] lines for the first machine, applied before SetUp boots it.
    virtual std::string MachineConfigText() { return ""; }

    core::CMachine& Machine() { return *m_machine; }
    core::CClock& Clock() { return m_machine->Clock(); }
    const std::filesystem::path& Root() const { return m_root; }
    std::filesystem::path TempDir() const { return m_temp; }
    // Host path of a Windows path on the first machine.
    std::string HostPath(const std::u16string& windowsPath);
    // Runs `body` on a new machine thread of the test process and waits for it.
    void RunAsThread(std::function<void()> body);

    std::shared_ptr<core::CMachine> m_machine;
    std::shared_ptr<core::KProcess> m_process;
    std::unique_ptr<core::CThreadScope> m_scope;
    std::filesystem::path m_temp;
    std::filesystem::path m_root;
    std::vector<std::shared_ptr<core::CMachine>> m_others;
};

}  // namespace kav::testing

#define EXPECT_WIN32_OK(expr)                                                             \
    do {                                                                                  \
        SetLastError(0);                                                                  \
        bool kav_ok_ = static_cast<bool>(expr);                                           \
        DWORD kav_err_ = GetLastError();                                                  \
        EXPECT_TRUE(kav_ok_) << #expr << " failed: " << ::kav::testing::DescribeError(kav_err_); \
    } while (0)
#define ASSERT_WIN32_OK(expr)                                                             \
    do {                                                                                  \
        SetLastError(0);                                                                  \
        bool kav_ok_ = static_cast<bool>(expr);                                           \
        DWORD kav_err_ = GetLastError();                                                  \
        ASSERT_TRUE(kav_ok_) << #expr << " failed: " << ::kav::testing::DescribeError(kav_err_); \
    } while (0)
// Expects the call to fail (falsy result) with the given last error.
#define EXPECT_WIN32_FAIL(expr, code)                                                     \
    do {                                                                                  \
        SetLastError(0);                                                                  \
        bool kav_ok_ = static_cast<bool>(expr);                                           \
        DWORD kav_err_ = GetLastError();                                                  \
        EXPECT_FALSE(kav_ok_) << #expr << " succeeded";                                   \
        EXPECT_EQ(kav_err_, static_cast<DWORD>(code)) << ::kav::testing::DescribeError(kav_err_); \
    } while (0)
// For calls returning a code (LSTATUS, DWORD results).
#define EXPECT_CODE(expr, code)                                                           \
    do {                                                                                  \
        DWORD kav_rc_ = static_cast<DWORD>(expr);                                         \
        EXPECT_EQ(kav_rc_, static_cast<DWORD>(code)) << #expr << ": " << ::kav::testing::DescribeError(kav_rc_); \
    } while (0)
