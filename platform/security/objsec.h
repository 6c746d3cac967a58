// The seam between the security area and the areas that own securable objects (files,
// registry keys, services, named kernel objects). Platform-internal: system code uses
// the Win32 security API instead. Descriptors travel as self-relative bytes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/wintypes.h"

namespace kav::security {

// Kernel: kernel objects without a mapping of their own; the named kernel objects have theirs.
enum class ObjectKind { File, Directory, Key, Kernel, Service, Token, Event, Mutex, Semaphore, Timer, Section };

// Descriptor for a new object, as CreatePrivateObjectSecurityEx does it: owner and group from
// the creator's explicit descriptor or the effective token; DACL from the explicit one, else
// the inheritable entries of the parent, else the token's default DACL. parentSd may be empty.
DWORD AssignDescriptor(const std::vector<BYTE>& parentSd, const void* creatorSd, ObjectKind kind,
                       std::vector<BYTE>& out);
// The descriptor an object would have had, created under parentSd by SYSTEM with no explicit
// descriptor: for objects whose own descriptor is missing or damaged.
DWORD InheritAsSystem(const std::vector<BYTE>& parentSd, ObjectKind kind, std::vector<BYTE>& out);
// True when sd parses as a self-relative descriptor (every offset and length checked).
bool ValidDescriptor(const std::vector<BYTE>& sd);

// Checks the thread's effective token (impersonation, else process token) against sd.
// desired may hold generic bits and MAXIMUM_ALLOWED. backupIntent: the caller asked for backup
// semantics (FILE_FLAG_BACKUP_SEMANTICS, REG_OPTION_BACKUP_RESTORE), so enabled SeBackup/SeRestore
// privileges grant read/write. An empty sd grants everything. Returns ERROR_SUCCESS or
// ERROR_ACCESS_DENIED; *granted holds the mapped granted mask.
DWORD CheckAccess(const std::vector<BYTE>& sd, ACCESS_MASK desired, ObjectKind kind, bool backupIntent,
                  ACCESS_MASK* granted);

// A descriptor parsed once, for stores whose many objects share a few descriptors (a hive's
// keys share its sk cells): checks against it skip parsing. Never null; a descriptor that does
// not parse is kept as such and denies, as CheckAccess does.
class CPreparedDescriptor;
std::shared_ptr<const CPreparedDescriptor> PrepareDescriptor(const std::vector<BYTE>& sd);
// CheckAccess against a prepared descriptor, with the same answers.
DWORD CheckAccess(const CPreparedDescriptor& sd, ACCESS_MASK desired, ObjectKind kind, bool backupIntent,
                  ACCESS_MASK* granted);

// What the effective token is as far as access checks and new objects' descriptors go: equal
// values mean equal answers, so areas may key decisions they cache on it. Any change of the
// token (privileges, owner, default DACL) or of the token in effect gives a new value.
struct TokenVersion {
    ULONGLONG modifiedId = 0;
    int type = 0, level = 0;
    bool operator==(const TokenVersion&) const = default;
};
TokenVersion EffectiveTokenVersion();

// CheckAccess through the calling thread's memory of its last answers (accessmemo.cpp), keyed
// by the descriptor's bytes and the token's version: a walk opens object after object under the
// few descriptors a tree holds, and evaluating the access list is most of an open. (The registry
// keeps its answers beside its prepared descriptors.)
DWORD CheckAccessRemembered(const std::vector<BYTE>& sd, ACCESS_MASK desired, ObjectKind kind,
                            bool backupIntent, ACCESS_MASK* granted);

// True when the effective token holds the named privilege (e.g. u"SeBackupPrivilege") enabled.
bool PrivilegeEnabled(const char16_t* privilegeName);
// Whether the effective token holds SeBackupPrivilege and SeRestorePrivilege enabled, in one look
// (every backup-intent open asks both).
void BackupRestoreEnabled(bool& backup, bool& restore);
// True when the effective token holds the privilege at all, enabled or not: calls that enable
// it for themselves (CreateSymbolicLinkW) need only that.
bool PrivilegeHeld(const char16_t* privilegeName);

// Named-object providers behind GetNamedSecurityInfoW/SetNamedSecurityInfoW.
// The files area registers for SE_FILE_OBJECT, the registry for SE_REGISTRY_KEY.
class INamedObjectSecurity {
public:
    virtual ~INamedObjectSecurity() = default;
    virtual DWORD GetDescriptor(const std::u16string& name, std::vector<BYTE>& sd) = 0;
    virtual DWORD SetDescriptor(const std::u16string& name, const std::vector<BYTE>& sd) = 0;
    // Children's names (full), for inheritance propagation; empty for leaf objects.
    virtual DWORD Children(const std::u16string& name, std::vector<std::u16string>& children) = 0;
    virtual bool IsContainer(const std::u16string& name) = 0;
};
// objectType is an SE_OBJECT_TYPE value. The provider must outlive the process's use of it.
void RegisterNamedObjectSecurity(int objectType, INamedObjectSecurity* provider);

}  // namespace kav::security
