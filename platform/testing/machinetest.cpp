// Test machine fixture and helpers.
#include "testing/machinetest.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "core/strings.h"
#include "security/security.h"

namespace kav::testing {

// Builds and tears down the machines that tests run on, and wraps a few Win32 calls for them. The
// fixture makes a temp folder, writes a machine.ini below it, boots from that root and attaches
// the test thread to a process object of the machine. Teardown goes the other way: detach the
// thread, let waiting workers finish, shut down, drop the objects, delete the folder. BootedRoot
// offers the same attach and detach for a root that already exists.
std::string Narrow(const std::u16string& s) { return core::Utf16To8(s); }
std::u16string Wide(const std::string& s) { return core::Utf8To16(s); }

std::string DescribeError(DWORD code) {
    std::string text;
    WCHAR buf[512];
    // FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS
    DWORD n = FormatMessageW(0x1000 | 0x200, nullptr, code, 0, buf, 512, nullptr);
    if (n) text = Narrow(std::u16string(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A code without a system text prints as the bare number; with one it reads like "5 (Access is
    // denied.)".
    return std::to_string(code) + (text.empty() ? "" : " (" + text + ")");
}

std::filesystem::path MakeTempDir(const std::string& tag) {
    static std::atomic<int> serial{0};
    // Parameterised test names hold '/', which would nest the folder and leave its parent behind.
    std::string leaf = tag;
    std::replace(leaf.begin(), leaf.end(), '/', '_');
    auto base = std::filesystem::temp_directory_path() /
                ("kavtest-" + leaf + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    // Process id and serial keep names apart between running processes and between calls, so what
    // is removed here is a leftover of an earlier process with the same id. Tag "A/0" in process
    // 42 gives kavtest-A_0-42-0 on the first call.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    return base;
}

std::filesystem::path SharedDir() {
    if (const char* env = std::getenv("KAV_SHARED_DIR")) return env;
    // The four steps up from platform/testing/machinetest.cpp lead to testing, platform, the
    // checkout and the folder holding the checkout.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "shared";
}

bool EnablePrivilege(const char16_t* name) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // AdjustTokenPrivileges also returns TRUE when the token lacks the privilege and tells so only
    // through the last error, which must be read before CloseHandle can change it.
    bool ok = LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid) &&
              AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr) &&
              GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    return ok;
}

std::u16string TokenSidString(HANDLE token) {
    BYTE buffer[256];
    DWORD nBytes = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &nBytes)) return {};
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return {};
    std::u16string sid = text;
    LocalFree(text);
    return sid;
}

DWORD SetProtectedDacl(const std::u16string& object, SE_OBJECT_TYPE type, const std::u16string& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return GetLastError();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    DWORD rc = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ? ERROR_SUCCESS : GetLastError();
    std::u16string name = object;
    if (rc == ERROR_SUCCESS)
        rc = SetNamedSecurityInfoW(name.data(), type, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
    // The DACL pointer leads into this descriptor, so it is freed only after the set.
    LocalFree(sd);
    return rc;
}

DWORD BootedRoot::Boot(const std::filesystem::path& root) {
    DWORD error = 0;
    machine = kav::BootMachine(root, &error);
    // A failed boot that left no code must still not return 0, which means success here.
    if (!machine) return error ? error : ERROR_GEN_FAILURE;
    core::ProcessParams params;
    // A process object is all the attached thread needs; the image path names it.
    params.imagePath = u"C:\\Windows\\system32\\kavtest.exe";
    scope = std::make_unique<core::CThreadScope>(machine->CreateProcessObject(params));
    return ERROR_SUCCESS;
}

// May run twice, as the destructor calls it again after a test's own Stop; the second run finds
// both pointers null. The thread detaches before the machine goes down.
void BootedRoot::Stop() {
    scope.reset();
    if (machine) kav::ShutdownMachine(machine);
    machine.reset();
}

namespace {
// Writes machine.ini in full before booting, with the extra text after the [machine] lines. A
// failed boot is recorded without ending the test and gives null, so callers check the pointer.
std::shared_ptr<core::CMachine> Boot(const std::filesystem::path& root, const std::string& name,
                                     const std::string& extra) {
    std::filesystem::create_directories(root);
    std::ofstream(root / "machine.ini") << "[machine]\nComputerName=" << name
                                        << "\nClock=virtual\nOsMajor=10\nOsMinor=0\nOsBuild=19045\n"
                                        << "ProductType=1\n\n"
                                        << extra << "\n";
    DWORD err = 0;
    auto m = kav::BootMachine(root, &err);
    EXPECT_TRUE(m) << "machine boot failed: " << DescribeError(err);
    return m;
}
}  // namespace

void KavMachineTest::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_temp = MakeTempDir(info ? info->name() : "test");
    m_root = m_temp / "PC1";
    // MachineConfigText runs only after m_temp is set, because an override may write files under
    // TempDir().
    m_machine = Boot(m_root, "PC1", MachineConfigText());
    ASSERT_TRUE(m_machine);
    core::ProcessParams params;
    params.imagePath = u"C:\\Windows\\system32\\kavtest.exe";
    params.commandLine = u"kavtest.exe";
    m_process = m_machine->CreateProcessObject(params);
    m_scope = std::make_unique<core::CThreadScope>(m_process);
}

namespace {

// A worker a test left in a timed wait (a consumer's idle period) ends only when the virtual
// clock passes its deadline; the shutdown would otherwise hold for its real-time limit. The
// clock moves a minute at a time, as it would have, until every such thread has ended.
void LetTimedWaitsEnd(core::CMachine& m) {
    if (!m.Clock().IsVirtual()) return;
    // Caps the advance at thirty virtual minutes, so a thread that never ends cannot keep this
    // loop going.
    constexpr int kMinutes = 30;
    constexpr DWORD kGraceMs = 200;
    for (int i = 0; i < kMinutes && m.RunningProgramThreads() > 0; ++i)
        m.Clock().AdvanceInSteps(60 * core::k100nsPerSecond, 60 * core::k100nsPerSecond, kGraceMs);
}

}  // namespace

// Also runs after a SetUp whose boot failed, hence the check of m_machine. The test thread
// detaches first, and the process is released before its machine.
void KavMachineTest::TearDown() {
    m_scope.reset();
    for (auto& m : m_others) {
        LetTimedWaitsEnd(*m);
        kav::ShutdownMachine(m);
    }
    m_others.clear();
    if (m_machine) {
        LetTimedWaitsEnd(*m_machine);
        kav::ShutdownMachine(m_machine);
    }
    m_process.reset();
    m_machine.reset();
    std::error_code ec;
    // The folder stays only when the test failed and KAV_KEEP_ROOTS is set. The error code keeps a
    // failed removal from throwing.
    if (!::testing::Test::HasFailure() || !std::getenv("KAV_KEEP_ROOTS")) std::filesystem::remove_all(m_temp, ec);
}

// The name is also the root folder's name, so it must differ from "PC1" and from the test's other
// machines. The fixture keeps a reference and shuts the machine down in TearDown.
std::shared_ptr<core::CMachine> KavMachineTest::BootMachine(const std::string& name, const std::string& extra) {
    auto m = Boot(m_temp / name, name, extra);
    if (m) m_others.push_back(m);
    return m;
}

std::string KavMachineTest::HostPath(const std::u16string& windowsPath) {
    std::string host;
    DWORD err = 0;
    m_machine->Paths().ToHostPath(windowsPath, host, &err);
    return host;
}

void KavMachineTest::RunAsThread(std::function<void()> body) {
    auto t = core::StartSystemThread(m_process, [body] {
        body();
        return DWORD{0};
    });
    // Waiting without limit lets the body use the caller's locals by reference.
    core::WaitObjects({t}, false, INFINITE);
}

}  // namespace kav::testing
