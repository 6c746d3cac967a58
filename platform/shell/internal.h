// Shell-private declarations: the known-folder table, the user a query is for, and folder
// resolution through the user's registry.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace kav::shell {

struct KnownFolder {
    const KNOWNFOLDERID* id;
    int csidl;                    // -1: none
    bool perUser;                 // resolved through User Shell Folders
    const char16_t* value;        // User Shell Folders value name (per-user folders)
    const KNOWNFOLDERID* parent;  // default location is relative to this folder, else to the profile
    const char16_t* relative;     // default path below the parent or profile
    const char16_t* fixed;        // fixed path of common folders; null: placed by the machine
};

const std::vector<KnownFolder>& KnownFolders();
const KnownFolder* FindFolder(const KNOWNFOLDERID& id);
const KnownFolder* FindFolderByCsidl(int csidl);

// The user a query is for: from a token handle, else the calling thread's effective token.
struct UserContext {
    std::u16string sid;
    std::u16string name;
    std::u16string profile;
    HKEY hive = nullptr;  // HKU\<sid> when loaded; owned
    ~UserContext();
};
HRESULT ResolveUser(HANDLE token, UserContext& user);

const char16_t* const kUserShellFolders =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
const char16_t* const kShellFolders =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// The folder's path for the user: its current location (registry, else default) or, with
// KF_FLAG_DEFAULT_PATH, its default one. No existence check.
HRESULT FolderPath(const KnownFolder& folder, DWORD flags, UserContext& user, std::u16string& path);
// Checks existence (KF_FLAG_DONT_VERIFY skips, KF_FLAG_CREATE creates).
HRESULT VerifyFolder(const std::u16string& path, DWORD flags);
// Expands %USERPROFILE%, %APPDATA%, %LOCALAPPDATA%, %USERNAME% for the user, then the system variables.
std::u16string ExpandForUser(const std::u16string& text, UserContext& user);
// The reverse for storing: a path under the profile becomes %USERPROFILE%\...
std::u16string UnexpandForUser(const std::u16string& path, const UserContext& user);
bool EqualPath(const std::u16string& a, const std::u16string& b);
bool PathUnder(const std::u16string& path, const std::u16string& base);  // strictly below base
DWORD CreateDirectoryTree(const std::u16string& path);

void RegisterKnownFolderManager();

}  // namespace kav::shell
