// Processes as the core sees them, the environment block, and the machine's facts
// (version, computer name, system folders, processor).
#include <algorithm>

#include "core/core.h"
#include "core/internal.h"
#include "core/lasterror.h"

using namespace kav::core;

namespace {

// Copies into a caller buffer with the GetComputerName/GetEnvironmentVariable rules the
// caller names: returns the length copied, or the size needed including the terminator.
UINT CopyString(const std::u16string& s, LPWSTR buffer, UINT size) {
    bool fits = false;
    DWORD n = CopyOut(s, buffer, size, &fits);
    return n;
}

// Gives null when the caller runs outside a machine. Callers test for that and fall back on
// defaults of their own, so the system queries below still answer there.
CMachineConfig* Config() {
    CMachine* m = CurrentMachine();
    return m ? &m->Config() : nullptr;
}

}  // namespace

// Returns 0 for a caller that belongs to no process.
DWORD WINAPI GetCurrentProcessId() {
    KProcess* p = CurrentProcess();
    return p ? p->Id() : 0;
}

DWORD WINAPI GetProcessId(HANDLE h) {
    auto p = ReferenceHandleAs<KProcess>(h, ObjectType::Process);
    return p ? p->Id() : 0;
}

BOOL WINAPI ProcessIdToSessionId(DWORD pid, DWORD* session) {
    CMachine* m = CurrentMachine();
    // With no current machine the lookup is skipped, and the call fails just as it does for an
    // unknown id. The same holds in OpenProcess.
    auto p = m ? m->FindProcess(pid) : nullptr;
    if (!p) return Fail(ERROR_INVALID_PARAMETER);
    // The session is optional: a null pointer turns the call into a test of whether the id exists.
    if (session) *session = p->m_sessionId;
    return TRUE;
}

HANDLE WINAPI OpenProcess(DWORD access, BOOL inherit, DWORD pid) {
    CMachine* m = CurrentMachine();
    auto p = m ? m->FindProcess(pid) : nullptr;
    if (!p) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return InsertHandle(p, access, inherit != FALSE);
}

BOOL WINAPI GetExitCodeProcess(HANDLE h, LPDWORD code) {
    auto p = ReferenceHandleAs<KProcess>(h, ObjectType::Process);
    if (!p) return FALSE;
    // The lock keeps the flag and the code in step with EndProcess on another thread. While a
    // process is still closing its handles its code is already stored, but m_exited is false, so
    // the caller reads STILL_ACTIVE.
    std::lock_guard<std::mutex> g(DispatcherLock());
    if (code) *code = p->m_exited ? p->m_exitCode : STILL_ACTIVE;
    return TRUE;
}

namespace kav::core {
// Claims the right to end the process. Test and set happen under one lock, so of several threads
// ending the same process just one gets true and does the rundown; the others get false and their
// exit codes are dropped.
bool BeginProcessEnd(KProcess& p, DWORD code) {
    std::lock_guard<std::mutex> g(DispatcherLock());
    if (p.m_exited || p.m_ending) return false;
    p.m_ending = true;
    p.m_exitCode = code;  // GetExitCodeProcess reports it once the process is signaled
    return true;
}

// An ended process keeps no handle: its files, named objects and ports are free for others at
// once, while the process object lives on for whoever holds it. The hooks see the process as
// the closer, as the rundown runs in it on Windows: a caller of another process closes them on
// a thread attached to it for the while.
void CloseProcessHandles(KProcess& p) {
    // Takes the entries out of the table in one step, then works on the local list, whose
    // references keep the objects alive while the hooks run.
    auto entries = p.m_handles.Close();
    if (entries.empty()) return;
    auto close = [&] {
        for (auto& [handle, object] : entries) {
            // The per-handle hook runs while the handle is still counted. The last-handle hook
            // follows only when the count drops to zero, so an object also open in another process
            // gets the first hook but not the second.
            object->OnHandleClosed(p, handle);
            if (--object->m_handleCount == 0) object->OnLastHandleClosed();
            // Drops this entry's reference before the next handle is closed, so an object held by
            // nothing else is gone at this point and not at the end of the loop.
            object.reset();
        }
    };
    if (CurrentProcess() == &p) return close();
    // The scope must live until close() returns, since the hooks look at the current process. It
    // takes a shared pointer, so p must already be owned by one.
    CThreadScope scope(std::static_pointer_cast<KProcess>(p.shared_from_this()));
    close();
}

// Ends a process: its handles are closed before its object turns signaled, so a waiter on it
// finds them gone; then it leaves the machine's list.
void EndProcess(KProcess& p, DWORD code) {
    if (!BeginProcessEnd(p, code)) return;
    // Runs with the dispatcher lock released: BeginProcessEnd gave it back on return, and m_ending
    // alone keeps a second caller out during the rundown.
    CloseProcessHandles(p);
    {
        // The flag is set and the waiters woken under one hold of the lock, so no thread holding
        // it can see the process exited with its waiters not yet woken.
        std::lock_guard<std::mutex> g(DispatcherLock());
        p.m_exited = true;
        p.WakeWaitersLocked();
    }
    // Comes last, so the process can still be found by id while its handles close. The caller must
    // hold its own reference to p, as TerminateProcess does, because the list gives up its entry
    // here.
    p.Machine().RemoveProcess(p.Id());
}
}  // namespace kav::core

BOOL WINAPI TerminateProcess(HANDLE h, UINT code) {
    auto p = ReferenceHandleAs<KProcess>(h, ObjectType::Process);
    if (!p) return FALSE;
    // The process with id 4 cannot be ended through this call: it is refused before any state
    // changes.
    if (p->Id() == 4) return Fail(ERROR_ACCESS_DENIED);
    EndProcess(*p, code);
    return TRUE;
}

// Does not return to its caller: the throw unwinds the thread's stack, running destructors on the
// way, and carries the exit code. It happens whether or not EndProcess was called here, and also
// on a thread with no current KThread.
void WINAPI ExitProcess(UINT code) {
    // The primary thread ends the process on its way out, once it has left the machine.
    KThread* t = CurrentThread();
    if (t && !t->m_endsProcess) EndProcess(t->Process(), code);
    throw ThreadExitUnwind{code};
}

BOOL WINAPI IsWow64Process(HANDLE h, PBOOL wow64) {
    // The handle is checked even though the answer is the same for each process, so a bad handle
    // still fails.
    if (!ReferenceHandle(h, ObjectType::Process)) return FALSE;
    if (wow64) *wow64 = FALSE;
    return TRUE;
}

LPWSTR WINAPI GetCommandLineW() {
    KProcess* p = CurrentProcess();
    static WCHAR empty[1] = {0};
    // Hands out the process's own string, not a copy: the caller must not free it, and the pointer
    // is good only while that string is neither changed nor destroyed.
    return p ? p->m_commandLine.data() : empty;
}

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR cmd, int* count) {
    // Parsing rules of the C runtime: quotes group, 2n backslashes + quote -> n backslashes,
    // 2n+1 backslashes + quote -> n backslashes and a literal quote.
    std::vector<std::u16string> args;
    // A null command line is treated as an empty one: the result is a count of 0 and a block
    // holding just the null pointer.
    std::u16string s = cmd ? cmd : u"";
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
        if (i >= s.size()) break;
        std::u16string arg;
        bool quoted = false;
        // Blanks end an argument only outside quotes. A quote left open therefore takes the rest
        // of the line into the same argument.
        while (i < s.size() && (quoted || (s[i] != u' ' && s[i] != u'\t'))) {
            if (s[i] == u'\\') {
                size_t n = 0;
                while (i < s.size() && s[i] == u'\\') ++n, ++i;
                // The run of backslashes is counted first because its meaning depends on what
                // follows. Three and a quote give n = 3: one backslash, then a literal quote,
                // which is skipped. Two and a quote give one backslash and leave i on the quote,
                // so the next turn treats it as a grouping quote.
                if (i < s.size() && s[i] == u'"') {
                    arg.append(n / 2, u'\\');
                    if (n % 2) arg.push_back(u'"'), ++i;
                } else {
                    // Not followed by a quote, backslashes are plain text, so a path such as
                    // C:\dir\file comes through unchanged.
                    arg.append(n, u'\\');
                }
            } else if (s[i] == u'"') {
                // Inside quotes a doubled quote stands for one literal quote and the group stays
                // open: "a""b" gives a"b as a single argument.
                if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
                    arg.push_back(u'"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(s[i++]);
            }
        }
        // Pushed even when empty, so a bare pair of quotes counts as an argument of length zero.
        args.push_back(arg);
    }
    // One block holds the pointer array and then the texts, so a single LocalFree releases it all.
    // The extra pointer is the closing null, supplied by LMEM_ZEROINIT. For "a bc" that is 3
    // pointers plus (2 + 3) characters, or 24 + 10 = 34 bytes with 8-byte pointers.
    size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    for (auto& a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_ZEROINIT, bytes));
    if (!block) return nullptr;
    // The texts start right after the closing null pointer, and each entry of the array points
    // into this area.
    auto* text = reinterpret_cast<WCHAR*>(block + args.size() + 1);
    for (size_t k = 0; k < args.size(); ++k) {
        block[k] = text;
        std::copy(args[k].begin(), args[k].end(), text);
        text += args[k].size();
        *text++ = 0;
    }
    if (count) *count = static_cast<int>(args.size());
    return block;
}

DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
    KProcess* p = CurrentProcess();
    if (!p) return 0;
    return CopyString(p->m_currentDirectory, buffer, size);
}

BOOL WINAPI SetCurrentDirectoryW(LPCWSTR path) {
    KProcess* p = CurrentProcess();
    if (!p || !path) return Fail(ERROR_INVALID_PARAMETER);
    p->m_currentDirectory = path;
    return TRUE;
}

// ---- environment ----------------------------------------------------------------------------------

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    KProcess* p = CurrentProcess();
    if (!p || !name) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // Held across the copy as well as the search, because v refers into the list and another
    // thread's SetEnvironmentVariableW could change or move it.
    std::lock_guard<std::mutex> g(p->m_envLock);
    for (const auto& [k, v] : p->m_environment)
        if (EqualNoCase(k, name)) {
            bool fits = false;
            DWORD n = CopyOut(v, buffer, size, &fits);
            return n;
        }
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    KProcess* p = CurrentProcess();
    if (!p || !name || !*name) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> g(p->m_envLock);
    auto& env = p->m_environment;
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return EqualNoCase(kv.first, name); });
    // A null value deletes the variable, and deleting an absent one is an error. An empty string
    // is not a deletion: it is stored as a value.
    if (!value) {
        if (it == env.end()) return Fail(ERROR_ENVVAR_NOT_FOUND);
        env.erase(it);
        return TRUE;
    }
    // Names match without regard to case. An existing variable keeps its place and the spelling it
    // was first given, and only its value changes; a new one goes to the end.
    if (it != env.end())
        it->second = value;
    else
        env.emplace_back(name, value);
    return TRUE;
}

DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dst, DWORD size) {
    if (!src) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The source is copied and the result built in full before dst is written, so both may be the
    // same buffer.
    std::u16string in = src, out;
    KProcess* p = CurrentProcess();
    for (size_t i = 0; i < in.size();) {
        if (in[i] == u'%') {
            size_t end = in.find(u'%', i + 1);
            // A name needs at least one character. For "%%" the search ends at i + 1, so the first
            // percent sign is copied as plain text and the second is looked at as a possible
            // opening sign.
            if (end != std::u16string::npos && end > i + 1 && p) {
                std::u16string name = in.substr(i + 1, end - i - 1);
                // Taken anew for each name, so a variable changed by another thread during the
                // call may show its old value in one place and its new one in another.
                std::lock_guard<std::mutex> g(p->m_envLock);
                auto it = std::find_if(p->m_environment.begin(), p->m_environment.end(),
                                       [&](const auto& kv) { return EqualNoCase(kv.first, name); });
                if (it != p->m_environment.end()) {
                    // The value goes straight to the output and i moves past the closing sign, so
                    // percent signs inside a value are not expanded again.
                    out += it->second;
                    i = end + 1;
                    continue;
                }
                // Unknown names stay as written, with both percent signs.
                out += in.substr(i, end - i);
                // Stops on the closing percent sign, not after it, so that it can open the next
                // name. In "%A%B%" with only B known, "%A" is copied and then "%B%" is expanded.
                i = end;
                continue;
            }
        }
        out.push_back(in[i++]);
    }
    // The count includes the terminator; a short buffer gets nothing but the size.
    DWORD needed = static_cast<DWORD>(out.size() + 1);
    // With X set to "ab", "%X%" needs 3 characters: a size of 2 leaves dst untouched and still
    // returns 3, so the caller detects a short buffer by comparing the result with its size.
    if (dst && size >= needed) std::copy(out.c_str(), out.c_str() + needed, dst);
    return needed;
}

LPWCH WINAPI GetEnvironmentStringsW() {
    KProcess* p = CurrentProcess();
    std::u16string block;
    if (p) {
        std::lock_guard<std::mutex> g(p->m_envLock);
        // Each entry is "name=value" with its own terminator, and one more null ends the block.
        // A=1 and B=2 give 4 + 4 + 1 = 9 characters; an empty environment gives a single null.
        for (const auto& [k, v] : p->m_environment) block += k + u"=" + v + u'\0';
    }
    block.push_back(0);
    auto* out = static_cast<LPWCH>(LocalAlloc(LMEM_FIXED, block.size() * sizeof(WCHAR)));
    if (out) std::copy(block.begin(), block.end(), out);
    return out;
}

// The counterpart of GetEnvironmentStringsW, whose block comes from LocalAlloc and so has to go
// back through LocalFree.
BOOL WINAPI FreeEnvironmentStringsW(LPWCH env) {
    LocalFree(env);
    return TRUE;
}

// ---- version -------------------------------------------------------------------------------------

namespace {
// Fills the caller's structure from the machine's configuration, or from a default one outside a
// machine. The short structure is the leading part of the long one, so extended must be false for
// a short buffer: the fields written under it lie past its end. The size field is left alone.
void FillVersion(OSVERSIONINFOEXW* v, bool extended) {
    CMachineConfig* c = Config();
    CMachineConfig defaults;
    if (!c) c = &defaults;
    v->dwMajorVersion = c->OsMajor();
    v->dwMinorVersion = c->OsMinor();
    v->dwBuildNumber = c->OsBuild();
    v->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::u16string csd;
    if (c->ServicePackMajor()) csd = u"Service Pack " + Utf8To16(std::to_string(c->ServicePackMajor()));
    // Clearing the whole array first also supplies the terminator for the text copied next. With
    // no service pack the string stays empty.
    std::fill(std::begin(v->szCSDVersion), std::end(v->szCSDVersion), 0);
    std::copy(csd.begin(), csd.end(), v->szCSDVersion);
    if (extended) {
        v->wServicePackMajor = static_cast<WORD>(c->ServicePackMajor());
        v->wServicePackMinor = 0;
        v->wSuiteMask = static_cast<WORD>(c->SuiteMask());
        v->wProductType = static_cast<BYTE>(c->ProductType());
        v->wReserved = 0;
    }
}
}  // namespace

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info) {
    if (!info) return Fail(ERROR_INVALID_PARAMETER);
    DWORD size = info->dwOSVersionInfoSize;
    // The size field tells which of the two structures the caller passed. Another value is
    // refused, since FillVersion would not know how far it may write.
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    FillVersion(reinterpret_cast<OSVERSIONINFOEXW*>(info), size == sizeof(OSVERSIONINFOEXW));
    return TRUE;
}

DWORD WINAPI GetVersion() {
    OSVERSIONINFOEXW v{};
    FillVersion(&v, true);
    // The major version sits in the low byte, the minor in the next, the build in the high word
    // with its top bit clear. For 6.1 build 7601 (0x1DB1) the result is 0x1DB10106.
    return (v.dwMajorVersion & 0xFF) | ((v.dwMinorVersion & 0xFF) << 8) | ((v.dwBuildNumber & 0x7FFF) << 16);
}

// Gives the same answer as GetVersionExW, but reports failure through the returned status and
// leaves the last error alone.
NTSTATUS WINAPI RtlGetVersion(PRTL_OSVERSIONINFOW info) {
    if (!info) return STATUS_INVALID_PARAMETER;
    DWORD size = info->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) return STATUS_INVALID_PARAMETER;
    FillVersion(reinterpret_cast<OSVERSIONINFOEXW*>(info), size == sizeof(OSVERSIONINFOEXW));
    return STATUS_SUCCESS;
}

ULONGLONG WINAPI VerSetConditionMask(ULONGLONG mask, DWORD type, BYTE condition) {
    // Three bits per type bit, in the order of the VER_* type flags.
    for (int bit = 0; bit < 8; ++bit)
        if (type & (1u << bit)) {
            // The old three bits are cleared first, so a second call for the same type replaces
            // its condition instead of mixing the two. VER_MAJORVERSION is bit 1, so
            // VER_GREATER_EQUAL (3) lands at shift 3 and gives 0x18.
            mask &= ~(0x7ULL << (bit * 3));
            mask |= static_cast<ULONGLONG>(condition & 0x7) << (bit * 3);
        }
    return mask;
}

namespace {
bool Compare(ULONGLONG actual, ULONGLONG wanted, BYTE cond) {
    switch (cond) {
        case VER_EQUAL: return actual == wanted;
        case VER_GREATER: return actual > wanted;
        case VER_GREATER_EQUAL: return actual >= wanted;
        case VER_LESS: return actual < wanted;
        case VER_LESS_EQUAL: return actual <= wanted;
        // A type asked about without a condition in the mask reads as 0 and ends up here, so its
        // check fails.
        default: return false;
    }
}
// Reads back what VerSetConditionMask stored; bit is the position of the type's VER_* flag, for
// example 1 for VER_MAJORVERSION (0x2).
BYTE Cond(ULONGLONG mask, int bit) { return static_cast<BYTE>((mask >> (bit * 3)) & 0x7); }
}  // namespace

BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW want, DWORD type, DWORDLONG mask) {
    if (!want || type == 0 || mask == 0) return Fail(ERROR_BAD_ARGUMENTS);
    OSVERSIONINFOEXW have{};
    FillVersion(&have, true);
    // Major, minor and service pack compare as one version when asked together,
    // as Windows does: the first differing part decides.
    const DWORD versionBits = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
    // The parts are listed from most to least significant, and the order matters. With 6.1
    // present, 5.2 wanted and VER_GREATER_EQUAL on both, the major parts differ and 6 > 5 passes;
    // the minor parts are not looked at, though 1 < 2.
    if (type & versionBits) {
        struct Part {
            DWORD bit;
            int index;
            ULONGLONG have, want;
        } parts[] = {{VER_MAJORVERSION, 1, have.dwMajorVersion, want->dwMajorVersion},
                     {VER_MINORVERSION, 0, have.dwMinorVersion, want->dwMinorVersion},
                     {VER_SERVICEPACKMAJOR, 5, have.wServicePackMajor, want->wServicePackMajor},
                     {VER_SERVICEPACKMINOR, 4, have.wServicePackMinor, want->wServicePackMinor}};
        bool decided = false, ok = true;
        for (const auto& part : parts) {
            if (!(type & part.bit)) continue;
            if (part.have != part.want) {
                ok = Compare(part.have, part.want, Cond(mask, part.index));
                decided = true;
                break;
            }
        }
        if (!decided) {
            // Every asked part equal: the first asked part's condition decides.
            for (const auto& part : parts)
                if (type & part.bit) {
                    // Comparing 0 with 0 asks whether the condition accepts equality: VER_EQUAL,
                    // VER_GREATER_EQUAL and VER_LESS_EQUAL pass, VER_GREATER and VER_LESS fail.
                    ok = Compare(0, 0, Cond(mask, part.index));
                    break;
                }
        }
        if (!ok) return Fail(ERROR_OLD_WIN_VERSION);
    }
    // The remaining types are tested one by one, each with its own condition, and the first to
    // fail ends the call.
    if ((type & VER_BUILDNUMBER) && !Compare(have.dwBuildNumber, want->dwBuildNumber, Cond(mask, 2)))
        return Fail(ERROR_OLD_WIN_VERSION);
    if ((type & VER_PLATFORMID) && !Compare(have.dwPlatformId, want->dwPlatformId, Cond(mask, 3)))
        return Fail(ERROR_OLD_WIN_VERSION);
    if ((type & VER_PRODUCT_TYPE) && !Compare(have.wProductType, want->wProductType, Cond(mask, 7)))
        return Fail(ERROR_OLD_WIN_VERSION);
    if (type & VER_SUITENAME) {
        BYTE c = Cond(mask, 6);
        // VER_OR needs one wanted suite bit to be present; any other condition needs them all.
        // With 0x110 present and 0x300 wanted, the common bit 0x100 passes under VER_OR and fails
        // otherwise.
        bool ok = c == VER_OR ? (have.wSuiteMask & want->wSuiteMask) != 0
                              : (have.wSuiteMask & want->wSuiteMask) == want->wSuiteMask;
        if (!ok) return Fail(ERROR_OLD_WIN_VERSION);
    }
    return TRUE;
}

// ---- system facts ---------------------------------------------------------------------------------

namespace {
// What a processor of each architecture reports; a processor group holds as many processors as
// the mask has bits, and SYSTEM_INFO speaks of the caller's group only.
struct ArchitectureFacts {
    WORD architecture;
    DWORD processorType;
    ULONGLONG maximumApplicationAddress;
    DWORD groupProcessors;
};
constexpr ArchitectureFacts kX64Facts = {PROCESSOR_ARCHITECTURE_AMD64, PROCESSOR_AMD_X8664, 0x7FFFFFFEFFFFULL,
                                         64};
constexpr ArchitectureFacts kX86Facts = {PROCESSOR_ARCHITECTURE_INTEL, PROCESSOR_INTEL_PENTIUM, 0x7FFEFFFFULL,
                                         32};
}  // namespace

void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO info) {
    CMachineConfig* c = Config();
    const ArchitectureFacts& facts =
        c && c->Architecture() == MachineArchitecture::X86 ? kX86Facts : kX64Facts;
    *info = SYSTEM_INFO{};
    info->wProcessorArchitecture = facts.architecture;
    info->dwPageSize = 4096;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(facts.maximumApplicationAddress);
    // Capped at the group size: an x86 machine configured with 40 processors reports 32. Outside a
    // machine the count is 2, with the x64 facts.
    info->dwNumberOfProcessors = std::min<DWORD>(c ? c->ProcessorCount() : 2, facts.groupProcessors);
    // One low bit for each processor, so 2 give a mask of 3. A full group of 64 is handled apart
    // because shifting a 64-bit value by 64 is undefined in C++.
    info->dwActiveProcessorMask =
        info->dwNumberOfProcessors >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << info->dwNumberOfProcessors) - 1;
    info->dwProcessorType = facts.processorType;
    info->dwAllocationGranularity = 65536;
    info->wProcessorLevel = 6;
}

void WINAPI GetSystemInfo(LPSYSTEM_INFO info) { GetNativeSystemInfo(info); }

namespace {
std::u16string Upper(const std::u16string& s) { return UpperCase(s); }

// On success *size becomes the length without the terminator, on a short buffer the size needed
// with it. "PC1" fails with a size of 3 and sets it to 4; with 4 it succeeds and sets it to 3.
BOOL CopyName(const std::u16string& s, LPWSTR buffer, LPDWORD size) {
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    if (!buffer || *size <= s.size()) {
        *size = static_cast<DWORD>(s.size() + 1);
        return Fail(ERROR_MORE_DATA);
    }
    std::copy(s.begin(), s.end(), buffer);
    buffer[s.size()] = 0;
    *size = static_cast<DWORD>(s.size());
    return TRUE;
}
}  // namespace

BOOL WINAPI GetComputerNameW(LPWSTR buffer, LPDWORD size) {
    CMachineConfig* c = Config();
    std::u16string name = Upper(c ? c->ComputerName() : u"PC1").substr(0, MAX_COMPUTERNAME_LENGTH);
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    // The size is tested here before CopyName does it, because this call reports a short buffer as
    // ERROR_BUFFER_OVERFLOW where CopyName would say ERROR_MORE_DATA.
    if (!buffer || *size <= name.size()) {
        *size = static_cast<DWORD>(name.size() + 1);
        return Fail(ERROR_BUFFER_OVERFLOW);
    }
    return CopyName(name, buffer, size);
}

BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT type, LPWSTR buffer, LPDWORD size) {
    CMachineConfig* c = Config();
    std::u16string host = c ? c->ComputerName() : u"PC1";
    std::u16string domain = c ? c->DnsDomain() : u"";
    std::u16string value;
    switch (type) {
        case ComputerNameNetBIOS:
        // Only the NetBIOS forms are upper-cased and cut to the length limit; the DNS forms keep
        // the configured spelling and full length.
        case ComputerNamePhysicalNetBIOS: value = Upper(host).substr(0, MAX_COMPUTERNAME_LENGTH); break;
        case ComputerNameDnsHostname:
        case ComputerNamePhysicalDnsHostname: value = host; break;
        case ComputerNameDnsDomain:
        case ComputerNamePhysicalDnsDomain: value = domain; break;
        case ComputerNameDnsFullyQualified:
        // Without a domain the host name stands alone, with no trailing dot.
        case ComputerNamePhysicalDnsFullyQualified: value = domain.empty() ? host : host + u"." + domain; break;
        default: return Fail(ERROR_INVALID_PARAMETER);
    }
    return CopyName(value, buffer, size);
}

namespace {
// Returns the length without the terminator when the path fits, else the size needed with it,
// leaving the buffer untouched. "C:\Windows" has 10 characters: a size of 11 returns 10, a size of
// 10 returns 11.
UINT Folder(const std::u16string& path, LPWSTR buffer, UINT size) {
    if (buffer && size > path.size()) {
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = 0;
        return static_cast<UINT>(path.size());
    }
    return static_cast<UINT>(path.size() + 1);
}
}  // namespace

namespace {
std::u16string WindowsFolderOfMachine() {
    CMachineConfig* c = Config();
    return c ? c->WindowsFolder() : u"C:\\Windows";
}
}  // namespace

UINT WINAPI GetSystemDirectoryW(LPWSTR b, UINT n) {
    return Folder(WindowsFolderOfMachine() + u"\\system32", b, n);
}
UINT WINAPI GetWindowsDirectoryW(LPWSTR b, UINT n) {
    return Folder(WindowsFolderOfMachine(), b, n);
}
UINT WINAPI GetSystemWindowsDirectoryW(LPWSTR b, UINT n) {
    return Folder(WindowsFolderOfMachine(), b, n);
}
// An x86 machine runs no 32-bit programs beside native ones, so it has no folder for them.
UINT WINAPI GetSystemWow64DirectoryW(LPWSTR b, UINT n) {
    // Only a machine known to be x86 is refused; a caller outside a machine gets the folder under
    // the default Windows path.
    CMachineConfig* c = Config();
    if (c && c->Architecture() == MachineArchitecture::X86) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return 0;
    }
    return Folder(WindowsFolderOfMachine() + u"\\SysWOW64", b, n);
}
