// The registry's side of the security seam: descriptors for new keys, access checks on open,
// privilege checks for hive operations, the SE_REGISTRY_KEY provider behind the named-object
// security API, and descriptor part selection for RegGetKeySecurity/RegSetKeySecurity.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/core.h"
#include "core/threadkept.h"
#include "registry/hive/regf.h"
#include "registry/internal.h"
#include "security/objsec.h"
#include "security/security.h"

namespace kav::registry {

namespace {

constexpr int kSeRegistryKey = 4;  // SE_REGISTRY_KEY
constexpr WORD kSeDaclPresent = 0x0004, kSeSaclPresent = 0x0010, kSeSelfRelative = 0x8000;
constexpr WORD kOwnerControl = 0x0001, kGroupControl = 0x0002;
constexpr WORD kDaclControl = 0x0004 | 0x0008 | 0x0400 | 0x1000;
constexpr WORD kSaclControl = 0x0010 | 0x0020 | 0x0800 | 0x2000;

DWORD Rd32(const BYTE* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24);
}
WORD Rd16(const BYTE* p) {
    return static_cast<WORD>(p[0] | (p[1] << 8));
}

struct SdParts {
    WORD control = 0;
    std::vector<BYTE> owner, group, sacl, dacl;
};

size_t SidLength(const BYTE* sid, size_t avail) {
    if (avail < 8 || sid[0] != 1 || sid[1] > 15) return 0;
    size_t len = 8 + 4 * static_cast<size_t>(sid[1]);
    return len <= avail ? len : 0;
}

size_t AclLength(const BYTE* acl, size_t avail) {
    if (avail < 8) return 0;
    size_t len = Rd16(acl + 2);
    return len >= 8 && len <= avail ? len : 0;
}

// Reads a self-relative descriptor (bounded by maxLen) or an absolute one (pointers).
bool ParseDescriptor(const void* sdPtr, size_t maxLen, SdParts& out) {
    const BYTE* sd = static_cast<const BYTE*>(sdPtr);
    if (!sd || maxLen < 20 || sd[0] != 1) return false;
    out.control = Rd16(sd + 2);
    auto take = [&](const BYTE* p, size_t avail, bool isSid, std::vector<BYTE>& dst) {
        if (!p) return true;
        size_t len = isSid ? SidLength(p, avail) : AclLength(p, avail);
        if (len == 0) return false;
        dst.assign(p, p + len);
        return true;
    };
    if (out.control & kSeSelfRelative) {
        auto at = [&](size_t field, const BYTE*& p, size_t& avail) {
            DWORD off = Rd32(sd + field);
            if (off == 0) return p = nullptr, true;
            if (off >= maxLen) return false;
            p = sd + off;
            avail = maxLen - off;
            return true;
        };
        const BYTE* p;
        size_t avail = 0;
        if (!at(4, p, avail) || !take(p, avail, true, out.owner)) return false;
        if (!at(8, p, avail) || !take(p, avail, true, out.group)) return false;
        if (!at(12, p, avail) || !take((out.control & kSeSaclPresent) ? p : nullptr, avail, false, out.sacl))
            return false;
        if (!at(16, p, avail) || !take((out.control & kSeDaclPresent) ? p : nullptr, avail, false, out.dacl))
            return false;
        return true;
    }
    struct Absolute {
        BYTE revision, sbz1;
        WORD control;
        void *owner, *group, *sacl, *dacl;
    };
    Absolute abs;
    memcpy(&abs, sd, sizeof abs);
    constexpr size_t kTrust = 65536;  // caller memory: lengths come from the structures themselves
    return take(static_cast<const BYTE*>(abs.owner), kTrust, true, out.owner) &&
           take(static_cast<const BYTE*>(abs.group), kTrust, true, out.group) &&
           take((out.control & kSeSaclPresent) ? static_cast<const BYTE*>(abs.sacl) : nullptr, kTrust, false,
                out.sacl) &&
           take((out.control & kSeDaclPresent) ? static_cast<const BYTE*>(abs.dacl) : nullptr, kTrust, false,
                out.dacl);
}

// A list marked present but empty is a NULL list (a NULL DACL grants everyone everything): it keeps
// its present flag and gets no offset, as the sk cell holds it.
std::vector<BYTE> BuildDescriptor(const SdParts& parts) {
    std::vector<BYTE> sd(20, 0);
    sd[0] = 1;
    WORD control = static_cast<WORD>(parts.control | kSeSelfRelative);
    auto put32 = [&](size_t at, DWORD v) {
        for (int i = 0; i < 4; ++i) sd[at + i] = static_cast<BYTE>(v >> (8 * i));
    };
    auto append = [&](size_t field, const std::vector<BYTE>& part) {
        if (part.empty()) return;
        put32(field, static_cast<DWORD>(sd.size()));
        sd.insert(sd.end(), part.begin(), part.end());
    };
    if (!parts.sacl.empty()) control |= kSeSaclPresent;
    if (!parts.dacl.empty()) control |= kSeDaclPresent;
    append(12, parts.sacl);
    append(16, parts.dacl);
    append(4, parts.owner);
    append(8, parts.group);
    sd[2] = static_cast<BYTE>(control);
    sd[3] = static_cast<BYTE>(control >> 8);
    return sd;
}

std::vector<BYTE> SecurityOf(const KeyNode* node) {
    if (node && node->security && !node->security->empty()) return *node->security;
    return hive::DefaultKeyDescriptor();
}

// SE_REGISTRY_KEY names: "MACHINE\...", "USERS\...", "CLASSES_ROOT\...", "CURRENT_USER\...",
// resolved in the registry of the calling thread's machine.
class CKeySecurityProvider : public security::INamedObjectSecurity {
public:
    DWORD GetDescriptor(const std::u16string& name, std::vector<BYTE>& sd) override {
        return WithKey(name, [&](CRegistry&, KeyNode& node) {
            sd = SecurityOf(&node);
            return ERROR_SUCCESS;
        });
    }
    DWORD SetDescriptor(const std::u16string& name, const std::vector<BYTE>& sd) override {
        return WithKey(name, [&](CRegistry& reg, KeyNode& node) {
            node.security = InternDescriptor(sd);
            if (node.hive) node.hive->dirty = true;
            reg.Notify(node, Change::Security);
            reg.Observe(RegChangeOp::SetSecurity, node);
            return ERROR_SUCCESS;
        });
    }
    DWORD Children(const std::u16string& name, std::vector<std::u16string>& children) override {
        return WithKey(name, [&](CRegistry&, KeyNode& node) {
            children.clear();
            for (const auto& [folded, child] : node.Subkeys()) children.push_back(name + u"\\" + child->name);
            return ERROR_SUCCESS;
        });
    }
    bool IsContainer(const std::u16string&) override { return true; }

private:
    template <class Fn>
    static DWORD WithKey(const std::u16string& name, Fn fn) {
        CRegistry* reg = CurrentRegistry();
        if (!reg) return ERROR_INVALID_FUNCTION;
        std::lock_guard<core::CRecursiveLock> g(reg->m_lock);
        auto node = Resolve(*reg, name);
        if (!node || node->deleted) return ERROR_FILE_NOT_FOUND;
        return fn(*reg, *node);
    }

    static std::shared_ptr<KeyNode> Resolve(CRegistry& reg, const std::u16string& name) {
        static const std::pair<const char16_t*, const char16_t*> roots[] = {
            {u"MACHINE", u"\\REGISTRY\\MACHINE"},
            {u"USERS", u"\\REGISTRY\\USER"},
            {u"CLASSES_ROOT", u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes"},
        };
        size_t cut = name.find(u'\\');
        std::u16string head = FoldName(name.substr(0, cut));
        std::u16string rest = cut == std::u16string::npos ? u"" : name.substr(cut);
        for (auto [alias, full] : roots)
            if (head == alias) return reg.Lookup(full + rest);
        if (head == u"CURRENT_USER") {
            std::u16string sid = EffectiveUserSid();
            auto user = sid.empty() ? nullptr : reg.Lookup(u"\\REGISTRY\\USER\\" + sid);
            return reg.Lookup((user ? u"\\REGISTRY\\USER\\" + sid : u"\\REGISTRY\\USER\\.DEFAULT") + rest);
        }
        return nullptr;
    }
};

}  // namespace

SecurityBlob InternDescriptor(std::vector<BYTE> sd) {
    // Most keys carry one of a few descriptors; sharing them keeps memory per key small,
    // as sk cells do in the hive. Dead entries are swept when the table doubles.
    static std::mutex lock;
    static std::map<std::vector<BYTE>, std::weak_ptr<const std::vector<BYTE>>> table;
    static size_t sweepAt = 64;
    std::lock_guard<std::mutex> g(lock);
    auto it = table.find(sd);
    if (it != table.end()) {
        if (auto live = it->second.lock()) return live;
    }
    auto blob = std::make_shared<const std::vector<BYTE>>(sd);
    table[std::move(sd)] = blob;
    if (table.size() >= sweepAt) {
        std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
        sweepAt = std::max<size_t>(64, table.size() * 2);
    }
    return blob;
}

SecurityBlob AssignKeySecurity(const KeyNode* parent, const void* creatorSd) {
    std::vector<BYTE> out;
    if (security::AssignDescriptor(SecurityOf(parent), creatorSd, security::ObjectKind::Key, out) !=
            ERROR_SUCCESS ||
        out.empty())
        return parent ? parent->security : nullptr;
    return InternDescriptor(std::move(out));
}

namespace {

// The descriptor of `node` parsed for access checks, with the answers last given under it. Keys
// share their descriptors (one blob per sk cell, one per distinct descriptor set through the
// API), so each thread keeps the few it met last, keyed by the blob: a hit compares control
// blocks only, no counts change, and the weak reference keeps a blob's address from being reused
// while it is remembered. A walk opens key after key with one access under the same token, so
// the slot's own answers serve it without a search through every descriptor's.
struct KeyAnswer {
    security::TokenVersion token;
    ACCESS_MASK desired = 0;
    bool backupIntent = false;
    bool given = false;
    DWORD rc = ERROR_SUCCESS;
    ACCESS_MASK granted = 0;
};
struct DescriptorSlot {
    std::weak_ptr<const std::vector<BYTE>> blob;
    std::shared_ptr<const security::CPreparedDescriptor> prepared;
    std::array<KeyAnswer, 2> answers;  // the latest first
};

DescriptorSlot& SlotOf(const KeyNode& node) {
    if (!node.security || node.security->empty()) {
        struct Fallback {
            DescriptorSlot slot{{}, security::PrepareDescriptor(hive::DefaultKeyDescriptor()), {}};
        };
        return kav::core::ThreadKept<Fallback>::Mine().slot;
    }
    // A user's hive holds a hundred descriptors or so, met again and again as a walk goes in
    // and out of subtrees: 256 slots, chosen by a multiplicative hash of the blob's address. With
    // 16 slots chosen by its low bits the same walk parsed between 140 and 310 descriptors
    // depending on where the heap happened to put the blobs, with 64 between 111 and 250 of the
    // fixture's 105.
    // On the heap, made at a thread's first check: in the thread's own storage they would cost
    // every thread of the process 24 KB cleared at its start, opening keys or not.
    constexpr int kSlotBits = 8;
    auto& slots = kav::core::ThreadKept<std::vector<DescriptorSlot>, struct DescriptorSlots>::Mine();
    if (slots.empty()) slots.resize(size_t{1} << kSlotBits);
    const SecurityBlob& blob = node.security;
    const ULONGLONG hash = (reinterpret_cast<uintptr_t>(blob.get()) >> 4) * 0x9E3779B97F4A7C15ULL;
    DescriptorSlot& slot = slots[hash >> (64 - kSlotBits)];
    if (!slot.prepared || slot.blob.owner_before(blob) || blob.owner_before(slot.blob)) {
        slot.prepared = security::PrepareDescriptor(*blob);
        slot.blob = blob;
        slot.answers = {};
    }
    return slot;
}

}  // namespace

DWORD CheckKeyAccess(const KeyNode& node, ACCESS_MASK desired, bool backupIntent, ACCESS_MASK* granted) {
    DescriptorSlot& slot = SlotOf(node);
    const security::TokenVersion token = security::EffectiveTokenVersion();
    auto& answers = slot.answers;
    auto fits = [&](const KeyAnswer& a) {
        return a.given && a.desired == desired && a.backupIntent == backupIntent && a.token == token;
    };
    if (!fits(answers[0])) {
        if (fits(answers[1])) {
            std::swap(answers[0], answers[1]);
        } else {
            answers[1] = answers[0];
            ACCESS_MASK got = 0;
            const DWORD rc =
                security::CheckAccess(*slot.prepared, desired, security::ObjectKind::Key, backupIntent, &got);
            answers[0] = {token, desired, backupIntent, true, rc, got};
        }
    }
    if (granted) *granted = answers[0].granted;
    return answers[0].rc;
}

DWORD BackupRestoreAccess(ACCESS_MASK* granted) {
    // As Windows since Vista: backup reads, restore writes, deletes and rewrites the access list
    // and owner (a restore puts back a key's security too), either reaches the SACL.
    ACCESS_MASK access = 0;
    bool backup = false, restore = false;
    security::BackupRestoreEnabled(backup, restore);
    if (backup) access |= KEY_READ | ACCESS_SYSTEM_SECURITY;
    if (restore)
        access |= KEY_WRITE | DELETE | WRITE_DAC | WRITE_OWNER | ACCESS_SYSTEM_SECURITY;
    if (!access) return ERROR_ACCESS_DENIED;
    *granted = access;
    return ERROR_SUCCESS;
}

bool HasPrivilege(const char16_t* name) {
    return security::PrivilegeEnabled(name);
}

void RegisterSecurityProvider(CRegistry& registry) {
    // One provider for the process (the security area keeps the pointer); it serves the
    // registry of whichever machine the calling thread belongs to.
    static CKeySecurityProvider provider;
    static std::once_flag once;
    std::call_once(once, [] { security::RegisterNamedObjectSecurity(kSeRegistryKey, &provider); });
}

std::u16string EffectiveUserSid() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return u"";
    BYTE buf[256];
    DWORD len = 0;
    std::u16string out;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len)) {
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text) && text) {
            out = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return out;
}

std::vector<BYTE> SelectDescriptorParts(const std::vector<BYTE>& sd, SECURITY_INFORMATION info) {
    SdParts all, picked;
    if (!ParseDescriptor(sd.data(), sd.size(), all)) return sd;
    picked.control = 0;
    if (info & OWNER_SECURITY_INFORMATION)
        picked.owner = all.owner, picked.control |= all.control & kOwnerControl;
    if (info & GROUP_SECURITY_INFORMATION)
        picked.group = all.group, picked.control |= all.control & kGroupControl;
    if (info & DACL_SECURITY_INFORMATION)
        picked.dacl = all.dacl, picked.control |= all.control & kDaclControl;
    if (info & SACL_SECURITY_INFORMATION)
        picked.sacl = all.sacl, picked.control |= all.control & kSaclControl;
    return BuildDescriptor(picked);
}

DWORD MergeDescriptorParts(const std::vector<BYTE>& current, const void* update, size_t updateLen,
                           SECURITY_INFORMATION info, std::vector<BYTE>& out) {
    SdParts cur, upd;
    if (!ParseDescriptor(current.data(), current.size(), cur)) cur = SdParts{};
    if (!ParseDescriptor(update, updateLen, upd)) return ERROR_INVALID_SECURITY_DESCR;
    if (info & OWNER_SECURITY_INFORMATION) {
        if (upd.owner.empty()) return ERROR_INVALID_OWNER;
        cur.owner = upd.owner;
    }
    if (info & GROUP_SECURITY_INFORMATION) cur.group = upd.group;
    if (info & DACL_SECURITY_INFORMATION) {
        cur.dacl = upd.dacl;
        cur.control = static_cast<WORD>((cur.control & ~kDaclControl) | (upd.control & kDaclControl));
    }
    if (info & SACL_SECURITY_INFORMATION) {
        cur.sacl = upd.sacl;
        cur.control = static_cast<WORD>((cur.control & ~kSaclControl) | (upd.control & kSaclControl));
    }
    out = BuildDescriptor(cur);
    return ERROR_SUCCESS;
}

DWORD DescriptorLength(const void* sd, size_t maxLen, size_t& len) {
    SdParts parts;
    if (!ParseDescriptor(sd, maxLen, parts)) return ERROR_INVALID_SECURITY_DESCR;
    len = BuildDescriptor(parts).size();
    return ERROR_SUCCESS;
}

}  // namespace kav::registry
