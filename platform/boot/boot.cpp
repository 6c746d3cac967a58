// Booting and shutting down a machine: the core machine, then every area's boot step in the
// order of the area table, and the steps that run across areas.
#include "boot/boot.h"

#include "com/com.h"
#include "core/core.h"
#include "core/host.h"
#include "core/kernel.h"
#include "core/strings.h"
#include "core/text.h"
#include "directory/boot.h"
#include "ese/boot.h"
#include "files/boot.h"
#include "imaging/boot.h"
#include "kernel/boot.h"
#include "logon/boot.h"
#include "logon/logon.h"
#include "policy/policy.h"
#include "registry/boot.h"
#include "registry/registry.h"
#include "security/boot.h"
#include "services/boot.h"
#include "services/services.h"
#include "shell/shell.h"
#include "wmi/wmi.h"
#include "xml/boot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace kav {

namespace {

using AreaFn = DWORD (*)(core::CMachine&);

// An area's machine steps. OnBoot runs in table order, OnShutdown in reverse; null: no step.
struct Area {
    const char* name;
    AreaFn onBoot;
    AreaFn onShutdown;
};

// The areas in boot order: files first (paths), then security (accounts), the system folders the
// configuration places (the hives live in one), the registry (hives), the service manager, the
// kernel (it installs the service manager's driver loader), logon and sessions, COM, the
// directory's, the XML DOM's and the imaging factory's COM classes, WMI, policy and the shell.
// Memory, the event log and the performance library keep no boot step: their state is made on
// first use. The storage engine makes its state on first use too, and ends what callers left
// open at shutdown.
constexpr Area kAreas[] = {
    {"files", files::OnBoot, nullptr},
    {"ese", nullptr, ese::OnShutdown},
    {"security", security::OnBoot, nullptr},
    {"system folders", files::CreateSystemFolders, nullptr},
    {"registry", registry::OnBoot, registry::OnShutdown},
    {"services", services::OnBoot, services::OnShutdown},
    {"kernel", kernel::OnBoot, kernel::OnShutdown},
    {"logon", logon::OnBoot, logon::OnShutdown},
    {"com", com::OnBoot, com::OnShutdown},
    {"directory", directory::OnBoot, nullptr},
    {"xml", xml::OnBoot, nullptr},
    {"imaging", imaging::OnBoot, nullptr},
    {"wmi", wmi::OnBoot, wmi::OnShutdown},
    {"policy", policy::OnBoot, policy::OnShutdown},
    {"shell", shell::OnBoot, nullptr},
};

// The system environment every process inherits unless given its own, after the machine's
// architecture and folders: an x64 machine's processes are native 64-bit ones, which see the
// 32-bit program files folder and the native one under names of their own; an x86 machine has
// neither name. Sorted without case, as Windows keeps the block.
void SeedEnvironment(core::CMachine& m) {
    auto sys = m.SystemProcess();
    const core::CMachineConfig& cfg = m.Config();
    std::u16string computer = core::UpperCase(cfg.ComputerName());
    std::u16string cpus = core::Utf8To16(std::to_string(cfg.ProcessorCount()));
    const std::u16string windows = cfg.WindowsFolder(), system = cfg.SystemFolder();
    const std::u16string programs = cfg.ProgramFilesFolder(), programsX86 = cfg.ProgramFilesX86Folder();
    const bool x86 = cfg.Architecture() == core::MachineArchitecture::X86;
    std::vector<std::pair<std::u16string, std::u16string>> environment = {
        {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
        {u"CommonProgramFiles", programs + u"\\Common Files"},
        {u"COMPUTERNAME", computer},
        {u"ComSpec", system + u"\\cmd.exe"},
        {u"NUMBER_OF_PROCESSORS", cpus},
        {u"OS", u"Windows_NT"},
        {u"Path", system + u";" + windows + u";" + windows + u"\\System32\\Wbem"},
        {u"PATHEXT", u".COM;.EXE;.BAT;.CMD"},
        {u"PROCESSOR_ARCHITECTURE", x86 ? u"x86" : u"AMD64"},
        {u"ProgramData", u"C:\\ProgramData"},
        {u"ProgramFiles", programs},
        {u"PUBLIC", u"C:\\Users\\Public"},
        {u"SystemDrive", windows.substr(0, 2)},
        {u"SystemRoot", windows},
        {u"TEMP", windows + u"\\TEMP"},
        {u"TMP", windows + u"\\TEMP"},
        {u"USERNAME", computer + u"$"},
        {u"windir", windows},
    };
    if (!x86)
        environment.insert(environment.end(), {{u"CommonProgramFiles(x86)", programsX86 + u"\\Common Files"},
                                               {u"CommonProgramW6432", programs + u"\\Common Files"},
                                               {u"ProgramFiles(x86)", programsX86},
                                               {u"ProgramW6432", programs}});
    std::sort(environment.begin(), environment.end(), [](const auto& a, const auto& b) {
        return core::UpperCase(a.first) < core::UpperCase(b.first);
    });
    std::lock_guard<std::mutex> g(sys->m_envLock);
    sys->m_environment = std::move(environment);
}

// The machine's own variables, kept under Session Manager\Environment, join the system
// environment once the registry is up, as on Windows: set with `reg set`, they reach every
// process started after the next boot (services included). REG_EXPAND_SZ values are taken as
// written.
void AddMachineEnvironment() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        WCHAR value[4096];
        DWORD nameChars = 256, bytes = sizeof value, type = 0;
        LSTATUS rc =
            RegEnumValueW(key, i, name, &nameChars, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || nameChars == 0) continue;
        std::u16string text(value, bytes / sizeof(WCHAR));
        while (!text.empty() && text.back() == u'\0') text.pop_back();
        SetEnvironmentVariableW(name, text.c_str());
    }
    RegCloseKey(key);
}

// Programs still running (an elevated child a script did not wait for, a worker that has not
// seen its stop event yet) get a bounded time to finish before the areas they call go away.
void WaitForThreads(core::CMachine& m) {
    const DWORD limitMs = m.Config().GetDword("machine", "ShutdownWaitMs", 20000);
    auto start = std::chrono::steady_clock::now();
    while (m.RunningProgramThreads() > 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(limitMs))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (size_t left = m.RunningProgramThreads())
        std::fprintf(stderr, "machine shutdown: %zu thread(s) still running\n", left);
}

// Machines booted and not yet shut down, for a signal's flush. The lock is held for the whole
// flush, so ShutdownMachine (which leaves the list first) never tears down a machine in flight.
std::mutex& LiveLock() {
    static std::mutex lock;
    return lock;
}
std::vector<std::weak_ptr<core::CMachine>>& LiveMachines() {
    static std::vector<std::weak_ptr<core::CMachine>> machines;
    return machines;
}

void Leave(const core::CMachine* machine) {
    std::lock_guard<std::mutex> g(LiveLock());
    auto& live = LiveMachines();
    std::erase_if(live, [machine](const std::weak_ptr<core::CMachine>& w) {
        auto m = w.lock();
        return !m || m.get() == machine;
    });
}

// A hive is a few megabytes at most on a machine of this system; a larger one is not copied.
constexpr size_t kMaxHiveCopyBytes = 64u << 20;

// The machine hives as this shutdown wrote them, kept beside each as "<file>.last-good" for the
// operator to restore one later found missing or damaged (the refusal at boot names the copy).
// Only changed hives are written.
void KeepHiveCopies(core::CMachine& m) {
    for (const auto& file : registry::MachineHiveFiles(m)) {
        std::string host, bytes;
        DWORD error = 0;
        if (!m.Paths().ToHostPath(file, host, &error)) continue;
        if (core::ReadWholeFile(m.Host(), host, bytes, kMaxHiveCopyBytes) != 0) continue;
        core::KeepLastGoodCopy(m.Host(), host, bytes);
    }
}

// Once every area has come up, the root's state is whole: from now on a missing hive or
// accounts database is damage, not a first boot to complete.
void MarkFirstBootComplete(core::CMachine& m) {
    if (m.FirstBootComplete()) return;
    const char text[] = "This machine root has completed its first boot.\n";
    if (core::ReplaceFileDurably(m.Host(), core::FirstBootMarker(m.Root()).string(), text) == 0)
        m.SetFirstBootComplete();
}

void ExplainBootFailure(const core::CMachine& m, const Area& area, DWORD rc) {
    if (rc == ERROR_SHARING_VIOLATION)
        core::ReportRootProblem("the machine at " + m.Root().string() +
                                " is in use by another process (its files are open there); wait for it to "
                                "end or stop it, then try again");
    else
        core::ReportRootProblem(std::string("area ") + area.name + " of the machine at " + m.Root().string() +
                                " failed to boot with error " + std::to_string(rc));
}

}  // namespace

void FlushRunningMachines() {
    std::lock_guard<std::mutex> g(LiveLock());
    for (const auto& w : LiveMachines()) {
        auto m = w.lock();
        if (!m) continue;
        core::CThreadScope scope(m->SystemProcess());
        RegFlushKey(HKEY_LOCAL_MACHINE);  // every loaded hive, users' too
    }
}

std::shared_ptr<core::CMachine> BootMachine(const std::filesystem::path& root, DWORD* error,
                                            std::shared_ptr<core::CFaultPlan> faults) {
    DWORD rc = ERROR_SUCCESS;
    auto machine = core::CMachine::Create(root, &rc);
    if (!machine) {
        if (error) *error = rc;
        return nullptr;
    }
    if (faults) machine->InstallFaults(std::move(faults));
    SeedEnvironment(*machine);
    kav::RegisterMessageModules(*machine);
    // Area boot code runs as a thread of the System process.
    core::CThreadScope scope(machine->SystemProcess());
    size_t booted = 0;
    for (; booted < std::size(kAreas); ++booted) {
        const Area& area = kAreas[booted];
        if (!area.onBoot) continue;
        rc = area.onBoot(*machine);
        if (rc != ERROR_SUCCESS) {
            ExplainBootFailure(*machine, area, rc);
            break;
        }
    }
    if (error) *error = rc;
    if (rc != ERROR_SUCCESS) {
        // The areas that came up let go of their threads and files (hives stay held otherwise,
        // and the machine with them), as a process that dies with its boot would.
        for (size_t i = booted; i-- > 0;)
            if (kAreas[i].onShutdown) kAreas[i].onShutdown(*machine);
        WaitForThreads(*machine);
        machine->ClearComponents();
        return nullptr;
    }
    AddMachineEnvironment();
    MarkFirstBootComplete(*machine);
    {
        std::lock_guard<std::mutex> g(LiveLock());
        LiveMachines().push_back(machine);
    }
    services::StartAutomaticServices(*machine);
    return machine;
}

void ShutdownMachine(const std::shared_ptr<core::CMachine>& machine) {
    if (!machine) return;
    Leave(machine.get());
    core::CThreadScope scope(machine->SystemProcess());
    logon::EndAllSessions(*machine);
    services::StopAllServices(*machine);
    // Reverse order: services stop and sessions end before hives are flushed and files close.
    for (auto it = std::rbegin(kAreas); it != std::rend(kAreas); ++it)
        if (it->onShutdown) it->onShutdown(*machine);
    KeepHiveCopies(*machine);
    WaitForThreads(*machine);
    machine->ClearComponents();
    machine->SaveVirtualClock();
}

}  // namespace kav
