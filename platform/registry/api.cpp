// Win32 registry entry points. Each validates its arguments, resolves the key handle (or a
// predefined root) under the registry lock, checks the handle's granted access, acts on the
// tree and reports the change to watchers and observers.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>

#include "core/core.h"
#include "core/threadkept.h"
#include "registry/hive/regf.h"
#include "registry/internal.h"

using namespace kav::registry;
namespace core = kav::core;

namespace {

using Lock = std::lock_guard<core::CRecursiveLock>;

// A resolved key: the node and the access the caller holds on it. A handle's object holds its
// node, so a call through a handle takes no reference of its own to it (each is an atomic
// operation, and every call resolves a handle).
struct KeyRef {
    KeyNode* node = nullptr;  // held by `handle` when set, else by `hold`
    std::shared_ptr<KeyNode> hold;
    ACCESS_MASK granted = 0;
    // The handle's object, null for predefined roots and keys found below a handle. Held by
    // `object`, or for a read call by the handle table while the registry lock is held.
    KKey* handle = nullptr;
    std::shared_ptr<KKey> object;

    void Hold(std::shared_ptr<KeyNode> n) {
        hold = std::move(n);
        node = hold.get();
    }
    const std::shared_ptr<KeyNode>& Shared() const { return hold || !handle ? hold : handle->m_node; }
};

bool IsPredefined(HKEY h) {
    auto v = static_cast<ULONG_PTR>(reinterpret_cast<uintptr_t>(h));
    return v >= static_cast<ULONG_PTR>(reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT)) &&
           v <= static_cast<ULONG_PTR>(reinterpret_cast<uintptr_t>(HKEY_CURRENT_CONFIG));
}

std::u16string PredefinedPath(HKEY h) {
    if (h == HKEY_LOCAL_MACHINE) return u"\\REGISTRY\\MACHINE";
    if (h == HKEY_USERS) return u"\\REGISTRY\\USER";
    if (h == HKEY_CLASSES_ROOT) return u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes";
    if (h == HKEY_CURRENT_CONFIG)
        return u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current";
    return u"";
}

// Must be called with the registry lock held.
DWORD ResolveKey(CRegistry& reg, HKEY h, ACCESS_MASK needed, KeyRef& out) {
    if (IsPredefined(h)) {
        std::shared_ptr<KeyNode> node;
        if (h == HKEY_CURRENT_USER) {
            // The effective user's hive when loaded; otherwise the default user's, as for SYSTEM.
            std::u16string sid = EffectiveUserSid();
            if (!sid.empty()) node = reg.Lookup(u"\\REGISTRY\\USER\\" + sid);
            if (!node) node = reg.Lookup(u"\\REGISTRY\\USER\\.DEFAULT");
        } else if (h == HKEY_PERFORMANCE_DATA) {
            return ERROR_CALL_NOT_IMPLEMENTED;
        } else {
            node = reg.Lookup(PredefinedPath(h));
        }
        if (!node) return ERROR_FILE_NOT_FOUND;
        // A predefined handle is opened with MAXIMUM_ALLOWED for the caller on first use.
        ACCESS_MASK granted = 0;
        if (CheckKeyAccess(*node, MAXIMUM_ALLOWED, false, &granted) != ERROR_SUCCESS) granted = 0;
        if ((granted & needed) != needed) return ERROR_ACCESS_DENIED;
        out.Hold(std::move(node));
        out.granted = granted;
        return ERROR_SUCCESS;
    }
    ACCESS_MASK granted = 0;
    auto key = core::ReferenceHandleAs<KKey>(reinterpret_cast<HANDLE>(h), core::ObjectType::Key, &granted);
    if (!key) return ERROR_INVALID_HANDLE;
    if (key->m_node->deleted) return ERROR_KEY_DELETED;
    if ((key->m_granted & needed) != needed) return ERROR_ACCESS_DENIED;
    out.node = key->m_node.get();
    out.hold.reset();
    out.granted = key->m_granted;
    out.handle = key.get();
    out.object = std::move(key);
    return ERROR_SUCCESS;
}

std::shared_ptr<CRegistry> Registry() {
    CRegistry* reg = CurrentRegistry();
    return reg ? reg->shared_from_this() : nullptr;
}

// One call on one key, holding the registry lock while it lasts. A key handle brings its own
// registry, so only a predefined root looks the machine's up; either way the handle is looked up
// once. `registry` (the first member) outlives the lock and `key`.
struct KeyCall {
    std::shared_ptr<CRegistry> registry;
    KeyRef key;
    std::unique_lock<core::CRecursiveLock> lock;

    CRegistry* Begin(HKEY h, ACCESS_MASK needed, DWORD& rc) {
        if (IsPredefined(h)) {
            registry = Registry();
            if (!registry) return rc = ERROR_INVALID_HANDLE, nullptr;
            lock = std::unique_lock(registry->m_lock);
            rc = ResolveKey(*registry, h, needed, key);
            return registry.get();
        }
        auto object = core::ReferenceHandleAs<KKey>(reinterpret_cast<HANDLE>(h), core::ObjectType::Key);
        if (!object) {
            // Without a registry every handle is invalid; with one, so is a handle not a key's.
            return rc = ERROR_INVALID_HANDLE, nullptr;
        }
        CRegistry* reg = object->m_registry.get();
        lock = std::unique_lock(reg->m_lock);
        key.handle = object.get();
        key.object = std::move(object);
        return Check(reg, needed, rc);
    }

    // Begin for a call that only reads, and so can neither run an observer nor close a handle:
    // the key object is left to the handle table. The registry lock is taken while the table
    // still holds the object; its last handle closes under that lock (KKey::OnLastHandleClosed),
    // and any other end of it takes the lock too (KKey::~KKey), so it stays until the call ends.
    // Only when the lock is free: a call never waits for it under the table's spin lock.
    CRegistry* BeginRead(HKEY h, ACCESS_MASK needed, DWORD& rc) {
        core::KProcess* process = IsPredefined(h) ? nullptr : core::CurrentProcess();
        KKey* found = nullptr;
        if (process) {
            process->m_handles.Visit(reinterpret_cast<HANDLE>(h), [&](core::KObject& object, DWORD) {
                if (object.Type() != core::ObjectType::Key) return;
                auto& k = static_cast<KKey&>(object);
                if (k.m_registry->m_lock.try_lock()) found = &k;
            });
        }
        if (!found) return Begin(h, needed, rc);
        CRegistry* reg = found->m_registry.get();
        lock = std::unique_lock(reg->m_lock, std::adopt_lock);
        key.handle = found;
        return Check(reg, needed, rc);
    }

private:
    CRegistry* Check(CRegistry* reg, ACCESS_MASK needed, DWORD& rc) {
        KKey& k = *key.handle;
        if (k.m_node->deleted) return rc = ERROR_KEY_DELETED, reg;
        if ((k.m_granted & needed) != needed) return rc = ERROR_ACCESS_DENIED, reg;
        key.node = k.m_node.get();
        key.granted = k.m_granted;
        rc = ERROR_SUCCESS;
        return reg;
    }
};

DWORD OpenHandle(CRegistry& reg, std::shared_ptr<KeyNode> node, ACCESS_MASK granted, PHKEY out) {
    // A walk makes and frees one key object per key: its block is kept for the next.
    auto key = std::allocate_shared<KKey>(kav::core::KeptBlockAllocator<KKey, struct KeyObjectBlocks>(),
                                          reg.shared_from_this(), std::move(node), granted);
    HANDLE h = core::InsertHandle(std::move(key), granted);
    if (!h) return GetLastError() ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    *out = reinterpret_cast<HKEY>(h);
    return ERROR_SUCCESS;
}

ACCESS_MASK CleanSam(REGSAM sam) {
    return sam & ~static_cast<ACCESS_MASK>(KEY_WOW64_RES);
}

// Generic rights in key terms, as the key object type maps them.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired) {
    ACCESS_MASK out =
        desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ) out |= KEY_READ;
    if (desired & GENERIC_WRITE) out |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE) out |= KEY_EXECUTE;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) out |= KEY_ALL_ACCESS;
    return out;
}

std::u16string ValueName(LPCWSTR name) {
    return name ? std::u16string(name) : std::u16string();
}

// Opens base\path for an operation that needs `needed` on the target.
DWORD OpenTarget(CRegistry& reg, HKEY base, LPCWSTR subKey, ACCESS_MASK needed, KeyRef& out) {
    std::vector<std::u16string> parts;
    DWORD rc = SplitFoldedPath(subKey, parts);
    if (rc != ERROR_SUCCESS) return rc;
    rc = ResolveKey(reg, base, parts.empty() ? needed : 0, out);
    if (rc != ERROR_SUCCESS || parts.empty()) return rc;
    auto node = reg.FindFolded(*out.node, parts);
    if (!node) return ERROR_FILE_NOT_FOUND;
    ACCESS_MASK granted = 0;
    rc = CheckKeyAccess(*node, needed, false, &granted);
    if (rc != ERROR_SUCCESS) return rc;
    out.Hold(std::move(node));
    out.granted = granted;
    out.handle = nullptr;
    out.object.reset();
    return ERROR_SUCCESS;
}

void SetValue(CRegistry& reg, KeyNode& node, const std::u16string& name, DWORD type, const BYTE* data,
              DWORD cb) {
    std::vector<BYTE> bytes(data, data + cb);
    if (KeyValue* v = node.FindValue(name)) {
        v->type = type;
        v->data = std::move(bytes);
    } else {
        node.AddValue({name, type, std::move(bytes)});
    }
    reg.Touch(node);
    reg.Notify(node, Change::LastSet);
    reg.Observe(RegChangeOp::SetValue, node, name);
}

// Deletes node and everything below it, reporting each key deleted (deepest first).
void DeleteTree(CRegistry& reg, KeyNode& node) {
    std::vector<std::shared_ptr<KeyNode>> children;
    for (auto& [folded, child] : node.Subkeys()) children.push_back(child);
    for (auto& child : children) DeleteTree(reg, *child);
    KeyNode* parent = node.parent;
    reg.Observe(RegChangeOp::DeleteKey, node);
    reg.DeleteSubtree(node);
    reg.Notify(node, Change::Name);
    if (parent) reg.Notify(*parent, Change::Name);
}

bool HoldsHiveRoot(CRegistry& reg, KeyNode& node) {
    if (reg.HiveMountedAt(node) || node.parent == nullptr || node.parent == reg.Root()) return true;
    for (auto& [folded, child] : node.Subkeys())
        if (HoldsHiveRoot(reg, *child)) return true;
    return false;
}

DWORD CopyString(const std::u16string& s, LPWSTR buf, LPDWORD cch) {
    if (!cch) return buf ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    if (!buf || *cch < s.size() + 1) {
        DWORD have = *cch;
        *cch = static_cast<DWORD>(s.size());
        return buf || have < s.size() + 1 ? ERROR_MORE_DATA : ERROR_SUCCESS;
    }
    memcpy(buf, s.data(), s.size() * sizeof(char16_t));
    buf[s.size()] = 0;
    *cch = static_cast<DWORD>(s.size());
    return ERROR_SUCCESS;
}

DWORD CopyData(const BYTE* data, size_t size, LPBYTE buf, LPDWORD cb) {
    if (!cb) return buf ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD have = *cb;
    *cb = static_cast<DWORD>(size);
    if (!buf) return ERROR_SUCCESS;
    if (have < size) return ERROR_MORE_DATA;
    if (size) memcpy(buf, data, size);
    return ERROR_SUCCESS;
}

DWORD CopyData(const std::vector<BYTE>& data, LPBYTE buf, LPDWORD cb) {
    return CopyData(data.data(), data.size(), buf, cb);
}

// Where a read decodes a value still in the hive image, its buffers reused from call to call.
KeyValue& ValueScratch() {
    return kav::core::ThreadKept<KeyValue>::Mine();
}

bool IsMachineOrUsers(CRegistry& reg, KeyNode& node) {
    return node.parent == reg.Root() && node.hive == nullptr;
}

}  // namespace

// ---- Keys -----------------------------------------------------------------------------------------

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    KeyCall call;
    DWORD rc = ERROR_SUCCESS;
    CRegistry* reg = call.BeginRead(hKey, 0, rc);
    KeyRef& base = call.key;
    const DWORD enumerated = base.handle ? base.handle->m_lastEnumCell : kNoCell;
    std::shared_ptr<KeyNode> node;
    if (rc == ERROR_SUCCESS)
        if (const auto* found = base.node->FindEnumerated(enumerated, lpSubKey, kMaxKeyNameChars))
            node = *found;
    if (!node) {
        // Kept per thread: a walk opens every key, and nothing below calls back into an open.
        std::vector<std::u16string>& folded =
            kav::core::ThreadKept<std::vector<std::u16string>, struct OpenedPathParts>::Mine();
        // A bad path fails before a bad handle does.
        if (DWORD split = SplitFoldedPath(lpSubKey, folded); split != ERROR_SUCCESS) return split;
        if (rc != ERROR_SUCCESS) return rc;
        node = reg->FindFolded(*base.node, folded, enumerated);
        if (!node) return ERROR_FILE_NOT_FOUND;
    }
    ACCESS_MASK granted = 0;
    rc = (ulOptions & REG_OPTION_BACKUP_RESTORE)
             ? BackupRestoreAccess(&granted)
             : CheckKeyAccess(*node, CleanSam(samDesired), false, &granted);
    if (rc != ERROR_SUCCESS) return rc;
    return OpenHandle(*reg, std::move(node), granted, phkResult);
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!phkResult || (dwOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK |
                                     REG_OPTION_DONT_VIRTUALIZE)))
        return ERROR_INVALID_PARAMETER;
    auto reg = Registry();
    if (!reg) return ERROR_INVALID_HANDLE;
    Lock g(reg->m_lock);
    std::vector<std::u16string> parts;
    DWORD rc = SplitPath(lpSubKey, parts);
    KeyRef base;
    if (rc == ERROR_SUCCESS) rc = ResolveKey(*reg, hKey, 0, base);
    if (rc != ERROR_SUCCESS) return rc;
    bool backup = dwOptions & REG_OPTION_BACKUP_RESTORE;
    bool isVolatile = dwOptions & REG_OPTION_VOLATILE;
    // Decided before anything is created, so that a refused backup open leaves no new key.
    ACCESS_MASK backupAccess = 0;
    if (backup && (rc = BackupRestoreAccess(&backupAccess)) != ERROR_SUCCESS) return rc;

    std::shared_ptr<KeyNode> node = base.Shared();
    size_t i = 0;
    for (; i < parts.size(); ++i) {
        const std::shared_ptr<KeyNode>* found = node->FindFolded(FoldName(parts[i]));
        if (!found) break;
        node = *found;
    }
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    if (i < parts.size()) {
        // Checked against the parent's descriptor, never the access of a handle held on it: a
        // KEY_READ handle creates where the descriptor allows, as Windows documents.
        if (CheckKeyAccess(*node, KEY_CREATE_SUB_KEY, backup, nullptr) != ERROR_SUCCESS)
            return ERROR_ACCESS_DENIED;
        // The roots above the hives hold only mount points.
        if (node->hive == nullptr && !isVolatile) return ERROR_ACCESS_DENIED;
        if (node->isVolatile && node->hive && !isVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
        const void* creatorSd = lpSecurityAttributes ? lpSecurityAttributes->lpSecurityDescriptor : nullptr;
        for (; i < parts.size(); ++i) {
            bool last = i + 1 == parts.size();
            auto child = reg->NewChild(*node, parts[i], isVolatile, last && lpClass ? lpClass : u"",
                                       AssignKeySecurity(node.get(), last ? creatorSd : nullptr));
            reg->Touch(*node);
            reg->Notify(*node, Change::Name);
            reg->Observe(RegChangeOp::CreateKey, *child);
            node = std::move(child);
        }
        if (node->hive) node->hive->dirty = !isVolatile || node->hive->dirty;
        disposition = REG_CREATED_NEW_KEY;
    }
    ACCESS_MASK granted = 0;
    if (backup) {
        granted = backupAccess;
    } else if (disposition == REG_CREATED_NEW_KEY) {
        granted = MapKeyAccess(CleanSam(samDesired));  // the creator gets what it asked for
    } else {
        rc = CheckKeyAccess(*node, CleanSam(samDesired), false, &granted);
        if (rc != ERROR_SUCCESS) return rc;
    }
    rc = OpenHandle(*reg, node, granted, phkResult);
    if (rc == ERROR_SUCCESS && lpdwDisposition) *lpdwDisposition = disposition;
    // Opening an existing key through the create call is a create to registry callbacks.
    if (rc == ERROR_SUCCESS && disposition == REG_OPENED_EXISTING_KEY)
        reg->Observe({.op = RegChangeOp::CreateKey, .disposition = REG_OPENED_EXISTING_KEY}, *node);
    return rc;
}

LSTATUS WINAPI RegOpenCurrentUser(REGSAM samDesired, PHKEY phkResult) {
    return RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, samDesired, phkResult);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (IsPredefined(hKey)) return ERROR_SUCCESS;  // closing a predefined root is harmless
    return core::CloseHandleOfType(reinterpret_cast<HANDLE>(hKey), core::ObjectType::Key);
}

static LSTATUS DeleteKeyImpl(HKEY hKey, LPCWSTR lpSubKey, bool recursive, bool missingIsNotFound) {
    auto reg = Registry();
    if (!reg) return ERROR_INVALID_HANDLE;
    Lock g(reg->m_lock);
    KeyRef target;
    DWORD rc = OpenTarget(*reg, hKey, lpSubKey, DELETE, target);
    if (rc != ERROR_SUCCESS)
        return rc == ERROR_PATH_NOT_FOUND && missingIsNotFound ? ERROR_FILE_NOT_FOUND : rc;
    KeyNode& node = *target.node;
    if (HoldsHiveRoot(*reg, node)) return ERROR_ACCESS_DENIED;
    if (!recursive && node.SubkeyCount() != 0) return ERROR_ACCESS_DENIED;
    DeleteTree(*reg, node);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return DeleteKeyImpl(hKey, lpSubKey, false, true);
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved) {
    return RegDeleteKeyW(hKey, lpSubKey);
}

LSTATUS WINAPI SHDeleteKeyW(HKEY hkey, LPCWSTR pszSubKey) {
    return DeleteKeyImpl(hkey, pszSubKey, true, true);
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    if (lpSubKey && *lpSubKey) return DeleteKeyImpl(hKey, lpSubKey, true, true);
    // No subkey: empty the key itself of subkeys and values.
    auto reg = Registry();
    if (!reg) return ERROR_INVALID_HANDLE;
    Lock g(reg->m_lock);
    KeyRef key;
    // The handle needs what Windows documents (enumerate, query), and set-value only when the key
    // has values to delete.
    DWORD rc = ResolveKey(*reg, hKey, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, key);
    if (rc != ERROR_SUCCESS) return rc;
    if (!key.node->Values().empty() && !(key.granted & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::vector<std::shared_ptr<KeyNode>> children;
    for (auto& [folded, child] : key.node->Subkeys()) children.push_back(child);
    for (auto& child : children)
        if (HoldsHiveRoot(*reg, *child)) return ERROR_ACCESS_DENIED;
    for (auto& child : children) DeleteTree(*reg, *child);
    std::vector<KeyValue> values;
    values.swap(key.node->Values());
    for (auto& v : values) reg->Observe(RegChangeOp::DeleteValue, *key.node, v.name);
    reg->Touch(*key.node);
    reg->Notify(*key.node, Change::LastSet);
    return ERROR_SUCCESS;
}

namespace {

// The subkey at an index, from a snapshot that keeps enumeration O(1) per call; index order is
// the folded-name order of the hive's subkey index and stays stable while the key is unchanged.
// A handle keeps its snapshot; a predefined root, which has none, builds one in `local`.
const KeyNode* SubkeyAt(KeyRef& key, DWORD index, std::vector<std::shared_ptr<KeyNode>>& local) {
    std::vector<std::shared_ptr<KeyNode>>* list = &local;
    if (key.handle) {
        list = &key.handle->m_enumKeys;
        if (key.handle->m_enumVersion != key.node->subkeyVersion) list->clear();
        key.handle->m_enumVersion = key.node->subkeyVersion;
    }
    if (list->empty()) {
        list->reserve(key.node->Subkeys().size());
        for (auto& [folded, child] : key.node->Subkeys()) list->push_back(child);
    }
    return index < list->size() ? (*list)[index].get() : nullptr;
}

// A level still in the image is enumerated from its index, decoding no key: the index is in
// folded-name order and its keys are as the image holds them, unless one found by name has
// since changed. Gives the index-th subkey's cell (kNoCell past the end, remembered for the
// next open by name), or nothing when the level is to be decoded.
std::optional<DWORD> SubkeyCellInImage(KeyRef& key, DWORD index) {
    const KeyNode& node = *key.node;
    if (!(node.subkeysPending && node.source->SortedIndexes() &&
          (node.LoadedSubkeys().empty() || (node.hive && !node.hive->changed && !node.hive->dirty)))) {
        if (key.handle) {
            key.handle->m_enumCells.clear();
            key.handle->m_lastEnumCell = kNoCell;
        }
        return std::nullopt;
    }
    std::vector<DWORD>& localCells =
        kav::core::ThreadKept<std::vector<DWORD>, struct UnheldEnumCells>::Mine();
    std::vector<DWORD>& cells = key.handle ? key.handle->m_enumCells : localCells;
    // Taken afresh at each first index, as the next pass may meet another level.
    if (index == 0 || cells.empty() || !key.handle) node.source->SubkeyCells(node.sourceCell, cells);
    if (index >= cells.size()) return kNoCell;
    if (key.handle) key.handle->m_lastEnumCell = cells[index];
    return cells[index];
}

}  // namespace

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    KeyCall call;
    DWORD rc = ERROR_SUCCESS;
    call.BeginRead(hKey, KEY_ENUMERATE_SUB_KEYS, rc);
    if (rc != ERROR_SUCCESS) return rc;
    KeyRef& key = call.key;
    const KeyNode& node = *key.node;
    if (const std::optional<DWORD> cell = SubkeyCellInImage(key, dwIndex)) {
        if (*cell == kNoCell) return ERROR_NO_MORE_ITEMS;
        // The name goes to the caller's buffer straight from the image.
        hive::NameInPlace name;
        LONGLONG lastWrite = 0;
        node.source->KeyNameInPlace(*cell, name, lastWrite);
        if (*lpcchName < name.chars + 1) return ERROR_MORE_DATA;
        name.CopyTo(lpName);
        lpName[name.chars] = 0;
        *lpcchName = static_cast<DWORD>(name.chars);
        if (lpClass) {
            std::u16string& className = kav::core::ThreadKept<std::u16string, struct EnumKeyClass>::Mine();
            node.source->ReadKeySummary(*cell, nullptr, &className, lastWrite);
            rc = CopyString(className, lpClass, lpcchClass);
        }
        if (rc == ERROR_SUCCESS && lpftLastWriteTime) *lpftLastWriteTime = kav::Int64ToFileTime(lastWrite);
        return rc;
    }
    std::vector<std::shared_ptr<KeyNode>> local;
    const KeyNode* found = SubkeyAt(key, dwIndex, local);
    if (!found) return ERROR_NO_MORE_ITEMS;
    const KeyNode& child = *found;
    if (*lpcchName < child.name.size() + 1) return ERROR_MORE_DATA;
    rc = CopyString(child.name, lpName, lpcchName);
    if (rc == ERROR_SUCCESS && lpClass) rc = CopyString(child.className, lpClass, lpcchClass);
    if (rc == ERROR_SUCCESS && lpftLastWriteTime) *lpftLastWriteTime = kav::Int64ToFileTime(child.lastWrite);
    return rc;
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    KeyCall call;
    DWORD rc = ERROR_SUCCESS;
    call.BeginRead(hKey, KEY_QUERY_VALUE, rc);
    if (rc != ERROR_SUCCESS) return rc;
    KeyRef& key = call.key;
    const KeyNode& n = *key.node;
    KeyCounts counts;
    n.Counts(counts);
    if (lpcSubKeys) *lpcSubKeys = counts.subkeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = counts.nameChars;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = counts.classChars;
    if (lpcValues) *lpcValues = counts.values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = counts.valueNameChars;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = counts.dataBytes;
    if (lpcbSecurityDescriptor)
        *lpcbSecurityDescriptor =
            static_cast<DWORD>((n.security ? *n.security : hive::DefaultKeyDescriptor()).size());
    if (lpftLastWriteTime) *lpftLastWriteTime = kav::Int64ToFileTime(n.lastWrite);
    if (lpClass) {
        if (!lpcchClass) return ERROR_INVALID_PARAMETER;
        return CopyString(n.className, lpClass, lpcchClass);
    }
    if (lpcchClass) *lpcchClass = static_cast<DWORD>(n.className.size());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegFlushKey(HKEY hKey) {
    KeyCall call;
    DWORD rc = ERROR_SUCCESS;
    CRegistry* reg = call.Begin(hKey, 0, rc);
    if (rc != ERROR_SUCCESS) return rc;
    KeyRef& key = call.key;
    // The lock is let go while files are written: other hives' users need not wait for the disk.
    return key.node->hive ? reg->FlushHive(*key.node->hive, &call.lock) : reg->FlushAll(&call.lock);
}

namespace {

void CopyInto(CRegistry& reg, const KeyNode& src, KeyNode& dst) {
    for (const auto& v : src.Values())
        SetValue(reg, dst, v.name, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
    std::vector<std::shared_ptr<KeyNode>> children;
    for (const auto& [folded, child] : src.Subkeys()) children.push_back(child);
    for (const auto& child : children) {
        KeyNode* target = dst.FindSubkey(child->name);
        std::shared_ptr<KeyNode> created;
        if (!target) {
            created = reg.NewChild(dst, child->name, child->isVolatile || (dst.isVolatile && dst.hive),
                                   child->className, AssignKeySecurity(&dst, nullptr));
            reg.Touch(dst);
            reg.Notify(dst, Change::Name);
            reg.Observe(RegChangeOp::CreateKey, *created);
            target = created.get();
        }
        CopyInto(reg, *child, *target);
    }
}

bool IsWithin(const KeyNode& node, const KeyNode& ancestor) {
    for (const KeyNode* k = &node; k; k = k->parent)
        if (k == &ancestor) return true;
    return false;
}

}  // namespace

LSTATUS WINAPI RegCopyTreeW(HKEY hKeySrc, LPCWSTR lpSubKey, HKEY hKeyDest) {
    auto reg = Registry();
    if (!reg) return ERROR_INVALID_HANDLE;
    Lock g(reg->m_lock);
    KeyRef src, dst;
    DWORD rc = OpenTarget(*reg, hKeySrc, lpSubKey, KEY_READ, src);
    if (rc == ERROR_SUCCESS) rc = ResolveKey(*reg, hKeyDest, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, dst);
    if (rc != ERROR_SUCCESS) return rc;
    if (IsWithin(*dst.node, *src.node)) return ERROR_INVALID_PARAMETER;  // would copy into itself forever
    if (dst.node->hive == nullptr) return ERROR_ACCESS_DENIED;
    CopyInto(*reg, *src.node, *dst.node);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegRenameKey(HKEY hKey, LPCWSTR lpSubKeyName, LPCWSTR lpNewKeyName) {
    std::vector<std::u16string> newParts;
    if (!lpNewKeyName || SplitPath(lpNewKeyName, newParts) != ERROR_SUCCESS || newParts.size() != 1 ||
        newParts[0] != lpNewKeyName)
        return ERROR_INVALID_PARAMETER;
    auto reg = Registry();
    if (!reg) return ERROR_INVALID_HANDLE;
    Lock g(reg->m_lock);
    KeyRef target;
    DWORD rc = OpenTarget(*reg, hKey, lpSubKeyName, KEY_WRITE, target);
    if (rc != ERROR_SUCCESS) return rc;
    KeyNode& node = *target.node;
    KeyNode* parent = node.parent;
    if (!parent || reg->HiveMountedAt(node) || node.hive == nullptr) return ERROR_ACCESS_DENIED;
    std::u16string newFolded = FoldName(newParts[0]);
    if (newFolded != FoldName(node.name) && parent->Subkeys().count(newFolded)) return ERROR_ACCESS_DENIED;
    reg->Observe({.op = RegChangeOp::PreRenameKey, .newName = newParts[0]}, node);
    auto keep = parent->Subkeys().at(FoldName(node.name));
    parent->Subkeys().erase(FoldName(node.name));
    node.name = newParts[0];
    parent->Subkeys()[newFolded] = keep;
    reg->SubkeysChanged(*parent);
    reg->Touch(*parent);
    reg->Notify(*parent, Change::Name);
    reg->Observe({.op = RegChangeOp::RenameKey, .newName = newParts[0]}, node);
    return ERROR_SUCCESS;
}

// ---- Values -------------------------------------------------------------------------------------

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    KeyCall call;
    DWORD rc = ERROR_SUCCESS;
    call.BeginRead(hKey, KEY_QUERY_VALUE, rc);
    if (rc != ERROR_SUCCESS) return rc;
    KeyRef& key = call.key;
    const KeyValue* v = key.node->PeekValue(ValueName(lpValueName), ValueScratch());
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (lpType) *lpType = v->type;
    return CopyData(v->data, lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    if (!lpData && cbData) return ERROR_NOACCESS;
    std::u16string name = ValueName(lpValueName);
    if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
    KeyCall call;
    DWORD rc = ERROR_SUCCESS;
    CRegistry* reg = call.Begin(hKey, KEY_SET_VALUE, rc);
    if (rc != ERROR_SUCCESS) return rc;
    KeyRef& key = call.key;
    if (key.node->hive == nullptr) {
        // Refused past the handle check, where registry callbacks already see the operation.
        reg->Observe({.op = RegChangeOp::SetValue, .valueName = name, .status = ERROR_ACCESS_DENIED},
                     *key.node);
        return ERROR_ACCESS_DENIED;
    }
    SetValue(*reg, *key.node, name, dwType, lpData, cbData);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType, LPCVOID lpData,
                               DWORD cbData) {
    if (!lpSubKey || !*lpSubKey)
        return RegSetValueExW(hKey, lpValueName, 0, dwType, static_cast<const BYTE*>(lpData), cbData);
    HKEY sub = nullptr;
    LSTATUS rc = RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &sub, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExW(sub, lpValueName, 0, dwType, static_cast<const BYTE*>(lpData), cbData);
    RegCloseKey(sub);
    return rc;
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    KeyCall call;
    DWORD rc = ERROR_SUCCESS;
    CRegistry* reg = call.Begin(hKey, KEY_SET_VALUE, rc);
    if (rc != ERROR_SUCCESS) return rc;
    KeyRef& key = call.key;
    std::u16string name = ValueName(lpValueName);
    KeyValue* v = key.node->FindValue(name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    key.node->EraseValue(*v);
    reg->Touch(*key.node);
    reg->Notify(*key.node, Change::LastSet);
    reg->Observe(RegChangeOp::DeleteValue, *key.node, name);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName) {
    if (!lpSubKey || !*lpSubKey) return RegDeleteValueW(hKey, lpValueName);
    HKEY sub = nullptr;
    LSTATUS rc = RegOpenKeyExW(hKey, lpSubKey, 0, KEY_SET_VALUE, &sub);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegDeleteValueW(sub, lpValueName);
    RegCloseKey(sub);
    return rc;
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    KeyCall call;
    DWORD rc = ERROR_SUCCESS;
    call.BeginRead(hKey, KEY_QUERY_VALUE, rc);
    if (rc != ERROR_SUCCESS) return rc;
    KeyRef& key = call.key;
    // A value still in the image goes to the caller's buffers straight from it: a walk reads
    // every value once, and decoding it first would copy each twice.
    hive::ValueInPlace in;
    if (key.node->PeekValueInPlace(dwIndex, in)) {
        if (*lpcchValueName < in.nameChars + 1) return ERROR_MORE_DATA;
        in.CopyName(lpValueName);
        lpValueName[in.nameChars] = 0;
        *lpcchValueName = static_cast<DWORD>(in.nameChars);
        if (lpType) *lpType = in.type;
        return CopyData(in.data, in.dataSize, lpData, lpcbData);
    }
    const KeyValue* found = key.node->PeekValue(dwIndex, ValueScratch());
    if (!found) return ERROR_NO_MORE_ITEMS;
    const KeyValue& v = *found;
    if (*lpcchValueName < v.name.size() + 1) return ERROR_MORE_DATA;
    rc = CopyString(v.name, lpValueName, lpcchValueName);
    if (rc != ERROR_SUCCESS) return rc;
    if (lpType) *lpType = v.type;
    return CopyData(v.data, lpData, lpcbData);
}

namespace {

DWORD TypeFlag(DWORD type) {
    switch (type) {
        case REG_NONE:
            return RRF_RT_REG_NONE;
        case REG_SZ:
            return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ:
            return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY:
            return RRF_RT_REG_BINARY;
        case REG_DWORD:
            return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ:
            return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD:
            return RRF_RT_REG_QWORD;
        default:
            return 0;
    }
}

// String data as RegGetValueW returns it: terminated, expanded unless RRF_NOEXPAND.
std::vector<BYTE> ShapeString(DWORD& type, std::vector<BYTE> data, DWORD flags) {
    if (data.size() % 2) data.push_back(0);
    std::u16string s(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
    if (type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
        std::u16string src = s.substr(0, s.find(u'\0'));
        DWORD need = ExpandEnvironmentStringsW(src.c_str(), nullptr, 0);
        std::u16string out(need ? need : 1, u'\0');
        if (need) ExpandEnvironmentStringsW(src.c_str(), out.data(), need);
        s = out.substr(0, out.find(u'\0'));
        type = REG_SZ;
    }
    size_t terminators = type == REG_MULTI_SZ ? 2 : 1;
    size_t have = 0;
    while (have < terminators && have < s.size() && s[s.size() - 1 - have] == 0) ++have;
    s.append(terminators - have, u'\0');
    std::vector<BYTE> out(s.size() * 2);
    memcpy(out.data(), s.data(), out.size());
    return out;
}

}  // namespace

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                            PVOID pvData, LPDWORD pcbData) {
    if (!(dwFlags & RRF_RT_ANY) || (pvData && !pcbData) ||
        ((dwFlags & RRF_RT_REG_EXPAND_SZ) && !(dwFlags & RRF_NOEXPAND) &&
         (dwFlags & RRF_RT_ANY) != RRF_RT_ANY))
        return ERROR_INVALID_PARAMETER;
    auto reg = Registry();
    if (!reg) return ERROR_INVALID_HANDLE;
    std::vector<BYTE> data;
    DWORD type = 0;
    {
        Lock g(reg->m_lock);
        KeyRef key;
        DWORD rc = OpenTarget(*reg, hkey, lpSubKey, KEY_QUERY_VALUE, key);
        if (rc != ERROR_SUCCESS) return rc;
        const KeyValue* v = key.node->PeekValue(ValueName(lpValue), ValueScratch());
        if (!v) return ERROR_FILE_NOT_FOUND;
        type = v->type;
        data = v->data;
    }
    auto fail = [&](DWORD rc) {
        if ((dwFlags & RRF_ZEROONFAILURE) && pvData && pcbData) memset(pvData, 0, *pcbData);
        return rc;
    };
    DWORD allowed = dwFlags & RRF_RT_ANY;
    DWORD flag = TypeFlag(type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND) ? REG_SZ : type);
    if (allowed != RRF_RT_ANY && !(allowed & flag)) return fail(ERROR_UNSUPPORTED_TYPE);
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)
        data = ShapeString(type, std::move(data), dwFlags);
    // A binary value answers a DWORD or QWORD request only with exactly that many bytes.
    if (allowed != RRF_RT_ANY && type == REG_BINARY) {
        bool dwordOnly = (allowed & RRF_RT_REG_DWORD) && !(allowed & RRF_RT_REG_QWORD);
        bool qwordOnly = (allowed & RRF_RT_REG_QWORD) && !(allowed & RRF_RT_REG_DWORD);
        if ((dwordOnly && data.size() != 4) || (qwordOnly && data.size() != 8))
            return fail(ERROR_DATATYPE_MISMATCH);
    }
    if (pdwType) *pdwType = type;
    DWORD rc = CopyData(data, static_cast<LPBYTE>(pvData), pcbData);
    return rc == ERROR_SUCCESS ? rc : fail(rc);
}

// ---- Notification -------------------------------------------------------------------------------

LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                       BOOL fAsynchronous) {
    if ((dwNotifyFilter & ~static_cast<DWORD>(REG_LEGAL_CHANGE_FILTER)) || !(dwNotifyFilter & 0xF) ||
        (fAsynchronous && !hEvent))
        return ERROR_INVALID_PARAMETER;
    auto reg = Registry();
    if (!reg) return ERROR_INVALID_HANDLE;
    std::shared_ptr<core::KEvent> event;
    if (fAsynchronous) {
        event = core::ReferenceHandleAs<core::KEvent>(hEvent, core::ObjectType::Event);
        if (!event) return ERROR_INVALID_HANDLE;
    } else {
        event = std::make_shared<core::KEvent>(true, false);
    }
    {
        Lock g(reg->m_lock);
        KeyRef key;
        DWORD rc = ResolveKey(*reg, hKey, KEY_NOTIFY, key);
        if (rc != ERROR_SUCCESS) return rc;
        reg->AddWatcher({key.Shared(), bWatchSubtree != FALSE, dwNotifyFilter & 0xF, event, key.handle});
    }
    if (!fAsynchronous) core::WaitObjects({event}, false, INFINITE);
    return ERROR_SUCCESS;
}

// ---- Hives --------------------------------------------------------------------------------------

LSTATUS WINAPI RegLoadKeyW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpFile) {
    if (!lpSubKey || !*lpSubKey || !lpFile || !*lpFile) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string> parts;
    DWORD rc = SplitPath(lpSubKey, parts);
    if (rc != ERROR_SUCCESS) return rc;
    if (parts.size() != 1) return ERROR_INVALID_PARAMETER;
    if (!HasPrivilege(u"SeRestorePrivilege") || !HasPrivilege(u"SeBackupPrivilege"))
        return ERROR_PRIVILEGE_NOT_HELD;
    auto reg = Registry();
    if (!reg) return ERROR_INVALID_HANDLE;
    Lock g(reg->m_lock);
    KeyRef key;
    rc = ResolveKey(*reg, hKey, 0, key);
    if (rc != ERROR_SUCCESS) return rc;
    if (!IsMachineOrUsers(*reg, *key.node)) return ERROR_INVALID_PARAMETER;
    rc = reg->LoadHive(*key.node, parts[0], lpFile, true);
    if (rc == ERROR_SUCCESS) {
        reg->Notify(*key.node, Change::Name);
        reg->Observe(RegChangeOp::CreateKey, *key.node->FindSubkey(parts[0]));
    }
    return rc;
}

LSTATUS WINAPI RegUnLoadKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (!lpSubKey || !*lpSubKey) return ERROR_INVALID_PARAMETER;
    if (!HasPrivilege(u"SeRestorePrivilege") || !HasPrivilege(u"SeBackupPrivilege"))
        return ERROR_PRIVILEGE_NOT_HELD;
    KeyCall call;
    DWORD rc = ERROR_SUCCESS;
    CRegistry* reg = call.Begin(hKey, 0, rc);
    if (rc != ERROR_SUCCESS) return rc;
    KeyRef& key = call.key;
    KeyNode* mount = key.node->FindSubkey(lpSubKey);
    if (!mount) return ERROR_FILE_NOT_FOUND;
    if (!reg->HiveMountedAt(*mount)) return ERROR_INVALID_PARAMETER;
    // Windows refuses the system's own hives to every caller, SYSTEM included. A logged-on
    // user's hives are refused the same way because the profile service keeps them open.
    if (IsMachineHive(reg->FullName(*mount))) return ERROR_ACCESS_DENIED;
    reg->Observe(RegChangeOp::DeleteKey, *mount);
    rc = reg->UnloadHive(*mount);
    if (rc == ERROR_SUCCESS) reg->Notify(*key.node, Change::Name);
    return rc;
}

LSTATUS WINAPI RegSaveKeyExW(HKEY hKey, LPCWSTR lpFile, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                             DWORD Flags) {
    if (!lpFile || !*lpFile) return ERROR_INVALID_PARAMETER;
    if (!HasPrivilege(u"SeBackupPrivilege")) return ERROR_PRIVILEGE_NOT_HELD;
    KeyCall call;
    DWORD rc = ERROR_SUCCESS;
    CRegistry* reg = call.Begin(hKey, 0, rc);
    if (rc != ERROR_SUCCESS) return rc;
    KeyRef& key = call.key;
    std::string host;
    rc = HostPathOf(reg->Machine(), lpFile, host);
    if (rc != ERROR_SUCCESS) return rc;
    if (reg->FileLoaded(host)) return ERROR_SHARING_VIOLATION;
    if (HiveFileExists(reg->Machine(), lpFile)) return ERROR_ALREADY_EXISTS;
    std::vector<BYTE> image;
    hive::WriteOptions options;
    options.timestamp = core::NowFileTime();
    options.fileName = lpFile;
    rc = hive::SerializeHive(*key.node, options, image);
    return rc == ERROR_SUCCESS ? WriteHiveFile(reg->Machine(), lpFile, image) : rc;
}

LSTATUS WINAPI RegSaveKeyW(HKEY hKey, LPCWSTR lpFile, const LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    return RegSaveKeyExW(hKey, lpFile, lpSecurityAttributes, REG_STANDARD_FORMAT);
}

LSTATUS WINAPI RegRestoreKeyW(HKEY hKey, LPCWSTR lpFile, DWORD dwFlags) {
    if (!lpFile || !*lpFile) return ERROR_INVALID_PARAMETER;
    if (!HasPrivilege(u"SeRestorePrivilege")) return ERROR_PRIVILEGE_NOT_HELD;
    KeyCall call;
    DWORD rc = ERROR_SUCCESS;
    CRegistry* reg = call.Begin(hKey, 0, rc);
    if (rc != ERROR_SUCCESS) return rc;
    KeyRef& key = call.key;
    KeyNode& node = *key.node;
    if (node.hive == nullptr) return ERROR_ACCESS_DENIED;
    std::vector<BYTE> bytes;
    rc = ReadHiveFile(reg->Machine(), lpFile, bytes);
    std::shared_ptr<KeyNode> root;
    if (rc == ERROR_SUCCESS) rc = hive::ParseHive(bytes.data(), bytes.size(), root);
    if (rc != ERROR_SUCCESS) return rc;
    // Replace everything below the key; the key itself keeps its name, place and handles.
    std::vector<std::shared_ptr<KeyNode>> old;
    for (auto& [folded, child] : node.Subkeys()) old.push_back(child);
    for (auto& child : old) {
        if (HoldsHiveRoot(*reg, *child)) return ERROR_ACCESS_DENIED;
    }
    for (auto& child : old) DeleteTree(*reg, *child);
    node.Values() = std::move(root->Values());
    node.className = root->className;
    if (root->security) node.security = root->security;
    node.Subkeys() = std::move(root->Subkeys());
    std::function<void(KeyNode&)> adopt = [&](KeyNode& k) {
        for (auto& [folded, child] : k.Subkeys()) {
            child->parent = &k;
            child->hive = node.hive;
            child->id = reg->NextId();
            if (dwFlags & REG_WHOLE_HIVE_VOLATILE) child->isVolatile = true;
            adopt(*child);
        }
    };
    adopt(node);
    reg->SubkeysChanged(node);
    reg->Touch(node);
    node.lastWrite = root->lastWrite;
    reg->Notify(node, Change::Name);
    reg->Notify(node, Change::LastSet);
    reg->Observe(RegChangeOp::SetValue, node);
    return ERROR_SUCCESS;
}

// ---- Security -----------------------------------------------------------------------------------

LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor, LPDWORD lpcbSecurityDescriptor) {
    if (!lpcbSecurityDescriptor) return ERROR_INVALID_PARAMETER;
    ACCESS_MASK needed =
        READ_CONTROL | ((SecurityInformation & SACL_SECURITY_INFORMATION) ? ACCESS_SYSTEM_SECURITY : 0);
    KeyCall call;
    DWORD rc = ERROR_SUCCESS;
    call.Begin(hKey, needed, rc);
    if (rc != ERROR_SUCCESS) return rc;
    KeyRef& key = call.key;
    std::vector<BYTE> sd = SelectDescriptorParts(
        key.node->security ? *key.node->security : hive::DefaultKeyDescriptor(), SecurityInformation);
    DWORD have = *lpcbSecurityDescriptor;
    *lpcbSecurityDescriptor = static_cast<DWORD>(sd.size());
    if (!pSecurityDescriptor || have < sd.size()) return ERROR_INSUFFICIENT_BUFFER;
    memcpy(pSecurityDescriptor, sd.data(), sd.size());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    if (!pSecurityDescriptor) return ERROR_INVALID_PARAMETER;
    ACCESS_MASK needed = 0;
    if (SecurityInformation & DACL_SECURITY_INFORMATION) needed |= WRITE_DAC;
    if (SecurityInformation & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION))
        needed |= WRITE_OWNER;
    if (SecurityInformation & SACL_SECURITY_INFORMATION) needed |= ACCESS_SYSTEM_SECURITY;
    size_t len = 0;
    if (DescriptorLength(pSecurityDescriptor, 65536, len) != ERROR_SUCCESS)
        return ERROR_INVALID_SECURITY_DESCR;
    KeyCall call;
    DWORD rc = ERROR_SUCCESS;
    CRegistry* reg = call.Begin(hKey, needed, rc);
    if (rc != ERROR_SUCCESS) return rc;
    KeyRef& key = call.key;
    std::vector<BYTE> merged;
    std::vector<BYTE> current = key.node->security ? *key.node->security : hive::DefaultKeyDescriptor();
    rc = MergeDescriptorParts(current, pSecurityDescriptor, 65536, SecurityInformation, merged);
    if (rc != ERROR_SUCCESS) return rc;
    key.node->security = InternDescriptor(std::move(merged));
    if (key.node->hive) key.node->hive->dirty = true;
    reg->Notify(*key.node, Change::Security);
    reg->Observe(RegChangeOp::SetSecurity, *key.node);
    return ERROR_SUCCESS;
}

// ---- Native -------------------------------------------------------------------------------------

NTSTATUS WINAPI NtSetInformationKey(HANDLE KeyHandle, KEY_SET_INFORMATION_CLASS KeySetInformationClass,
                                    PVOID KeySetInformation, ULONG KeySetInformationLength) {
    constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
    constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
    constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
    constexpr NTSTATUS kInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
    constexpr NTSTATUS kKeyDeleted = static_cast<NTSTATUS>(0xC000017C);
    if (KeySetInformationClass != KeyWriteTimeInformation) return kInvalidInfoClass;
    if (!KeySetInformation || KeySetInformationLength != sizeof(KEY_WRITE_TIME_INFORMATION))
        return kInfoLengthMismatch;
    auto reg = Registry();
    if (!reg) return kInvalidHandle;
    Lock g(reg->m_lock);
    KeyRef key;
    DWORD rc = ResolveKey(*reg, reinterpret_cast<HKEY>(KeyHandle), KEY_SET_VALUE, key);
    if (rc == ERROR_ACCESS_DENIED) return kAccessDenied;
    if (rc == ERROR_KEY_DELETED) return kKeyDeleted;
    if (rc != ERROR_SUCCESS) return kInvalidHandle;
    KEY_WRITE_TIME_INFORMATION info;
    memcpy(&info, KeySetInformation, sizeof info);
    key.node->lastWrite = info.LastWriteTime.QuadPart;
    if (key.node->hive && !key.node->isVolatile) key.node->hive->dirty = true;
    reg->Observe(RegChangeOp::SetInformation, *key.node);
    return 0;
}

namespace {

constexpr ULONG kNoClass = 0xFFFFFFFF;

ULONG Bytes(const std::u16string& s) {
    return static_cast<ULONG>(s.size() * sizeof(char16_t));
}

// The size of one information class's fixed part, and the strings that follow it in order.
struct KeyInfoParts {
    size_t fixedSize = 0;
    const std::u16string* strings[2] = {nullptr, nullptr};
};

template <class T>
void PutField(BYTE* out, size_t offset, T value) {
    memcpy(out + offset, &value, sizeof value);
}

// What an information class tells of a key, whether decoded or still cells of its image. Counts
// and maxima are filled only for KeyFullInformation, the one class that reports them.
struct KeyFacts {
    LONGLONG lastWrite = 0;
    const std::u16string* name = nullptr;
    const std::u16string* className = nullptr;
    KeyCounts counts;
};

KeyFacts FactsOf(const KeyNode& k, KEY_INFORMATION_CLASS what) {
    KeyFacts f{k.lastWrite, &k.name, &k.className};
    if (what != KeyFullInformation) return f;
    k.Counts(f.counts);
    return f;
}

// The same read from the subkey's nk cell, decoding no key; `name` and `className` hold the strings.
KeyFacts FactsOf(const hive::CHiveImage& image, DWORD cell, KEY_INFORMATION_CLASS what, std::u16string& name,
                 std::u16string& className) {
    KeyFacts f{0, &name, &className};
    className.clear();
    name.clear();
    // The full class reports no name: it is not decoded for it.
    image.ReadKeySummary(cell, what == KeyFullInformation ? nullptr : &name,
                         what == KeyBasicInformation ? nullptr : &className, f.lastWrite);
    if (what != KeyFullInformation) return f;
    image.Counts(cell, true, true, f.counts);
    return f;
}

// Writes the fixed part into `out` when it is given, field by field into the caller's buffer:
// the merge's walk reads a few fields of it for every subkey of a hive, and a copy of a whole
// structure just written would wait on each of its stores.
KeyInfoParts Describe(const KeyFacts& k, KEY_INFORMATION_CLASS what, BYTE* out) {
    KeyInfoParts parts;
    const LONGLONG time = k.lastWrite;
    if (what == KeyBasicInformation) {
        parts.fixedSize = offsetof(KEY_BASIC_INFORMATION, Name);
        parts.strings[0] = k.name;
        if (!out) return parts;
        PutField(out, offsetof(KEY_BASIC_INFORMATION, LastWriteTime), time);
        PutField(out, offsetof(KEY_BASIC_INFORMATION, TitleIndex), ULONG{0});
        PutField(out, offsetof(KEY_BASIC_INFORMATION, NameLength), Bytes(*k.name));
    } else if (what == KeyNodeInformation) {
        parts.fixedSize = offsetof(KEY_NODE_INFORMATION, Name);
        parts.strings[0] = k.name;
        parts.strings[1] = k.className;
        if (!out) return parts;
        const ULONG nameLength = Bytes(*k.name);
        PutField(out, offsetof(KEY_NODE_INFORMATION, LastWriteTime), time);
        PutField(out, offsetof(KEY_NODE_INFORMATION, TitleIndex), ULONG{0});
        PutField(out, offsetof(KEY_NODE_INFORMATION, ClassOffset),
                 k.className->empty()
                     ? kNoClass
                     : static_cast<ULONG>(offsetof(KEY_NODE_INFORMATION, Name)) + nameLength);
        PutField(out, offsetof(KEY_NODE_INFORMATION, ClassLength), Bytes(*k.className));
        PutField(out, offsetof(KEY_NODE_INFORMATION, NameLength), nameLength);
    } else {
        parts.fixedSize = offsetof(KEY_FULL_INFORMATION, Class);
        parts.strings[0] = k.className;
        if (!out) return parts;
        PutField(out, offsetof(KEY_FULL_INFORMATION, LastWriteTime), time);
        PutField(out, offsetof(KEY_FULL_INFORMATION, TitleIndex), ULONG{0});
        PutField(out, offsetof(KEY_FULL_INFORMATION, ClassOffset),
                 k.className->empty() ? kNoClass : static_cast<ULONG>(offsetof(KEY_FULL_INFORMATION, Class)));
        PutField(out, offsetof(KEY_FULL_INFORMATION, ClassLength), Bytes(*k.className));
        PutField(out, offsetof(KEY_FULL_INFORMATION, SubKeys), ULONG{k.counts.subkeys});
        PutField(out, offsetof(KEY_FULL_INFORMATION, MaxNameLen),
                 static_cast<ULONG>(k.counts.nameChars * sizeof(char16_t)));
        PutField(out, offsetof(KEY_FULL_INFORMATION, MaxClassLen),
                 static_cast<ULONG>(k.counts.classChars * sizeof(char16_t)));
        PutField(out, offsetof(KEY_FULL_INFORMATION, Values), ULONG{k.counts.values});
        PutField(out, offsetof(KEY_FULL_INFORMATION, MaxValueNameLen),
                 static_cast<ULONG>(k.counts.valueNameChars * sizeof(char16_t)));
        PutField(out, offsetof(KEY_FULL_INFORMATION, MaxValueDataLen), ULONG{k.counts.dataBytes});
    }
    return parts;
}

}  // namespace

NTSTATUS WINAPI NtEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                               PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    if (KeyInformationClass != KeyBasicInformation && KeyInformationClass != KeyNodeInformation &&
        KeyInformationClass != KeyFullInformation)
        return STATUS_INVALID_PARAMETER;
    if (!ResultLength || (!KeyInformation && Length)) return STATUS_INVALID_PARAMETER;
    // A predefined root is a Win32 notion; the native call knows only real handles.
    const HKEY hKey = reinterpret_cast<HKEY>(KeyHandle);
    if (IsPredefined(hKey)) return STATUS_INVALID_HANDLE;
    KeyCall call;
    DWORD rc = ERROR_SUCCESS;
    call.BeginRead(hKey, KEY_ENUMERATE_SUB_KEYS, rc);
    if (rc == ERROR_ACCESS_DENIED) return STATUS_ACCESS_DENIED;
    if (rc == ERROR_KEY_DELETED) return STATUS_KEY_DELETED;
    if (rc != ERROR_SUCCESS) return STATUS_INVALID_HANDLE;
    KeyRef& key = call.key;
    const KeyNode& node = *key.node;
    KeyFacts facts;
    std::vector<std::shared_ptr<KeyNode>> local;
    // A level still in the image is answered from the subkey's cells, as RegEnumKeyExW answers it
    // (it shares the handle's cells).
    if (const std::optional<DWORD> cell = SubkeyCellInImage(key, Index)) {
        if (*cell == kNoCell) return STATUS_NO_MORE_ENTRIES;
        auto& [name, className] =
            kav::core::ThreadKept<std::array<std::u16string, 2>, struct KeyInfoNames>::Mine();
        facts = FactsOf(*node.source, *cell, KeyInformationClass, name, className);
    } else {
        const KeyNode* child = SubkeyAt(key, Index, local);
        if (!child) return STATUS_NO_MORE_ENTRIES;
        facts = FactsOf(*child, KeyInformationClass);
    }
    BYTE* out = static_cast<BYTE*>(KeyInformation);
    const size_t fixedSize = Describe(facts, KeyInformationClass, nullptr).fixedSize;
    const KeyInfoParts info = Describe(facts, KeyInformationClass, Length < fixedSize ? nullptr : out);
    size_t need = info.fixedSize;
    for (const std::u16string* s : info.strings)
        if (s) need += Bytes(*s);
    *ResultLength = static_cast<ULONG>(need);
    if (Length < info.fixedSize) return STATUS_BUFFER_TOO_SMALL;
    // What fits of the strings is written too, as a short buffer gets partial data.
    size_t at = info.fixedSize;
    for (const std::u16string* s : info.strings) {
        if (!s) continue;
        const size_t n = std::min<size_t>(Bytes(*s), Length - at);
        if (n) memcpy(out + at, s->data(), n);
        at += n;
    }
    return Length < need ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
