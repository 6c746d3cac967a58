// The seam for areas that own securable objects: descriptors for new objects, access checks
// against the effective token, privilege tests and the named-object providers.
#include "security/internal.h"

namespace kav::security {
namespace {

// Builds descriptors for new objects and judges requested access against stored ones.
// AssignDescriptor and InheritAsSystem differ only in the token they hand to AssignFor, which
// picks each part from the creator's descriptor, the parent or the token. The byte and the
// prepared checks meet in one CheckAccess, which settles the empty and damaged cases and leaves
// the rest to CheckSd. Core reaches this code through the adapter that InstallObjectSecurity
// registers. The provider map has its own mutex, while token fields are read here under the
// token's m_lock.
std::mutex& ProviderLock() {
    static std::mutex m;
    return m;
}
// Built on first use, so a registration made during another file's static initialisation still
// finds a constructed map. Hold ProviderLock around any use of the reference.
std::map<int, INamedObjectSecurity*>& Providers() {
    static std::map<int, INamedObjectSecurity*> m;
    return m;
}

}  // namespace

// Stores the bare pointer without taking ownership; a second registration for the same type
// replaces the first.
void RegisterNamedObjectSecurity(int objectType, INamedObjectSecurity* provider) {
    std::lock_guard<std::mutex> g(ProviderLock());
    Providers()[objectType] = provider;
}

// The lock covers the lookup only. The caller uses the returned pointer after it is released,
// which is why a provider has to stay alive. Null means nobody registered for the type.
INamedObjectSecurity* NamedProvider(int objectType) {
    std::lock_guard<std::mutex> g(ProviderLock());
    auto it = Providers().find(objectType);
    return it == Providers().end() ? nullptr : it->second;
}

namespace {

// Writes out only at the very end, so a failed call leaves the caller's buffer as it was.
DWORD AssignFor(const std::vector<BYTE>& parentSd, const void* creatorSd, ObjectKind kind,
                const std::shared_ptr<CToken>& token, std::vector<BYTE>& out) {
    Sd creator, parent;
    // creatorSd comes as a bare pointer with no length and may be absolute, hence ParseSd with
    // SIZE_MAX instead of ParseSdBytes. When it is null, creator stays blank and each choice below
    // falls through to the parent or the token.
    if (creatorSd && ParseSd(creatorSd, SIZE_MAX, creator) != ERROR_SUCCESS)
        return ERROR_INVALID_SECURITY_DESCR;
    // A parent whose stored descriptor is damaged passes nothing on rather than failing the create.
    bool haveParent = !parentSd.empty() && ParseSdBytes(parentSd, parent) == ERROR_SUCCESS;
    const GENERIC_MAPPING& map = MappingFor(kind);
    const bool container = IsContainerKind(kind);

    Sd sd;
    {
        // The scope ends before the default DACL is read: that branch locks m_lock again, and a
        // std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> g(token->m_lock);
        sd.owner = !creator.owner.empty() ? creator.owner : token->m_owner;
        sd.group = !creator.group.empty() ? creator.group : token->m_primaryGroup;
    }
    // A parent with a NULL DACL ends up as nullopt too, the same as a parent without one: neither
    // has entries to pass on.
    std::optional<Acl> parentDacl = haveParent && parent.DaclPresent() ? parent.dacl : std::nullopt;
    // A DACL that the creator marks as defaulted counts as not given, so inheritance and the
    // token's default come first.
    if (creator.DaclPresent() && !(creator.control & SE_DACL_DEFAULTED)) {
        sd.control |= SE_DACL_PRESENT;
        if (!creator.dacl) {
            sd.dacl.reset();  // an explicit NULL DACL stays NULL
        } else if ((creator.control & SE_DACL_PROTECTED) || !parentDacl) {
            // Protected, or nothing to inherit from: only the creator's own entries go in. The
            // protected bit is copied from the creator, so it stays clear when we got here merely
            // for lack of a parent DACL.
            sd.dacl = MergeInherited(*creator.dacl, std::nullopt, container, sd.owner, sd.group, map);
            sd.control |= creator.control & SE_DACL_PROTECTED;
        } else {
            sd.dacl = MergeInherited(*creator.dacl, parentDacl, container, sd.owner, sd.group, map);
            sd.control |= SE_DACL_AUTO_INHERITED;
        }
    } else {
        // A parent DACL that yields no entries for this kind of object is treated like no parent
        // DACL, so the token's default applies instead of an empty DACL.
        Acl inherited = parentDacl ? InheritAcl(*parentDacl, container, sd.owner, sd.group, map) : Acl{};
        if (!inherited.aces.empty()) {
            sd.control |= SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED;
            sd.dacl = inherited;
        } else {
            std::lock_guard<std::mutex> g(token->m_lock);
            if (token->m_defaultDacl) {
                sd.control |= SE_DACL_PRESENT;
                Acl d = *token->m_defaultDacl;
                // The default DACL belongs to the token and not to one kind of object, so its
                // generic bits are translated here, on a copy, with this kind's mapping.
                for (auto& a : d.aces) a.mask = MapGeneric(a.mask, map);
                sd.dacl = d;
            }
        }
    }
    std::optional<Acl> parentSacl = haveParent && parent.SaclPresent() ? parent.sacl : std::nullopt;
    // Unlike the DACL, the SACL has no token default: without a creator SACL or inherited entries
    // the new object gets none.
    if (creator.SaclPresent()) {
        sd.control |= SE_SACL_PRESENT | (creator.control & SE_SACL_PROTECTED);
        sd.sacl = creator.sacl
                      ? MergeInherited(*creator.sacl,
                                       (creator.control & SE_SACL_PROTECTED) ? std::nullopt : parentSacl,
                                       container, sd.owner, sd.group, map)
                      : std::optional<Acl>{};
        if (parentSacl && !(creator.control & SE_SACL_PROTECTED)) sd.control |= SE_SACL_AUTO_INHERITED;
    } else if (parentSacl) {
        Acl inherited = InheritAcl(*parentSacl, container, sd.owner, sd.group, map);
        if (!inherited.aces.empty()) {
            sd.control |= SE_SACL_PRESENT | SE_SACL_AUTO_INHERITED;
            sd.sacl = inherited;
        }
    }
    out = SerializeSd(sd);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD AssignDescriptor(const std::vector<BYTE>& parentSd, const void* creatorSd, ObjectKind kind,
                       std::vector<BYTE>& out) {
    return AssignFor(parentSd, creatorSd, kind, EffectiveToken(), out);
}

DWORD InheritAsSystem(const std::vector<BYTE>& parentSd, ObjectKind kind, std::vector<BYTE>& out) {
    // Created on the first call and shared by later ones; AssignFor only reads from it.
    static const std::shared_ptr<CToken> system = MakeSystemToken();
    return AssignFor(parentSd, nullptr, kind, system, out);
}

// An empty vector is not valid here, although CheckAccess accepts one and grants everything.
bool ValidDescriptor(const std::vector<BYTE>& sd) {
    Sd parsed;
    return !sd.empty() && ParseSdBytes(sd, parsed) == ERROR_SUCCESS;
}

// As constructed, with both flags false, it denies. sd has meaning only when valid is true and
// empty is false.
class CPreparedDescriptor {
public:
    bool empty = false;  // grants everything
    bool valid = false;  // a damaged stored descriptor denies rather than opening the object to everyone
    Sd sd;
};

std::shared_ptr<const CPreparedDescriptor> PrepareDescriptor(const std::vector<BYTE>& sdBytes) {
    auto out = std::make_shared<CPreparedDescriptor>();
    out->empty = sdBytes.empty();
    out->valid = out->empty || ParseSdBytes(sdBytes, out->sd) == ERROR_SUCCESS;
    return out;
}

DWORD CheckAccess(const CPreparedDescriptor& prepared, ACCESS_MASK desired, ObjectKind kind, bool backupIntent,
                  ACCESS_MASK* granted) {
    const GENERIC_MAPPING& map = MappingFor(kind);
    // Answered before the token is fetched, so neither impersonation level nor privileges play a
    // part for an object without a descriptor.
    if (prepared.empty) {
        if (granted)
            *granted =
                (desired & MAXIMUM_ALLOWED) ? map.GenericAll | STANDARD_RIGHTS_ALL : MapGeneric(desired, map);
        return ERROR_SUCCESS;
    }
    // This return and the impersonation one below leave *granted untouched.
    if (!prepared.valid) return ERROR_ACCESS_DENIED;
    auto token = EffectiveToken();
    // A thread impersonating at identification level (or below) may not open objects.
    if (token->m_type == TokenImpersonation && token->m_level < SecurityImpersonation)
        return ERROR_BAD_IMPERSONATION_LEVEL;
    return CheckSd(prepared.sd, *token, desired, map, backupIntent, granted);
}

DWORD CheckAccess(const std::vector<BYTE>& sdBytes, ACCESS_MASK desired, ObjectKind kind, bool backupIntent,
                  ACCESS_MASK* granted) {
    // Lives on the stack to spare the shared allocation. The two flags must be set just as
    // PrepareDescriptor sets them, or the two forms of the check would answer differently.
    CPreparedDescriptor prepared;
    prepared.empty = sdBytes.empty();
    prepared.valid = prepared.empty || ParseSdBytes(sdBytes, prepared.sd) == ERROR_SUCCESS;
    return CheckAccess(prepared, desired, kind, backupIntent, granted);
}

ObjectKind KernelObjectKind(core::ObjectType type) {
    switch (type) {
        case core::ObjectType::Event:
            return ObjectKind::Event;
        case core::ObjectType::Mutex:
            return ObjectKind::Mutex;
        case core::ObjectType::Semaphore:
            return ObjectKind::Semaphore;
        case core::ObjectType::Timer:
            return ObjectKind::Timer;
        case core::ObjectType::Section:
            return ObjectKind::Section;
        default:
            return ObjectKind::Kernel;
    }
}

namespace {

// Kernel objects live in a flat namespace with no parent to inherit from: a new one takes the
// creator's descriptor or the token's defaults, and every open goes through the one access check.
class CKernelObjectSecurity final : public core::IObjectSecurity {
public:
    DWORD AssignDescriptor(core::ObjectType type, const void* creatorSd, std::vector<BYTE>& out) override {
        // The security:: prefix is needed: the member of the same name hides the free function.
        // The empty parent means nothing is inherited.
        return security::AssignDescriptor({}, creatorSd, KernelObjectKind(type), out);
    }
    DWORD CheckAccess(core::ObjectType type, const std::vector<BYTE>& sd, ACCESS_MASK desired,
                      ACCESS_MASK* granted) override {
        return security::CheckAccess(sd, desired, KernelObjectKind(type), false, granted);
    }
    ACCESS_MASK MapGenericAccess(core::ObjectType type, ACCESS_MASK access) override {
        // MAXIMUM_ALLOWED is no right that a mapping can translate, so it becomes GENERIC_ALL
        // first: 0x02000000 turns into 0x10000000, then into the type's full access.
        if (access & MAXIMUM_ALLOWED) access = (access & ~MAXIMUM_ALLOWED) | GENERIC_ALL;
        return MapGeneric(access, MappingFor(KernelObjectKind(type)));
    }
};

}  // namespace

void InstallObjectSecurity() {
    // Static because core is handed its address; repeated calls pass the same object.
    static CKernelObjectSecurity provider;
    core::SetObjectSecurityProvider(&provider);
}

bool PrivilegeEnabled(const char16_t* privilegeName) {
    DWORD luid;
    if (!privilegeName || !PrivilegeLuidFromName(privilegeName, luid)) return false;
    return EffectiveToken()->PrivilegeEnabled(luid);
}

void BackupRestoreEnabled(bool& backup, bool& restore) {
    auto token = EffectiveToken();
    backup = restore = false;
    // One pass under one lock, so both answers describe the same state of the token.
    std::lock_guard<std::mutex> g(token->m_lock);
    for (const auto& p : token->m_privileges) {
        if (p.luid.HighPart != 0 || !(p.attributes & SE_PRIVILEGE_ENABLED)) continue;
        if (p.luid.LowPart == kSeBackup) backup = true;
        if (p.luid.LowPart == kSeRestore) restore = true;
    }
}

bool PrivilegeHeld(const char16_t* privilegeName) {
    DWORD luid;
    if (!privilegeName || !PrivilegeLuidFromName(privilegeName, luid)) return false;
    auto token = EffectiveToken();
    std::lock_guard<std::mutex> g(token->m_lock);
    // The attributes are not looked at, so a privilege that is present but disabled counts, unlike
    // in PrivilegeEnabled.
    for (const auto& p : token->m_privileges)
        if (p.luid.LowPart == luid && p.luid.HighPart == 0) return true;
    return false;
}

}  // namespace kav::security
