// The profile service: the profiles directory, the default and public profiles of a new
// machine, a user's ProfileList entry and local folder (made from the default profile), the
// user's hives under HKU, Volatile Environment, and the userenv queries.
#include <cstring>

#include "core/core.h"
#include "core/kernel.h"
#include "core/strings.h"
#include "eventlog/eventlog.h"
#include "files/files.h"
#include "logon/internal.h"
#include "registry/registry.h"
#include "security/security.h"

using namespace kav::core;

namespace kav::logon {

namespace {

// Folders of a new profile, relative to its root. Hidden ones carry the flag.
const struct {
    const char16_t* path;
    bool hidden;
} kProfileFolders[] = {
    {u"AppData", true},
    {u"AppData\\Roaming", false},
    {u"AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup", false},
    {u"AppData\\Roaming\\Microsoft\\Windows\\Recent", false},
    {u"AppData\\Roaming\\Microsoft\\Windows\\SendTo", false},
    {u"AppData\\Roaming\\Microsoft\\Windows\\Templates", false},
    {u"AppData\\Roaming\\Microsoft\\Windows\\Network Shortcuts", false},
    {u"AppData\\Roaming\\Microsoft\\Windows\\Printer Shortcuts", false},
    {u"AppData\\Local", false},
    {u"AppData\\Local\\Temp", false},
    {u"AppData\\Local\\Microsoft\\Windows\\History", false},
    {u"AppData\\Local\\Microsoft\\Windows\\INetCache", false},
    {u"AppData\\Local\\Microsoft\\Windows\\INetCookies", false},
    {u"AppData\\LocalLow", false},
    {u"Contacts", false},
    {u"Desktop", false},
    {u"Documents", false},
    {u"Downloads", false},
    {u"Favorites", false},
    {u"Links", false},
    {u"Music", false},
    {u"Pictures", false},
    {u"Saved Games", false},
    {u"Searches", false},
    {u"Videos", false},
};

// The junctions Windows keeps in a profile for the folder names of older versions.
const struct {
    const char16_t* link;
    const char16_t* target;
} kProfileJunctions[] = {
    {u"Application Data", u"AppData\\Roaming"},
    {u"Cookies", u"AppData\\Local\\Microsoft\\Windows\\INetCookies"},
    {u"Local Settings", u"AppData\\Local"},
    {u"My Documents", u"Documents"},
    {u"NetHood", u"AppData\\Roaming\\Microsoft\\Windows\\Network Shortcuts"},
    {u"PrintHood", u"AppData\\Roaming\\Microsoft\\Windows\\Printer Shortcuts"},
    {u"Recent", u"AppData\\Roaming\\Microsoft\\Windows\\Recent"},
    {u"SendTo", u"AppData\\Roaming\\Microsoft\\Windows\\SendTo"},
    {u"Start Menu", u"AppData\\Roaming\\Microsoft\\Windows\\Start Menu"},
    {u"Templates", u"AppData\\Roaming\\Microsoft\\Windows\\Templates"},
    {u"AppData\\Local\\Application Data", u"AppData\\Local"},
    {u"AppData\\Local\\History", u"AppData\\Local\\Microsoft\\Windows\\History"},
    {u"AppData\\Local\\Temporary Internet Files", u"AppData\\Local\\Microsoft\\Windows\\INetCache"},
    {u"Documents\\My Music", u"Music"},
    {u"Documents\\My Pictures", u"Pictures"},
    {u"Documents\\My Videos", u"Videos"},
};

const char16_t* const kPublicFolders[] = {u"Desktop", u"Documents", u"Downloads",
                                          u"Music",   u"Pictures",  u"Videos"};

struct RegKey {
    HKEY h = nullptr;
    ~RegKey() {
        if (h) RegCloseKey(h);
    }
};

DWORD SetText(HKEY key, const char16_t* name, const std::u16string& value, DWORD type = REG_SZ) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

DWORD SetDword(HKEY key, const char16_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

std::u16string QueryText(HKEY key, const char16_t* name) {
    WCHAR buf[1024];
    DWORD size = sizeof(buf) - sizeof(WCHAR), type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return u"";
    buf[size / sizeof(WCHAR)] = 0;
    return buf;
}

std::u16string Expand(const std::u16string& s) {
    DWORD n = ExpandEnvironmentStringsW(s.c_str(), nullptr, 0);
    std::u16string out(n, u'\0');
    ExpandEnvironmentStringsW(s.c_str(), out.data(), n);
    if (!out.empty()) out.pop_back();
    return out;
}

bool IsDirectory(const std::u16string& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates every missing folder of `path`.
DWORD MakeFolders(const std::u16string& path) {
    for (size_t pos = path.find(u'\\', 3);; pos = path.find(u'\\', pos + 1)) {
        std::u16string part = path.substr(0, pos);
        if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return GetLastError();
        if (pos == std::u16string::npos) return ERROR_SUCCESS;
    }
}

DWORD MakeJunction(const std::u16string& link, const std::u16string& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) {
        // Already there from an earlier run or a copied profile: leave it.
        return GetLastError() == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : GetLastError();
    }
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    std::u16string substitute = u"\\??\\" + target;
    std::vector<BYTE> buffer(16 + (substitute.size() + target.size() + 2) * sizeof(WCHAR));
    auto* r = reinterpret_cast<REPARSE_DATA_BUFFER*>(buffer.data());
    r->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    r->ReparseDataLength = static_cast<USHORT>(buffer.size() - 8);
    auto& mp = r->MountPointReparseBuffer;
    mp.SubstituteNameOffset = 0;
    mp.SubstituteNameLength = static_cast<USHORT>(substitute.size() * sizeof(WCHAR));
    mp.PrintNameOffset = static_cast<USHORT>((substitute.size() + 1) * sizeof(WCHAR));
    mp.PrintNameLength = static_cast<USHORT>(target.size() * sizeof(WCHAR));
    WCHAR* text = mp.PathBuffer;
    std::memcpy(text, substitute.c_str(), (substitute.size() + 1) * sizeof(WCHAR));
    std::memcpy(text + substitute.size() + 1, target.c_str(), (target.size() + 1) * sizeof(WCHAR));
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                              nullptr, 0, &returned, nullptr);
    DWORD rc = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    if (rc == ERROR_SUCCESS) SetFileAttributesW(link.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    return rc;
}

// Copies a profile folder; junctions are not followed (the skeleton makes the new ones).
DWORD CopyTree(const std::u16string& from, const std::u16string& to) {
    if (!CreateDirectoryW(to.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return GetLastError();
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((from + u"\\*").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : GetLastError();
    DWORD rc = ERROR_SUCCESS;
    do {
        std::u16string name = fd.cFileName;
        if (name == u"." || name == u".." || (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        std::u16string src = from + u"\\" + name, dst = to + u"\\" + name;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            rc = CopyTree(src, dst);
            if (rc == ERROR_SUCCESS) SetFileAttributesW(dst.c_str(), fd.dwFileAttributes);
        } else if (!CopyFileW(src.c_str(), dst.c_str(), TRUE) && GetLastError() != ERROR_FILE_EXISTS) {
            rc = GetLastError();
        }
    } while (rc == ERROR_SUCCESS && FindNextFileW(find, &fd));
    FindClose(find);
    return rc;
}

// Replaces the DACL of a profile folder or hive with one for SYSTEM, Administrators and the user,
// owned by the user, and lets it flow to everything below.
DWORD GrantToUser(const std::u16string& name, SE_OBJECT_TYPE type, const std::u16string& sid) {
    std::u16string rights = type == SE_FILE_OBJECT ? u"FA" : u"KA";
    std::u16string inherit = type == SE_FILE_OBJECT ? u"OICI" : u"CI";
    std::u16string sddl = u"O:" + sid + u"D:P(A;" + inherit + u";" + rights + u";;;SY)(A;" + inherit + u";" +
                          rights + u";;;BA)(A;" + inherit + u";" + rights + u";;;" + sid + u")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return GetLastError();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    std::u16string object = name;
    DWORD rc = SetNamedSecurityInfoW(
        object.data(), type,
        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, owner,
        nullptr, dacl, nullptr);
    LocalFree(sd);
    return rc;
}

void ReportProfileEvent(DWORD id, WORD type, const std::vector<std::u16string>& strings) {
    HANDLE source = RegisterEventSourceW(nullptr, u"User Profile Service");
    if (!source) return;
    std::vector<LPCWSTR> ptrs;
    for (const auto& s : strings) ptrs.push_back(s.c_str());
    ReportEventW(source, type, 0, id, nullptr, static_cast<WORD>(ptrs.size()), 0, ptrs.data(), nullptr);
    DeregisterEventSource(source);
}

// The profile service runs in its own SYSTEM process with the backup and restore privileges on.
class CProfileServiceScope {
public:
    explicit CProfileServiceScope(CSessionManager& sessions) : m_scope(sessions.m_profileHost) {}

private:
    CThreadScope m_scope;
};

void SplitFileTime(LONGLONG t, DWORD& low, DWORD& high) {
    low = static_cast<DWORD>(t & 0xFFFFFFFF);
    high = static_cast<DWORD>(static_cast<ULONGLONG>(t) >> 32);
}

// A folder name for a new profile: the user name, then user.DOMAIN, then user.DOMAIN.000...
std::u16string NewProfileFolder(const Session& s) {
    std::u16string base = ProfilesDirectory() + u"\\" + s.user;
    if (!IsDirectory(base)) return base;
    std::u16string withDomain =
        base + u"." + (s.domain.empty() ? CurrentMachine()->Config().ComputerName() : s.domain);
    if (!IsDirectory(withDomain)) return withDomain;
    for (int i = 0; i < 1000; ++i) {
        char suffix[16];  // room for any int, which is what the compiler checks against
        std::snprintf(suffix, sizeof(suffix), ".%03d", i);
        std::u16string candidate = withDomain + Utf8To16(suffix);
        if (!IsDirectory(candidate)) return candidate;
    }
    return withDomain + u".999";
}

// Set in a ProfileList entry while its new folder is being built. The entry (with the folder's
// name) reaches the disk before the folder is made and the flag is cleared, durably, before the
// logon goes on: a process killed in between leaves a folder no one has used, which the next
// logon builds again under the same name instead of making a second profile.
constexpr DWORD kStateNewLocal = 0x0004;

// Removes a folder tree; junctions go as links, their targets stay.
DWORD RemoveTree(const std::u16string& root) {
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((root + u"\\*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::u16string name = fd.cFileName;
            if (name == u"." || name == u"..") continue;
            std::u16string child = root + u"\\" + name;
            SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            bool folder = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
            if (folder && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                if (DWORD rc = RemoveTree(child)) {
                    FindClose(find);
                    return rc;
                }
            } else if (!(folder ? RemoveDirectoryW(child.c_str()) : DeleteFileW(child.c_str()))) {
                DWORD rc = GetLastError();
                FindClose(find);
                return rc;
            }
        } while (FindNextFileW(find, &fd));
        FindClose(find);
    }
    SetFileAttributesW(root.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!RemoveDirectoryW(root.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND &&
        GetLastError() != ERROR_PATH_NOT_FOUND)
        return GetLastError();
    return ERROR_SUCCESS;
}

bool QueryDword(HKEY key, const char16_t* name, DWORD& value) {
    DWORD type = 0, size = sizeof(value);
    return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
           type == REG_DWORD;
}

// A new local profile from the default user profile: the entry first (durable), then the folder,
// then the entry marked complete (durable). `path` is the entry's folder, or empty for a new name.
DWORD CreateLocalProfile(HKEY entry, const Session& s, std::u16string& path) {
    DWORD rc;
    if (path.empty()) path = NewProfileFolder(s);
    if ((rc = SetText(entry, u"ProfileImagePath", path, REG_EXPAND_SZ)) != ERROR_SUCCESS) return rc;
    PSID sid = nullptr;
    if (ConvertStringSidToSidW(s.sid.c_str(), &sid)) {
        RegSetValueExW(entry, u"Sid", 0, REG_BINARY, static_cast<const BYTE*>(sid), GetLengthSid(sid));
        LocalFree(sid);
    }
    SetDword(entry, u"Flags", 0);
    if ((rc = SetDword(entry, u"State", kStateNewLocal)) != ERROR_SUCCESS) return rc;
    if ((rc = RegFlushKey(entry)) != ERROR_SUCCESS) return rc;
    // Whatever is at the entry's name was left by a build that did not finish.
    if ((rc = RemoveTree(path)) != ERROR_SUCCESS) return rc;
    std::u16string defaultProfile = ProfilesDirectory() + u"\\Default";
    if ((rc = CopyTree(defaultProfile, path)) != ERROR_SUCCESS) return rc;
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_DIRECTORY);
    if ((rc = CreateProfileSkeleton(path)) != ERROR_SUCCESS) return rc;
    if ((rc = GrantToUser(path, SE_FILE_OBJECT, s.sid)) != ERROR_SUCCESS) return rc;
    if ((rc = SetDword(entry, u"State", 0)) != ERROR_SUCCESS) return rc;
    return RegFlushKey(entry);
}

}  // namespace

std::u16string ProfilesDirectory() {
    RegKey key;
    std::u16string value;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileListKey, 0, KEY_READ, &key.h) == ERROR_SUCCESS)
        value = QueryText(key.h, u"ProfilesDirectory");
    return value.empty() ? u"C:\\Users" : Expand(value);
}

std::u16string TokenSid(const std::shared_ptr<KObject>& token) {
    if (!token) return u"S-1-5-18";
    HANDLE h = InsertHandle(token, TOKEN_QUERY);
    if (!h) return u"";
    BYTE buffer[256];
    DWORD size = 0;
    std::u16string out;
    if (GetTokenInformation(h, TokenUser, buffer, sizeof(buffer), &size)) {
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) out = text;
        LocalFree(text);
    }
    CloseHandle(h);
    return out;
}

DWORD CreateProfileSkeleton(const std::u16string& root) {
    for (const auto& f : kProfileFolders) {
        std::u16string path = root + u"\\" + f.path;
        if (DWORD rc = MakeFolders(path)) return rc;
        if (f.hidden) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
    }
    for (const auto& j : kProfileJunctions)
        if (DWORD rc = MakeJunction(root + u"\\" + j.link, root + u"\\" + j.target)) return rc;
    return ERROR_SUCCESS;
}

DWORD PrepareProfiles(CMachine& machine) {
    RegKey list;
    DWORD rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProfileListKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               &list.h, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    const struct {
        const char16_t* name;
        const char16_t* value;
    } kRootValues[] = {{u"ProfilesDirectory", u"%SystemDrive%\\Users"},
                       {u"Default", u"%SystemDrive%\\Users\\Default"},
                       {u"Public", u"%SystemDrive%\\Users\\Public"},
                       {u"ProgramData", u"%SystemDrive%\\ProgramData"}};
    for (const auto& v : kRootValues)
        if (QueryText(list.h, v.name).empty() &&
            (rc = SetText(list.h, v.name, v.value, REG_EXPAND_SZ)) != ERROR_SUCCESS)
            return rc;
    RegKey system;
    if (RegCreateKeyExW(list.h, u"S-1-5-18", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &system.h, nullptr) ==
            ERROR_SUCCESS &&
        QueryText(system.h, u"ProfileImagePath").empty()) {
        SetText(system.h, u"ProfileImagePath", u"%systemroot%\\system32\\config\\systemprofile",
                REG_EXPAND_SZ);
        SetDword(system.h, u"Flags", 12);
        SetDword(system.h, u"State", 0);
    }

    std::u16string users = ProfilesDirectory();
    if ((rc = MakeFolders(users)) != ERROR_SUCCESS) return rc;
    std::u16string defaultProfile = users + u"\\Default";
    if ((rc = MakeFolders(defaultProfile)) != ERROR_SUCCESS) return rc;
    SetFileAttributesW(defaultProfile.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
    if ((rc = CreateProfileSkeleton(defaultProfile)) != ERROR_SUCCESS) return rc;
    for (const char16_t* f : kPublicFolders)
        if ((rc = MakeFolders(users + u"\\Public\\" + f)) != ERROR_SUCCESS) return rc;
    (void)machine;
    return ERROR_SUCCESS;
}

namespace {

// The profile service's hold on the user's hives while the profile is loaded (Session::userHive).
// Opened through the backup privilege: the hive's root descriptor comes from the user's file.
void HoldHives(Session& s) {
    std::u16string classes = s.sid + u"_Classes";
    if (!s.userHive)
        RegOpenKeyExW(HKEY_USERS, s.sid.c_str(), REG_OPTION_BACKUP_RESTORE, KEY_READ, &s.userHive);
    if (!s.classesHive)
        RegOpenKeyExW(HKEY_USERS, classes.c_str(), REG_OPTION_BACKUP_RESTORE, KEY_READ, &s.classesHive);
}
void ReleaseHives(Session& s) {
    for (HKEY* hold : {&s.userHive, &s.classesHive}) {
        if (*hold) RegCloseKey(*hold);
        *hold = nullptr;
    }
}

}  // namespace

DWORD LoadProfile(CMachine& machine, DWORD sessionId) {
    CSessionManager* sessions = SessionsOf(machine);
    auto s = sessions ? sessions->Find(sessionId) : nullptr;
    if (!s) return ERROR_CTX_WINSTATION_NOT_FOUND;
    if (!s->token || s->sid.empty()) return ERROR_NO_TOKEN;
    CProfileServiceScope scope(*sessions);

    RegKey entry;
    std::u16string entryPath = std::u16string(kProfileListKey) + u"\\" + s->sid;
    DWORD rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, entryPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               &entry.h, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string path = Expand(QueryText(entry.h, u"ProfileImagePath"));
    DWORD state = 0;
    bool building = QueryDword(entry.h, u"State", state) && (state & kStateNewLocal);
    // Windows gives the hives to the user only when it makes the profile: a profile someone else
    // prepared (from a template, say) keeps the security its hives came with.
    const bool created = path.empty() || building || !IsDirectory(path);
    if (created) {
        if ((rc = CreateLocalProfile(entry.h, *s, path)) != ERROR_SUCCESS) return rc;
    }
    SetDword(entry.h, u"State", 0);
    DWORD low, high;
    SplitFileTime(NowFileTime(), low, high);
    SetDword(entry.h, u"LocalProfileLoadTimeLow", low);
    SetDword(entry.h, u"LocalProfileLoadTimeHigh", high);

    // A hive left loaded by an earlier session is used as it is, as Windows does.
    RegKey probe;
    if (RegOpenKeyExW(HKEY_USERS, s->sid.c_str(), 0, KEY_READ, &probe.h) != ERROR_SUCCESS) {
        rc = RegLoadKeyW(HKEY_USERS, s->sid.c_str(), (path + u"\\NTUSER.DAT").c_str());
        if (rc != ERROR_SUCCESS) return rc;
        if (created) GrantToUser(u"USERS\\" + s->sid, SE_REGISTRY_KEY, s->sid);
    }
    std::u16string classes = s->sid + u"_Classes";
    RegKey probeClasses;
    if (RegOpenKeyExW(HKEY_USERS, classes.c_str(), 0, KEY_READ, &probeClasses.h) != ERROR_SUCCESS) {
        std::u16string usrClass = path + u"\\AppData\\Local\\Microsoft\\Windows\\UsrClass.dat";
        MakeFolders(path + u"\\AppData\\Local\\Microsoft\\Windows");
        // The classes hive is made at the first load that misses it, and is then the user's.
        const bool newClasses = created || GetFileAttributesW(usrClass.c_str()) == INVALID_FILE_ATTRIBUTES;
        rc = RegLoadKeyW(HKEY_USERS, classes.c_str(), usrClass.c_str());
        if (rc != ERROR_SUCCESS) return rc;
        if (newClasses) GrantToUser(u"USERS\\" + classes, SE_REGISTRY_KEY, s->sid);
    }
    HoldHives(*s);
    std::lock_guard<std::mutex> g(sessions->m_lock);
    s->profilePath = path;
    s->profileLoaded = true;
    s->classesLoaded = true;
    return ERROR_SUCCESS;
}

DWORD WriteVolatileEnvironment(CMachine& machine, DWORD sessionId) {
    CSessionManager* sessions = SessionsOf(machine);
    auto s = sessions ? sessions->Find(sessionId) : nullptr;
    if (!s) return ERROR_CTX_WINSTATION_NOT_FOUND;
    if (!s->profileLoaded) return ERROR_FILE_NOT_FOUND;
    CProfileServiceScope scope(*sessions);
    RegKey key;
    std::u16string path = s->sid + u"\\Volatile Environment";
    DWORD rc = RegCreateKeyExW(HKEY_USERS, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                               nullptr, &key.h, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string domain = s->domain.empty() ? machine.Config().ComputerName() : s->domain;
    std::u16string drive = s->profilePath.substr(0, 2);
    const std::pair<const char16_t*, std::u16string> values[] = {
        {u"APPDATA", s->profilePath + u"\\AppData\\Roaming"},
        {u"HOMEDRIVE", drive},
        {u"HOMEPATH", s->profilePath.substr(2)},
        {u"LOCALAPPDATA", s->profilePath + u"\\AppData\\Local"},
        {u"LOGONSERVER", u"\\\\" + machine.Config().ComputerName()},
        {u"USERDOMAIN", domain},
        {u"USERDOMAIN_ROAMINGPROFILE", domain},
        {u"USERNAME", s->user},
        {u"USERPROFILE", s->profilePath},
    };
    for (const auto& [name, value] : values)
        if ((rc = SetText(key.h, name, value)) != ERROR_SUCCESS) return rc;
    RegKey perSession;
    std::u16string id = Utf8To16(std::to_string(s->id));
    rc = RegCreateKeyExW(key.h, id.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                         &perSession.h, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    SetText(perSession.h, u"SESSIONNAME", s->winStation);
    if (!s->clientName.empty()) SetText(perSession.h, u"CLIENTNAME", s->clientName);
    return ERROR_SUCCESS;
}

DWORD UnloadProfile(CMachine& machine, DWORD sessionId) {
    CSessionManager* sessions = SessionsOf(machine);
    auto s = sessions ? sessions->Find(sessionId) : nullptr;
    if (!s) return ERROR_CTX_WINSTATION_NOT_FOUND;
    if (!s->profileLoaded) return ERROR_SUCCESS;
    CProfileServiceScope scope(*sessions);
    {
        RegKey key;
        if (RegOpenKeyExW(HKEY_USERS, s->sid.c_str(), 0, KEY_READ, &key.h) == ERROR_SUCCESS)
            RegFlushKey(key.h);
    }
    ReleaseHives(*s);
    std::u16string classes = s->sid + u"_Classes";
    DWORD rcClasses = s->classesLoaded ? RegUnLoadKeyW(HKEY_USERS, classes.c_str()) : ERROR_SUCCESS;
    DWORD rcUser = RegUnLoadKeyW(HKEY_USERS, s->sid.c_str());
    if (rcClasses == ERROR_FILE_NOT_FOUND) rcClasses = ERROR_SUCCESS;
    if (rcUser == ERROR_FILE_NOT_FOUND) rcUser = ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> g(sessions->m_lock);
        if (rcClasses == ERROR_SUCCESS) s->classesLoaded = false;
        if (rcUser == ERROR_SUCCESS) s->profileLoaded = s->classesLoaded;
    }
    RegKey entry;
    std::u16string entryPath = std::u16string(kProfileListKey) + u"\\" + s->sid;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, entryPath.c_str(), 0, KEY_SET_VALUE, &entry.h) == ERROR_SUCCESS) {
        DWORD low, high;
        SplitFileTime(NowFileTime(), low, high);
        SetDword(entry.h, u"LocalProfileUnloadTimeLow", low);
        SetDword(entry.h, u"LocalProfileUnloadTimeHigh", high);
    }
    DWORD rc = rcUser != ERROR_SUCCESS ? rcUser : rcClasses;
    if (rc != ERROR_SUCCESS) {
        // Windows keeps a hive that is still in use loaded and says so (User Profile Service 1530).
        ReportProfileEvent(1530, EVENTLOG_WARNING_TYPE, {s->user, s->sid});
    }
    return rc;
}

}  // namespace kav::logon

using namespace kav::logon;

namespace {

BOOL CopyOutPath(const std::u16string& path, LPWSTR buffer, LPDWORD size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD needed = static_cast<DWORD>(path.size() + 1);
    if (!buffer || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, path.c_str(), needed * sizeof(WCHAR));
    *size = needed;
    return TRUE;
}

}  // namespace

BOOL WINAPI GetProfilesDirectoryW(LPWSTR dir, LPDWORD size) {
    return CopyOutPath(ProfilesDirectory(), dir, size);
}

BOOL WINAPI GetDefaultUserProfileDirectoryW(LPWSTR dir, LPDWORD size) {
    RegKey key;
    std::u16string value;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileListKey, 0, KEY_READ, &key.h) == ERROR_SUCCESS)
        value = QueryText(key.h, u"Default");
    return CopyOutPath(value.empty() ? ProfilesDirectory() + u"\\Default" : Expand(value), dir, size);
}

BOOL WINAPI GetUserProfileDirectoryW(HANDLE token, LPWSTR dir, LPDWORD size) {
    auto object = ReferenceHandle(token, ObjectType::Token);
    if (!object) return FALSE;
    std::u16string sid = TokenSid(object);
    RegKey entry;
    std::u16string path;
    std::u16string entryPath = std::u16string(kProfileListKey) + u"\\" + sid;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, entryPath.c_str(), 0, KEY_READ, &entry.h) == ERROR_SUCCESS)
        path = Expand(QueryText(entry.h, u"ProfileImagePath"));
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return CopyOutPath(path, dir, size);
}
