// Holding a file open across a user's logoff, as another program that will not let go of it
// would: the hold is taken right after the profile service has unloaded the user's hives and
// before the logoff notifications that follow it, so the programs notified after the profile
// service meet the open. The tool takes part in the logoff as a Winlogon notification
// subscriber listed just after the profile service; its handles belong to the tool's process,
// which outlives the session.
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

int Release(CToolContext& ctx, const CArgs& a) {
    if (!ctx.Machine()) return 1;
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

KAV_TOOL_COMMAND(hold,
                 {"hold",
                  "hold a file open across a user's logoff, as a program that will not let go of it",
                  {{"at-logoff",
                    "USER PATH",
                    {},
                    "at the user's next logoff, right after the profile service has unloaded the user's "
                    "hives, open PATH as the user with no sharing and keep it open until released",
                    "hold at-logoff alice C:\\Users\\alice\\NTUSER.DAT",
                    HoldAtNextLogoff},
                   {"release", "PATH", {}, "close the held file", "hold release C:\\Users\\alice\\NTUSER.DAT",
                    Release}}});

}  // namespace kav::tool
