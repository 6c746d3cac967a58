// SIDs: the binary layout, the "S-1-..." text form, well-known SIDs and the Win32 SID API.
// Every SID read from a caller's buffer or a stored descriptor is checked for revision and
// sub-authority count before its length is trusted.
#include <cstring>
#include <cstdlib>

#include "core/kernel.h"
#include "core/strings.h"
#include "security/internal.h"

namespace kav::security {

// Returns the byte length of the SID at p, or 0 if it is null, has the wrong revision, claims too
// many sub-authorities or doesn't fit in avail. The other functions use that 0 as their validity
// test. A count byte of 5 gives 8 + 4 * 5 = 28 bytes; with avail at 20 the result is 0.
size_t SidSize(const void* p, size_t avail) {
    // The revision and count bytes may be read only once the fixed 8-byte header is known to be
    // there.
    if (!p || avail < 8) return 0;
    const BYTE* b = static_cast<const BYTE*>(p);
    if (b[0] != SID_REVISION || b[1] > SID_MAX_SUB_AUTHORITIES) return 0;
    size_t n = 8 + 4u * b[1];
    return n <= avail ? n : 0;
}

// An invalid or null SID has size 0, so the range is empty and the caller gets an empty Bytes.
Bytes SidBytes(const void* p) {
    size_t n = SidSize(p);
    const BYTE* b = static_cast<const BYTE*>(p);
    return Bytes(b, b + n);
}

// Does no range check of its own: the count must fit the one-byte field, and callers cap it first,
// ParseSidString at SID_MAX_SUB_AUTHORITIES and AllocateAndInitializeSid at 8.
Bytes MakeSid(ULONGLONG authority, const std::vector<DWORD>& subs) {
    Bytes s(8 + 4 * subs.size());
    s[0] = SID_REVISION;
    s[1] = static_cast<BYTE>(subs.size());
    // The authority is stored high byte first, unlike the sub-authorities, which are copied in
    // native order. Authority 5 becomes 00 00 00 00 00 05.
    for (int i = 0; i < 6; ++i) s[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
    for (size_t i = 0; i < subs.size(); ++i) std::memcpy(&s[8 + 4 * i], &subs[i], 4);
    return s;
}

// Consumes one decimal or 0x-prefixed number from the front of t and leaves t at the first
// character that isn't a digit, so the caller checks the separator. On failure t and v may already
// have changed.
static bool ParseNumber(std::u16string_view& t, ULONGLONG max, ULONGLONG& v) {
    bool hex = t.size() > 2 && t[0] == u'0' && (t[1] == u'x' || t[1] == u'X');
    if (hex) t.remove_prefix(2);
    size_t i = 0;
    v = 0;
    for (; i < t.size(); ++i) {
        char16_t c = t[i];
        unsigned d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (hex && c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (hex && c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            break;
        v = v * (hex ? 16 : 10) + d;
        // Checking after each digit also prevents wraparound: v is at most max before the next
        // step, and even the 48-bit authority limit times 16 plus 15 fits in 64 bits.
        if (v > max) return false;
    }
    // No digits at all is an error, which rejects an empty field such as the one in "S-1--5" or a
    // trailing dash.
    if (i == 0) return false;
    t.remove_prefix(i);
    return true;
}

// Accepts the numeric form only and writes sid only on success. "S-1-5-32-544" yields authority 5
// and sub-authorities {32, 544}, 16 bytes in all. A SID with no sub-authorities, such as "S-1-5",
// is valid.
bool ParseSidString(std::u16string_view t, Bytes& sid) {
    if (t.size() < 2 || (t[0] != u'S' && t[0] != u's') || t[1] != u'-') return false;
    t.remove_prefix(2);
    ULONGLONG rev, auth;
    if (!ParseNumber(t, 255, rev) || rev != SID_REVISION) return false;
    if (t.empty() || t[0] != u'-') return false;
    t.remove_prefix(1);
    if (!ParseNumber(t, 0xFFFFFFFFFFFFull, auth)) return false;
    std::vector<DWORD> subs;
    while (!t.empty()) {
        // The limit is tested before another value is parsed, so the vector never outgrows what
        // the count byte may hold. The dash test also catches junk left behind by ParseNumber.
        if (t[0] != u'-' || subs.size() == SID_MAX_SUB_AUTHORITIES) return false;
        t.remove_prefix(1);
        ULONGLONG v;
        if (!ParseNumber(t, 0xFFFFFFFFull, v)) return false;
        subs.push_back(static_cast<DWORD>(v));
    }
    sid = MakeSid(auth, subs);
    return true;
}

// Inverse of ParseSidString; a malformed SID gives an empty string. The hex authority form reads
// back because ParseNumber accepts the 0x prefix.
std::u16string SidString(const Bytes& sid) {
    if (!SidSize(sid.data(), sid.size())) return u"";
    ULONGLONG auth = 0;
    for (int i = 0; i < 6; ++i) auth = (auth << 8) | sid[2 + i];
    char buf[64];
    // Authorities above 32 bits print in hex, as Windows does.
    if (auth >> 32)
        snprintf(buf, sizeof buf, "S-1-0x%llX", static_cast<unsigned long long>(auth));
    else
        snprintf(buf, sizeof buf, "S-1-%llu", static_cast<unsigned long long>(auth));
    std::string s = buf;
    for (int i = 0; i < sid[1]; ++i) {
        DWORD v;
        std::memcpy(&v, &sid[8 + 4 * i], 4);
        s += "-" + std::to_string(v);
    }
    // Widening char by char is enough, since the text holds only ASCII digits, letters and dashes.
    return std::u16string(s.begin(), s.end());
}

// Text that doesn't parse gives an empty Bytes, because ParseSidString leaves its output untouched
// on failure.
Bytes SidOf(std::u16string_view text) {
    Bytes b;
    ParseSidString(text, b);
    return b;
}

// The RID is the last sub-authority. Below 12 bytes there is none, and the result is 0, which a
// real RID of 0 would also give.
DWORD SidRid(const Bytes& sid) {
    if (sid.size() < 12) return 0;
    DWORD v;
    std::memcpy(&v, &sid[sid.size() - 4], 4);
    return v;
}

// True when sid is domain plus exactly one more sub-authority. S-1-5-32 is a prefix of
// S-1-5-32-544 but not of itself. The count bytes differ by design, so they are compared apart
// from the authority and the shared sub-authorities.
bool SidPrefixOf(const Bytes& domain, const Bytes& sid) {
    if (domain.size() < 8 || sid.size() != domain.size() + 4) return false;
    if (sid[1] != domain[1] + 1) return false;
    return std::memcmp(domain.data() + 2, sid.data() + 2, 6) == 0 &&
           std::memcmp(domain.data() + 8, sid.data() + 8, domain.size() - 8) == 0;
}

void* LocalCopy(const void* data, size_t size) {
    // LMEM_FIXED makes the returned handle a usable pointer, which the receiver releases with
    // LocalFree. Asking for at least one byte keeps null as a sign of failure only.
    void* p = LocalAlloc(LMEM_FIXED, size ? size : 1);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (size) std::memcpy(p, data, size);
    return p;
}

// On success *size is the length without the terminator. On failure it is the needed length, with
// or without the terminator as the flag says. For "abc" the buffer must hold 4; success reports 3,
// failure 4 or 3.
bool CopyOut(std::u16string_view s, LPWSTR buf, DWORD* size, bool sizeIncludesNullOnFailure) {
    if (!buf || *size < s.size() + 1) {
        *size = static_cast<DWORD>(s.size() + (sizeIncludesNullOnFailure ? 1 : 0));
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buf, s.data(), s.size() * sizeof(WCHAR));
    buf[s.size()] = 0;
    *size = static_cast<DWORD>(s.size());
    return true;
}

namespace {

struct WellKnownRow {
    WELL_KNOWN_SID_TYPE type;
    const char16_t* text;  // null: domain-relative, rid below
    // Read only when text is null; the other rows carry a placeholder 0.
    DWORD rid;
};
constexpr WellKnownRow kWellKnown[] = {
    {WinNullSid, u"S-1-0-0", 0},
    {WinWorldSid, u"S-1-1-0", 0},
    {WinLocalSid, u"S-1-2-0", 0},
    {WinCreatorOwnerSid, u"S-1-3-0", 0},
    {WinCreatorGroupSid, u"S-1-3-1", 0},
    {WinCreatorOwnerServerSid, u"S-1-3-2", 0},
    {WinCreatorGroupServerSid, u"S-1-3-3", 0},
    {WinNtAuthoritySid, u"S-1-5", 0},
    {WinDialupSid, u"S-1-5-1", 0},
    {WinNetworkSid, u"S-1-5-2", 0},
    {WinBatchSid, u"S-1-5-3", 0},
    {WinInteractiveSid, u"S-1-5-4", 0},
    {WinServiceSid, u"S-1-5-6", 0},
    {WinAnonymousSid, u"S-1-5-7", 0},
    {WinProxySid, u"S-1-5-8", 0},
    {WinEnterpriseControllersSid, u"S-1-5-9", 0},
    {WinSelfSid, u"S-1-5-10", 0},
    {WinAuthenticatedUserSid, u"S-1-5-11", 0},
    {WinRestrictedCodeSid, u"S-1-5-12", 0},
    {WinTerminalServerSid, u"S-1-5-13", 0},
    {WinLocalSystemSid, u"S-1-5-18", 0},
    {WinLocalServiceSid, u"S-1-5-19", 0},
    {WinNetworkServiceSid, u"S-1-5-20", 0},
    {WinBuiltinDomainSid, u"S-1-5-32", 0},
    {WinBuiltinAdministratorsSid, u"S-1-5-32-544", 0},
    {WinBuiltinUsersSid, u"S-1-5-32-545", 0},
    {WinBuiltinGuestsSid, u"S-1-5-32-546", 0},
    {WinBuiltinPowerUsersSid, u"S-1-5-32-547", 0},
    {WinBuiltinAccountOperatorsSid, u"S-1-5-32-548", 0},
    {WinBuiltinSystemOperatorsSid, u"S-1-5-32-549", 0},
    {WinBuiltinPrintOperatorsSid, u"S-1-5-32-550", 0},
    {WinBuiltinBackupOperatorsSid, u"S-1-5-32-551", 0},
    {WinBuiltinReplicatorSid, u"S-1-5-32-552", 0},
    {WinBuiltinPreWindows2000CompatibleAccessSid, u"S-1-5-32-554", 0},
    {WinBuiltinRemoteDesktopUsersSid, u"S-1-5-32-555", 0},
    {WinBuiltinNetworkConfigurationOperatorsSid, u"S-1-5-32-556", 0},
    {WinBuiltinPerfMonitoringUsersSid, u"S-1-5-32-558", 0},
    {WinBuiltinPerfLoggingUsersSid, u"S-1-5-32-559", 0},
    {WinThisOrganizationSid, u"S-1-5-15", 0},
    {WinLowLabelSid, u"S-1-16-4096", 0},
    {WinMediumLabelSid, u"S-1-16-8192", 0},
    {WinHighLabelSid, u"S-1-16-12288", 0},
    {WinSystemLabelSid, u"S-1-16-16384", 0},
    {WinCreatorOwnerRightsSid, u"S-1-3-4", 0},
    {WinBuiltinAnyPackageSid, u"S-1-15-2-1", 0},
    {WinAccountAdministratorSid, nullptr, DOMAIN_USER_RID_ADMIN},
    {WinAccountGuestSid, nullptr, DOMAIN_USER_RID_GUEST},
    {WinAccountKrbtgtSid, nullptr, 502},
    {WinAccountDomainAdminsSid, nullptr, DOMAIN_GROUP_RID_ADMINS},
    {WinAccountDomainUsersSid, nullptr, DOMAIN_GROUP_RID_USERS},
    {WinAccountDomainGuestsSid, nullptr, DOMAIN_GROUP_RID_GUESTS},
    {WinAccountComputersSid, nullptr, DOMAIN_GROUP_RID_COMPUTERS},
    {WinAccountControllersSid, nullptr, DOMAIN_GROUP_RID_CONTROLLERS},
};

const WellKnownRow* FindWellKnown(WELL_KNOWN_SID_TYPE type) {
    for (const auto& r : kWellKnown)
        if (r.type == type) return &r;
    return nullptr;
}

// Fixed rows are parsed from their text and ignore domain. Domain-relative rows need a valid
// domain SID and append the row's RID: S-1-5-21-1-2-3 with 502 becomes S-1-5-21-1-2-3-502, growing
// from 24 to 28 bytes.
bool WellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain, Bytes& out) {
    const WellKnownRow* r = FindWellKnown(type);
    if (!r) return false;
    if (r->text) {
        out = SidOf(r->text);
        return true;
    }
    size_t n = SidSize(domain);
    if (!n) return false;
    out = SidBytes(domain);
    // A domain already at the maximum has no room for the RID. By this point out holds the domain
    // copy, so callers must not use it after a false return.
    if (out[1] >= SID_MAX_SUB_AUTHORITIES) return false;
    out[1]++;
    out.resize(out.size() + 4);
    std::memcpy(&out[out.size() - 4], &r->rid, 4);
    return true;
}

}  // namespace
}  // namespace kav::security

using namespace kav::security;

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY auth, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                                     DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* pSid) {
    if (!auth || !pSid || count == 0 || count > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD all[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    ULONGLONG a = 0;
    for (int i = 0; i < 6; ++i) a = (a << 8) | auth->Value[i];
    Bytes sid = MakeSid(a, std::vector<DWORD>(all, all + count));
    // Allocated with malloc to pair with free in FreeSid; unlike the SIDs from
    // ConvertStringSidToSidW, this one must not go to LocalFree.
    void* p = std::malloc(sid.size());
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(p, sid.data(), sid.size());
    *pSid = p;
    return TRUE;
}

PVOID WINAPI FreeSid(PSID pSid) {
    std::free(pSid);
    return nullptr;
}

// Writes only the 8-byte header. The caller supplies a buffer of GetSidLengthRequired(count) bytes
// and fills in the sub-authorities afterwards, for instance through GetSidSubAuthority.
BOOL WINAPI InitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY auth, BYTE count) {
    if (!Sid || !auth || count > SID_MAX_SUB_AUTHORITIES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* b = static_cast<BYTE*>(Sid);
    b[0] = SID_REVISION;
    b[1] = count;
    std::memcpy(b + 2, auth->Value, 6);
    return TRUE;
}

BOOL WINAPI IsValidSid(PSID pSid) {
    if (SidSize(pSid)) return TRUE;
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
}

BOOL WINAPI EqualSid(PSID a, PSID b) {
    size_t na = SidSize(a), nb = SidSize(b);
    // Clearing the last error lets a caller tell FALSE for two different SIDs from FALSE for an
    // invalid one.
    SetLastError(ERROR_SUCCESS);
    if (!na || !nb) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    return na == nb && std::memcmp(a, b, na) == 0;
}

// Compares everything but the last sub-authority, so S-1-5-32-544 and S-1-5-32-545 match. Both
// SIDs need the same sub-authority count.
BOOL WINAPI EqualPrefixSid(PSID a, PSID b) {
    size_t na = SidSize(a), nb = SidSize(b);
    if (!na || !nb) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    const BYTE* x = static_cast<const BYTE*>(a);
    const BYTE* y = static_cast<const BYTE*>(b);
    if (x[1] != y[1] || std::memcmp(x + 2, y + 2, 6) != 0) return FALSE;
    // With no sub-authorities the matching authority is enough, and the early exit keeps the count
    // minus one from going negative.
    return x[1] == 0 || std::memcmp(x + 8, y + 8, 4u * (x[1] - 1)) == 0;
}

DWORD WINAPI GetLengthSid(PSID pSid) {
    return static_cast<DWORD>(SidSize(pSid));
}

DWORD WINAPI GetSidLengthRequired(UCHAR count) {
    return 8 + 4u * count;
}

BOOL WINAPI CopySid(DWORD len, PSID dst, PSID src) {
    size_t n = SidSize(src);
    if (!n) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    if (!dst || len < n) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(dst, src, n);
    return TRUE;
}

// Returns a pointer into the caller's SID, not a copy, so writing through it changes the SID. The
// index n must be below the SID's sub-authority count.
PDWORD WINAPI GetSidSubAuthority(PSID pSid, DWORD n) {
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<PDWORD>(static_cast<BYTE*>(pSid) + 8 + 4 * n);
}

PUCHAR WINAPI GetSidSubAuthorityCount(PSID pSid) {
    SetLastError(ERROR_SUCCESS);
    return static_cast<PUCHAR>(pSid) + 1;
}

PSID_IDENTIFIER_AUTHORITY WINAPI GetSidIdentifierAuthority(PSID pSid) {
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<PSID_IDENTIFIER_AUTHORITY>(static_cast<BYTE*>(pSid) + 2);
}

BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain, PSID pSid, DWORD* cbSid) {
    Bytes sid;
    if (!cbSid || !WellKnownSid(type, domain, sid)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null or short buffer still gets the required size in *cbSid, so a caller can ask first,
    // allocate and call again.
    if (!pSid || *cbSid < sid.size()) {
        *cbSid = static_cast<DWORD>(sid.size());
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(pSid, sid.data(), sid.size());
    *cbSid = static_cast<DWORD>(sid.size());
    return TRUE;
}

// Types with fixed text need a byte-for-byte match. Domain-relative types ignore which domain it
// is and look at the RID, at least two sub-authorities and a low authority byte of 5.
BOOL WINAPI IsWellKnownSid(PSID pSid, WELL_KNOWN_SID_TYPE type) {
    size_t n = SidSize(pSid);
    if (!n) return FALSE;
    Bytes sid = SidBytes(pSid);
    const WellKnownRow* r = FindWellKnown(type);
    if (!r) return FALSE;
    if (r->text) return SidOf(r->text) == sid;
    // Domain-relative: any domain with the row's RID.
    return sid[1] >= 2 && SidRid(sid) == r->rid && sid[2 + 5] == 5;
}

BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
    if (!StringSid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!SidSize(Sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    *StringSid = LocalString(SidString(SidBytes(Sid)));
    return *StringSid != nullptr;
}

// The SID handed back comes from LocalCopy, so the caller releases it with LocalFree, not FreeSid.
BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
    if (!StringSid || !Sid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Bytes sid;
    // Windows also accepts the SDDL account aliases here ("BA", "SY").
    if (!SidFromSddlToken(StringSid, sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    *Sid = LocalCopy(sid.data(), sid.size());
    return *Sid != nullptr;
}
