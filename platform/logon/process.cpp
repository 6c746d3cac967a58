// Process creation in the machine's sessions: CreateProcessW and CreateProcessAsUserW start
// project programs as emulated processes (with the caller's or the given token, in the token's
// session) and other existing programs as Linux processes; WaitForInputIdle; EnumProcesses.
#include <algorithm>
#include <cstring>

#include "core/clock.h"
#include "core/core.h"
#include "core/kernel.h"
#include "core/lasterror.h"
#include "core/strings.h"
#include "files/files.h"
#include "logon/internal.h"
#include "security/security.h"

using namespace kav::core;
using namespace kav::logon;

namespace {

std::u16string FirstWord(const std::u16string& commandLine) {
    if (!commandLine.empty() && commandLine[0] == u'"') {
        size_t end = commandLine.find(u'"', 1);
        return commandLine.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
    }
    return commandLine.substr(0, commandLine.find_first_of(u" \t"));
}

bool HasPath(const std::u16string& name) {
    return name.find_first_of(u"\\/:") != std::u16string::npos;
}

std::u16string WithExtension(const std::u16string& name) {
    size_t slash = name.find_last_of(u"\\/");
    size_t dot = name.find_last_of(u'.');
    return dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash) ? name + u".exe"
                                                                                         : name;
}

// Where Windows looks for a program named without a folder: the current folder, then the system ones.
std::u16string Locate(CMachine& machine, const std::u16string& name, const std::u16string& currentDirectory) {
    if (HasPath(name)) return name;
    for (const std::u16string& dir :
         {currentDirectory, machine.Config().SystemFolder(), machine.Config().WindowsFolder()}) {
        if (dir.empty()) continue;
        std::u16string candidate = dir + u"\\" + name;
        if (GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES) return candidate;
    }
    return name;
}

DWORD TokenSession(HANDLE token) {
    DWORD session = 0, size = 0;
    if (!GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &size)) return 0;
    return session;
}

std::vector<std::pair<std::u16string, std::u16string>> ParseEnvironment(const WCHAR* block) {
    std::vector<std::pair<std::u16string, std::u16string>> env;
    // Each entry "NAME=value\0", the block ends with an empty entry. Entries starting with '='
    // (per-drive folders) keep their first '=' in the name.
    for (const WCHAR* p = block; p && *p;) {
        std::u16string entry = p;
        size_t eq = entry.find(u'=', 1);
        if (eq != std::u16string::npos) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        p += entry.size() + 1;
    }
    return env;
}

BOOL StartProcess(std::shared_ptr<KObject> token, LPCWSTR application, LPWSTR commandLine, DWORD flags,
                  LPVOID environment, LPCWSTR currentDirectory, LPPROCESS_INFORMATION info) {
    KProcess* caller = CurrentProcess();
    if (!caller) return Fail(ERROR_INVALID_HANDLE);
    if (!info || (!application && !commandLine)) return Fail(ERROR_INVALID_PARAMETER);
    CMachine& machine = caller->Machine();
    std::u16string line = commandLine ? commandLine : application;
    std::u16string directory = currentDirectory ? currentDirectory : caller->m_currentDirectory;
    std::u16string image = Locate(
        machine, WithExtension(application ? std::u16string(application) : FirstWord(line)), directory);

    ProcessParams params;
    params.imagePath = image;
    params.commandLine = line;
    params.currentDirectory = directory;
    params.parentId = caller->Id();
    params.token = token;
    params.sessionId = caller->m_sessionId;
    if (token) {
        HANDLE h = InsertHandle(token, TOKEN_QUERY);
        if (h) {
            params.sessionId = TokenSession(h);
            CloseHandle(h);
        }
    }
    if (environment && (flags & CREATE_UNICODE_ENVIRONMENT)) {
        params.environment = ParseEnvironment(static_cast<const WCHAR*>(environment));
    } else {
        std::lock_guard<std::mutex> g(caller->m_envLock);
        params.environment = caller->m_environment;
    }

    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<KThread> primary;
    auto process = LaunchProgram(machine, params, &error, &primary);
    if (!process && (error == ERROR_BAD_EXE_FORMAT || error == ERROR_MOD_NOT_FOUND)) {
        // Not a program of the project: an existing executable file runs as a Linux process,
        // and only from a trusted folder, so no user of the machine runs host code of their own.
        std::string host, hostDir, trusted;
        DWORD e = 0;
        if (!machine.Paths().ToHostPath(image, host, &e)) return Fail(e);
        if (!HostIsExecutable(host)) return Fail(error == ERROR_MOD_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error);
        if (machine.TrustedImage(host, &trusted) != ERROR_SUCCESS) return Fail(ERROR_BAD_EXE_FORMAT);
        host = trusted;
        machine.Paths().ToHostPath(directory, hostDir, &e);
        int argc = 0;
        LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
        std::vector<std::string> args{host};
        for (int i = 1; i < argc; ++i) args.push_back(Utf16To8(argv[i]));
        LocalFree(argv);
        process = machine.CreateProcessObject(params);
        auto keep = process;
        CSessionManager* sessions = SessionsOf(machine);
        std::shared_ptr<HostChild> child;
        error = HostSpawn(
            host, args, hostDir,
            [keep, sessions](DWORD code) {
                EndProcess(*keep, code);
                if (sessions) {
                    std::lock_guard<std::mutex> g(sessions->m_lock);
                    sessions->m_hostChildren.erase(keep->Id());
                }
            },
            child);
        if (error != ERROR_SUCCESS) {
            EndProcess(*process, error);
            return Fail(error);
        }
        if (sessions) {
            std::lock_guard<std::mutex> g(sessions->m_lock);
            bool ended;
            {
                std::lock_guard<std::mutex> d(DispatcherLock());
                ended = keep->m_exited;
            }
            if (!ended) sessions->m_hostChildren[keep->Id()] = child;
        }
        // TerminateProcess (or any end of the process object) ends the Linux process too.
        StartSystemThread(machine.SystemProcess(), [keep, child]() -> DWORD {
            WaitObjects({keep}, false, INFINITE);
            HostTerminate(*child);
            return 0;
        });
    }
    if (!process) return Fail(error);
    info->hProcess = InsertHandle(process, PROCESS_ALL_ACCESS);
    // Linux children have no machine thread; project programs hand out their primary thread.
    info->hThread = primary ? InsertHandle(primary, THREAD_ALL_ACCESS) : nullptr;
    info->dwProcessId = process->Id();
    info->dwThreadId = primary ? primary->Id() : 0;
    return info->hProcess ? TRUE : FALSE;
}

}  // namespace

BOOL WINAPI CreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID environment,
                           LPCWSTR currentDirectory, LPSTARTUPINFOW, LPPROCESS_INFORMATION info) {
    KProcess* caller = CurrentProcess();
    // The new process gets the caller's primary token, not a thread's impersonation token.
    return StartProcess(caller ? caller->m_token : nullptr, application, commandLine, flags, environment,
                        currentDirectory, info);
}

BOOL WINAPI CreateProcessAsUserW(HANDLE token, LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                                 LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID environment,
                                 LPCWSTR currentDirectory, LPSTARTUPINFOW, LPPROCESS_INFORMATION info) {
    auto object = ReferenceHandle(token, ObjectType::Token);
    if (!object) return FALSE;
    return StartProcess(object, application, commandLine, flags, environment, currentDirectory, info);
}

namespace kav::logon {
void TerminateHostChildren(CMachine& machine, DWORD sessionId) {
    CSessionManager* sessions = SessionsOf(machine);
    if (!sessions) return;
    std::vector<std::shared_ptr<HostChild>> victims;
    {
        std::lock_guard<std::mutex> g(sessions->m_lock);
        for (const auto& [pid, child] : sessions->m_hostChildren) {
            auto p = machine.FindProcess(pid);
            if (p && p->m_sessionId == sessionId) victims.push_back(child);
        }
    }
    for (const auto& child : victims) HostTerminate(*child);
}
}  // namespace kav::logon

DWORD WINAPI WaitForInputIdle(HANDLE process, DWORD milliseconds) {
    auto p = ReferenceHandleAs<KProcess>(process, ObjectType::Process);
    if (!p) return WAIT_FAILED;
    CClock& clock = p->Machine().Clock();
    const ULONGLONG start = clock.TickCount64();
    for (;;) {
        const ULONGLONG now = clock.TickCount64();
        if (p->m_inputIdle->IsSet() || now >= p->m_inputIdleAt) return 0;
        // A process that ended without waiting for input never will.
        if (p->m_exited) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        ULONGLONG wait = p->m_inputIdleAt - now;
        if (milliseconds != INFINITE) {
            const ULONGLONG spent = now - start;
            if (spent >= milliseconds) return WAIT_TIMEOUT;
            wait = std::min<ULONGLONG>(wait, milliseconds - spent);
        }
        // The wait runs on the machine clock, so the idle delay and the caller's limit move with it.
        WaitObjects({p->m_inputIdle, p}, false, static_cast<DWORD>(std::min<ULONGLONG>(wait, INFINITE - 1)));
    }
}

BOOL WINAPI EnumProcesses(DWORD* ids, DWORD cb, LPDWORD needed) {
    CMachine* machine = CurrentMachine();
    if (!machine || !ids || !needed) return Fail(ERROR_INVALID_PARAMETER);
    auto processes = machine->Processes();
    DWORD n = std::min<DWORD>(cb / sizeof(DWORD), static_cast<DWORD>(processes.size() + 1));
    // The idle process (pid 0) comes first, as Windows lists it.
    DWORD i = 0;
    if (n > 0) ids[i++] = 0;
    for (const auto& p : processes)
        if (i < n) ids[i++] = p->Id();
    *needed = i * sizeof(DWORD);
    return TRUE;
}
