// Profile and known folders: the table of folders with their CSIDLs, registry value names and
// default locations, the user a query is for, and SHGetFolderPathW / SHGetKnownFolderPath.
// Per-user folders read the user's User Shell Folders key as Windows does, so a redirection
// recorded there is what later queries return.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/kernel.h"
#include "files/files.h"
#include "registry/registry.h"
#include "security/security.h"
#include "shell/internal.h"

#define KF(name, l, w1, w2, b0, b1, b2, b3, b4, b5, b6, b7) \
    extern "C" const KNOWNFOLDERID name = {l, w1, w2, {b0, b1, b2, b3, b4, b5, b6, b7}}
KF(FOLDERID_RoamingAppData, 0x3EB685DB, 0x65F9, 0x4CF6, 0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D);
KF(FOLDERID_LocalAppData, 0xF1B32785, 0x6FBA, 0x4FCF, 0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91);
KF(FOLDERID_Desktop, 0xB4BFCC3A, 0xDB2C, 0x424C, 0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41);
KF(FOLDERID_StartMenu, 0x625B53C3, 0xAB48, 0x4EC1, 0xBA, 0x1F, 0xA1, 0xEF, 0x41, 0x46, 0xFC, 0x19);
KF(FOLDERID_Programs, 0xA77F5D77, 0x2E2B, 0x44C3, 0xA6, 0xA2, 0xAB, 0xA6, 0x01, 0x05, 0x4A, 0x51);
KF(FOLDERID_Startup, 0xB97D20BB, 0xF46A, 0x4C97, 0xBA, 0x10, 0x5E, 0x36, 0x08, 0x43, 0x08, 0x54);
KF(FOLDERID_Documents, 0xFDD39AD0, 0x238F, 0x46AF, 0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7);
KF(FOLDERID_Pictures, 0x33E28130, 0x4E1E, 0x4676, 0x83, 0x5A, 0x98, 0x39, 0x5C, 0x3B, 0xC3, 0xBB);
KF(FOLDERID_Music, 0x4BD8D571, 0x6D19, 0x48D3, 0xBE, 0x97, 0x42, 0x22, 0x20, 0x08, 0x0E, 0x43);
KF(FOLDERID_Videos, 0x18989B1D, 0x99B5, 0x455B, 0x84, 0x1C, 0xAB, 0x7C, 0x74, 0xE4, 0xDD, 0xFC);
KF(FOLDERID_Favorites, 0x1777F761, 0x68AD, 0x4D8A, 0x87, 0xBD, 0x30, 0xB7, 0x59, 0xFA, 0x33, 0xDD);
KF(FOLDERID_Contacts, 0x56784854, 0xC6CB, 0x462B, 0x81, 0x69, 0x88, 0xE3, 0x50, 0xAC, 0xB8, 0x82);
KF(FOLDERID_Downloads, 0x374DE290, 0x123F, 0x4565, 0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B);
KF(FOLDERID_Links, 0xBFB9D5E0, 0xC6A9, 0x404C, 0xB2, 0xB2, 0xAE, 0x6D, 0xB6, 0xAF, 0x49, 0x68);
KF(FOLDERID_SavedSearches, 0x7D1D3A04, 0xDEBB, 0x4115, 0x95, 0xCF, 0x2F, 0x29, 0xDA, 0x29, 0x20, 0xDA);
KF(FOLDERID_SavedGames, 0x4C5C32FF, 0xBB9D, 0x43B0, 0xB5, 0xB4, 0x2D, 0x72, 0xE5, 0x4E, 0xAA, 0xA4);
KF(FOLDERID_Templates, 0xA63293E8, 0x664E, 0x48DB, 0xA0, 0x79, 0xDF, 0x75, 0x9E, 0x05, 0x09, 0xF7);
KF(FOLDERID_SendTo, 0x8983036C, 0x27C0, 0x404B, 0x8F, 0x08, 0x10, 0x2D, 0x10, 0xDC, 0xFD, 0x74);
KF(FOLDERID_Recent, 0xAE50C081, 0xEBD2, 0x438A, 0x86, 0x55, 0x8A, 0x09, 0x2E, 0x34, 0x98, 0x7A);
KF(FOLDERID_PrintHood, 0x9274BD8D, 0xCFD1, 0x41C3, 0xB3, 0x5E, 0xB1, 0x3F, 0x55, 0xA7, 0x58, 0xF4);
KF(FOLDERID_NetHood, 0xC5ABBF53, 0xE17F, 0x4121, 0x89, 0x00, 0x86, 0x62, 0x6F, 0xC2, 0xC9, 0x73);
KF(FOLDERID_Cookies, 0x2B0F765D, 0xC0E9, 0x4171, 0x90, 0x8E, 0x08, 0xA6, 0x11, 0xB8, 0x4F, 0xF6);
KF(FOLDERID_History, 0xD9DC8A3B, 0xB784, 0x432E, 0xA7, 0x81, 0x5A, 0x11, 0x30, 0xA7, 0x59, 0x63);
KF(FOLDERID_InternetCache, 0x352481E8, 0x33BE, 0x4251, 0xBA, 0x85, 0x60, 0x07, 0xCA, 0xED, 0xCF, 0x9D);
KF(FOLDERID_Profile, 0x5E6C858F, 0x0E22, 0x4760, 0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73);
KF(FOLDERID_ProgramData, 0x62AB5D82, 0xFDC1, 0x4DC3, 0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97);
KF(FOLDERID_Windows, 0xF38BF404, 0x1D43, 0x42F2, 0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23);
KF(FOLDERID_System, 0x1AC14E77, 0x02E7, 0x4E5D, 0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7);
KF(FOLDERID_ProgramFiles, 0x905E63B6, 0xC1BF, 0x494E, 0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A);
KF(FOLDERID_ProgramFilesX86, 0x7C5A40EF, 0xA0FB, 0x4BFC, 0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E);
KF(FOLDERID_UserProfiles, 0x0762D272, 0xC50A, 0x4BB0, 0xA3, 0x82, 0x69, 0x7D, 0xCD, 0x72, 0x9B, 0x80);
KF(FOLDERID_Public, 0xDFDF76A2, 0xC82A, 0x4D63, 0x90, 0x6A, 0x56, 0x44, 0xAC, 0x45, 0x73, 0x85);
#undef KF

namespace kav::shell {
namespace {

// A path longer than this is refused: the shell's buffers are MAX_PATH-based.
constexpr size_t kMaxFolderPath = MAX_PATH - 1;

std::u16string Upper(std::u16string s) {
    return core::UpperCase(s);
}

const core::CMachineConfig& MachineConfig() {
    static const core::CMachineConfig defaults;
    core::CMachine* m = core::CurrentMachine();
    return m ? m->Config() : defaults;
}

// The Windows and program files folders, asked of the calling thread's machine at each query so
// that two machines of one process answer each with its own. An x86 machine's 32-bit program
// files folder is its only one.
std::u16string MachineFolder(const KNOWNFOLDERID& id) {
    const core::CMachineConfig& cfg = MachineConfig();
    if (id == FOLDERID_Windows) return cfg.WindowsFolder();
    if (id == FOLDERID_System) return cfg.SystemFolder();
    if (id == FOLDERID_ProgramFiles) return cfg.ProgramFilesFolder();
    if (id == FOLDERID_ProgramFilesX86)
        return cfg.Architecture() == core::MachineArchitecture::X86 ? cfg.ProgramFilesFolder()
                                                                    : cfg.ProgramFilesX86Folder();
    return u"";
}

std::u16string ProfileOf(const std::u16string& sid, const std::u16string& name) {
    WCHAR buffer[MAX_PATH];
    DWORD size = sizeof(buffer), type = 0;
    std::u16string key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), TEXT("ProfileImagePath"),
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, buffer,
                     &size) == ERROR_SUCCESS) {
        WCHAR expanded[MAX_PATH];
        DWORD n = ExpandEnvironmentStringsW(buffer, expanded, MAX_PATH);
        return n && n <= MAX_PATH ? std::u16string(expanded) : std::u16string(buffer);
    }
    const std::u16string windows = MachineConfig().WindowsFolder();
    if (sid == u"S-1-5-18") return windows + u"\\system32\\config\\systemprofile";
    if (sid == u"S-1-5-19") return windows + u"\\ServiceProfiles\\LocalService";
    if (sid == u"S-1-5-20") return windows + u"\\ServiceProfiles\\NetworkService";
    return u"C:\\Users\\" + name;
}

HRESULT FromWin32(DWORD code) {
    return HRESULT_FROM_WIN32(code);
}

std::u16string ReadUserValue(UserContext& user, const char16_t* key, const char16_t* value) {
    if (!user.hive || !value) return u"";
    WCHAR buffer[MAX_PATH * 2];
    DWORD size = sizeof(buffer);
    if (RegGetValueW(user.hive, key, value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                     buffer, &size) != ERROR_SUCCESS)
        return u"";
    return buffer;
}

void ReplaceNoCase(std::u16string& text, const std::u16string& var, const std::u16string& value) {
    std::u16string upper = Upper(text), key = Upper(var);
    size_t pos = upper.find(key);
    while (pos != std::u16string::npos) {
        text.replace(pos, key.size(), value);
        upper.replace(pos, key.size(), Upper(value));
        pos = upper.find(key, pos + value.size());
    }
}

}  // namespace

const std::vector<KnownFolder>& KnownFolders() {
    static const std::vector<KnownFolder> table = {
        {&FOLDERID_Profile, CSIDL_PROFILE, true, nullptr, nullptr, u"", nullptr},
        {&FOLDERID_RoamingAppData, CSIDL_APPDATA, true, u"AppData", nullptr, u"AppData\\Roaming", nullptr},
        {&FOLDERID_LocalAppData, CSIDL_LOCAL_APPDATA, true, u"Local AppData", nullptr, u"AppData\\Local",
         nullptr},
        {&FOLDERID_Desktop, CSIDL_DESKTOPDIRECTORY, true, u"Desktop", nullptr, u"Desktop", nullptr},
        {&FOLDERID_Documents, CSIDL_PERSONAL, true, u"Personal", nullptr, u"Documents", nullptr},
        {&FOLDERID_Pictures, CSIDL_MYPICTURES, true, u"My Pictures", nullptr, u"Pictures", nullptr},
        {&FOLDERID_Music, CSIDL_MYMUSIC, true, u"My Music", nullptr, u"Music", nullptr},
        {&FOLDERID_Videos, CSIDL_MYVIDEO, true, u"My Video", nullptr, u"Videos", nullptr},
        {&FOLDERID_Favorites, CSIDL_FAVORITES, true, u"Favorites", nullptr, u"Favorites", nullptr},
        {&FOLDERID_Contacts, -1, true, u"{56784854-C6CB-462B-8169-88E350ACB882}", nullptr, u"Contacts",
         nullptr},
        {&FOLDERID_Downloads, -1, true, u"{374DE290-123F-4565-9164-39C4925E467B}", nullptr, u"Downloads",
         nullptr},
        {&FOLDERID_Links, -1, true, u"{BFB9D5E0-C6A9-404C-B2B2-AE6DB6AF4968}", nullptr, u"Links", nullptr},
        {&FOLDERID_SavedSearches, -1, true, u"{7D1D3A04-DEBB-4115-95CF-2F29DA2920DA}", nullptr, u"Searches",
         nullptr},
        {&FOLDERID_SavedGames, -1, true, u"{4C5C32FF-BB9D-43B0-B5B4-2D72E54EAAA4}", nullptr, u"Saved Games",
         nullptr},
        {&FOLDERID_StartMenu, CSIDL_STARTMENU, true, u"Start Menu", &FOLDERID_RoamingAppData,
         u"Microsoft\\Windows\\Start Menu", nullptr},
        {&FOLDERID_Programs, CSIDL_PROGRAMS, true, u"Programs", &FOLDERID_StartMenu, u"Programs", nullptr},
        {&FOLDERID_Startup, CSIDL_STARTUP, true, u"Startup", &FOLDERID_Programs, u"Startup", nullptr},
        {&FOLDERID_Templates, CSIDL_TEMPLATES, true, u"Templates", &FOLDERID_RoamingAppData,
         u"Microsoft\\Windows\\Templates", nullptr},
        {&FOLDERID_SendTo, CSIDL_SENDTO, true, u"SendTo", &FOLDERID_RoamingAppData,
         u"Microsoft\\Windows\\SendTo", nullptr},
        {&FOLDERID_Recent, CSIDL_RECENT, true, u"Recent", &FOLDERID_RoamingAppData,
         u"Microsoft\\Windows\\Recent", nullptr},
        {&FOLDERID_PrintHood, CSIDL_PRINTHOOD, true, u"PrintHood", &FOLDERID_RoamingAppData,
         u"Microsoft\\Windows\\Printer Shortcuts", nullptr},
        {&FOLDERID_NetHood, CSIDL_NETHOOD, true, u"NetHood", &FOLDERID_RoamingAppData,
         u"Microsoft\\Windows\\Network Shortcuts", nullptr},
        {&FOLDERID_Cookies, CSIDL_COOKIES, true, u"Cookies", &FOLDERID_LocalAppData,
         u"Microsoft\\Windows\\INetCookies", nullptr},
        {&FOLDERID_History, CSIDL_HISTORY, true, u"History", &FOLDERID_LocalAppData,
         u"Microsoft\\Windows\\History", nullptr},
        {&FOLDERID_InternetCache, CSIDL_INTERNET_CACHE, true, u"Cache", &FOLDERID_LocalAppData,
         u"Microsoft\\Windows\\INetCache", nullptr},
        {&FOLDERID_ProgramData, CSIDL_COMMON_APPDATA, false, nullptr, nullptr, nullptr, u"C:\\ProgramData"},
        // Where the machine's configuration places them (MachineFolder).
        {&FOLDERID_Windows, CSIDL_WINDOWS, false, nullptr, nullptr, nullptr, nullptr},
        {&FOLDERID_System, CSIDL_SYSTEM, false, nullptr, nullptr, nullptr, nullptr},
        {&FOLDERID_ProgramFiles, CSIDL_PROGRAM_FILES, false, nullptr, nullptr, nullptr, nullptr},
        {&FOLDERID_ProgramFilesX86, CSIDL_PROGRAM_FILESX86, false, nullptr, nullptr, nullptr, nullptr},
        {&FOLDERID_UserProfiles, -1, false, nullptr, nullptr, nullptr, u"C:\\Users"},
        {&FOLDERID_Public, -1, false, nullptr, nullptr, nullptr, u"C:\\Users\\Public"},
    };
    return table;
}

const KnownFolder* FindFolder(const KNOWNFOLDERID& id) {
    for (const auto& f : KnownFolders())
        if (*f.id == id) return &f;
    return nullptr;
}

const KnownFolder* FindFolderByCsidl(int csidl) {
    if (csidl == CSIDL_DESKTOP) csidl = CSIDL_DESKTOPDIRECTORY;  // the desktop's file-system folder
    for (const auto& f : KnownFolders())
        if (f.csidl == csidl) return &f;
    return nullptr;
}

UserContext::~UserContext() {
    if (hive) RegCloseKey(hive);
}

HRESULT ResolveUser(HANDLE token, UserContext& user) {
    HANDLE own = nullptr;
    if (!token) {
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &own) &&
            !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own))
            return FromWin32(GetLastError());
        token = own;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size ? size : 1);
    BOOL ok = size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (own) CloseHandle(own);
    if (!ok) return FromWin32(error == ERROR_SUCCESS ? ERROR_INVALID_HANDLE : error);
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return FromWin32(GetLastError());
    user.sid = text;
    LocalFree(text);
    WCHAR name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) user.name = name;
    user.profile = ProfileOf(user.sid, user.name);
    // Writing is needed only to redirect; a hive the caller may only read still answers queries.
    if (RegOpenKeyExW(HKEY_USERS, user.sid.c_str(), 0, KEY_READ | KEY_WRITE, &user.hive) != ERROR_SUCCESS &&
        RegOpenKeyExW(HKEY_USERS, user.sid.c_str(), 0, KEY_READ, &user.hive) != ERROR_SUCCESS)
        user.hive = nullptr;
    return S_OK;
}

bool EqualPath(const std::u16string& a, const std::u16string& b) {
    auto trim = [](std::u16string s) {
        while (s.size() > 3 && (s.back() == u'\\' || s.back() == u'/')) s.pop_back();
        return core::UpperCase(s);
    };
    return trim(a) == trim(b);
}

bool PathUnder(const std::u16string& path, const std::u16string& base) {
    std::u16string p = core::UpperCase(path), b = core::UpperCase(base);
    while (!b.empty() && b.back() == u'\\') b.pop_back();
    return p.size() > b.size() + 1 && p.compare(0, b.size(), b) == 0 && p[b.size()] == u'\\';
}

std::u16string ExpandForUser(const std::u16string& text, UserContext& user) {
    std::u16string out = text;
    if (out.find(u'%') == std::u16string::npos) return out;
    ReplaceNoCase(out, u"%USERPROFILE%", user.profile);
    ReplaceNoCase(out, u"%USERNAME%", user.name);
    std::u16string appData, localAppData;
    if (Upper(out).find(u"%APPDATA%") != std::u16string::npos &&
        SUCCEEDED(FolderPath(*FindFolder(FOLDERID_RoamingAppData), 0, user, appData)))
        ReplaceNoCase(out, u"%APPDATA%", appData);
    if (Upper(out).find(u"%LOCALAPPDATA%") != std::u16string::npos &&
        SUCCEEDED(FolderPath(*FindFolder(FOLDERID_LocalAppData), 0, user, localAppData)))
        ReplaceNoCase(out, u"%LOCALAPPDATA%", localAppData);
    WCHAR expanded[MAX_PATH * 2];
    DWORD n = ExpandEnvironmentStringsW(out.c_str(), expanded, MAX_PATH * 2);
    return n && n <= MAX_PATH * 2 ? std::u16string(expanded) : out;
}

std::u16string UnexpandForUser(const std::u16string& path, const UserContext& user) {
    if (EqualPath(path, user.profile)) return u"%USERPROFILE%";
    if (PathUnder(path, user.profile)) return u"%USERPROFILE%" + path.substr(user.profile.size());
    return path;
}

HRESULT FolderPath(const KnownFolder& folder, DWORD flags, UserContext& user, std::u16string& path) {
    if (!folder.perUser) {
        path = folder.fixed ? folder.fixed : MachineFolder(*folder.id);
        return S_OK;
    }
    if (!folder.value) {  // the profile itself
        path = user.profile;
        return S_OK;
    }
    if (!(flags & KF_FLAG_DEFAULT_PATH)) {
        std::u16string stored = ReadUserValue(user, kUserShellFolders, folder.value);
        if (!stored.empty()) {
            path = ExpandForUser(stored, user);
            return path.size() > kMaxFolderPath ? FromWin32(ERROR_FILENAME_EXCED_RANGE) : S_OK;
        }
    }
    std::u16string base = user.profile;
    if (folder.parent) {
        // A default below a parent follows the parent's current location unless asked not to.
        DWORD parentFlags = (flags & KF_FLAG_NOT_PARENT_RELATIVE) ? (flags | KF_FLAG_DEFAULT_PATH)
                                                                  : (flags & ~KF_FLAG_DEFAULT_PATH);
        HRESULT hr = FolderPath(*FindFolder(*folder.parent), parentFlags, user, base);
        if (FAILED(hr)) return hr;
    }
    path = base + u"\\" + folder.relative;
    return path.size() > kMaxFolderPath ? FromWin32(ERROR_FILENAME_EXCED_RANGE) : S_OK;
}

DWORD CreateDirectoryTree(const std::u16string& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES)
        return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    // Roots are not created: "C:\" or the share of "\\server\share".
    size_t rootEnd = 3;
    if (path.size() > 2 && path[0] == u'\\' && path[1] == u'\\') {
        size_t server = path.find(u'\\', 2);
        rootEnd = server == std::u16string::npos ? path.size() : path.find(u'\\', server + 1);
        if (rootEnd == std::u16string::npos) return ERROR_BAD_NETPATH;
    }
    size_t pos = path.find_last_of(u'\\');
    if (pos != std::u16string::npos && pos >= rootEnd) {
        DWORD rc = CreateDirectoryTree(path.substr(0, pos));
        if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS) return rc;
    }
    return CreateDirectoryW(path.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
}

HRESULT VerifyFolder(const std::u16string& path, DWORD flags) {
    if (flags & KF_FLAG_CREATE) {
        DWORD rc = CreateDirectoryTree(path);
        return rc == ERROR_SUCCESS || rc == ERROR_ALREADY_EXISTS ? S_OK : FromWin32(rc);
    }
    if (flags & KF_FLAG_DONT_VERIFY) return S_OK;
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY))
        return FromWin32(ERROR_FILE_NOT_FOUND);
    return S_OK;
}

}  // namespace kav::shell

using namespace kav::shell;

HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD flags, HANDLE token, PWSTR* ppszPath) {
    if (!ppszPath) return E_INVALIDARG;
    *ppszPath = nullptr;
    const KnownFolder* folder = FindFolder(rfid);
    if (!folder) return E_INVALIDARG;
    UserContext user;
    HRESULT hr = ResolveUser(token, user);
    if (FAILED(hr)) return hr;
    std::u16string path;
    hr = FolderPath(*folder, flags, user, path);
    if (SUCCEEDED(hr)) hr = VerifyFolder(path, flags);
    if (FAILED(hr)) return hr;
    auto* out = static_cast<PWSTR>(CoTaskMemAlloc((path.size() + 1) * sizeof(WCHAR)));
    if (!out) return E_OUTOFMEMORY;
    std::memcpy(out, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    *ppszPath = out;
    return S_OK;
}

HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE token, DWORD dwFlags, LPWSTR pszPath) {
    if (!pszPath) return E_INVALIDARG;
    pszPath[0] = 0;
    const KnownFolder* folder = FindFolderByCsidl(csidl & ~CSIDL_FLAG_MASK);
    // Only SHGFP_TYPE_DEFAULT is looked at in dwFlags; callers pass other bits along unchanged.
    if (!folder) return E_INVALIDARG;
    UserContext user;
    HRESULT hr = ResolveUser(token, user);
    if (FAILED(hr)) return hr;
    DWORD kf = (csidl & CSIDL_FLAG_CREATE ? KF_FLAG_CREATE : 0) |
               (csidl & CSIDL_FLAG_DONT_VERIFY ? KF_FLAG_DONT_VERIFY : 0) |
               (dwFlags & SHGFP_TYPE_DEFAULT ? KF_FLAG_DEFAULT_PATH : 0);
    std::u16string path;
    hr = FolderPath(*folder, kf, user, path);
    if (FAILED(hr)) return hr;
    hr = VerifyFolder(path, kf);
    // A missing folder still gives its path: the caller learns of it through S_FALSE.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) hr = S_FALSE;
    if (FAILED(hr)) return hr;
    std::memcpy(pszPath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return hr;
}

int WINAPI SHCreateDirectoryExW(HWND, LPCWSTR pszPath, const SECURITY_ATTRIBUTES*) {
    if (!pszPath || PathIsRelativeW(pszPath)) return ERROR_BAD_PATHNAME;
    std::u16string path(pszPath);
    while (path.size() > 3 && path.back() == u'\\') path.pop_back();
    DWORD rc = CreateDirectoryTree(path);
    SetLastError(rc);
    return static_cast<int>(rc);
}
