// Holding files and hives open as other programs would, so that an administrator can meet the
// system with what such a program leaves behind:
// - `hold open`: a file opened now, with the access and sharing asked for, by a process of its
//   own in session 0 (as SYSTEM, or with a logged-on user's token), which outlives the user's
//   sessions; `hold hive`: the same for a user's hive, HKU\<SID>, which then stays loaded past
//   the user's logoff, as the profile service cannot unload a hive with a key open.
// - `hold at-logoff`: a file opened right after the profile service has unloaded the user's
//   hives and before the logoff notifications that follow it, so the programs notified after the
//   profile service meet the open. The tool takes part in the logoff as a Winlogon notification
//   subscriber listed just after the profile service; its handles belong to the tool's process,
//   which outlives the session.
// Holds last until released or the machine shuts down; a machine kept up by `boot` keeps them
// across commands.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/core.h"
#include "core/strings.h"
#include "core/text.h"
#include "files/files.h"
#include "logon/logon.h"
#include "registry/registry.h"
#include "security/security.h"
#include "tool.h"

namespace kav::tool {
namespace {

constexpr char kSubscriber[] = "KavMachineHold";
constexpr const char16_t* kNotifications = u"SYSTEM\\CurrentControlSet\\Control\\Winlogon\\Notifications";
// The subscriber block Winlogon reads: version 1, the logon callback at 32, the logoff one at 88.
constexpr DWORD kBlockSize = 120;
constexpr size_t kLogonOffset = 32, kLogoffOffset = 88;
// The notification's session id is the word at offset 8.
constexpr size_t kSessionOffset = 8;

struct Hold {
    DWORD session = 0;
    std::u16string path;
    HANDLE handle = nullptr;
    DWORD error = ERROR_SUCCESS;  // why the open at the logoff failed
    bool tried = false;
};

std::mutex g_lock;
std::vector<Hold> g_holds;
PVOID g_subscription = nullptr;

DWORD WINAPI IgnoreLogon(PVOID, PVOID) {
    return ERROR_SUCCESS;
}

// On the notification's own thread, as the user (the RPC client): the file is opened with no
// sharing, as the user's hive was while it was loaded.
DWORD WINAPI HoldAtLogoff(PVOID, PVOID data) {
    DWORD session = 0;
    std::memcpy(&session, static_cast<const BYTE*>(data) + kSessionOffset, sizeof(session));
    std::lock_guard<std::mutex> g(g_lock);
    for (Hold& h : g_holds) {
        if (h.session != session || h.tried) continue;
        h.tried = true;
        if (RpcImpersonateClient(nullptr) != RPC_S_OK) {
            h.error = ERROR_CANNOT_IMPERSONATE;
            continue;
        }
        h.handle = CreateFileW(h.path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h.handle == INVALID_HANDLE_VALUE) {
            h.handle = nullptr;
            h.error = GetLastError();
        }
        RpcRevertToSelf();
    }
    return ERROR_SUCCESS;
}

std::u16string Upper(std::u16string s) {
    for (char16_t& c : s) c = kav::ToUpperW(c);
    return s;
}

DWORD SetText(const std::u16string& key, const char16_t* name, const std::u16string& value) {
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// The component, listed in the logoff order right after the profile service.
DWORD ListAfterProfiles() {
    const std::u16string name = core::Utf8To16(kSubscriber);
    DWORD rc = SetText(std::u16string(kNotifications) + u"\\Components\\" + name, u"Events", u"Logoff");
    if (rc != ERROR_SUCCESS) return rc;
    const std::u16string config = std::u16string(kNotifications) + u"\\Configurations\\Default";
    WCHAR buf[1024] = {};
    DWORD size = sizeof(buf) - sizeof(WCHAR);
    rc = RegGetValueW(HKEY_LOCAL_MACHINE, config.c_str(), u"Logoff", RRF_RT_REG_SZ, nullptr, buf, &size);
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string list = buf;
    const std::u16string folded = Upper(list);
    if (folded.find(Upper(name)) != std::u16string::npos) return ERROR_SUCCESS;
    const size_t at = folded.find(u"PROFILES");
    if (at == std::u16string::npos) return ERROR_NOT_FOUND;
    list.insert(at + 8, u"," + name);
    return SetText(config, u"Logoff", list);
}

DWORD Subscribe() {
    if (g_subscription) return ERROR_SUCCESS;
    HMODULE lib = LoadLibraryW(u"Sysntfy.dll");
    if (!lib) return GetLastError();
    using StartServer = DWORD(WINAPI*)(LPCSTR, DWORD, PVOID, DWORD, PVOID*);
    auto start = reinterpret_cast<StartServer>(GetProcAddress(lib, "SysNotifyStartServer"));
    if (!start) return GetLastError();
    BYTE block[kBlockSize] = {};
    const DWORD version = 1;
    auto logon = &IgnoreLogon;
    auto logoff = &HoldAtLogoff;
    std::memcpy(block, &version, sizeof(version));
    std::memcpy(block + kLogonOffset, &logon, sizeof(logon));
    std::memcpy(block + kLogoffOffset, &logoff, sizeof(logoff));
    return start(kSubscriber, kBlockSize, block, 0, &g_subscription);
}

int HoldAtNextLogoff(CToolContext& ctx, const CArgs& a) {
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    std::u16string user = Wide(a[0]);
    if (const size_t slash = user.find(u'\\'); slash != std::u16string::npos) user = user.substr(slash + 1);
    DWORD session = 0;
    DWORD rc = logon::FindUserSession(*m, user, &session);
    if (rc == ERROR_SUCCESS) rc = ListAfterProfiles();
    if (rc == ERROR_SUCCESS) rc = Subscribe();
    if (rc != ERROR_SUCCESS) return Failed(ctx, "hold at-logoff " + a[0], rc);
    std::lock_guard<std::mutex> g(g_lock);
    g_holds.push_back(Hold{session, Wide(a[1])});
    ctx.Out() << a[1] << " will be held from the logoff of session " << session << "\n";
    return 0;
}

// ---- holds by a process of their own ------------------------------------------------------------

// One object kept open by a process of its own; the handle is in that process's table.
struct Held {
    std::string name;  // what `release` names: the path as given, or HKU\<SID>
    std::string what;  // how `info` shows it
    std::shared_ptr<core::KProcess> process;
    HANDLE file = nullptr;
    HKEY key = nullptr;
};

std::mutex g_heldLock;
std::vector<Held> g_held;  // guarded by g_heldLock

struct Word {
    const char* name;
    DWORD value;
};
const Word kAccessWords[] = {
    {"read", GENERIC_READ}, {"write", GENERIC_WRITE}, {"delete", DELETE}, {"all", GENERIC_ALL}};
const Word kShareWords[] = {
    {"none", 0}, {"read", FILE_SHARE_READ}, {"write", FILE_SHARE_WRITE}, {"delete", FILE_SHARE_DELETE}};

std::string WordNames(const Word* words, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += (i ? ", " : "") + std::string(words[i].name);
    return s;
}

// "read,write" into the flags the words name; a number (decimal or 0x hex) stands for itself
// where `numbers` allows. False for an empty list or an unknown word.
bool ParseWords(const std::string& text, const Word* words, size_t count, bool numbers, DWORD& out) {
    out = 0;
    if (text.empty()) return false;
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool known = false;
        for (size_t i = 0; i < count && !known; ++i)
            if (word == words[i].name) {
                out |= words[i].value;
                known = true;
            }
        unsigned long long n = 0;
        if (!known && numbers && core::ParseUnsignedNumber(word, 0xFFFFFFFFull, n) && n != 0) {
            out |= static_cast<DWORD>(n);
            known = true;
        }
        if (!known) return false;
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// The holding process: session 0, so that it outlives every user session, with the user's
// token when one is given (a program running as the user), else SYSTEM's.
std::shared_ptr<core::KProcess> StartHolder(CToolContext& ctx, std::shared_ptr<core::KObject> token) {
    core::ProcessParams params;
    params.imagePath = u"C:\\Windows\\system32\\kavhold.exe";
    params.commandLine = u"kavhold.exe";
    params.parentId = ctx.ToolProcess()->Id();
    params.token = std::move(token);
    return ctx.Machine()->CreateProcessObject(params);
}

void EndHolder(Held& h) {
    {
        core::CThreadScope in(h.process);
        if (h.file) CloseHandle(h.file);
        if (h.key) RegCloseKey(h.key);
    }
    core::EndProcess(*h.process, 0);
}

// The logged-on user's session and token, for a hold as that user.
DWORD UserSession(core::CMachine& m, const std::string& who, logon::SessionInfo& session,
                  std::shared_ptr<core::KObject>& token) {
    std::u16string user = Wide(who);
    if (const size_t slash = user.find(u'\\'); slash != std::u16string::npos) user = user.substr(slash + 1);
    DWORD id = 0;
    DWORD rc = logon::FindUserSession(m, user, &id);
    if (rc == ERROR_SUCCESS) rc = logon::SessionToken(m, id, token);
    if (rc != ERROR_SUCCESS) return rc;
    for (const auto& s : logon::ListSessions(m))
        if (s.id == id) session = s;
    return ERROR_SUCCESS;
}

std::string Account(const logon::SessionInfo* session) {
    return session ? Narrow(session->domain) + "\\" + Narrow(session->user) : "SYSTEM";
}

std::string Flags(DWORD value, const Word* words, size_t count, const char* none) {
    std::string s;
    for (size_t i = 0; i < count; ++i)
        if (words[i].value && (value & words[i].value) == words[i].value) {
            s += (s.empty() ? "" : ",") + std::string(words[i].name);
            value &= ~words[i].value;
        }
    if (value) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(value));
        s += (s.empty() ? "" : ",") + std::string(hex);
    }
    return s.empty() ? none : s;
}

void Keep(Held h) {
    std::lock_guard<std::mutex> g(g_heldLock);
    g_held.push_back(std::move(h));
}

int HoldOpen(CToolContext& ctx, const CArgs& a) {
    DWORD access = GENERIC_READ, share = 0;
    const size_t accessCount = sizeof kAccessWords / sizeof kAccessWords[0];
    const size_t shareCount = sizeof kShareWords / sizeof kShareWords[0];
    if (a.Has("--access") && !ParseWords(a.Value("--access"), kAccessWords, accessCount, true, access))
        return Usage(ctx, "hold open",
                     "--access wants " + WordNames(kAccessWords, accessCount) +
                         " or a mask (decimal or 0x hex), joined by commas, not '" + a.Value("--access") + "'");
    if (a.Has("--share") && !ParseWords(a.Value("--share"), kShareWords, shareCount, false, share))
        return Usage(ctx, "hold open",
                     "--share wants " + WordNames(kShareWords, shareCount) + ", joined by commas, not '" +
                         a.Value("--share") + "'");
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    logon::SessionInfo session;
    std::shared_ptr<core::KObject> token;
    if (a.Has("--as"))
        if (DWORD rc = UserSession(*m, a.Value("--as"), session, token))
            return Failed(ctx, "hold open " + a[0] + " --as " + a.Value("--as"), rc);
    // Backup semantics: a folder can be held as well as a file.
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
    if (a.Has("--delete-on-close")) {
        // As a lock file's holder opens it: the file goes with the last handle, so nothing is
        // left behind that its usual openers may not open.
        flags |= FILE_FLAG_DELETE_ON_CLOSE;
        access |= DELETE;
    }
    const std::string account = Account(token ? &session : nullptr);
    Held h{a[0], "", StartHolder(ctx, token)};
    DWORD rc = ERROR_SUCCESS;
    {
        core::CThreadScope in(h.process);
        h.file = CreateFileW(Wide(a[0]).c_str(), access, share, nullptr, a.Has("--create") ? OPEN_ALWAYS : OPEN_EXISTING,
                             flags, nullptr);
        if (h.file == INVALID_HANDLE_VALUE) {
            h.file = nullptr;
            rc = GetLastError();
        }
    }
    if (rc != ERROR_SUCCESS) {
        EndHolder(h);
        return Failed(ctx, "hold open " + a[0], rc);
    }
    h.what = a[0] + " by process " + std::to_string(h.process->Id()) + " as " + account + " (access " +
             Flags(access, kAccessWords, accessCount, "none") + ", sharing " +
             Flags(share, kShareWords, shareCount, "none") + ")";
    ctx.Out() << "holding " << h.what << "\nrelease it with: hold release " << a[0] << "\n";
    Keep(std::move(h));
    return 0;
}

int HoldHive(CToolContext& ctx, const CArgs& a) {
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    logon::SessionInfo session;
    std::shared_ptr<core::KObject> token;
    if (DWORD rc = UserSession(*m, a[0], session, token)) return Failed(ctx, "hold hive " + a[0], rc);
    const std::string name = "HKU\\" + Narrow(session.userSid);
    Held h{name, "", StartHolder(ctx, token)};
    LSTATUS rc = ERROR_SUCCESS;
    {
        core::CThreadScope in(h.process);
        rc = RegOpenKeyExW(HKEY_USERS, session.userSid.c_str(), 0, KEY_READ, &h.key);
        if (rc != ERROR_SUCCESS) h.key = nullptr;
    }
    if (rc != ERROR_SUCCESS) {
        EndHolder(h);
        return Failed(ctx, "hold hive " + a[0] + ": " + name, static_cast<DWORD>(rc));
    }
    h.what = name + " by process " + std::to_string(h.process->Id()) + " as " + Account(&session) +
             " (the hive stays loaded past the user's logoff)";
    ctx.Out() << "holding " << h.what << "\nrelease it with: hold release " << name << "\n";
    Keep(std::move(h));
    return 0;
}

// Closes the holds of that name; how many there were.
size_t ReleaseHeld(const std::string& name) {
    std::vector<Held> gone;
    {
        std::lock_guard<std::mutex> g(g_heldLock);
        for (auto it = g_held.begin(); it != g_held.end();) {
            if (core::EqualNoCase(Wide(it->name), Wide(name))) {
                gone.push_back(std::move(*it));
                it = g_held.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Held& h : gone) EndHolder(h);
    return gone.size();
}

int Release(CToolContext& ctx, const CArgs& a) {
    if (!ctx.Machine()) return 1;
    if (const size_t n = ReleaseHeld(a[0])) {
        ctx.Out() << a[0] << " released" << (n > 1 ? " (" + std::to_string(n) + " holds)" : "") << "\n";
        return 0;
    }
    const std::u16string path = Wide(a[0]);
    std::lock_guard<std::mutex> g(g_lock);
    for (auto it = g_holds.begin(); it != g_holds.end(); ++it) {
        if (!core::EqualNoCase(it->path, path)) continue;
        const Hold h = *it;
        g_holds.erase(it);
        if (h.handle) {
            CloseHandle(h.handle);
            ctx.Out() << a[0] << " released\n";
            return 0;
        }
        if (!h.tried) {
            ctx.Out() << a[0] << " was not held: no logoff came\n";
            return 0;
        }
        return Failed(ctx, "hold release " + a[0] + ": the open at the logoff", h.error);
    }
    return Failed(ctx, "hold release " + a[0], ERROR_NOT_FOUND);
}

}  // namespace

void PrintHolds(CToolContext& ctx) {
    {
        std::lock_guard<std::mutex> g(g_heldLock);
        for (const Held& h : g_held) ctx.Out() << "Held:       " << h.what << "\n";
    }
    std::lock_guard<std::mutex> g(g_lock);
    for (const Hold& h : g_holds)
        ctx.Out() << "Held:       " << Narrow(h.path) << " from the logoff of session " << h.session << " ("
                  << (h.handle ? "open" : h.tried ? "the open failed: error " + ErrorText(h.error) : "waiting") << ")\n";
}

void ReleaseHolds() {
    std::vector<Held> gone;
    {
        std::lock_guard<std::mutex> g(g_heldLock);
        gone.swap(g_held);
    }
    for (Held& h : gone) EndHolder(h);
    std::lock_guard<std::mutex> g(g_lock);
    for (const Hold& h : g_holds)
        if (h.handle) CloseHandle(h.handle);
    g_holds.clear();
}

KAV_TOOL_COMMAND(hold,
                 {"hold",
                  "hold a file or a user's hive open, as a program that will not let go of it",
                  {{"open",
                    "PATH",
                    {{"--create", "", "create the file when it is not there"},
                     {"--access", "LIST", "read, write, delete, all or a mask, joined by commas (read)"},
                     {"--share", "LIST", "none, read, write, delete, joined by commas (none)"},
                     {"--delete-on-close", "", "delete it when released, as a lock file's holder does"},
                     {"--as", "USER", "open it with the logged-on user's token instead of SYSTEM's"}},
                    "open PATH now from a process of its own in session 0, which outlives the users' sessions, "
                    "and keep it open until released or the machine shuts down (keep the machine up with "
                    "`boot` to hold it across commands)",
                    "hold open \\\\store\\profiles$\\alice\\Pending\\LockFile --create --delete-on-close --access write",
                    HoldOpen},
                   {"hive",
                    "USER",
                    {},
                    "open the logged-on user's hive HKU\\<SID> from a process of the user in session 0, so that "
                    "it stays loaded past the user's logoff until released",
                    "hold hive alice",
                    HoldHive},
                   {"at-logoff",
                    "USER PATH",
                    {},
                    "at the user's next logoff, right after the profile service has unloaded the user's "
                    "hives, open PATH as the user with no sharing and keep it open until released",
                    "hold at-logoff alice C:\\Users\\alice\\NTUSER.DAT",
                    HoldAtNextLogoff},
                   {"release", "PATH|HKU\\SID", {}, "close what a hold keeps open and end its process",
                    "hold release C:\\Users\\alice\\NTUSER.DAT", Release}}});

}  // namespace kav::tool
