// ACLs and ACEs in the Windows binary layout: parsing (hostile input: every ACE is checked
// against the ACL's size), serialising, and the Win32 functions that edit an ACL in place
// inside the caller's buffer.
#include <algorithm>
#include <cstring>

#include "core/lasterror.h"
#include "security/internal.h"

using kav::core::Fail;

namespace kav::security {
namespace {

constexpr size_t kAclHeader = sizeof(ACL);
constexpr size_t kAceHeader = sizeof(ACE_HEADER);

bool IsSimpleType(BYTE type) {
    return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE ||
           type == SYSTEM_AUDIT_ACE_TYPE || type == SYSTEM_ALARM_ACE_TYPE ||
           type == SYSTEM_MANDATORY_LABEL_ACE_TYPE;
}

// Offsets of each ACE in a caller's ACL and the bytes in use; false when malformed.
bool WalkAcl(const ACL* acl, std::vector<size_t>& offsets, size_t& used) {
    if (!acl || acl->AclRevision < MIN_ACL_REVISION || acl->AclRevision > MAX_ACL_REVISION ||
        acl->AclSize < kAclHeader)
        return false;
    const BYTE* base = reinterpret_cast<const BYTE*>(acl);
    size_t off = kAclHeader;
    offsets.clear();
    for (WORD i = 0; i < acl->AceCount; ++i) {
        if (off + kAceHeader > acl->AclSize) return false;
        ACE_HEADER h;
        std::memcpy(&h, base + off, sizeof h);
        if (h.AceSize < kAceHeader || (h.AceSize & 3) || off + h.AceSize > acl->AclSize) return false;
        offsets.push_back(off);
        off += h.AceSize;
    }
    used = off;
    return true;
}

Bytes AceBytes(const Ace& ace) {
    if (!ace.Simple()) return ace.raw;
    Bytes b(8 + ace.sid.size());
    ACE_HEADER h{ace.type, ace.flags, static_cast<WORD>(b.size())};
    std::memcpy(b.data(), &h, 4);
    std::memcpy(b.data() + 4, &ace.mask, 4);
    std::memcpy(b.data() + 8, ace.sid.data(), ace.sid.size());
    return b;
}

}  // namespace

DWORD ParseAcl(const void* p, size_t avail, Acl& out) {
    if (!p || avail < kAclHeader) return ERROR_INVALID_ACL;
    ACL hdr;
    std::memcpy(&hdr, p, sizeof hdr);
    if (hdr.AclSize > avail) return ERROR_INVALID_ACL;
    // Room for every ACE the header claims, as far as its size can hold them: a hive's walk parses
    // each of its descriptors once, and growing both lists ACE by ACE was most of the allocations.
    std::vector<size_t> offs;
    offs.reserve(std::min<size_t>(hdr.AceCount, hdr.AclSize / kAceHeader));
    size_t used;
    // Walk a bounded copy so a lying header cannot make us read past `avail`.
    Bytes copy(static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + hdr.AclSize);
    if (copy.size() < kAclHeader || !WalkAcl(reinterpret_cast<const ACL*>(copy.data()), offs, used))
        return ERROR_INVALID_ACL;
    out.revision = hdr.AclRevision;
    out.aces.clear();
    out.aces.reserve(offs.size());
    for (size_t off : offs) {
        ACE_HEADER h;
        std::memcpy(&h, &copy[off], 4);
        Ace ace;
        ace.type = h.AceType;
        ace.flags = h.AceFlags;
        if (IsSimpleType(h.AceType)) {
            if (h.AceSize < 12) return ERROR_INVALID_ACL;
            std::memcpy(&ace.mask, &copy[off + 4], 4);
            size_t n = SidSize(&copy[off + 8], h.AceSize - 8);
            if (!n) return ERROR_INVALID_ACL;
            ace.sid.assign(&copy[off + 8], &copy[off + 8] + n);
        } else {
            if (h.AceSize >= 8) std::memcpy(&ace.mask, &copy[off + 4], 4);
            ace.raw.assign(&copy[off], &copy[off] + h.AceSize);
        }
        out.aces.push_back(std::move(ace));
    }
    return ERROR_SUCCESS;
}

size_t AclSerializedSize(const Acl& acl) {
    size_t n = kAclHeader;
    for (const auto& a : acl.aces) n += a.Simple() ? 8 + a.sid.size() : a.raw.size();
    return n;
}

Bytes SerializeAcl(const Acl& acl) {
    Bytes b(kAclHeader);
    for (const auto& a : acl.aces) {
        Bytes ace = AceBytes(a);
        b.insert(b.end(), ace.begin(), ace.end());
    }
    ACL h{acl.revision, 0, static_cast<WORD>(b.size()), static_cast<WORD>(acl.aces.size()), 0};
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

}  // namespace kav::security

using namespace kav::security;

namespace {

// Inserts ACE bytes at ACE index `index` (MAXDWORD: end) of the caller's ACL.
BOOL InsertAceBytes(PACL pAcl, DWORD index, const BYTE* aces, size_t size, WORD count) {
    std::vector<size_t> offs;
    size_t used;
    if (!WalkAcl(pAcl, offs, used)) return Fail(ERROR_INVALID_ACL);
    if (used + size > pAcl->AclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    size_t at = index >= offs.size() ? used : offs[index];
    BYTE* base = reinterpret_cast<BYTE*>(pAcl);
    std::memmove(base + at + size, base + at, used - at);
    std::memcpy(base + at, aces, size);
    pAcl->AceCount += count;
    return TRUE;
}

BOOL AddSimpleAce(PACL pAcl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID sid) {
    size_t n = SidSize(sid);
    if (!n) return Fail(ERROR_INVALID_SID);
    if (flags & ~(VALID_INHERIT_FLAGS | SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG))
        return Fail(ERROR_INVALID_FLAGS);
    if (revision < MIN_ACL_REVISION || revision > MAX_ACL_REVISION) return Fail(ERROR_REVISION_MISMATCH);
    Ace ace;
    ace.type = type;
    ace.flags = static_cast<BYTE>(flags);
    ace.mask = mask;
    ace.sid = SidBytes(sid);
    Acl one;
    one.aces.push_back(ace);
    Bytes b = SerializeAcl(one);
    if (!InsertAceBytes(pAcl, MAXDWORD, b.data() + sizeof(ACL), b.size() - sizeof(ACL), 1)) return FALSE;
    if (revision > pAcl->AclRevision) pAcl->AclRevision = static_cast<BYTE>(revision);
    return TRUE;
}

}  // namespace

BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
    if (!pAcl || nAclLength < sizeof(ACL) || nAclLength > 0xFFFF) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (dwAclRevision < MIN_ACL_REVISION || dwAclRevision > MAX_ACL_REVISION)
        return Fail(ERROR_INVALID_PARAMETER);
    // The size is rounded down to DWORDs as Windows does.
    *pAcl = ACL{static_cast<BYTE>(dwAclRevision), 0, static_cast<WORD>(nAclLength & ~3u), 0, 0};
    return TRUE;
}

BOOL WINAPI IsValidAcl(PACL pAcl) {
    std::vector<size_t> offs;
    size_t used;
    if (!pAcl || !WalkAcl(pAcl, offs, used)) return Fail(ERROR_INVALID_ACL);
    Acl parsed;
    return ParseAcl(pAcl, pAcl->AclSize, parsed) == ERROR_SUCCESS ? TRUE : Fail(ERROR_INVALID_ACL);
}

BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD rev, DWORD mask, PSID sid) {
    return AddSimpleAce(pAcl, rev, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}
BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD rev, DWORD flags, DWORD mask, PSID sid) {
    return AddSimpleAce(pAcl, rev, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}
BOOL WINAPI AddAccessDeniedAce(PACL pAcl, DWORD rev, DWORD mask, PSID sid) {
    return AddSimpleAce(pAcl, rev, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}
BOOL WINAPI AddAccessDeniedAceEx(PACL pAcl, DWORD rev, DWORD flags, DWORD mask, PSID sid) {
    return AddSimpleAce(pAcl, rev, ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}
BOOL WINAPI AddAuditAccessAceEx(PACL pAcl, DWORD rev, DWORD flags, DWORD mask, PSID sid, BOOL success,
                                BOOL failure) {
    if (success) flags |= SUCCESSFUL_ACCESS_ACE_FLAG;
    if (failure) flags |= FAILED_ACCESS_ACE_FLAG;
    return AddSimpleAce(pAcl, rev, SYSTEM_AUDIT_ACE_TYPE, flags, mask, sid);
}
BOOL WINAPI AddMandatoryAce(PACL pAcl, DWORD rev, DWORD flags, DWORD policy, PSID label) {
    if (policy & ~SYSTEM_MANDATORY_LABEL_VALID_MASK) return Fail(ERROR_INVALID_PARAMETER);
    return AddSimpleAce(pAcl, rev, SYSTEM_MANDATORY_LABEL_ACE_TYPE, flags, policy, label);
}

BOOL WINAPI AddAce(PACL pAcl, DWORD rev, DWORD index, LPVOID pAceList, DWORD length) {
    if (!pAcl || (!pAceList && length)) return Fail(ERROR_INVALID_PARAMETER);
    // Count and check the ACEs of the list before touching the ACL.
    const BYTE* p = static_cast<const BYTE*>(pAceList);
    size_t off = 0;
    WORD count = 0;
    while (off < length) {
        if (off + kAceHeader > length) return Fail(ERROR_INVALID_PARAMETER);
        ACE_HEADER h;
        std::memcpy(&h, p + off, 4);
        if (h.AceSize < kAceHeader || off + h.AceSize > length) return Fail(ERROR_INVALID_PARAMETER);
        off += h.AceSize;
        ++count;
    }
    if (!InsertAceBytes(pAcl, index, p, length, count)) return FALSE;
    if (rev > pAcl->AclRevision && rev <= MAX_ACL_REVISION) pAcl->AclRevision = static_cast<BYTE>(rev);
    return TRUE;
}

BOOL WINAPI GetAce(PACL pAcl, DWORD index, LPVOID* pAce) {
    std::vector<size_t> offs;
    size_t used;
    if (!pAce || !WalkAcl(pAcl, offs, used)) return Fail(ERROR_INVALID_PARAMETER);
    if (index >= offs.size()) return Fail(ERROR_INVALID_PARAMETER);
    *pAce = reinterpret_cast<BYTE*>(pAcl) + offs[index];
    return TRUE;
}

BOOL WINAPI DeleteAce(PACL pAcl, DWORD index) {
    std::vector<size_t> offs;
    size_t used;
    if (!WalkAcl(pAcl, offs, used) || index >= offs.size()) return Fail(ERROR_INVALID_PARAMETER);
    BYTE* base = reinterpret_cast<BYTE*>(pAcl);
    size_t start = offs[index];
    size_t end = index + 1 < offs.size() ? offs[index + 1] : used;
    std::memmove(base + start, base + end, used - end);
    std::memset(base + used - (end - start), 0, end - start);
    pAcl->AceCount--;
    return TRUE;
}

BOOL WINAPI GetAclInformation(PACL pAcl, LPVOID info, DWORD length, ACL_INFORMATION_CLASS cls) {
    std::vector<size_t> offs;
    size_t used;
    if (!info || !WalkAcl(pAcl, offs, used)) return Fail(ERROR_INVALID_PARAMETER);
    if (cls == AclRevisionInformation) {
        if (length < sizeof(ACL_REVISION_INFORMATION)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        static_cast<ACL_REVISION_INFORMATION*>(info)->AclRevision = pAcl->AclRevision;
        return TRUE;
    }
    if (cls == AclSizeInformation) {
        if (length < sizeof(ACL_SIZE_INFORMATION)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        auto* s = static_cast<ACL_SIZE_INFORMATION*>(info);
        s->AceCount = pAcl->AceCount;
        s->AclBytesInUse = static_cast<DWORD>(used);
        s->AclBytesFree = static_cast<DWORD>(pAcl->AclSize - used);
        return TRUE;
    }
    return Fail(ERROR_INVALID_PARAMETER);
}
