// ShellExecuteExW (programs only; "runas" starts them elevated as the machine's administrator),
// the desktop wallpaper through SystemParametersInfoW, the shell library's DllGetVersion and the
// built-in shell32 module that exports the folder queries.
#include <cstring>
#include <map>
#include <mutex>

#include "core/core.h"
#include "core/kernel.h"
#include "core/lasterror.h"
#include "files/files.h"
#include "registry/registry.h"
#include "security/accounts.h"
#include "security/security.h"
#include "shell/internal.h"

using kav::core::Fail;

namespace kav::shell {
namespace {

// Wallpapers set without SPIF_UPDATEINIFILE last for the session only: kept here, per machine.
class CShellMachine {
public:
    // Held only around the map lookup or store in SystemParametersInfoW, not across its registry
    // calls.
    std::mutex m_lock;
    std::map<std::u16string, std::u16string> m_wallpaper;  // user SID -> path
};

// One lock for all machines, separate from each machine's m_lock. The local static is initialised
// by the first caller, and C++ makes that initialisation thread-safe.
std::mutex& StateLock() {
    static std::mutex lock;
    return lock;
}

// Lookup and creation happen under one lock, so two threads asking at once cannot each install a
// component. The returned reference relies on the machine keeping the component alive.
CShellMachine& ShellMachine(core::CMachine& machine) {
    std::lock_guard<std::mutex> g(StateLock());
    if (auto* s = machine.Component<CShellMachine>()) return *s;
    auto s = std::make_shared<CShellMachine>();
    machine.SetComponent(s);
    return *s;
}

// Relative to HKEY_CURRENT_USER, so the value lands in the hive of the user the call runs for.
const WCHAR kDesktopKey[] = TEXT("Control Panel\\Desktop");

std::u16string QuoteIfNeeded(const std::u16string& s) {
    return s.find(u' ') != std::u16string::npos && s.front() != u'"' ? u"\"" + s + u"\"" : s;
}

}  // namespace

DWORD OnBoot(core::CMachine& machine) {
    RegisterKnownFolderManager();
    std::vector<core::ModuleExport> exports = {
        {"DllGetVersion", 0, reinterpret_cast<void*>(&DllGetVersion)},
        {"SHGetKnownFolderPath", 0, reinterpret_cast<void*>(&SHGetKnownFolderPath)},
        {"SHGetFolderPathW", 0, reinterpret_cast<void*>(&SHGetFolderPathW)},
        {"ShellExecuteExW", 0, reinterpret_cast<void*>(&ShellExecuteExW)},
    };
    machine.RegisterBuiltinModule(u"shell32.dll", exports);
    // Called for its side effect: the wallpaper component exists from boot on.
    ShellMachine(machine);
    return ERROR_SUCCESS;
}

}  // namespace kav::shell

using namespace kav::shell;

extern "C" HRESULT WINAPI DllGetVersion(DLLVERSIONINFO* pdvi) {
    // A larger cbSize is accepted, but just the DLLVERSIONINFO fields are written.
    if (!pdvi || pdvi->cbSize < sizeof(DLLVERSIONINFO)) return E_INVALIDARG;
    DWORD major = 6, minor = 1, build = 7601;
    if (kav::core::CMachine* m = kav::core::CurrentMachine()) {
        std::string v = m->Config().Get("shell", "Version", "6.1.7601");
        unsigned a = 0, b = 0, c = 0;
        // Two numbers are enough: "6.2" gives 6.2 with build 0, since c keeps its initial value.
        // With fewer than two, the defaults 6.1.7601 stay.
        if (std::sscanf(v.c_str(), "%u.%u.%u", &a, &b, &c) >= 2) major = a, minor = b, build = c;
    }
    pdvi->dwMajorVersion = major;
    pdvi->dwMinorVersion = minor;
    pdvi->dwBuildNumber = build;
    pdvi->dwPlatformID = DLLVER_PLATFORM_NT;
    return S_OK;
}

BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* info) {
    if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW) || !info->lpFile || !*info->lpFile)
        return Fail(ERROR_INVALID_PARAMETER);
    kav::core::CMachine* machine = kav::core::CurrentMachine();
    kav::core::KProcess* caller = kav::core::CurrentProcess();
    if (!machine || !caller) return Fail(ERROR_INVALID_FUNCTION);
    // Preset to the failure code for a missing file, so the later returns for a bad path or a
    // failed launch need not set it. Other failures overwrite it.
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(SE_ERR_FNF));
    info->hProcess = nullptr;

    // Upper-casing makes the verb comparison case-insensitive; a null verb means open.
    const std::u16string verb = info->lpVerb ? kav::core::UpperCase(info->lpVerb) : u"OPEN";
    if (verb != u"OPEN" && verb != u"RUNAS") {
        info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(SE_ERR_NOASSOC));
        return Fail(ERROR_NO_ASSOCIATION);
    }
    std::u16string file = info->lpFile;
    // The length test stops a lone quote from counting as both the opening and the closing one.
    // The quotes must go because the path is used for the file lookup and as imagePath;
    // QuoteIfNeeded puts them back for the command line.
    if (file.size() > 1 && file.front() == u'"' && file.back() == u'"')
        file = file.substr(1, file.size() - 2);
    DWORD attrs = GetFileAttributesW(file.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
        return Fail(ERROR_FILE_NOT_FOUND);

    kav::core::ProcessParams params;
    params.imagePath = file;
    params.commandLine = QuoteIfNeeded(file);
    if (info->lpParameters && *info->lpParameters)
        params.commandLine += u" " + std::u16string(info->lpParameters);
    // Without lpDirectory the program starts in the caller's current directory.
    params.currentDirectory = info->lpDirectory ? info->lpDirectory : caller->m_currentDirectory;
    params.sessionId = caller->m_sessionId;
    params.parentId = caller->Id();
    if (verb == u"RUNAS") {
        // Elevation prompts for and gets the machine's administrator; there is no one to ask here.
        std::shared_ptr<kav::core::KObject> token;
        DWORD rc =
            kav::security::CreateAccountToken(*machine, machine->Config().ComputerName() + u"\\Administrator",
                                              caller->m_sessionId, LOGON32_LOGON_INTERACTIVE, true, token);
        // The account error becomes the last error, while hInstApp reports access denied instead
        // of the preset file-not-found code.
        if (rc != ERROR_SUCCESS) {
            info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(SE_ERR_ACCESSDENIED));
            return Fail(rc);
        }
        params.token = token;
    } else {
        params.token = caller->m_token;
        // An impersonating thread starts the program as the impersonated user; the process token
        // serves only when the thread has none.
        if (auto* t = kav::core::CurrentThread(); t && t->m_token) params.token = t->m_token;
    }
    DWORD rc = ERROR_SUCCESS;
    auto process = kav::core::LaunchProgram(*machine, params, &rc);
    // If the launch gave no reason, a non-zero error is still reported. hInstApp keeps SE_ERR_FNF
    // from above.
    if (!process) return Fail(rc ? rc : ERROR_FILE_NOT_FOUND);
    // By the ShellExecute convention a value above 32 means success; 42 has no further meaning.
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
    // Without this flag hProcess stays null. With it the caller owns the handle and must close it.
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS)
        info->hProcess = kav::core::InsertHandle(process, PROCESS_ALL_ACCESS);
    return TRUE;
}

BOOL WINAPI SystemParametersInfoW(UINT action, UINT uiParam, PVOID pvParam, UINT fWinIni) {
    kav::core::CMachine* machine = kav::core::CurrentMachine();
    if (!machine) return Fail(ERROR_INVALID_FUNCTION);
    UserContext user;
    if (FAILED(ResolveUser(nullptr, user))) return Fail(ERROR_ACCESS_DENIED);
    CShellMachine& state = ShellMachine(*machine);
    if (action == SPI_SETDESKWALLPAPER) {
        std::u16string path = pvParam ? static_cast<const WCHAR*>(pvParam) : u"";
        // The longest accepted path is MAX_PATH - 1 characters, so path and terminator fit a
        // MAX_PATH buffer when it is read back.
        if (path.size() >= MAX_PATH) return Fail(ERROR_INVALID_PARAMETER);
        // The registry write comes first, so if it fails the session value is left as it was.
        if (fWinIni & SPIF_UPDATEINIFILE) {
            LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, kDesktopKey, TEXT("Wallpaper"), REG_SZ,
                                         path.c_str(), static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR)));
            if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
        }
        std::lock_guard<std::mutex> g(state.m_lock);
        // Stored with or without SPIF_UPDATEINIFILE. From here on this entry answers the user's
        // queries ahead of the registry.
        state.m_wallpaper[user.sid] = path;
        return TRUE;
    }
    if (action == SPI_GETDESKWALLPAPER) {
        if (!pvParam || uiParam == 0) return Fail(ERROR_INVALID_PARAMETER);
        std::u16string path;
        // Kept apart from the path because an empty path can be a stored choice, and then the
        // registry must not be consulted.
        bool known = false;
        {
            std::lock_guard<std::mutex> g(state.m_lock);
            auto it = state.m_wallpaper.find(user.sid);
            if (it != state.m_wallpaper.end()) path = it->second, known = true;
        }
        if (!known) {
            WCHAR buffer[MAX_PATH];
            DWORD size = sizeof(buffer);
            if (RegGetValueW(HKEY_CURRENT_USER, kDesktopKey, TEXT("Wallpaper"), RRF_RT_REG_SZ, nullptr,
                             buffer, &size) == ERROR_SUCCESS)
                path = buffer;
        }
        // uiParam counts characters, and the terminator needs one of them. If neither source had a
        // value, the path is empty and the call succeeds with an empty string.
        if (path.size() + 1 > uiParam) return Fail(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(pvParam, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
        return TRUE;
    }
    return Fail(ERROR_INVALID_PARAMETER);
}
