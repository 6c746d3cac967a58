// Machine boot order: files, security, registry, then machine services.
#include "boot/boot.h"

#include "core/core.h"
#include "core/internal.h"
#include "core/text.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <thread>

// Area entry points are weak references: an area that has not landed yet is skipped.
#define KAV_AREA_HOOKS(area)                                    \
    namespace kav::area {                                       \
    DWORD OnBoot(core::CMachine&) __attribute__((weak));        \
    DWORD OnShutdown(core::CMachine&) __attribute__((weak));    \
    }
KAV_AREA_HOOKS(files)
KAV_AREA_HOOKS(security)
KAV_AREA_HOOKS(registry)
KAV_AREA_HOOKS(eventlog)
KAV_AREA_HOOKS(services)
KAV_AREA_HOOKS(logon)
KAV_AREA_HOOKS(com)
KAV_AREA_HOOKS(wmi)
KAV_AREA_HOOKS(policy)
KAV_AREA_HOOKS(shell)
KAV_AREA_HOOKS(perf)
KAV_AREA_HOOKS(fltmgr)

// Steps that run across areas: automatic services start once every area is up; at shutdown
// sessions end and services stop before any area goes down.
namespace kav::services {
void StartAutomaticServices(core::CMachine&) __attribute__((weak));
void StopAllServices(core::CMachine&) __attribute__((weak));
}  // namespace kav::services
namespace kav::logon {
void EndAllSessions(core::CMachine&) __attribute__((weak));
}  // namespace kav::logon

namespace kav {

namespace {

using BootFn = DWORD (*)(core::CMachine&);
// Files first (paths), then security (accounts), the registry (hives), the event log, the
// service manager, logon and sessions, then COM, WMI, policy, shell and the performance library.
const BootFn kBootOrder[] = {files::OnBoot,  security::OnBoot, registry::OnBoot, eventlog::OnBoot,
                             services::OnBoot, logon::OnBoot,  com::OnBoot,      wmi::OnBoot,
                             policy::OnBoot,   shell::OnBoot,  perf::OnBoot,     fltmgr::OnBoot};
const BootFn kShutdownOrder[] = {files::OnShutdown,    security::OnShutdown, registry::OnShutdown,
                                 eventlog::OnShutdown, services::OnShutdown, logon::OnShutdown,
                                 com::OnShutdown,      wmi::OnShutdown,      policy::OnShutdown,
                                 shell::OnShutdown,    perf::OnShutdown,     fltmgr::OnShutdown};

// The system environment every process inherits unless given its own.
void SeedEnvironment(core::CMachine& m) {
    auto sys = m.SystemProcess();
    std::u16string computer = core::UpperCase(m.Config().ComputerName());
    std::u16string cpus = core::Utf8To16(std::to_string(m.Config().ProcessorCount()));
    std::lock_guard<std::mutex> g(sys->m_envLock);
    sys->m_environment = {
        {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
        {u"CommonProgramFiles", u"C:\\Program Files\\Common Files"},
        {u"CommonProgramFiles(x86)", u"C:\\Program Files (x86)\\Common Files"},
        {u"CommonProgramW6432", u"C:\\Program Files\\Common Files"},
        {u"COMPUTERNAME", computer},
        {u"ComSpec", u"C:\\Windows\\system32\\cmd.exe"},
        {u"NUMBER_OF_PROCESSORS", cpus},
        {u"OS", u"Windows_NT"},
        {u"Path", u"C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem"},
        {u"PATHEXT", u".COM;.EXE;.BAT;.CMD"},
        {u"PROCESSOR_ARCHITECTURE", u"AMD64"},
        {u"ProgramData", u"C:\\ProgramData"},
        {u"ProgramFiles", u"C:\\Program Files"},
        {u"ProgramFiles(x86)", u"C:\\Program Files (x86)"},
        {u"ProgramW6432", u"C:\\Program Files"},
        {u"PUBLIC", u"C:\\Users\\Public"},
        {u"SystemDrive", u"C:"},
        {u"SystemRoot", u"C:\\Windows"},
        {u"TEMP", u"C:\\Windows\\TEMP"},
        {u"TMP", u"C:\\Windows\\TEMP"},
        {u"USERNAME", computer + u"$"},
        {u"windir", u"C:\\Windows"},
    };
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

}  // namespace

std::shared_ptr<core::CMachine> BootMachine(const std::filesystem::path& root, DWORD* error) {
    DWORD rc = ERROR_SUCCESS;
    auto machine = core::CMachine::Create(root, &rc);
    if (!machine) {
        if (error) *error = rc;
        return nullptr;
    }
    SeedEnvironment(*machine);
    kav::RegisterMessageModules(*machine);
    // Area boot code runs as a thread of the System process.
    core::CThreadScope scope(machine->SystemProcess());
    for (BootFn fn : kBootOrder)
        if (fn && rc == ERROR_SUCCESS) rc = fn(*machine);
    if (error) *error = rc;
    if (rc != ERROR_SUCCESS) return nullptr;
    if (services::StartAutomaticServices) services::StartAutomaticServices(*machine);
    return machine;
}

void ShutdownMachine(const std::shared_ptr<core::CMachine>& machine) {
    if (!machine) return;
    core::CThreadScope scope(machine->SystemProcess());
    if (logon::EndAllSessions) logon::EndAllSessions(*machine);
    if (services::StopAllServices) services::StopAllServices(*machine);
    // Reverse order: services stop and sessions end before hives are flushed and files close.
    for (auto it = std::rbegin(kShutdownOrder); it != std::rend(kShutdownOrder); ++it)
        if (*it) (*it)(*machine);
    WaitForThreads(*machine);
    machine->ClearComponents();
}

}  // namespace kav
