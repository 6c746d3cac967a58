// The service database and its handles: OpenSCManagerW, CreateServiceW, OpenServiceW,
// ChangeServiceConfig(2)W, QueryServiceConfigW, DeleteService, CloseServiceHandle. The database
// is HKLM\SYSTEM\CurrentControlSet\Services as Windows keeps it; the manager reads and writes it
// as services.exe, whatever the caller's identity, once the caller's access has been checked.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/kernel.h"
#include "core/lasterror.h"
#include "core/strings.h"
#include "registry/registry.h"
#include "security/security.h"
#include "services/internal.h"

using namespace kav::core;
using namespace kav::services;

namespace kav::services {

namespace {

// Turns Win32 service calls into reads and writes of registry values, and ties them to in-memory
// records through counted handles. Rights are settled when a handle is opened, and later calls
// test the rights stored with it. A database call then takes the manager's m_lock, enters
// CManagerScope and works through ReadConfig and WriteConfig, which move a ServiceConfig to and
// from the registry. Deletion has two steps: DeleteService marks the record, and MaybeDeleteLocked
// removes key and record once the service is stopped and its last handle is closed.
constexpr const char16_t* kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";
// Rights a caller who is not an administrator may hold, as the default descriptors of the
// manager and of services grant authenticated users.
constexpr DWORD kUserManagerRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
constexpr DWORD kUserServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                     SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                     SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

// Closes the key at scope exit, so the many early returns below need no cleanup of their own. Open
// calls write straight into h, and null means there is nothing to close.
struct RegKey {
    HKEY h = nullptr;
    ~RegKey() {
        if (h) RegCloseKey(h);
    }
};

DWORD SetDword(HKEY key, const char16_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// The stored size counts the terminating null: "abc" is written as (3 + 1) * 2 = 8 bytes.
// WriteConfig passes REG_EXPAND_SZ for ImagePath, and QueryText accepts both string types when
// reading back.
DWORD SetText(HKEY key, const char16_t* name, const std::u16string& value, DWORD type = REG_SZ) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// Each string gets its own null and one more null ends the list, so {"A", "B"} becomes A, 0, B, 0,
// 0: five units, 10 bytes. An empty string inside the list would read back as its end.
DWORD SetMulti(HKEY key, const char16_t* name, const std::vector<std::u16string>& values) {
    std::u16string block;
    for (const auto& v : values) block += v + u'\0';
    block.push_back(u'\0');
    return RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(block.data()),
                          static_cast<DWORD>(block.size() * sizeof(char16_t)));
}

// Asks for the size first, then fetches the data into a buffer of that size. A false result covers
// a missing value as well as a failed read, and the Query helpers that use it turn both into an
// empty result.
bool QueryRaw(HKEY key, const char16_t* name, DWORD& type, std::vector<BYTE>& data) {
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    data.resize(size);
    return RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS;
}

std::u16string QueryText(HKEY key, const char16_t* name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!QueryRaw(key, name, type, data) || (type != REG_SZ && type != REG_EXPAND_SZ)) return u"";
    std::u16string s(reinterpret_cast<const char16_t*>(data.data()), data.size() / sizeof(char16_t));
    // Registry strings may or may not carry their terminator. Cutting at the first null handles
    // both, because without one find returns npos and substr keeps the whole string.
    return s.substr(0, s.find(u'\0'));
}

// Undoes SetMulti. For A, 0, B, 0, 0 the loop takes "A" at 0 and "B" at 2, then finds an empty
// string at 4 and stops there.
std::vector<std::u16string> QueryMulti(HKEY key, const char16_t* name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    std::vector<std::u16string> out;
    if (!QueryRaw(key, name, type, data) || type != REG_MULTI_SZ) return out;
    std::u16string s(reinterpret_cast<const char16_t*>(data.data()), data.size() / sizeof(char16_t));
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find(u'\0', start);
        // A block that lacks its final nulls still yields its last string, which then runs to the
        // end of the data.
        if (end == std::u16string::npos) end = s.size();
        if (end == start) break;
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The default stands in for a missing value, one of another type and one too large for four bytes.
// ReadConfig relies on this to treat optional values as unset.
DWORD QueryDword(HKEY key, const char16_t* name, DWORD def) {
    DWORD type = 0, value = 0, size = sizeof(value);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        return def;
    return value;
}

// Runs the database work as services.exe, so that the caller's identity plays no part once its
// access to the manager has been checked.
class CManagerScope {
public:
    explicit CManagerScope(CServiceManager& manager) : m_scope(manager.m_scmProcess) {}

private:
    CThreadScope m_scope;
};

// Tests for LocalSystem (S-1-5-18) and the Administrators group (S-1-5-32-544). The null token
// means the calling thread's effective identity, so this must run before a CManagerScope is
// entered; inside one it would test the manager instead of the caller.
bool CallerIsAdministrator() {
    static const char16_t* const kPrivileged[] = {u"S-1-5-18", u"S-1-5-32-544"};
    for (const char16_t* text : kPrivileged) {
        PSID sid = nullptr;
        // A SID that can't be converted, or a membership test that fails, counts as not a member,
        // so an error here never grants administrator rights.
        if (!ConvertStringSidToSidW(text, &sid)) continue;
        BOOL member = FALSE;
        BOOL ok = CheckTokenMembership(nullptr, sid, &member);
        LocalFree(sid);
        if (ok && member) return true;
    }
    return false;
}

// The name becomes one component of a registry path, where a backslash would reach into a subkey.
// The limit of 256 characters plus a terminator also fits the 260-character buffers used to
// enumerate the keys.
bool ValidServiceName(const char16_t* name) {
    if (!name || !*name) return false;
    size_t n = std::char_traits<char16_t>::length(name);
    if (n > 256) return false;
    return std::none_of(name, name + n, [](char16_t c) { return c == u'\\' || c == u'/'; });
}

// Walks a double-null-terminated block: for A, 0, B, 0, 0 it steps over each string and its null,
// then stops at the empty string. A null pointer and an empty block both give an empty list. The
// caller must supply the final extra null, since nothing else bounds the walk.
std::vector<std::u16string> SplitMultiString(LPCWSTR block) {
    std::vector<std::u16string> out;
    if (!block) return out;
    while (*block) {
        std::u16string s = block;
        out.push_back(s);
        block += s.size() + 1;
    }
    return out;
}

SC_HANDLE ToSc(HANDLE h) {
    return reinterpret_cast<SC_HANDLE>(h);
}
HANDLE FromSc(SC_HANDLE h) {
    return reinterpret_cast<HANDLE>(h);
}

// Resolves a service handle and checks that it carries `needed`.
std::shared_ptr<KServiceHandle> ServiceFromHandle(SC_HANDLE h, DWORD needed) {
    DWORD granted = 0;
    auto object = ReferenceHandleAs<KServiceHandle>(FromSc(h), ObjectType::Service, &granted);
    if (!object) return nullptr;
    // The handle must carry all the needed bits, not just one of them.
    if ((granted & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The returned shared_ptr keeps the handle object, and through it the record, alive for the
    // whole call even if another thread closes the handle meanwhile.
    return object;
}

// Built word by word because a 64-bit structure has wider pointers and can't be copied as it is.
// The two zero words stand where the message and command pointers would be; ChangeServiceConfig2W
// stores those texts as separate values. The header is five words, hence the actions' offset of
// 0x14 (20) bytes. Two actions give 5 + 2 * 2 = 9 words, or 36 bytes.
std::vector<BYTE> FailureActionsBlob(const SERVICE_FAILURE_ACTIONSW& fa) {
    // The layout Windows stores: the structure with 32-bit pointer fields, then the actions.
    std::vector<DWORD> words = {fa.dwResetPeriod, 0, 0, fa.cActions, fa.cActions ? 0x14u : 0u};
    for (DWORD i = 0; i < fa.cActions; ++i) {
        words.push_back(static_cast<DWORD>(fa.lpsaActions[i].Type));
        words.push_back(fa.lpsaActions[i].Delay);
    }
    std::vector<BYTE> blob(words.size() * sizeof(DWORD));
    std::memcpy(blob.data(), words.data(), blob.size());
    return blob;
}

}  // namespace

std::u16string ServiceKeyPath(const std::u16string& name) {
    return std::u16string(kServicesKey) + u"\\" + name;
}

// Fills a ServiceConfig from the service's key, with defaults for absent values. It takes no lock
// and changes no identity itself: the callers here that work for a program hold m_lock and are
// inside a CManagerScope. c may be partly overwritten when an error is returned.
DWORD ReadConfig(const std::u16string& name, ServiceConfig& c, std::u16string* storedName) {
    RegKey key;
    DWORD rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, KEY_READ, &key.h);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (rc != ERROR_SUCCESS) return rc;
    // A key without a Type value is not a service (event-log sources live beside them).
    c.type = QueryDword(key.h, u"Type", 0);
    if (c.type == 0) return ERROR_SERVICE_DOES_NOT_EXIST;
    c.start = QueryDword(key.h, u"Start", SERVICE_DEMAND_START);
    c.errorControl = QueryDword(key.h, u"ErrorControl", SERVICE_ERROR_NORMAL);
    c.imagePath = QueryText(key.h, u"ImagePath");
    c.displayName = QueryText(key.h, u"DisplayName");
    c.group = QueryText(key.h, u"Group");
    c.account = QueryText(key.h, u"ObjectName");
    c.description = QueryText(key.h, u"Description");
    c.dependencies = QueryMulti(key.h, u"DependOnService");
    c.tag = QueryDword(key.h, u"Tag", 0);
    c.sidType = QueryDword(key.h, u"ServiceSidType", SERVICE_SID_TYPE_NONE);
    // Opening a key ignores case and doesn't tell how the key is spelled, so the parent's subkeys
    // are searched for the match. A caller asking for "myservice" gets "MyService" back if the key
    // was created that way. If the search finds nothing, the caller's spelling stands.
    if (storedName) {
        // The name as created: the key's own spelling.
        *storedName = name;
        RegKey parent;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &parent.h) == ERROR_SUCCESS) {
            WCHAR buf[260];
            for (DWORD i = 0;; ++i) {
                // The call takes the buffer size in n and returns the name's length in it, so n
                // must be set afresh on each pass.
                DWORD n = 260;
                if (RegEnumKeyExW(parent.h, i, buf, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                    break;
                if (EqualNoCase(std::u16string(buf, n), name)) {
                    *storedName = std::u16string(buf, n);
                    break;
                }
            }
        }
    }
    return ERROR_SUCCESS;
}

// Writes the whole configuration and stops at the first error, leaving the values already written.
// CreateInDatabase therefore deletes the key when this fails. With create false, a missing key is
// an error and isn't made anew.
DWORD WriteConfig(const std::u16string& name, const ServiceConfig& c, bool create) {
    RegKey key;
    DWORD disposition = 0;
    DWORD rc =
        create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, nullptr, 0,
                                 KEY_ALL_ACCESS, nullptr, &key.h, &disposition)
               : RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, KEY_ALL_ACCESS, &key.h);
    if (rc != ERROR_SUCCESS) return rc;
    if ((rc = SetDword(key.h, u"Type", c.type)) != ERROR_SUCCESS) return rc;
    if ((rc = SetDword(key.h, u"Start", c.start)) != ERROR_SUCCESS) return rc;
    if ((rc = SetDword(key.h, u"ErrorControl", c.errorControl)) != ERROR_SUCCESS) return rc;
    if ((rc = SetText(key.h, u"ImagePath", c.imagePath, REG_EXPAND_SZ)) != ERROR_SUCCESS) return rc;
    // An empty display name or account leaves the stored value alone, unlike an empty group or
    // dependency list, which deletes its value below.
    if (!c.displayName.empty() && (rc = SetText(key.h, u"DisplayName", c.displayName)) != ERROR_SUCCESS)
        return rc;
    if (!c.account.empty() && (rc = SetText(key.h, u"ObjectName", c.account)) != ERROR_SUCCESS) return rc;
    // The result of deleting the value is ignored on purpose: most often there is none to delete,
    // and rc still holds the success of the previous step.
    if (!c.group.empty())
        rc = SetText(key.h, u"Group", c.group);
    else
        RegDeleteValueW(key.h, u"Group");
    if (rc != ERROR_SUCCESS) return rc;
    if (!c.dependencies.empty())
        rc = SetMulti(key.h, u"DependOnService", c.dependencies);
    else
        RegDeleteValueW(key.h, u"DependOnService");
    if (rc == ERROR_SUCCESS && c.tag) rc = SetDword(key.h, u"Tag", c.tag);
    // A registration is on disk when the call returns: a program installed and then killed must
    // not find its service gone at the next boot (nor a deleted one back).
    if (rc == ERROR_SUCCESS) rc = RegFlushKey(key.h);
    return rc;
}

// After a deletion the service's own key is gone and can't be flushed, so the parent key is
// flushed to put the removal on disk.
DWORD FlushServices() {
    RegKey services;
    DWORD rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services.h);
    return rc == ERROR_SUCCESS ? RegFlushKey(services.h) : rc;
}

// Removes the stored password and then the key with its subkeys. RegDeleteTreeW on a named subkey
// normally takes the key itself too, so the second call may find nothing. Not found counts as
// success, which also lets CreateInDatabase call this after a create that never made the key.
DWORD DeleteConfig(const std::u16string& name) {
    DeleteServicePassword(name);
    LSTATUS rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str());
    if (rc == ERROR_SUCCESS) rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str());
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    return rc == ERROR_SUCCESS ? FlushServices() : rc;
}

// Lists the subkeys that ReadConfig accepts as services, so keys without a Type value are left
// out. Each name costs a full read of its configuration. The result is empty if the parent key
// can't be opened.
std::vector<std::u16string> ServiceNames() {
    std::vector<std::u16string> names;
    RegKey parent;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &parent.h) != ERROR_SUCCESS)
        return names;
    WCHAR buf[260];
    for (DWORD i = 0;; ++i) {
        DWORD n = 260;
        if (RegEnumKeyExW(parent.h, i, buf, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::u16string name(buf, n);
        ServiceConfig c;
        if (ReadConfig(name, c) == ERROR_SUCCESS) names.push_back(name);
    }
    return names;
}

// Looks up by upper-cased name, so different spellings share one record. The map lookup inserts an
// empty slot, which is filled here as a stopped service. The first caller's spelling becomes the
// record's name, which is why OpenServiceW passes the stored spelling and not the program's.
std::shared_ptr<ServiceRecord> CServiceManager::RecordLocked(const std::u16string& name) {
    auto& slot = m_records[UpperCase(name)];
    if (!slot) {
        slot = std::make_shared<ServiceRecord>();
        slot->name = name;
        slot->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        slot->status.dwCurrentState = SERVICE_STOPPED;
    }
    return slot;
}

// Three conditions must hold at once: marked for deletion, no open handle, stopped. Since any of
// them can become true last, this is called after a change to one of them and does nothing until
// the others hold.
void MaybeDeleteLocked(CServiceManager& manager, ServiceRecord& record) {
    if (!record.deletePending || record.openHandles > 0 || record.status.dwCurrentState != SERVICE_STOPPED)
        return;
    {
        CManagerScope scope(manager);
        DeleteConfig(record.name);
    }
    // Drops the map's reference, which may be the last one. A caller that uses the record
    // afterwards must hold its own shared_ptr, as KServiceHandle does in m_record.
    manager.m_records.erase(UpperCase(record.name));
}

// Gives back the count taken in NewServiceHandle and finishes a pending deletion. It takes m_lock,
// which isn't recursive, so a service handle must not be closed by a thread that already holds
// that lock.
void KServiceHandle::OnLastHandleClosed() {
    if (!m_manager || !m_record) return;
    std::lock_guard<std::mutex> g(m_manager->m_lock);
    --m_record->openHandles;
    MaybeDeleteLocked(*m_manager, *m_record);
}

}  // namespace kav::services

// ---- Win32 entry points ----------------------------------------------------------------------------

namespace {

// Call with m_lock held, because openHandles is changed here without further locking. access must
// already be free of generic bits, as it is stored with the handle and later compared bit by bit.
// The count goes up before the handle exists and is taken back if the insert fails, so a failed
// open can't hold up a deletion.
SC_HANDLE NewServiceHandle(CServiceManager& manager, const std::shared_ptr<ServiceRecord>& record,
                           DWORD access) {
    auto object = std::make_shared<KServiceHandle>();
    object->m_manager = &manager;
    object->m_record = record;
    ++record->openHandles;
    HANDLE h = InsertHandle(object, access);
    if (!h) {
        --record->openHandles;
        return nullptr;
    }
    return ToSc(h);
}

bool ManagerHandleAllows(SC_HANDLE h, DWORD needed) {
    DWORD granted = 0;
    if (!ReferenceHandle(FromSc(h), ObjectType::SCManager, &granted)) return false;
    if ((granted & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// Replaces generic rights by the service rights they stand for and strips the generic bits, which
// the later checks don't know. GENERIC_WRITE becomes SERVICE_CHANGE_CONFIG | READ_CONTROL; the
// first is outside kUserServiceRights, so OpenServiceW refuses it to a caller who isn't an
// administrator.
DWORD MapServiceAccess(DWORD access) {
    if (access & GENERIC_ALL) access |= SERVICE_ALL_ACCESS;
    if (access & GENERIC_READ)
        access |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;
    if (access & GENERIC_WRITE) access |= SERVICE_CHANGE_CONFIG | READ_CONTROL;
    if (access & GENERIC_EXECUTE)
        access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
    if (access & MAXIMUM_ALLOWED) access |= SERVICE_ALL_ACCESS;
    return access & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED);
}

// Works like MapServiceAccess but adds SC_MANAGER_CONNECT to any request. Even a handle opened
// with access 0 can therefore be passed to OpenServiceW.
DWORD MapManagerAccess(DWORD access) {
    if (access & GENERIC_ALL) access |= SC_MANAGER_ALL_ACCESS;
    if (access & GENERIC_READ)
        access |= SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
    if (access & GENERIC_WRITE)
        access |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL;
    if (access & GENERIC_EXECUTE) access |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL;
    if (access & MAXIMUM_ALLOWED) access |= SC_MANAGER_ALL_ACCESS;
    return (access & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED)) |
           SC_MANAGER_CONNECT;
}

}  // namespace

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machineName, LPCWSTR database, DWORD access) {
    CMachine* machine = CurrentMachine();
    CServiceManager* manager = CurrentManager();
    if (!machine || !manager) return FailNull(RPC_S_SERVER_UNAVAILABLE);
    if (machineName && *machineName) {
        // Accepts this machine's own name with or without leading backslashes, so "\\PC" and "PC"
        // are the same. Another name is reported as an unreachable server.
        std::u16string name = machineName;
        while (!name.empty() && name[0] == u'\\') name.erase(0, 1);
        if (!EqualNoCase(name, machine->Config().ComputerName())) return FailNull(RPC_S_SERVER_UNAVAILABLE);
    }
    if (database && !EqualNoCase(database, SERVICES_ACTIVE_DATABASEW))
        return FailNull(ERROR_DATABASE_DOES_NOT_EXIST);
    access = MapManagerAccess(access);
    // Must follow the mapping, since a generic bit is itself outside kUserManagerRights. A plain
    // user's GENERIC_READ passes because each right it maps to is in that set; GENERIC_WRITE adds
    // SC_MANAGER_CREATE_SERVICE and needs an administrator.
    if ((access & ~kUserManagerRights) && !CallerIsAdministrator()) return FailNull(ERROR_ACCESS_DENIED);
    HANDLE h = InsertHandle(std::make_shared<KScManagerHandle>(), access);
    return h ? ToSc(h) : nullptr;
}

namespace {
DWORD CreateInDatabase(CServiceManager& manager, const std::u16string& name, ServiceConfig& c, bool wantTag,
                       const std::u16string& password);
}

// Checks the arguments before taking the lock, has CreateInDatabase store the service, then makes
// the record and its first handle. The requested access isn't checked again: the handle must carry
// SC_MANAGER_CREATE_SERVICE, which OpenSCManagerW grants to administrators.
SC_HANDLE WINAPI CreateServiceW(SC_HANDLE scm, LPCWSTR name, LPCWSTR displayName, DWORD access, DWORD type,
                                DWORD startType, DWORD errorControl, LPCWSTR binaryPath, LPCWSTR group,
                                LPDWORD tagId, LPCWSTR dependencies, LPCWSTR account, LPCWSTR password) {
    CServiceManager* manager = CurrentManager();
    if (!manager) return FailNull(ERROR_INVALID_HANDLE);
    if (!ManagerHandleAllows(scm, SC_MANAGER_CREATE_SERVICE)) return nullptr;
    if (!ValidServiceName(name)) return FailNull(ERROR_INVALID_NAME);
    // The interactive flag may be combined with a service type, so it is masked off before the
    // comparison. The configuration keeps the full type, while the record's status gets the base
    // type.
    DWORD baseType = type & ~SERVICE_INTERACTIVE_PROCESS;
    bool driver = baseType == SERVICE_KERNEL_DRIVER || baseType == SERVICE_FILE_SYSTEM_DRIVER;
    bool win32 = baseType == SERVICE_WIN32_OWN_PROCESS || baseType == SERVICE_WIN32_SHARE_PROCESS;
    if (!driver && !win32) return FailNull(ERROR_INVALID_PARAMETER);
    // Boot and system start belong to drivers only.
    if (startType > SERVICE_DISABLED || (!driver && startType < SERVICE_AUTO_START))
        return FailNull(ERROR_INVALID_PARAMETER);
    if (errorControl > SERVICE_ERROR_CRITICAL) return FailNull(ERROR_INVALID_PARAMETER);
    if (!binaryPath || !*binaryPath) return FailNull(ERROR_INVALID_PARAMETER);
    // Only drivers take a tag; Windows refuses one for a service outside a load-order group.
    if (tagId && (!group || !*group)) return FailNull(ERROR_INVALID_PARAMETER);

    ServiceConfig c;
    c.type = type;
    c.start = startType;
    c.errorControl = errorControl;
    c.imagePath = binaryPath;
    // A service without a display name is shown under its own name, which then takes part in the
    // duplicate check like any other display name.
    c.displayName = displayName && *displayName ? displayName : name;
    c.group = group ? group : u"";
    c.dependencies = SplitMultiString(dependencies);
    c.account = driver ? u"" : (account && *account ? account : u"LocalSystem");

    // Held from the duplicate check to the new handle, so two callers can't both find the same
    // name free, and the service can't be deleted in between.
    std::lock_guard<std::mutex> g(manager->m_lock);
    DWORD rc = CreateInDatabase(*manager, name, c, tagId != nullptr, password ? password : u"");
    if (rc != ERROR_SUCCESS) return FailNull(rc);
    if (tagId) *tagId = c.tag;
    auto record = manager->RecordLocked(name);
    record->status.dwServiceType = baseType;
    return NewServiceHandle(*manager, record, MapServiceAccess(access));
}

namespace {
// Runs as services.exe; the handle goes to the caller afterwards.
DWORD CreateInDatabase(CServiceManager& manager, const std::u16string& name, ServiceConfig& c, bool wantTag,
                       const std::u16string& password) {
    CManagerScope scope(manager);
    ServiceConfig existing;
    // A service marked for deletion keeps its key until its last handle closes. Its name is still
    // taken, but the caller gets a different error and can tell that it will become free.
    if (ReadConfig(name, existing) == ERROR_SUCCESS) {
        auto it = manager.m_records.find(UpperCase(name));
        return it != manager.m_records.end() && it->second->deletePending ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                                          : ERROR_SERVICE_EXISTS;
    }
    // The new display name must match neither another service's display name nor its key name,
    // ignoring case.
    for (const auto& other : ServiceNames()) {
        ServiceConfig oc;
        if (ReadConfig(other, oc) == ERROR_SUCCESS &&
            (EqualNoCase(oc.displayName, c.displayName) || EqualNoCase(other, c.displayName)))
            return ERROR_DUPLICATE_SERVICE_NAME;
    }
    // Takes the highest tag in the group plus one: tags 1 and 3 give 4, and the first tagged
    // service of a group gets 1. CreateServiceW has already made sure that the group isn't empty.
    if (wantTag) {
        DWORD maxTag = 0;
        for (const auto& other : ServiceNames()) {
            ServiceConfig oc;
            if (ReadConfig(other, oc) == ERROR_SUCCESS && EqualNoCase(oc.group, c.group))
                maxTag = std::max(maxTag, oc.tag);
        }
        c.tag = maxTag + 1;
    }
    DWORD rc = WriteConfig(name, c, true);
    if (rc == ERROR_SUCCESS) rc = StoreServicePassword(name, password);
    // Undoes a half-finished creation, so that no service is left behind with part of its values
    // or without its password.
    if (rc != ERROR_SUCCESS) DeleteConfig(name);
    return rc;
}
}  // namespace

// A service marked for deletion can still be opened, and each such handle puts off its removal.
SC_HANDLE WINAPI OpenServiceW(SC_HANDLE scm, LPCWSTR name, DWORD access) {
    CServiceManager* manager = CurrentManager();
    if (!manager) return FailNull(ERROR_INVALID_HANDLE);
    if (!ManagerHandleAllows(scm, SC_MANAGER_CONNECT)) return nullptr;
    if (!name || !*name) return FailNull(ERROR_INVALID_NAME);
    access = MapServiceAccess(access);
    if ((access & ~kUserServiceRights) && !CallerIsAdministrator()) return FailNull(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> g(manager->m_lock);
    ServiceConfig c;
    std::u16string stored;
    DWORD rc;
    {
        // The manager's identity covers the registry read and nothing more. The block ends before
        // NewServiceHandle, so the handle is made for the calling program.
        CManagerScope scope(*manager);
        // A name that breaks the rules can't belong to a service, so it is reported as one that
        // doesn't exist.
        rc = ValidServiceName(name) ? ReadConfig(name, c, &stored) : ERROR_SERVICE_DOES_NOT_EXIST;
    }
    if (rc != ERROR_SUCCESS) return FailNull(rc == ERROR_SERVICE_DOES_NOT_EXIST ? rc : rc);
    auto record = manager->RecordLocked(stored);
    // The configured type may have changed since the record was made. It is taken over only while
    // the service is stopped, so a running one keeps reporting the type it has in its record.
    if (record->status.dwCurrentState == SERVICE_STOPPED)
        record->status.dwServiceType = c.type & ~SERVICE_INTERACTIVE_PROCESS;
    return NewServiceHandle(*manager, record, access);
}

// Reads the stored configuration, lays the given arguments over it and writes it back, under
// m_lock so that no other change slips in between. SERVICE_NO_CHANGE and null pointers leave a
// setting as it was.
BOOL WINAPI ChangeServiceConfigW(SC_HANDLE h, DWORD type, DWORD startType, DWORD errorControl,
                                 LPCWSTR binaryPath, LPCWSTR group, LPDWORD tagId, LPCWSTR dependencies,
                                 LPCWSTR account, LPCWSTR password, LPCWSTR displayName) {
    auto service = ServiceFromHandle(h, SERVICE_CHANGE_CONFIG);
    if (!service) return FALSE;
    CServiceManager& manager = *service->m_manager;
    std::lock_guard<std::mutex> g(manager.m_lock);
    if (service->m_record->deletePending) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    CManagerScope scope(manager);
    ServiceConfig c;
    DWORD rc = ReadConfig(service->m_record->name, c);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    if (type != SERVICE_NO_CHANGE) c.type = type;
    if (startType != SERVICE_NO_CHANGE) c.start = startType;
    if (errorControl != SERVICE_NO_CHANGE) c.errorControl = errorControl;
    // The check runs on the merged result, not on the arguments alone. Changing a boot-start
    // driver to a Win32 type without also giving a new start type is refused, because the stored
    // start isn't valid for it.
    bool driver = (c.type & SERVICE_DRIVER) != 0;
    if (c.start > SERVICE_DISABLED || (!driver && c.start < SERVICE_AUTO_START) ||
        c.errorControl > SERVICE_ERROR_CRITICAL)
        return Fail(ERROR_INVALID_PARAMETER);
    if (binaryPath) c.imagePath = binaryPath;
    if (group) c.group = group;
    // An empty block differs from null: it gives an empty list, and WriteConfig then deletes the
    // DependOnService value.
    if (dependencies) c.dependencies = SplitMultiString(dependencies);
    if (account) c.account = *account ? account : u"LocalSystem";
    if (displayName) c.displayName = displayName;
    rc = WriteConfig(service->m_record->name, c, false);
    if (rc == ERROR_SUCCESS && password) rc = StoreServicePassword(service->m_record->name, password);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    if (tagId) *tagId = c.tag;
    return TRUE;
}

// Writes single values next to those of WriteConfig, without reading the rest of the
// configuration. The level is checked before info is cast, because it decides which structure info
// points to.
BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE h, DWORD level, LPVOID info) {
    auto service = ServiceFromHandle(h, SERVICE_CHANGE_CONFIG);
    if (!service) return FALSE;
    if (level != SERVICE_CONFIG_DESCRIPTION && level != SERVICE_CONFIG_FAILURE_ACTIONS &&
        level != SERVICE_CONFIG_SERVICE_SID_INFO)
        return Fail(ERROR_INVALID_LEVEL);
    if (!info) return Fail(ERROR_INVALID_PARAMETER);
    CServiceManager& manager = *service->m_manager;
    std::lock_guard<std::mutex> g(manager.m_lock);
    if (service->m_record->deletePending) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    CManagerScope scope(manager);
    RegKey key;
    DWORD rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(service->m_record->name).c_str(), 0,
                             KEY_ALL_ACCESS, &key.h);
    if (rc != ERROR_SUCCESS) return Fail(rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc);
    if (level == SERVICE_CONFIG_DESCRIPTION) {
        auto* d = static_cast<SERVICE_DESCRIPTIONW*>(info);
        if (!d->lpDescription) return TRUE;  // null: no change
        rc = *d->lpDescription ? SetText(key.h, u"Description", d->lpDescription)
                               : RegDeleteValueW(key.h, u"Description");
        // Clearing a description that was never set is not an error.
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
        auto* fa = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
        if (fa->cActions && !fa->lpsaActions) return Fail(ERROR_INVALID_PARAMETER);
        // All the action types are checked before anything is written, so a bad entry leaves the
        // stored actions unchanged.
        for (DWORD i = 0; i < fa->cActions; ++i)
            if (fa->lpsaActions[i].Type > SC_ACTION_RUN_COMMAND) return Fail(ERROR_INVALID_PARAMETER);
        // A null array keeps the stored actions. A non-null array with a count of zero replaces
        // them with a header of five words and no actions.
        if (fa->lpsaActions) {
            std::vector<BYTE> blob = FailureActionsBlob(*fa);
            rc = RegSetValueExW(key.h, u"FailureActions", 0, REG_BINARY, blob.data(),
                                static_cast<DWORD>(blob.size()));
        }
        if (rc == ERROR_SUCCESS && fa->lpRebootMsg) rc = SetText(key.h, u"RebootMessage", fa->lpRebootMsg);
        if (rc == ERROR_SUCCESS && fa->lpCommand) rc = SetText(key.h, u"FailureCommand", fa->lpCommand);
    } else {
        auto* sid = static_cast<SERVICE_SID_INFO*>(info);
        if (sid->dwServiceSidType != SERVICE_SID_TYPE_NONE &&
            sid->dwServiceSidType != SERVICE_SID_TYPE_UNRESTRICTED &&
            sid->dwServiceSidType != SERVICE_SID_TYPE_RESTRICTED)
            return Fail(ERROR_INVALID_PARAMETER);
        rc = SetDword(key.h, u"ServiceSidType", sid->dwServiceSidType);
    }
    if (rc == ERROR_SUCCESS) rc = RegFlushKey(key.h);
    return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

// Returns the structure and its strings in one caller-supplied block. A program can call it first
// with no buffer to learn the size from needed, then again with enough room.
BOOL WINAPI QueryServiceConfigW(SC_HANDLE h, LPQUERY_SERVICE_CONFIGW config, DWORD size, LPDWORD needed) {
    auto service = ServiceFromHandle(h, SERVICE_QUERY_CONFIG);
    if (!service) return FALSE;
    if (!needed) return Fail(ERROR_INVALID_ADDRESS);
    ServiceConfig c;
    DWORD rc;
    {
        // The lock covers the registry read alone; the rest works on the local copy c.
        std::lock_guard<std::mutex> g(service->m_manager->m_lock);
        CManagerScope scope(*service->m_manager);
        rc = ReadConfig(service->m_record->name, c);
    }
    if (rc != ERROR_SUCCESS) return Fail(rc);
    std::u16string deps;
    for (const auto& d : c.dependencies) deps += d + u'\0';
    deps.push_back(u'\0');
    // Must stay in the same order as fields below, since the two arrays are matched by index.
    const std::u16string* texts[] = {&c.imagePath, &c.group, &deps, &c.account, &c.displayName};
    DWORD total = sizeof(QUERY_SERVICE_CONFIGW);
    // Counts a terminator for each string: an 8-character path takes (8 + 1) * 2 = 18 bytes. deps
    // already holds its own closing nulls and gets one more here, which does no harm to a reader
    // of the list.
    for (const auto* t : texts) total += static_cast<DWORD>((t->size() + 1) * sizeof(WCHAR));
    *needed = total;
    if (!config || size < total) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // The strings start right behind the structure, and the pointers in it point into the same
    // buffer, so they are valid as long as the caller keeps that buffer.
    auto* out = reinterpret_cast<WCHAR*>(config + 1);
    LPWSTR* fields[] = {&config->lpBinaryPathName, &config->lpLoadOrderGroup, &config->lpDependencies,
                        &config->lpServiceStartName, &config->lpDisplayName};
    for (size_t i = 0; i < 5; ++i) {
        *fields[i] = out;
        std::copy(texts[i]->begin(), texts[i]->end(), out);
        out += texts[i]->size();
        *out++ = 0;
    }
    config->dwServiceType = c.type;
    config->dwStartType = c.start;
    config->dwErrorControl = c.errorControl;
    config->dwTagId = c.tag;
    return TRUE;
}

// The handle used here normally counts as open, so the service usually goes away when that handle
// is closed. The call to MaybeDeleteLocked at the end matters when another thread has closed it
// since it was looked up.
BOOL WINAPI DeleteService(SC_HANDLE h) {
    auto service = ServiceFromHandle(h, DELETE);
    if (!service) return FALSE;
    CServiceManager& manager = *service->m_manager;
    std::lock_guard<std::mutex> g(manager.m_lock);
    auto& record = *service->m_record;
    if (record.deletePending) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    record.deletePending = true;
    {
        // Windows marks the database entry at once (DeleteFlag) and removes it later.
        CManagerScope scope(manager);
        RegKey key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(record.name).c_str(), 0, KEY_SET_VALUE,
                          &key.h) == ERROR_SUCCESS)
            SetDword(key.h, u"DeleteFlag", 1);
    }
    MaybeDeleteLocked(manager, record);
    return TRUE;
}

// Serves both manager and service handles and refuses other kinds, so a file handle passed by
// mistake stays open. For a service handle, closing the last one leads to OnLastHandleClosed;
// m_lock isn't held here, as that method takes it.
BOOL WINAPI CloseServiceHandle(SC_HANDLE h) {
    HANDLE raw = FromSc(h);
    auto object = ReferenceAnyHandle(raw);
    if (!object || (object->Type() != ObjectType::SCManager && object->Type() != ObjectType::Service))
        return Fail(ERROR_INVALID_HANDLE);
    // Lets go of the reference used for the type check before closing, so this call doesn't keep
    // the object alive.
    object.reset();
    return CloseHandle(raw);
}
