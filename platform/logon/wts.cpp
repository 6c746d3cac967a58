// Terminal services: sessions and their information, the user token of a session, process
// enumeration, and the "Wtsapi32.dll" module programs load by name. While the terminal service
// is down every call fails with RPC_S_INVALID_BINDING, as when the service has not started.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/kernel.h"
#include "core/lasterror.h"
#include "core/strings.h"
#include "logon/internal.h"
#include "security/objsec.h"
#include "security/security.h"

using namespace kav::core;
using namespace kav::logon;

namespace {

// The session table when the server handle names the local server and the service runs.
CSessionManager* TerminalService(HANDLE server) {
    // Callers return FALSE at once on null, as the last error is already set. They must not hold
    // m_lock when calling, since it is taken here and a std::mutex cannot be locked twice by one
    // thread. It is released on return, so callers lock again before reading the table.
    CSessionManager* sessions = CurrentSessions();
    if (server != WTS_CURRENT_SERVER_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!sessions) {
        SetLastError(RPC_S_INVALID_BINDING);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(sessions->m_lock);
    if (!sessions->m_terminalService) {
        SetLastError(RPC_S_INVALID_BINDING);
        return nullptr;
    }
    return sessions;
}

// Replaces the WTS_CURRENT_SESSION marker with the calling process's session, or 0 when there is
// no current process. Other ids pass through unchecked, so the caller still has to look them up.
DWORD ResolveSession(DWORD id) {
    if (id != WTS_CURRENT_SESSION) return id;
    KProcess* p = CurrentProcess();
    return p ? p->m_sessionId : 0;
}

// One LocalAlloc block: `count` fixed records followed by their strings.
template <class Record>
Record* AllocateBlock(size_t count, size_t textChars, WCHAR** text) {
    // Records come first and the text follows directly. With 8-byte pointers a WTS_SESSION_INFOW
    // takes 24 bytes, so two sessions named Services and Console need 48 + (9 + 8) * 2 = 82 bytes.
    // As strings share the block with their records, one LocalFree releases everything.
    size_t bytes = count * sizeof(Record) + textChars * sizeof(WCHAR);
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, bytes ? bytes : 1));
    if (!block) return nullptr;
    *text = reinterpret_cast<WCHAR*>(block + count * sizeof(Record));
    return reinterpret_cast<Record*>(block);
}

// Copies a string with its terminator and moves text past it, returning where the copy starts.
// There is no bounds check: the caller must have counted size() + 1 characters for each string
// when it sized the block.
LPWSTR Put(WCHAR*& text, const std::u16string& s) {
    LPWSTR start = text;
    std::memcpy(text, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    text += s.size() + 1;
    return start;
}

// Hands back a copy that the caller frees with WTSFreeMemory. The buffer is typed LPWSTR for
// binary values as well, so the caller has to cast it according to the class it asked for.
BOOL ReturnBytes(const void* data, DWORD size, LPWSTR* buffer, DWORD* bytes) {
    void* out = LocalAlloc(LMEM_ZEROINIT, size ? size : 1);
    if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(out, data, size);
    *buffer = static_cast<LPWSTR>(out);
    if (bytes) *bytes = size;
    return TRUE;
}

// The byte count includes the terminator: "ann" reports 8, and an empty string reports 2.
BOOL ReturnText(const std::u16string& s, LPWSTR* buffer, DWORD* bytes) {
    return ReturnBytes(s.c_str(), static_cast<DWORD>((s.size() + 1) * sizeof(WCHAR)), buffer, bytes);
}

// The session's own text for a class that has one; null for the others.
const std::u16string* TextField(const Session& s, WTS_INFO_CLASS cls) {
    // The pointer leads into the session itself, so it may be used only while m_lock is held;
    // WTSQuerySessionInformationW copies the text before letting go.
    switch (cls) {
        case WTSInitialProgram:
            return &s.initialProgram;
        case WTSUserName:
            return &s.user;
        case WTSWinStationName:
            return &s.winStation;
        case WTSDomainName:
            return &s.domain;
        case WTSClientName:
            return &s.clientName;
        default:
            return nullptr;
    }
}

// Cuts at the last separator of either kind: C:\Windows\svc.exe gives svc.exe, and a path without
// a separator comes back whole.
std::u16string FileNameOf(const std::u16string& path) {
    size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

BOOL WINAPI WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* info,
                                  DWORD* count) {
    if (reserved != 0 || version != 1 || !info || !count) return Fail(ERROR_INVALID_PARAMETER);
    // Has to come before the lock below, because TerminalService takes the same mutex.
    CSessionManager* sessions = TerminalService(server);
    if (!sessions) return FALSE;
    // Read from the table itself, under its lock: the records carry no user text, and every
    // logon's session count lists all the sessions of the machine.
    std::lock_guard<std::mutex> g(sessions->m_lock);
    // One pass measures the names and a second writes them. Both run under the same hold of the
    // lock, so no session can be added or renamed in between and overrun the block.
    size_t chars = 0;
    for (const auto& [id, s] : sessions->m_sessions) chars += s->winStation.size() + 1;
    WCHAR* text = nullptr;
    auto* out = AllocateBlock<WTS_SESSION_INFOW>(sessions->m_sessions.size(), chars, &text);
    if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    size_t i = 0;
    for (const auto& [id, s] : sessions->m_sessions) {
        out[i].SessionId = id;
        out[i].pWinStationName = Put(text, s->winStation);
        out[i].State = s->state;
        ++i;
    }
    *info = out;
    *count = static_cast<DWORD>(i);
    return TRUE;
}

BOOL WINAPI WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS cls, LPWSTR* buffer,
                                        DWORD* bytes) {
    if (!buffer || !bytes) return Fail(ERROR_INVALID_PARAMETER);
    CSessionManager* sessions = TerminalService(server);
    if (!sessions) return FALSE;
    // The resolved id, not the marker the caller may have passed, is what WTSSessionId returns.
    const DWORD id = ResolveSession(sessionId);
    // Only the field asked for is taken, under the table's lock: a count of the user's
    // sessions asks each session's user and domain in turn.
    std::u16string text;
    DWORD protocol = 0;
    WTS_CONNECTSTATE_CLASS state = WTSDown;
    {
        // The fields are copied out so that the allocation and the answer below run without the
        // lock.
        std::lock_guard<std::mutex> g(sessions->m_lock);
        auto it = sessions->m_sessions.find(id);
        // The session is looked up before the class is examined, so an unknown session gives this
        // error even for an unsupported class.
        if (it == sessions->m_sessions.end()) return Fail(ERROR_CTX_WINSTATION_NOT_FOUND);
        const Session& s = *it->second;
        if (const std::u16string* field = TextField(s, cls)) text = *field;
        protocol = s.protocol;
        state = s.state;
    }
    // The width of each answer belongs to the interface, so values are first copied into a
    // variable of the exact type: 4 bytes for the state, 2 for the protocol, 1 for the remote
    // flag.
    switch (cls) {
        case WTSInitialProgram:
        case WTSUserName:
        case WTSWinStationName:
        case WTSDomainName:
        case WTSClientName:
        // TextField has nothing for this class or the three below, so text is still empty and the
        // caller gets a valid empty string of 2 bytes instead of an error.
        case WTSApplicationName:
        case WTSWorkingDirectory:
        case WTSOEMId:
        case WTSClientDirectory:
            return ReturnText(text, buffer, bytes);
        case WTSSessionId:
            return ReturnBytes(&id, sizeof(DWORD), buffer, bytes);
        case WTSConnectState: {
            INT value = state;
            return ReturnBytes(&value, sizeof(value), buffer, bytes);
        }
        case WTSClientBuildNumber: {
            ULONG build = protocol == WTS_PROTOCOL_TYPE_RDP ? 19041 : 0;
            return ReturnBytes(&build, sizeof(build), buffer, bytes);
        }
        case WTSClientProtocolType: {
            USHORT value = static_cast<USHORT>(protocol);
            return ReturnBytes(&value, sizeof(value), buffer, bytes);
        }
        case WTSIsRemoteSession: {
            // Every protocol other than the console counts as remote, not just RDP.
            BOOLEAN remote = protocol != WTS_PROTOCOL_TYPE_CONSOLE;
            return ReturnBytes(&remote, sizeof(remote), buffer, bytes);
        }
        default:
            return Fail(ERROR_NOT_SUPPORTED);
    }
}

BOOL WINAPI WTSQueryUserToken(ULONG sessionId, PHANDLE token) {
    if (!token) return Fail(ERROR_INVALID_PARAMETER);
    // Only LocalSystem services (SeTcbPrivilege) may take a user's token.
    if (!kav::security::PrivilegeEnabled(u"SeTcbPrivilege")) return Fail(ERROR_PRIVILEGE_NOT_HELD);
    CSessionManager* sessions = TerminalService(WTS_CURRENT_SERVER_HANDLE);
    if (!sessions) return FALSE;
    std::shared_ptr<KObject> user;
    DWORD rc = SessionToken(sessions->Machine(), sessionId, user);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    // A primary token of its own, as DuplicateTokenEx would make it.
    HANDLE original = InsertHandle(user, TOKEN_ALL_ACCESS);
    if (!original) return FALSE;
    // DuplicateTokenEx works on handles, so the session's token object was given a temporary one.
    // The caller receives a handle to a separate token, and closing it leaves the session's own
    // alone.
    BOOL ok =
        DuplicateTokenEx(original, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, token);
    // Closed whether or not the duplication worked, so the temporary handle does not leak on
    // failure.
    CloseHandle(original);
    return ok;
}

BOOL WINAPI WTSEnumerateProcessesW(HANDLE server, DWORD reserved, DWORD version, PWTS_PROCESS_INFOW* info,
                                   DWORD* count) {
    if (reserved != 0 || version != 1 || !info || !count) return Fail(ERROR_INVALID_PARAMETER);
    CSessionManager* sessions = TerminalService(server);
    if (!sessions) return FALSE;
    struct Entry {
        DWORD session, pid;
        std::u16string name;
        std::vector<BYTE> sid;
    };
    // Everything is gathered into a list of our own first, because the block's size depends on
    // every name and SID. The sizing and filling passes below then work from the same data even if
    // processes come and go.
    std::vector<Entry> entries;
    for (const auto& p : sessions->Machine().Processes()) {
        // Process 4 is reported as System whatever its image path says.
        Entry e{p->m_sessionId, p->Id(), p->Id() == 4 ? u"System" : FileNameOf(p->m_imagePath), {}};
        std::u16string sidText = TokenSid(p->m_token);
        PSID sid = nullptr;
        if (!sidText.empty() && ConvertStringSidToSidW(sidText.c_str(), &sid)) {
            auto* b = static_cast<BYTE*>(sid);
            // The SID is copied into the entry so that the buffer ConvertStringSidToSidW allocated
            // can be freed right away.
            e.sid.assign(b, b + GetLengthSid(sid));
            LocalFree(sid);
        }
        entries.push_back(std::move(e));
    }
    size_t chars = 0;
    // A SID is measured in characters, rounded up, plus one spare: 28 bytes take 29 / 2 + 1 = 15.
    // The fill loop advances by the same formula, and the two must change together or the writes
    // overrun the block.
    for (const auto& e : entries) chars += e.name.size() + 1 + (e.sid.size() + 1) / sizeof(WCHAR) + 1;
    WCHAR* text = nullptr;
    auto* out = AllocateBlock<WTS_PROCESS_INFOW>(entries.size(), chars, &text);
    if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    for (size_t i = 0; i < entries.size(); ++i) {
        out[i].SessionId = entries[i].session;
        out[i].ProcessId = entries[i].pid;
        out[i].pProcessName = Put(text, entries[i].name);
        // With no SID, pUserSid stays null because AllocateBlock zeroes the memory.
        if (!entries[i].sid.empty()) {
            out[i].pUserSid = text;
            std::memcpy(text, entries[i].sid.data(), entries[i].sid.size());
            text += (entries[i].sid.size() + 1) / sizeof(WCHAR) + 1;
        }
    }
    *info = out;
    *count = static_cast<DWORD>(entries.size());
    return TRUE;
}

// A single free is enough for every result in this file, as names and SIDs lie in the same
// allocation as the records that point to them. Null is accepted and ignored.
void WINAPI WTSFreeMemory(PVOID memory) {
    if (memory) LocalFree(memory);
}

// Takes the first listed session that is not session 0, uses the console protocol and is not
// disconnected. The state need not be active: any state except WTSDisconnected qualifies.
DWORD WINAPI WTSGetActiveConsoleSessionId() {
    CSessionManager* sessions = CurrentSessions();
    if (!sessions) return 0xFFFFFFFF;
    for (const auto& s : ListSessions(sessions->Machine()))
        if (s.id != 0 && s.protocol == WTS_PROTOCOL_TYPE_CONSOLE && s.state != WTSDisconnected) return s.id;
    // No console session attached: Windows answers 0xFFFFFFFF while the console is switching.
    return 0xFFFFFFFF;
}

namespace kav::logon {

// Makes these functions available to programs that load the libraries by name. A function missing
// from a table cannot be found that way, so a new export needs an entry here as well as its
// definition.
void RegisterTerminalServicesModule(CMachine& machine) {
    machine.RegisterBuiltinModule(
        u"Wtsapi32.dll",
        {{"WTSEnumerateSessionsW", 0, reinterpret_cast<void*>(&WTSEnumerateSessionsW)},
         {"WTSQuerySessionInformationW", 0, reinterpret_cast<void*>(&WTSQuerySessionInformationW)},
         {"WTSQueryUserToken", 0, reinterpret_cast<void*>(&WTSQueryUserToken)},
         {"WTSEnumerateProcessesW", 0, reinterpret_cast<void*>(&WTSEnumerateProcessesW)},
         {"WTSFreeMemory", 0, reinterpret_cast<void*>(&WTSFreeMemory)},
         {"WTSGetActiveConsoleSessionId", 0, reinterpret_cast<void*>(&WTSGetActiveConsoleSessionId)}});
    // The profile and environment functions are registered here too, so this one call sets up both
    // libraries.
    machine.RegisterBuiltinModule(
        u"Userenv.dll",
        {{"GetProfilesDirectoryW", 0, reinterpret_cast<void*>(&GetProfilesDirectoryW)},
         {"GetDefaultUserProfileDirectoryW", 0, reinterpret_cast<void*>(&GetDefaultUserProfileDirectoryW)},
         {"GetUserProfileDirectoryW", 0, reinterpret_cast<void*>(&GetUserProfileDirectoryW)},
         {"CreateEnvironmentBlock", 0, reinterpret_cast<void*>(&CreateEnvironmentBlock)},
         {"DestroyEnvironmentBlock", 0, reinterpret_cast<void*>(&DestroyEnvironmentBlock)},
         {"ExpandEnvironmentStringsForUserW", 0,
          reinterpret_cast<void*>(&ExpandEnvironmentStringsForUserW)}});
}

}  // namespace kav::logon
