// aclapi: trustees and explicit entries (SetEntriesInAclW and friends), and the security of
// named objects and handles with Windows' inheritance rules: unprotected DACLs take the parent's
// inheritable entries, and a change flows down to every child whose DACL is not protected.
#include <cstring>

#include "core/kernel.h"
#include "core/strings.h"
#include "security/internal.h"

namespace kav::security {
namespace {

// Children are walked recursively; this bounds a hostile or cyclic tree.
constexpr int kMaxPropagationDepth = 256;

DWORD TrusteeSid(const TRUSTEE_W& t, Bytes& sid) {
    if (t.pMultipleTrustee || t.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE) return ERROR_NOT_SUPPORTED;
    if (t.TrusteeForm == TRUSTEE_IS_SID) {
        if (!SidSize(t.ptstrName)) return ERROR_INVALID_SID;
        sid = SidBytes(t.ptstrName);
        return ERROR_SUCCESS;
    }
    if (t.TrusteeForm != TRUSTEE_IS_NAME || !t.ptstrName) return ERROR_INVALID_PARAMETER;
    if (std::u16string_view(t.ptstrName) == u"CURRENT_USER") {
        auto token = EffectiveToken();
        std::lock_guard<std::mutex> g(token->m_lock);
        sid = token->m_user;
        return ERROR_SUCCESS;
    }
    Account a;
    if (ResolveName(t.ptstrName, a) != ERROR_SUCCESS) return ERROR_NONE_MAPPED;
    sid = a.sid;
    return ERROR_SUCCESS;
}

bool IsAllowDeny(const Ace& a) {
    return a.Simple() && (a.type == ACCESS_ALLOWED_ACE_TYPE || a.type == ACCESS_DENIED_ACE_TYPE);
}

// Canonical order: explicit denies, explicit allows and other explicit entries, then inherited ones.
Acl Canonical(const Acl& in) {
    Acl out;
    out.revision = in.revision;
    for (const auto& a : in.aces)
        if (!(a.flags & INHERITED_ACE) && a.Simple() && a.type == ACCESS_DENIED_ACE_TYPE)
            out.aces.push_back(a);
    for (const auto& a : in.aces)
        if (!(a.flags & INHERITED_ACE) && !(a.Simple() && a.type == ACCESS_DENIED_ACE_TYPE))
            out.aces.push_back(a);
    for (const auto& a : in.aces)
        if (a.flags & INHERITED_ACE) out.aces.push_back(a);
    return out;
}

std::u16string ParentName(const std::u16string& name) {
    std::u16string n = name;
    // A drive root ("C:\") and a share root ("\\server\share") have no parent.
    if (n.size() <= 3 && n.size() >= 2 && n[1] == u':') return u"";
    while (n.size() > 3 && n.back() == u'\\') n.pop_back();
    size_t slash = n.rfind(u'\\');
    if (slash == std::u16string::npos || slash == 0) return u"";
    if (n.rfind(u"\\\\", 0) == 0 && std::count(n.begin(), n.end(), u'\\') <= 3) return u"";
    std::u16string parent = n.substr(0, slash);
    if (parent.size() == 2 && parent[1] == u':') parent += u'\\';
    return parent;
}

ObjectKind KindOf(int type, INamedObjectSecurity& p, const std::u16string& name) {
    if (type == SE_REGISTRY_KEY) return ObjectKind::Key;
    if (type == SE_FILE_OBJECT) return p.IsContainer(name) ? ObjectKind::Directory : ObjectKind::File;
    if (type == SE_SERVICE) return ObjectKind::Service;
    return ObjectKind::Kernel;
}

ObjectKind KindOfHandle(const core::KObject& o, SE_OBJECT_TYPE type) {
    switch (o.Type()) {
        case core::ObjectType::File:
            return type == SE_FILE_OBJECT ? ObjectKind::File : ObjectKind::Kernel;
        case core::ObjectType::Key:
            return ObjectKind::Key;
        case core::ObjectType::Service:
            return ObjectKind::Service;
        case core::ObjectType::Token:
            return ObjectKind::Token;
        default:
            return KernelObjectKind(o.Type());
    }
}

int NormalizeType(SE_OBJECT_TYPE t) {
    return t == SE_REGISTRY_WOW64_32KEY || t == SE_REGISTRY_WOW64_64KEY ? SE_REGISTRY_KEY : t;
}

ACCESS_MASK ReadRightsFor(SECURITY_INFORMATION info) {
    ACCESS_MASK m = 0;
    if (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                LABEL_SECURITY_INFORMATION))
        m |= READ_CONTROL;
    if (info & SACL_SECURITY_INFORMATION) m |= ACCESS_SYSTEM_SECURITY;
    return m;
}

ACCESS_MASK WriteRightsFor(SECURITY_INFORMATION info) {
    ACCESS_MASK m = 0;
    if (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION))
        m |= WRITE_OWNER;
    if (info & DACL_SECURITY_INFORMATION) m |= WRITE_DAC;
    if (info & SACL_SECURITY_INFORMATION) m |= ACCESS_SYSTEM_SECURITY;
    return m;
}

// The parts of `sd` that `info` asks for, in a LocalAlloc'd self-relative block, with pointers into it.
DWORD ReturnParts(const Sd& sd, SECURITY_INFORMATION info, PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                  PSECURITY_DESCRIPTOR* out) {
    if (!out && (owner || group || dacl || sacl)) return ERROR_INVALID_PARAMETER;
    Sd part;
    if (info & OWNER_SECURITY_INFORMATION) part.owner = sd.owner;
    if (info & GROUP_SECURITY_INFORMATION) part.group = sd.group;
    if (info & DACL_SECURITY_INFORMATION) {
        part.control |=
            sd.control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
        part.dacl = sd.dacl;
    }
    if ((info & (SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION)) && sd.SaclPresent()) {
        part.control |=
            sd.control & (SE_SACL_PRESENT | SE_SACL_DEFAULTED | SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED);
        if (sd.sacl) {
            Acl s = *sd.sacl;
            if (!(info & SACL_SECURITY_INFORMATION))
                s.aces.erase(
                    std::remove_if(s.aces.begin(), s.aces.end(),
                                   [](const Ace& a) { return a.type != SYSTEM_MANDATORY_LABEL_ACE_TYPE; }),
                    s.aces.end());
            part.sacl = s;
        }
    }
    Bytes b = SerializeSd(part);
    if (!out) return ERROR_SUCCESS;
    void* block = LocalCopy(b.data(), b.size());
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    *out = block;
    auto* rel = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(block);
    auto at = [block](DWORD off) -> void* { return off ? static_cast<BYTE*>(block) + off : nullptr; };
    if (owner) *owner = at(rel->Owner);
    if (group) *group = at(rel->Group);
    if (dacl) *dacl = static_cast<PACL>(at(rel->Dacl));
    if (sacl) *sacl = static_cast<PACL>(at(rel->Sacl));
    return ERROR_SUCCESS;
}

DWORD ParseCallerAcl(PACL p, std::optional<Acl>& out) {
    if (!p) {
        out.reset();
        return ERROR_SUCCESS;
    }
    Acl acl;
    if (ParseAcl(p, p->AclSize, acl) != ERROR_SUCCESS) return ERROR_INVALID_ACL;
    out = acl;
    return ERROR_SUCCESS;
}

// The owner a caller may assign: itself, a group it holds with SE_GROUP_OWNER, or anyone with SeRestore.
bool MayAssignOwner(const CToken& t, const Bytes& owner) {
    if (t.PrivilegeEnabled(kSeRestore)) return true;
    std::lock_guard<std::mutex> g(t.m_lock);
    if (owner == t.m_user) return true;
    for (const auto& gr : t.m_groups)
        if (gr.sid == owner && (gr.attributes & SE_GROUP_OWNER) && (gr.attributes & SE_GROUP_ENABLED))
            return true;
    return false;
}

// Applies the caller's parts to `sd`. parentDacl/Sacl: the parent's, for unprotected lists (named objects).
DWORD ApplyParts(Sd& sd, SECURITY_INFORMATION info, PSID owner, PSID group, PACL pDacl, PACL pSacl,
                 bool named, const std::optional<Acl>& parentDacl, const std::optional<Acl>& parentSacl,
                 ObjectKind kind) {
    const GENERIC_MAPPING& map = MappingFor(kind);
    const bool container = IsContainerKind(kind);
    if (info & OWNER_SECURITY_INFORMATION) {
        if (!SidSize(owner)) return ERROR_INVALID_OWNER;
        Bytes o = SidBytes(owner);
        if (!MayAssignOwner(*EffectiveToken(), o)) return ERROR_INVALID_OWNER;
        sd.owner = o;
        sd.control &= ~SE_OWNER_DEFAULTED;
    }
    if (info & GROUP_SECURITY_INFORMATION) {
        if (!SidSize(group)) return ERROR_INVALID_PRIMARY_GROUP;
        sd.group = SidBytes(group);
        sd.control &= ~SE_GROUP_DEFAULTED;
    }
    if (info & DACL_SECURITY_INFORMATION) {
        std::optional<Acl> given;
        if (DWORD e = ParseCallerAcl(pDacl, given)) return e;
        if (info & PROTECTED_DACL_SECURITY_INFORMATION)
            sd.control |= SE_DACL_PROTECTED;
        else if (info & UNPROTECTED_DACL_SECURITY_INFORMATION)
            sd.control &= ~SE_DACL_PROTECTED;
        sd.control |= SE_DACL_PRESENT;
        sd.control &= ~SE_DACL_DEFAULTED;
        if (!given) {
            sd.dacl.reset();
        } else if (sd.control & SE_DACL_PROTECTED) {
            // Protecting keeps what the caller passed; inherited entries become the object's own.
            Acl own = *given;
            for (auto& a : own.aces) {
                a.flags &= ~INHERITED_ACE;
                if (!a.raw.empty()) a.raw[1] = a.flags;
            }
            sd.dacl = Canonical(own);
            sd.control &= ~SE_DACL_AUTO_INHERITED;
        } else if (named) {
            sd.dacl = Canonical(MergeInherited(*given, parentDacl, container, sd.owner, sd.group, map));
            sd.control |= SE_DACL_AUTO_INHERITED;
        } else {
            sd.dacl = *given;
        }
    }
    if (info & SACL_SECURITY_INFORMATION) {
        std::optional<Acl> given;
        if (DWORD e = ParseCallerAcl(pSacl, given)) return e;
        if (info & PROTECTED_SACL_SECURITY_INFORMATION)
            sd.control |= SE_SACL_PROTECTED;
        else if (info & UNPROTECTED_SACL_SECURITY_INFORMATION)
            sd.control &= ~SE_SACL_PROTECTED;
        sd.control |= SE_SACL_PRESENT;
        if (given && named && !(sd.control & SE_SACL_PROTECTED))
            sd.sacl = MergeInherited(*given, parentSacl, container, sd.owner, sd.group, map);
        else
            sd.sacl = given;
    } else if (info & LABEL_SECURITY_INFORMATION) {
        std::optional<Acl> given;
        if (DWORD e = ParseCallerAcl(pSacl, given)) return e;
        Acl s = sd.sacl.value_or(Acl{});
        s.aces.erase(std::remove_if(s.aces.begin(), s.aces.end(),
                                    [](const Ace& a) { return a.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE; }),
                     s.aces.end());
        if (given)
            for (const auto& a : given->aces)
                if (a.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE) s.aces.insert(s.aces.begin(), a);
        sd.control |= SE_SACL_PRESENT;
        sd.sacl = s;
    }
    return ERROR_SUCCESS;
}

// Re-derives the inherited part of every unprotected descendant of `name`.
void Propagate(INamedObjectSecurity& p, int type, const std::u16string& name, const Sd& parent, int depth) {
    if (depth > kMaxPropagationDepth) return;
    std::vector<std::u16string> children;
    if (p.Children(name, children) != ERROR_SUCCESS) return;
    for (const auto& child : children) {
        Bytes bytes;
        Sd sd;
        if (p.GetDescriptor(child, bytes) != ERROR_SUCCESS) continue;
        if (!bytes.empty() && ParseSdBytes(bytes, sd) != ERROR_SUCCESS) continue;
        ObjectKind kind = KindOf(type, p, child);
        const GENERIC_MAPPING& map = MappingFor(kind);
        const bool container = IsContainerKind(kind);
        bool changed = false;
        if (!(sd.control & SE_DACL_PROTECTED) && parent.DaclPresent() && parent.dacl) {
            Acl own = sd.dacl.value_or(Acl{});
            sd.dacl = Canonical(MergeInherited(own, parent.dacl, container, sd.owner, sd.group, map));
            sd.control |= SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED;
            changed = true;
        }
        if (!(sd.control & SE_SACL_PROTECTED) && parent.SaclPresent() && parent.sacl) {
            Acl own = sd.sacl.value_or(Acl{});
            Acl merged = MergeInherited(own, parent.sacl, container, sd.owner, sd.group, map);
            if (!merged.aces.empty() || sd.SaclPresent()) {
                sd.sacl = merged;
                sd.control |= SE_SACL_PRESENT | SE_SACL_AUTO_INHERITED;
                changed = true;
            }
        }
        if (!changed) continue;
        if (p.SetDescriptor(child, SerializeSd(sd)) != ERROR_SUCCESS) continue;
        if (container) Propagate(p, type, child, sd, depth + 1);
    }
}

}  // namespace
}  // namespace kav::security

using namespace kav::security;

void WINAPI BuildTrusteeWithSidW(PTRUSTEE_W t, PSID sid) {
    if (!t) return;
    *t =
        TRUSTEE_W{nullptr, NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_UNKNOWN, static_cast<LPWSTR>(sid)};
}

void WINAPI BuildTrusteeWithNameW(PTRUSTEE_W t, LPWSTR name) {
    if (!t) return;
    *t = TRUSTEE_W{nullptr, NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_NAME, TRUSTEE_IS_UNKNOWN, name};
}

void WINAPI BuildExplicitAccessWithNameW(PEXPLICIT_ACCESS_W ea, LPWSTR name, DWORD access, ACCESS_MODE mode,
                                         DWORD inheritance) {
    if (!ea) return;
    ea->grfAccessPermissions = access;
    ea->grfAccessMode = mode;
    ea->grfInheritance = inheritance;
    BuildTrusteeWithNameW(&ea->Trustee, name);
}

DWORD WINAPI SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl) {
    if (!newAcl || (count && !entries)) return ERROR_INVALID_PARAMETER;
    *newAcl = nullptr;
    Acl acl;
    if (oldAcl && ParseAcl(oldAcl, oldAcl->AclSize, acl) != ERROR_SUCCESS) return ERROR_INVALID_ACL;
    for (ULONG i = 0; i < count; ++i) {
        const EXPLICIT_ACCESS_W& e = entries[i];
        if (e.grfAccessMode == NOT_USED_ACCESS) continue;
        Bytes sid;
        if (DWORD rc = TrusteeSid(e.Trustee, sid)) return rc;
        const BYTE flags = static_cast<BYTE>(e.grfInheritance & VALID_INHERIT_FLAGS);
        auto mine = [&sid](const Ace& a) {
            return IsAllowDeny(a) && !(a.flags & INHERITED_ACE) && a.sid == sid;
        };
        auto merge = [&](BYTE type) {
            for (auto& a : acl.aces)
                if (mine(a) && a.type == type && a.flags == flags) {
                    a.mask |= e.grfAccessPermissions;
                    return;
                }
            Ace ace;
            ace.type = type;
            ace.flags = flags;
            ace.mask = e.grfAccessPermissions;
            ace.sid = sid;
            acl.aces.push_back(ace);
        };
        switch (e.grfAccessMode) {
            case GRANT_ACCESS:
                merge(ACCESS_ALLOWED_ACE_TYPE);
                break;
            case SET_ACCESS:
                acl.aces.erase(std::remove_if(acl.aces.begin(), acl.aces.end(), mine), acl.aces.end());
                merge(ACCESS_ALLOWED_ACE_TYPE);
                break;
            case DENY_ACCESS:
                merge(ACCESS_DENIED_ACE_TYPE);
                break;
            case REVOKE_ACCESS:
                // Revoking removes the trustee's allow entries; its deny entries stay.
                acl.aces.erase(std::remove_if(acl.aces.begin(), acl.aces.end(),
                                              [&](const Ace& a) {
                                                  return mine(a) && a.type == ACCESS_ALLOWED_ACE_TYPE;
                                              }),
                               acl.aces.end());
                break;
            case SET_AUDIT_SUCCESS:
            case SET_AUDIT_FAILURE: {
                Ace ace;
                ace.type = SYSTEM_AUDIT_ACE_TYPE;
                ace.flags = flags | (e.grfAccessMode == SET_AUDIT_SUCCESS ? SUCCESSFUL_ACCESS_ACE_FLAG
                                                                          : FAILED_ACCESS_ACE_FLAG);
                ace.mask = e.grfAccessPermissions;
                ace.sid = sid;
                acl.aces.push_back(ace);
                break;
            }
            default:
                return ERROR_INVALID_PARAMETER;
        }
    }
    Bytes b = SerializeAcl(Canonical(acl));
    if (b.size() > 0xFFFF) return ERROR_INVALID_ACL;
    *newAcl = static_cast<PACL>(LocalCopy(b.data(), b.size()));
    return *newAcl ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

DWORD WINAPI GetExplicitEntriesFromAclW(PACL pacl, PULONG pcCount, PEXPLICIT_ACCESS_W* pList) {
    if (!pacl || !pcCount || !pList) return ERROR_INVALID_PARAMETER;
    Acl acl;
    if (ParseAcl(pacl, pacl->AclSize, acl) != ERROR_SUCCESS) return ERROR_INVALID_ACL;
    std::vector<const Ace*> aces;
    size_t sidBytes = 0;
    for (const auto& a : acl.aces)
        if (a.Simple() && (IsAllowDeny(a) || a.type == SYSTEM_AUDIT_ACE_TYPE)) {
            aces.push_back(&a);
            sidBytes += a.sid.size();
        }
    size_t head = aces.size() * sizeof(EXPLICIT_ACCESS_W);
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, head + sidBytes + 1));
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    auto* list = reinterpret_cast<EXPLICIT_ACCESS_W*>(block);
    BYTE* cursor = block + head;
    for (size_t i = 0; i < aces.size(); ++i) {
        const Ace& a = *aces[i];
        std::memcpy(cursor, a.sid.data(), a.sid.size());
        list[i].grfAccessPermissions = a.mask;
        list[i].grfAccessMode = a.type == ACCESS_ALLOWED_ACE_TYPE        ? GRANT_ACCESS
                                : a.type == ACCESS_DENIED_ACE_TYPE       ? DENY_ACCESS
                                : (a.flags & SUCCESSFUL_ACCESS_ACE_FLAG) ? SET_AUDIT_SUCCESS
                                                                         : SET_AUDIT_FAILURE;
        list[i].grfInheritance = a.flags & VALID_INHERIT_FLAGS;
        BuildTrusteeWithSidW(&list[i].Trustee, cursor);
        Account acct;
        if (ResolveSid(a.sid, acct) == ERROR_SUCCESS)
            list[i].Trustee.TrusteeType = acct.use == SidTypeUser             ? TRUSTEE_IS_USER
                                          : acct.use == SidTypeAlias          ? TRUSTEE_IS_ALIAS
                                          : acct.use == SidTypeWellKnownGroup ? TRUSTEE_IS_WELL_KNOWN_GROUP
                                                                              : TRUSTEE_IS_GROUP;
        cursor += a.sid.size();
    }
    *pcCount = static_cast<ULONG>(aces.size());
    *pList = list;
    return ERROR_SUCCESS;
}

DWORD WINAPI GetEffectiveRightsFromAclW(PACL pacl, PTRUSTEE_W trustee, PACCESS_MASK rights) {
    if (!pacl || !trustee || !rights) return ERROR_INVALID_PARAMETER;
    Acl acl;
    if (ParseAcl(pacl, pacl->AclSize, acl) != ERROR_SUCCESS) return ERROR_INVALID_ACL;
    Bytes sid;
    if (DWORD rc = TrusteeSid(*trustee, sid)) return rc;
    // The trustee counts with the groups its account belongs to, as Windows expands them.
    std::vector<Bytes> sids{sid, SidOf(u"S-1-1-0")};
    Account a;
    if (ResolveSid(sid, a) == ERROR_SUCCESS && (a.use == SidTypeUser || a.use == SidTypeComputer)) {
        sids.push_back(SidOf(u"S-1-5-11"));
        sids.push_back(SidOf(u"S-1-5-32-545"));
        sids.insert(sids.end(), a.memberOf.begin(), a.memberOf.end());
        auto& st = State();
        std::lock_guard<std::mutex> g(st.m_lock);
        for (const auto& alias : st.m_localUsers)
            if (alias.use == SidTypeAlias)
                for (const auto& m : alias.memberOf)
                    if (m == sid) sids.push_back(alias.sid);
    }
    *rights = EffectiveRights(acl, sids);
    return ERROR_SUCCESS;
}

DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner,
                                   PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* out) {
    if (!name) return ERROR_INVALID_PARAMETER;
    INamedObjectSecurity* p = NamedProvider(NormalizeType(type));
    if (!p) return ERROR_INVALID_PARAMETER;
    Bytes bytes;
    if (DWORD e = p->GetDescriptor(name, bytes)) return e;
    Sd sd;
    if (!bytes.empty() && ParseSdBytes(bytes, sd) != ERROR_SUCCESS) return ERROR_INVALID_SECURITY_DESCR;
    ACCESS_MASK granted;
    if (info & SACL_SECURITY_INFORMATION && !EffectiveToken()->PrivilegeEnabled(kSeSecurity))
        return ERROR_PRIVILEGE_NOT_HELD;
    if (DWORD e = CheckAccess(bytes, ReadRightsFor(info) & ~ACCESS_SYSTEM_SECURITY,
                              KindOf(NormalizeType(type), *p, name), false, &granted))
        return e;
    return ReturnParts(sd, info, owner, group, dacl, sacl, out);
}

namespace {

// Sets parts of a named object's descriptor: an unprotected list takes its parent's inheritable
// entries and a container's change reaches its children. bCheckAccess is false when a handle's
// granted access has already authorised the change.
DWORD SetNamedSecurity(const std::u16string& name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner,
                       PSID group, PACL pDacl, PACL pSacl, bool bCheckAccess) {
    const int t = NormalizeType(type);
    INamedObjectSecurity* p = NamedProvider(t);
    if (!p) return ERROR_INVALID_PARAMETER;
    Bytes bytes;
    if (DWORD e = p->GetDescriptor(name, bytes)) return e;
    Sd sd;
    if (!bytes.empty() && ParseSdBytes(bytes, sd) != ERROR_SUCCESS) return ERROR_INVALID_SECURITY_DESCR;
    const ObjectKind kind = KindOf(t, *p, name);
    if ((info & SACL_SECURITY_INFORMATION) && !EffectiveToken()->PrivilegeEnabled(kSeSecurity))
        return ERROR_PRIVILEGE_NOT_HELD;
    ACCESS_MASK granted;
    if (bCheckAccess)
        if (DWORD e = CheckAccess(bytes, WriteRightsFor(info) & ~ACCESS_SYSTEM_SECURITY, kind, false, &granted))
            return e;

    std::optional<Acl> parentDacl, parentSacl;
    std::u16string parentName = ParentName(name);
    Bytes parentBytes;
    Sd parent;
    if (!parentName.empty() && p->GetDescriptor(parentName, parentBytes) == ERROR_SUCCESS &&
        !parentBytes.empty() && ParseSdBytes(parentBytes, parent) == ERROR_SUCCESS) {
        if (parent.DaclPresent()) parentDacl = parent.dacl;
        if (parent.SaclPresent()) parentSacl = parent.sacl;
    }
    if (DWORD e = ApplyParts(sd, info, owner, group, pDacl, pSacl, true, parentDacl, parentSacl, kind))
        return e;
    if (DWORD e = p->SetDescriptor(name, SerializeSd(sd))) return e;
    if ((info & (DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION)) &&
        IsContainerKind(kind))
        Propagate(*p, t, name, sd, 0);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD WINAPI SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner,
                                   PSID group, PACL pDacl, PACL pSacl) {
    if (!name) return ERROR_INVALID_PARAMETER;
    return SetNamedSecurity(name, type, info, owner, group, pDacl, pSacl, true);
}

DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner,
                             PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* out) {
    DWORD access = 0;
    auto obj = kav::core::ReferenceAnyHandle(handle, &access);
    if (!obj) return ERROR_INVALID_HANDLE;
    if ((ReadRightsFor(info) & access) != ReadRightsFor(info)) return ERROR_ACCESS_DENIED;
    Bytes bytes;
    if (DWORD e = obj->QuerySecurity(bytes)) return e;
    Sd sd;
    if (!bytes.empty() && ParseSdBytes(bytes, sd) != ERROR_SUCCESS) return ERROR_INVALID_SECURITY_DESCR;
    (void)type;
    return ReturnParts(sd, info, owner, group, dacl, sacl, out);
}

DWORD WINAPI SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner,
                             PSID group, PACL pDacl, PACL pSacl) {
    DWORD access = 0;
    auto obj = kav::core::ReferenceAnyHandle(handle, &access);
    if (!obj) return ERROR_INVALID_HANDLE;
    if ((WriteRightsFor(info) & access) != WriteRightsFor(info)) return ERROR_ACCESS_DENIED;
    // An object in a named hierarchy (a registry key) inherits and propagates as by name.
    if (const std::u16string name = obj->SecurityName(); !name.empty() && NamedProvider(NormalizeType(type)))
        return SetNamedSecurity(name, type, info, owner, group, pDacl, pSacl, false);
    Bytes bytes;
    if (DWORD e = obj->QuerySecurity(bytes)) return e;
    Sd sd;
    if (!bytes.empty() && ParseSdBytes(bytes, sd) != ERROR_SUCCESS) return ERROR_INVALID_SECURITY_DESCR;
    if (DWORD e = ApplyParts(sd, info, owner, group, pDacl, pSacl, false, std::nullopt, std::nullopt,
                             KindOfHandle(*obj, type)))
        return e;
    return obj->ReplaceSecurity(SerializeSd(sd));
}

BOOL WINAPI GetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR out,
                                    DWORD length, LPDWORD needed) {
    if (!needed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD e = GetSecurityInfo(handle, SE_KERNEL_OBJECT, info, nullptr, nullptr, nullptr, nullptr, &sd);
    if (e) {
        SetLastError(e);
        return FALSE;
    }
    DWORD size = GetSecurityDescriptorLength(sd);
    *needed = size;
    if (!out || length < size) {
        LocalFree(sd);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(out, sd, size);
    LocalFree(sd);
    return TRUE;
}

BOOL WINAPI SetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR psd) {
    Sd in;
    if (!psd || ParseSd(psd, 0xFFFF * 4, in) != ERROR_SUCCESS) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    Bytes d = in.dacl ? SerializeAcl(*in.dacl) : Bytes{}, s = in.sacl ? SerializeAcl(*in.sacl) : Bytes{};
    if (in.control & SE_DACL_PROTECTED) info |= PROTECTED_DACL_SECURITY_INFORMATION;
    DWORD e = SetSecurityInfo(handle, SE_KERNEL_OBJECT, info, in.owner.empty() ? nullptr : in.owner.data(),
                              in.group.empty() ? nullptr : in.group.data(),
                              d.empty() ? nullptr : reinterpret_cast<PACL>(d.data()),
                              s.empty() ? nullptr : reinterpret_cast<PACL>(s.data()));
    if (e) {
        SetLastError(e);
        return FALSE;
    }
    return TRUE;
}
