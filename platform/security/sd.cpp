// Security descriptors, absolute and self-relative: parsing (offsets checked against the
// buffer), the self-relative writer, and the Win32 functions that read and edit them.
#include <cstring>

#include "core/lasterror.h"
#include "security/internal.h"

using kav::core::Fail;

namespace kav::security {
namespace {

// Moves security descriptors between raw memory and the parsed Sd, and builds the Win32 calls on
// that. ParseSd reads both forms, while SerializeSd writes only the self-relative one, so
// MakeSelfRelativeSD and MakeAbsoluteSD convert by way of an Sd. The getters and setters skip
// parsing and work on the caller's header: getters take either form, the setters for owner, group
// and ACLs only the absolute one, because they store the caller's pointers. Nothing is shared
// between calls. This constant, the size of the self-relative header, is also the lowest offset a
// part may have.
constexpr size_t kRelHeader = sizeof(SECURITY_DESCRIPTOR_RELATIVE);

// Called only when the matching present bit is set, so offset 0 means a NULL ACL: success with out
// empty, which differs from an ACL that has no entries.
DWORD ParseAclAt(const BYTE* base, size_t avail, DWORD off, std::optional<Acl>& out) {
    if (!off) {
        out.reset();
        return ERROR_SUCCESS;
    }
    // The header takes 20 bytes, so an offset of 8 would point back into it. Refusing off >= avail
    // also keeps avail - off from wrapping around below.
    if (off < kRelHeader || off >= avail) return ERROR_INVALID_SECURITY_DESCR;
    Acl acl;
    if (ParseAcl(base + off, avail - off, acl) != ERROR_SUCCESS) return ERROR_INVALID_SECURITY_DESCR;
    out = std::move(acl);
    return ERROR_SUCCESS;
}

DWORD ParseSidAt(const BYTE* base, size_t avail, DWORD off, Bytes& out) {
    out.clear();
    if (!off) return ERROR_SUCCESS;
    if (off < kRelHeader || off >= avail) return ERROR_INVALID_SECURITY_DESCR;
    // SidSize gets the bytes left from this offset on, and a result of 0 marks a SID that cannot
    // be used.
    size_t n = SidSize(base + off, avail - off);
    if (!n) return ERROR_INVALID_SECURITY_DESCR;
    out.assign(base + off, base + off + n);
    return ERROR_SUCCESS;
}

}  // namespace

// avail limits the self-relative form. The parts of an absolute descriptor are found through its
// pointers, which must be valid whatever avail says. On failure out may already hold some of the
// parts, so use it only after ERROR_SUCCESS.
DWORD ParseSd(const void* p, size_t avail, Sd& out) {
    if (!p || avail < kRelHeader) return ERROR_INVALID_SECURITY_DESCR;
    const BYTE* b = static_cast<const BYTE*>(p);
    if (b[0] != SECURITY_DESCRIPTOR_REVISION) return ERROR_INVALID_SECURITY_DESCR;
    // Revision and control sit at the same offsets in both forms, so they can be read before the
    // form is known. Copying avoids relying on alignment.
    WORD control;
    std::memcpy(&control, b + 2, 2);
    out = Sd{};
    // Sd does not record which form it came from. SerializeSd puts the bit back, and
    // MakeAbsoluteSD depends on its absence when it copies control into an absolute header.
    out.control = control & ~SE_SELF_RELATIVE;
    if (control & SE_SELF_RELATIVE) {
        SECURITY_DESCRIPTOR_RELATIVE h;
        std::memcpy(&h, b, sizeof h);
        DWORD e;
        // ERROR_SUCCESS is 0, so the chain stops at the first part that fails and e holds its
        // error.
        if ((e = ParseSidAt(b, avail, h.Owner, out.owner)) || (e = ParseSidAt(b, avail, h.Group, out.group)))
            return e;
        // Without the present bit the offset is ignored, even when it is not 0.
        if ((control & SE_DACL_PRESENT) && (e = ParseAclAt(b, avail, h.Dacl, out.dacl))) return e;
        if ((control & SE_SACL_PRESENT) && (e = ParseAclAt(b, avail, h.Sacl, out.sacl))) return e;
        return ERROR_SUCCESS;
    }
    const auto* a = static_cast<const SECURITY_DESCRIPTOR*>(p);
    if (a->Owner) {
        if (!SidSize(a->Owner)) return ERROR_INVALID_SECURITY_DESCR;
        out.owner = SidBytes(a->Owner);
    }
    if (a->Group) {
        if (!SidSize(a->Group)) return ERROR_INVALID_SECURITY_DESCR;
        out.group = SidBytes(a->Group);
    }
    for (auto [bit, acl, dst] :
         {std::tuple{SE_DACL_PRESENT, a->Dacl, &out.dacl}, std::tuple{SE_SACL_PRESENT, a->Sacl, &out.sacl}}) {
        // A set bit with a null pointer is a NULL ACL: control keeps the bit and the destination
        // stays nullopt, as in the self-relative branch.
        if (!(control & bit) || !acl) continue;
        Acl parsed;
        // An absolute descriptor gives no overall size, so the ACL's own AclSize is the bound.
        if (ParseAcl(acl, acl->AclSize, parsed) != ERROR_SUCCESS) return ERROR_INVALID_SECURITY_DESCR;
        *dst = std::move(parsed);
    }
    return ERROR_SUCCESS;
}

DWORD ParseSdBytes(const Bytes& bytes, Sd& out) {
    // Must come before the control word is read from bytes 2 and 3.
    if (bytes.size() < kRelHeader) return ERROR_INVALID_SECURITY_DESCR;
    WORD control;
    std::memcpy(&control, bytes.data() + 2, 2);
    // Stored descriptors must be self-relative: absolute ones hold pointers.
    if (!(control & SE_SELF_RELATIVE)) return ERROR_INVALID_SECURITY_DESCR;
    return ParseSd(bytes.data(), bytes.size(), out);
}

Bytes SerializeSd(const Sd& sd) {
    // Layout as Windows writes it: header, SACL, DACL, owner, group.
    Bytes b(kRelHeader);
    SECURITY_DESCRIPTOR_RELATIVE h{
        SECURITY_DESCRIPTOR_REVISION, 0, static_cast<WORD>(sd.control | SE_SELF_RELATIVE), 0, 0, 0, 0};
    // Returns where the part begins. With no SACL, a 52-byte DACL and a 12-byte owner, the DACL
    // lands at 20, the owner at 72 and the group at 84.
    auto append = [&b](const Bytes& part) {
        DWORD off = static_cast<DWORD>(b.size());
        b.insert(b.end(), part.begin(), part.end());
        return off;
    };
    // A NULL ACL appends nothing and leaves its offset at 0 while control keeps the present bit,
    // which is how ParseAclAt reads it back.
    if (sd.SaclPresent() && sd.sacl) h.Sacl = append(SerializeAcl(*sd.sacl));
    if (sd.DaclPresent() && sd.dacl) h.Dacl = append(SerializeAcl(*sd.dacl));
    if (!sd.owner.empty()) h.Owner = append(sd.owner);
    if (!sd.group.empty()) h.Group = append(sd.group);
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

}  // namespace kav::security

using namespace kav::security;

namespace {

// Control has the same place in both layouts, so the cast to the absolute struct works for either.
// p must not be null.
bool IsRelative(PSECURITY_DESCRIPTOR p) {
    return static_cast<const SECURITY_DESCRIPTOR*>(p)->Control & SE_SELF_RELATIVE;
}

// Checks revision; absolute descriptors only when `absoluteOnly`.
bool CheckHeader(PSECURITY_DESCRIPTOR p, bool absoluteOnly, DWORD* err) {
    // *err is written only when the result is false.
    if (!p) {
        *err = ERROR_INVALID_PARAMETER;
        return false;
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        *err = ERROR_UNKNOWN_REVISION;
        return false;
    }
    // A self-relative header holds 32-bit offsets and has no room for the pointers that the
    // setters store.
    if (absoluteOnly && IsRelative(p)) {
        *err = ERROR_INVALID_SECURITY_DESCR;
        return false;
    }
    return true;
}

// Turns an offset into a pointer inside the caller's own descriptor, valid only as long as that
// is. Offset 0 becomes null, matching an absent part of an absolute descriptor.
template <class T>
T* RelPart(PSECURITY_DESCRIPTOR p, DWORD off) {
    return off ? reinterpret_cast<T*>(static_cast<BYTE*>(p) + off) : nullptr;
}

}  // namespace

// Leaves an absolute descriptor with no owner, group or ACLs: control is 0, so neither present bit
// is set.
BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR p, DWORD rev) {
    if (!p) return Fail(ERROR_INVALID_PARAMETER);
    if (rev != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
    *static_cast<SECURITY_DESCRIPTOR*>(p) =
        SECURITY_DESCRIPTOR{SECURITY_DESCRIPTOR_REVISION, 0, 0, 0, 0, 0, 0};
    return TRUE;
}

BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR p) {
    Sd sd;
    // A self-relative descriptor of unknown size: bound it by what its parts claim.
    if (!p || ParseSd(p, 0xFFFF * 4, sd) != ERROR_SUCCESS) return Fail(ERROR_INVALID_SECURITY_DESCR);
    return TRUE;
}

DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR p) {
    Sd sd;
    // Parsing first rejects bad owner and group offsets before they are followed below. Failure is
    // reported as 0 alone; Fail is not called.
    if (!p || ParseSd(p, 0xFFFF * 4, sd) != ERROR_SUCCESS) return 0;
    if (!IsRelative(p)) {
        // Absolute: the header plus each part, as Windows reports it.
        size_t n = sizeof(SECURITY_DESCRIPTOR) + sd.owner.size() + sd.group.size();
        // Absent and NULL ACLs are both nullopt here and add nothing.
        if (sd.dacl) n += AclSerializedSize(*sd.dacl);
        if (sd.sacl) n += AclSerializedSize(*sd.sacl);
        return static_cast<DWORD>(n);
    }
    // Self-relative: the end of the furthest part.
    SECURITY_DESCRIPTOR_RELATIVE h;
    std::memcpy(&h, p, sizeof h);
    // Takes the maximum and not a sum, since parts may come in any order or have gaps. A DACL at
    // 20 of 52 bytes ends at 72 and an owner at 72 of 12 bytes ends at 84, giving 84.
    size_t end = sizeof h;
    const BYTE* b = static_cast<const BYTE*>(p);
    if (h.Owner) end = std::max(end, h.Owner + SidSize(b + h.Owner));
    if (h.Group) end = std::max(end, h.Group + SidSize(b + h.Group));
    for (DWORD off : {h.Dacl, h.Sacl}) {
        if (!off) continue;
        ACL a;
        std::memcpy(&a, b + off, sizeof a);
        end = std::max<size_t>(end, off + a.AclSize);
    }
    return static_cast<DWORD>(end);
}

BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR p, PSECURITY_DESCRIPTOR_CONTROL pControl,
                                         LPDWORD rev) {
    DWORD e;
    if (!pControl || !rev) return Fail(ERROR_INVALID_PARAMETER);
    // Either form is accepted, and the control word is returned as stored, including
    // SE_SELF_RELATIVE.
    if (!CheckHeader(p, false, &e)) return Fail(e);
    *pControl = static_cast<SECURITY_DESCRIPTOR*>(p)->Control;
    *rev = static_cast<SECURITY_DESCRIPTOR*>(p)->Revision;
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR p, SECURITY_DESCRIPTOR_CONTROL interest,
                                         SECURITY_DESCRIPTOR_CONTROL set) {
    DWORD e;
    if (!CheckHeader(p, false, &e)) return Fail(e);
    // Only the inheritance bits may be changed through this call.
    const WORD allowed = SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED |
                         SE_SACL_AUTO_INHERITED | SE_DACL_PROTECTED | SE_SACL_PROTECTED | SE_RM_CONTROL_VALID;
    // A bit outside the list fails the whole call before anything changes. The present bits are
    // outside it, as they must agree with the ACL fields.
    if ((interest | set) & ~allowed) return Fail(ERROR_INVALID_PARAMETER);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
    // Only bits named in interest change. With control 0x1004, interest 0x1000 and set 0, the DACL
    // loses its protection and 0x0004, the present bit, remains.
    sd->Control = static_cast<WORD>((sd->Control & ~interest) | (set & interest));
    return TRUE;
}

BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR p, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
    DWORD e;
    if (!present || !dacl || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
    if (!CheckHeader(p, false, &e)) return Fail(e);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
    *present = (sd->Control & SE_DACL_PRESENT) != 0;
    *defaulted = (sd->Control & SE_DACL_DEFAULTED) != 0;
    // *dacl is left untouched here, so callers must look at *present first. Present with a null
    // *dacl means a NULL DACL.
    if (!*present) return TRUE;
    *dacl = IsRelative(p) ? RelPart<ACL>(p, static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(p)->Dacl) : sd->Dacl;
    return TRUE;
}

// Stores the pointer without copying, so the ACL must outlive the descriptor. With present false,
// dacl and defaulted are ignored and an earlier DACL is dropped.
BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR p, BOOL present, PACL dacl, BOOL defaulted) {
    DWORD e;
    if (!CheckHeader(p, true, &e)) return Fail(e);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
    sd->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    sd->Dacl = nullptr;
    if (present) {
        sd->Control |= SE_DACL_PRESENT;
        sd->Dacl = dacl;
        if (defaulted) sd->Control |= SE_DACL_DEFAULTED;
    }
    return TRUE;
}

BOOL WINAPI GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR p, LPBOOL present, PACL* sacl, LPBOOL defaulted) {
    DWORD e;
    if (!present || !sacl || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
    if (!CheckHeader(p, false, &e)) return Fail(e);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
    *present = (sd->Control & SE_SACL_PRESENT) != 0;
    *defaulted = (sd->Control & SE_SACL_DEFAULTED) != 0;
    // As with the DACL, *sacl is not written when there is no SACL.
    if (!*present) return TRUE;
    *sacl = IsRelative(p) ? RelPart<ACL>(p, static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(p)->Sacl) : sd->Sacl;
    return TRUE;
}

// Same contract as SetSecurityDescriptorDacl: the pointer is borrowed, and the old SACL bits are
// cleared before new ones are set.
BOOL WINAPI SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR p, BOOL present, PACL sacl, BOOL defaulted) {
    DWORD e;
    if (!CheckHeader(p, true, &e)) return Fail(e);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
    sd->Control &= ~(SE_SACL_PRESENT | SE_SACL_DEFAULTED);
    sd->Sacl = nullptr;
    if (present) {
        sd->Control |= SE_SACL_PRESENT;
        sd->Sacl = sacl;
        if (defaulted) sd->Control |= SE_SACL_DEFAULTED;
    }
    return TRUE;
}

// An owner has no present bit, so a descriptor without one succeeds with *owner null.
BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR p, PSID* owner, LPBOOL defaulted) {
    DWORD e;
    if (!owner || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
    if (!CheckHeader(p, false, &e)) return Fail(e);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
    *owner =
        IsRelative(p) ? RelPart<void>(p, static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(p)->Owner) : sd->Owner;
    *defaulted = (sd->Control & SE_OWNER_DEFAULTED) != 0;
    return TRUE;
}

// The SID is borrowed, not copied. A null owner removes the current one, and the defaulted bit
// follows the argument even then.
BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR p, PSID owner, BOOL defaulted) {
    DWORD e;
    if (!CheckHeader(p, true, &e)) return Fail(e);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
    sd->Owner = owner;
    sd->Control =
        static_cast<WORD>((sd->Control & ~SE_OWNER_DEFAULTED) | (defaulted ? SE_OWNER_DEFAULTED : 0));
    return TRUE;
}

BOOL WINAPI GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR p, PSID* group, LPBOOL defaulted) {
    DWORD e;
    if (!group || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
    if (!CheckHeader(p, false, &e)) return Fail(e);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
    *group =
        IsRelative(p) ? RelPart<void>(p, static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(p)->Group) : sd->Group;
    *defaulted = (sd->Control & SE_GROUP_DEFAULTED) != 0;
    return TRUE;
}

// Works like the owner setter: the pointer is borrowed, and null clears the group.
BOOL WINAPI SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR p, PSID group, BOOL defaulted) {
    DWORD e;
    if (!CheckHeader(p, true, &e)) return Fail(e);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
    sd->Group = group;
    sd->Control =
        static_cast<WORD>((sd->Control & ~SE_GROUP_DEFAULTED) | (defaulted ? SE_GROUP_DEFAULTED : 0));
    return TRUE;
}

BOOL WINAPI MakeSelfRelativeSD(PSECURITY_DESCRIPTOR abs, PSECURITY_DESCRIPTOR rel, LPDWORD len) {
    DWORD e;
    if (!len) return Fail(ERROR_INVALID_PARAMETER);
    // CheckHeader reports self-relative input as an invalid descriptor; this call has a more exact
    // code for the wrong form, so that one error is translated.
    if (!CheckHeader(abs, true, &e))
        return Fail(e == ERROR_INVALID_SECURITY_DESCR ? ERROR_BAD_DESCRIPTOR_FORMAT : e);
    Sd sd;
    if (ParseSd(abs, SIZE_MAX, sd) != ERROR_SUCCESS) return Fail(ERROR_INVALID_SECURITY_DESCR);
    Bytes b = SerializeSd(sd);
    // Callers can ask for the size first by passing a null rel: *len then receives the bytes
    // needed. On success it receives the bytes written.
    if (!rel || *len < b.size()) {
        *len = static_cast<DWORD>(b.size());
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(rel, b.data(), b.size());
    *len = static_cast<DWORD>(b.size());
    return TRUE;
}

BOOL WINAPI MakeAbsoluteSD(PSECURITY_DESCRIPTOR rel, PSECURITY_DESCRIPTOR abs, LPDWORD absSize, PACL dacl,
                           LPDWORD daclSize, PACL sacl, LPDWORD saclSize, PSID owner, LPDWORD ownerSize,
                           PSID group, LPDWORD groupSize) {
    if (!rel || !absSize || !daclSize || !saclSize || !ownerSize || !groupSize)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!IsRelative(rel)) return Fail(ERROR_BAD_DESCRIPTOR_FORMAT);
    Sd sd;
    // A malformed descriptor has length 0, which ParseSd refuses as shorter than a header, so no
    // separate test for 0 is needed.
    if (ParseSd(rel, GetSecurityDescriptorLength(rel), sd) != ERROR_SUCCESS)
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    Bytes d = sd.dacl ? SerializeAcl(*sd.dacl) : Bytes{};
    Bytes s = sd.sacl ? SerializeAcl(*sd.sacl) : Bytes{};
    // Each buffer is tested before any is filled, so the call fills them all or none. A null
    // pointer matters only for a part that exists. The required sizes are reported either way,
    // which lets a caller ask first and allocate afterwards.
    bool small = *absSize < sizeof(SECURITY_DESCRIPTOR) || *daclSize < d.size() || *saclSize < s.size() ||
                 *ownerSize < sd.owner.size() || *groupSize < sd.group.size() || !abs ||
                 (!d.empty() && !dacl) || (!s.empty() && !sacl) || (!sd.owner.empty() && !owner) ||
                 (!sd.group.empty() && !group);
    *absSize = sizeof(SECURITY_DESCRIPTOR);
    *daclSize = static_cast<DWORD>(d.size());
    *saclSize = static_cast<DWORD>(s.size());
    *ownerSize = static_cast<DWORD>(sd.owner.size());
    *groupSize = static_cast<DWORD>(sd.group.size());
    if (small) return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* a = static_cast<SECURITY_DESCRIPTOR*>(abs);
    *a = SECURITY_DESCRIPTOR{SECURITY_DESCRIPTOR_REVISION, 0, sd.control, nullptr, nullptr, nullptr, nullptr};
    // The assignment inside the call sets the header's pointer and the copy's target together.
    // Parts that are skipped keep the null from the initialiser above.
    if (!d.empty()) std::memcpy(a->Dacl = dacl, d.data(), d.size());
    if (!s.empty()) std::memcpy(a->Sacl = sacl, s.data(), s.size());
    if (!sd.owner.empty()) std::memcpy(a->Owner = owner, sd.owner.data(), sd.owner.size());
    if (!sd.group.empty()) std::memcpy(a->Group = group, sd.group.data(), sd.group.size());
    return TRUE;
}
