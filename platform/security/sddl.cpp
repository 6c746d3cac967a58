// SDDL, both ways: owner, group, DACL and SACL with their flags, the simple ACE types
// (A, D, AU, AL, ML), rights as codes or hex, ACE flags and the account aliases. Malformed
// text fails with ERROR_INVALID_PARAMETER; nothing is read past the string's end.
#include <cstring>

#include "core/kernel.h"
#include "core/strings.h"
#include "security/internal.h"

namespace kav::security {
namespace {

// Translates between SDDL text and the parsed Sd. Reading runs from SddlToSd, which cuts the text
// into parts, through ParseAclPart and ParseAce down to rights and SIDs; writing mirrors it from
// SdToSddl through AclText. Both directions walk the same tables, so an entry added there is both
// read and written, and table order decides which code is printed when several fit. Some account
// codes depend on the current machine and its domain, so the same text can give different SIDs
// elsewhere. The two Win32 functions at the end check arguments, set the last error and allocate
// the results.
struct Alias {
    const char16_t* code;
    const char16_t* sid;
};
// Searched before the relative aliases in both directions. Codes must be two uppercase letters:
// SidFromSddlToken looks here only for tokens of that length, and Upper folds only the input.
constexpr Alias kAliases[] = {
    {u"AN", u"S-1-5-7"},      {u"AO", u"S-1-5-32-548"}, {u"AU", u"S-1-5-11"},     {u"BA", u"S-1-5-32-544"},
    {u"BG", u"S-1-5-32-546"}, {u"BO", u"S-1-5-32-551"}, {u"BU", u"S-1-5-32-545"}, {u"CG", u"S-1-3-1"},
    {u"CO", u"S-1-3-0"},      {u"ED", u"S-1-5-9"},      {u"IU", u"S-1-5-4"},      {u"LS", u"S-1-5-19"},
    {u"NS", u"S-1-5-20"},     {u"NU", u"S-1-5-2"},      {u"PO", u"S-1-5-32-550"}, {u"PS", u"S-1-5-10"},
    {u"PU", u"S-1-5-32-547"}, {u"RC", u"S-1-5-12"},     {u"RD", u"S-1-5-32-555"}, {u"RE", u"S-1-5-32-552"},
    {u"RU", u"S-1-5-32-554"}, {u"SO", u"S-1-5-32-549"}, {u"SU", u"S-1-5-6"},      {u"SY", u"S-1-5-18"},
    {u"WD", u"S-1-1-0"},      {u"OW", u"S-1-3-4"},      {u"AC", u"S-1-15-2-1"},   {u"MU", u"S-1-5-32-558"},
    {u"LU", u"S-1-5-32-559"}, {u"NO", u"S-1-5-32-556"}, {u"LW", u"S-1-16-4096"},  {u"ME", u"S-1-16-8192"},
    {u"MP", u"S-1-16-8448"},  {u"HI", u"S-1-16-12288"}, {u"SI", u"S-1-16-16384"}, {u"IS", u"S-1-5-32-568"},
    {u"CY", u"S-1-5-32-569"}, {u"ER", u"S-1-5-32-573"}, {u"RM", u"S-1-5-32-580"}, {u"HA", u"S-1-5-32-578"},
};

// Shared by the three rights tables below. ParseRights reads two characters at a time, so each
// code must have exactly two.
struct Right {
    const char16_t* code;
    ACCESS_MASK mask;
};
// Whole-mask codes first: a mask equal to one of them prints as that code.
constexpr Right kWholeRights[] = {
    {u"FA", 0x001F01FF}, {u"FR", 0x00120089}, {u"FW", 0x00120116}, {u"FX", 0x001200A0},
    {u"KA", 0x000F003F}, {u"KR", 0x00020019}, {u"KW", 0x00020006}, {u"KX", 0x00020019},
};
// One bit per code. RC and WD are account aliases as well, which is no conflict because rights and
// accounts stand in different fields of an ACE.
constexpr Right kBitRights[] = {
    {u"GA", GENERIC_ALL}, {u"GR", GENERIC_READ}, {u"GW", GENERIC_WRITE}, {u"GX", GENERIC_EXECUTE},
    {u"CC", 0x1},         {u"DC", 0x2},          {u"LC", 0x4},           {u"SW", 0x8},
    {u"RP", 0x10},        {u"WP", 0x20},         {u"DT", 0x40},          {u"LO", 0x80},
    {u"CR", 0x100},       {u"SD", DELETE},       {u"RC", READ_CONTROL},  {u"WD", WRITE_DAC},
    {u"WO", WRITE_OWNER},
};
// Tried only for mandatory label entries, whose mask bits mean something else than in other ACEs.
constexpr Right kLabelRights[] = {
    {u"NW", SYSTEM_MANDATORY_LABEL_NO_WRITE_UP},
    {u"NR", SYSTEM_MANDATORY_LABEL_NO_READ_UP},
    {u"NX", SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP},
};
struct Flag {
    const char16_t* code;
    BYTE bit;
};
// AclText prints flags in this order, whatever order the text that was read had them in.
constexpr Flag kAceFlags[] = {
    {u"OI", OBJECT_INHERIT_ACE},     {u"CI", CONTAINER_INHERIT_ACE}, {u"NP", NO_PROPAGATE_INHERIT_ACE},
    {u"IO", INHERIT_ONLY_ACE},       {u"ID", INHERITED_ACE},         {u"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
    {u"FA", FAILED_ACCESS_ACE_FLAG},
};
struct Type {
    const char16_t* code;
    BYTE type;
};
// Codes here are one or two letters long. Upper compares lengths first, so A does not match AU.
constexpr Type kTypes[] = {
    {u"A", ACCESS_ALLOWED_ACE_TYPE}, {u"D", ACCESS_DENIED_ACE_TYPE},           {u"AU", SYSTEM_AUDIT_ACE_TYPE},
    {u"AL", SYSTEM_ALARM_ACE_TYPE},  {u"ML", SYSTEM_MANDATORY_LABEL_ACE_TYPE},
};

// Compares, without converting: a is folded to uppercase and b must already be uppercase. "ba"
// matches "BA", but "BA" does not match "ba". Only ASCII letters are folded.
bool Upper(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i];
        if (x >= u'a' && x <= u'z') x -= 32;
        if (x != b[i]) return false;
    }
    return true;
}

// Aliases relative to the machine's account domain (LA, LG) and to its domain (DA, DU...).
struct RelativeAlias {
    const char16_t* code;
    // True puts the rid under the machine's own SID, false under that of the domain it has joined.
    bool machine;
    DWORD rid;
};
constexpr RelativeAlias kRelativeAliases[] = {
    {u"LA", true, DOMAIN_USER_RID_ADMIN},
    {u"LG", true, DOMAIN_USER_RID_GUEST},
    {u"DA", false, DOMAIN_GROUP_RID_ADMINS},
    {u"DU", false, DOMAIN_GROUP_RID_USERS},
    {u"DG", false, DOMAIN_GROUP_RID_GUESTS},
    {u"DC", false, DOMAIN_GROUP_RID_COMPUTERS},
    {u"DD", false, DOMAIN_GROUP_RID_CONTROLLERS},
    {u"CA", false, 517},
    {u"SA", false, 518},
    {u"EA", false, 519},
    {u"PA", false, 520},
};

// The domain SIDs the relative aliases stand on; empty when the machine has none.
Bytes RelativeBase(bool machine) {
    core::CMachine* m = core::CurrentMachine();
    if (!m) return {};
    if (machine) {
        auto& st = State(*m);
        // The SID is copied out while the lock is held, so the caller needs no lock to use it.
        std::lock_guard<std::mutex> g(st.m_lock);
        return st.m_machineSid;
    }
    std::shared_ptr<const DirDomain> d;
    // A machine outside a domain, or one whose directory cannot be opened, yields an empty base.
    // Reading a domain alias then fails, and writing falls back to the numeric SID.
    if (!MachineJoined() || OpenDirectory(*m, d, false) != ERROR_SUCCESS) return {};
    return d->sid;
}

std::u16string AccountText(const Bytes& sid) {
    for (const auto& a : kAliases)
        if (SidOf(a.sid) == sid) return a.code;
    // Cheap filter before the directory may be opened. sid[1] is the count of sub-authorities:
    // S-1-5-21-a-b-c-512 has five and takes 28 bytes. 520 is the highest rid in the table, so a
    // new entry above it needs this bound raised.
    if (sid.size() > 12 && sid[1] == 5 && SidRid(sid) <= 520) {
        for (const auto& r : kRelativeAliases) {
            if (SidRid(sid) != r.rid) continue;
            Bytes base = RelativeBase(r.machine);
            // The rid alone proves nothing: the same number under a foreign domain must print as a
            // full SID, so the base has to match too.
            if (!base.empty() && SidPrefixOf(base, sid)) return r.code;
        }
    }
    return SidString(sid);
}

// Takes either one hex number or a run of two-letter codes that are ORed together: "RPWP" gives
// 0x10 | 0x20 = 0x30. Empty text succeeds with mask 0.
bool ParseRights(std::u16string_view t, BYTE type, ACCESS_MASK& mask) {
    mask = 0;
    if (t.size() > 2 && t[0] == u'0' && (t[1] == u'x' || t[1] == u'X')) {
        ULONGLONG v = 0;
        for (size_t i = 2; i < t.size(); ++i) {
            char16_t c = t[i];
            int d = c >= u'0' && c <= u'9'   ? c - u'0'
                    : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                             : -1;
            // Checked after each digit, so v cannot outgrow its 64 bits however long the text is.
            // 0x100000000 is refused at its ninth digit.
            if (d < 0 || (v = v * 16 + d) > 0xFFFFFFFFull) return false;
        }
        mask = static_cast<ACCESS_MASK>(v);
        return true;
    }
    if (t.size() % 2) return false;
    for (size_t i = 0; i < t.size(); i += 2) {
        std::u16string_view code = t.substr(i, 2);
        bool found = false;
        // Label codes are tried first for label entries; the ordinary codes remain open to them if
        // none fits.
        if (type == SYSTEM_MANDATORY_LABEL_ACE_TYPE)
            for (const auto& r : kLabelRights)
                if (Upper(code, r.code)) mask |= r.mask, found = true;
        if (!found)
            for (const auto& r : kWholeRights)
                if (Upper(code, r.code)) mask |= r.mask, found = true;
        if (!found)
            for (const auto& r : kBitRights)
                if (Upper(code, r.code)) mask |= r.mask, found = true;
        if (!found) return false;
    }
    return true;
}

std::u16string RightsText(ACCESS_MASK mask, BYTE type) {
    // A label mask of 0 gives an empty string, which ParseRights reads back as 0. A mask with
    // other bits goes on to the general forms.
    if (type == SYSTEM_MANDATORY_LABEL_ACE_TYPE && !(mask & ~SYSTEM_MANDATORY_LABEL_VALID_MASK)) {
        std::u16string s;
        for (const auto& r : kLabelRights)
            if (mask & r.mask) s += r.code;
        return s;
    }
    // Only an exact match counts. KR and KX share the value 0x00020019, so that mask prints as KR,
    // the earlier entry.
    for (const auto& r : kWholeRights)
        if (mask == r.mask) return r.code;
    ACCESS_MASK covered = 0;
    std::u16string s;
    for (const auto& r : kBitRights)
        if ((mask & r.mask) == r.mask) s += r.code, covered |= r.mask;
    // The codes are used only if they account for the whole mask. 0x30 prints as RPWP, while
    // 0x100001 leaves a bit uncovered and prints in hex. The test for 0 makes an empty mask print
    // as 0x0 and not as nothing.
    if (covered == mask && mask) return s;
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x", mask);
    return std::u16string(buf, buf + strlen(buf));
}

std::vector<std::u16string_view> Split(std::u16string_view t, char16_t sep) {
    std::vector<std::u16string_view> parts;
    size_t start = 0;
    // Runs one step past the end so that the last piece is stored too. Empty text gives one empty
    // piece, and neighbouring separators give empty pieces, which keeps field positions fixed. The
    // pieces are views into t.
    for (size_t i = 0; i <= t.size(); ++i)
        if (i == t.size() || t[i] == sep) {
            parts.push_back(t.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

std::u16string_view Trim(std::u16string_view t) {
    while (!t.empty() && (t.front() == u' ' || t.front() == u'\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == u' ' || t.back() == u'\t')) t.remove_suffix(1);
    return t;
}

// "A;OICI;FA;;;SY" has six fields: an allow entry with flags 0x1 | 0x2 = 0x3, mask 0x001F01FF and
// the SID S-1-5-18. On failure ace may be half filled, and the caller drops it.
bool ParseAce(std::u16string_view body, Ace& ace) {
    auto f = Split(body, u';');
    if (f.size() < 6 || f.size() > 7) return false;
    bool typed = false;
    for (const auto& t : kTypes)
        if (Upper(Trim(f[0]), t.code)) ace.type = t.type, typed = true;
    if (!typed) return false;  // object and callback ACEs are not used by the system
    // These two fields hold the GUIDs of object ACEs, which the types accepted here do not have.
    if (!Trim(f[3]).empty() || !Trim(f[4]).empty()) return false;
    std::u16string_view flags = Trim(f[1]);
    if (flags.size() % 2) return false;
    ace.flags = 0;
    for (size_t i = 0; i < flags.size(); i += 2) {
        bool found = false;
        for (const auto& fl : kAceFlags)
            if (Upper(flags.substr(i, 2), fl.code)) ace.flags |= fl.bit, found = true;
        if (!found) return false;
    }
    // Needs ace.type set above, since it decides whether label codes are tried.
    if (!ParseRights(Trim(f[2]), ace.type, ace.mask)) return false;
    return SidFromSddlToken(Trim(f[5]), ace.sid);
}

// Parses "flags(ace)(ace)..." of a D: or S: part.
bool ParseAclPart(std::u16string_view t, WORD presentBit, WORD protectedBit, WORD reqBit, WORD autoBit,
                  Sd& sd, std::optional<Acl>& acl) {
    sd.control |= presentBit;
    size_t i = 0;
    while (i < t.size() && t[i] != u'(') ++i;
    std::u16string_view flags = Trim(t.substr(0, i));
    bool nullAcl = false;
    while (!flags.empty()) {
        // Each branch consumes characters or gives up, so the loop ends. "PAI" sets the protected
        // bit, then the auto-inherited one. This 17-letter word must match in uppercase, whereas
        // the short flags may be in either case.
        if (flags.substr(0, 17) == u"NO_ACCESS_CONTROL")
            nullAcl = true, flags.remove_prefix(17);
        else if (Upper(flags.substr(0, 2), u"AR"))
            sd.control |= reqBit, flags.remove_prefix(2);
        else if (Upper(flags.substr(0, 2), u"AI"))
            sd.control |= autoBit, flags.remove_prefix(2);
        else if (Upper(flags.substr(0, 1), u"P"))
            sd.control |= protectedBit, flags.remove_prefix(1);
        else
            return false;
    }
    Acl parsed;
    while (i < t.size()) {
        // Between entries only spaces may stand; flags are not accepted once the first entry has
        // begun.
        if (t[i] != u'(') {
            if (t[i] == u' ') {
                ++i;
                continue;
            }
            return false;
        }
        size_t close = t.find(u')', i);
        if (close == std::u16string_view::npos) return false;
        Ace ace;
        if (!ParseAce(t.substr(i + 1, close - i - 1), ace)) return false;
        parsed.aces.push_back(std::move(ace));
        i = close + 1;
    }
    // A bare "D:" gives a present DACL with no entries, while NO_ACCESS_CONTROL gives a NULL one.
    // The two must stay apart, and a NULL ACL cannot have entries.
    if (nullAcl) {
        if (!parsed.aces.empty()) return false;
        acl.reset();
    } else {
        acl = std::move(parsed);
    }
    return true;
}

std::u16string AclText(const Sd& sd, const std::optional<Acl>& acl, WORD protectedBit, WORD reqBit,
                       WORD autoBit, bool labelsOnly, bool skipLabels) {
    std::u16string s;
    if (sd.control & protectedBit) s += u"P";
    if (sd.control & reqBit) s += u"AR";
    if (sd.control & autoBit) s += u"AI";
    // Callers have already checked the present bit, so a missing ACL here is a NULL one and not an
    // absent one.
    if (!acl) return s + u"NO_ACCESS_CONTROL";
    for (const auto& a : acl->aces) {
        // Entries of other kinds have no text form here and are left out, so the text can hold
        // fewer entries than the ACL.
        if (!a.Simple()) continue;
        bool label = a.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE;
        if ((labelsOnly && !label) || (skipLabels && label)) continue;
        s += u"(";
        for (const auto& t : kTypes)
            if (t.type == a.type) s += t.code;
        s += u";";
        for (const auto& f : kAceFlags)
            if (a.flags & f.bit) s += f.code;
        s += u";" + RightsText(a.mask, a.type) + u";;;" + AccountText(a.sid) + u")";
    }
    return s;
}

}  // namespace

bool SidFromSddlToken(std::u16string_view token, Bytes& sid) {
    token = Trim(token);
    // Two characters are taken as an alias and nothing else; an unknown pair fails without being
    // tried as a numeric SID.
    if (token.size() == 2) {
        for (const auto& a : kAliases)
            if (Upper(token, a.code)) {
                sid = SidOf(a.sid);
                return true;
            }
        for (const auto& r : kRelativeAliases)
            if (Upper(token, r.code)) {
                Bytes base = RelativeBase(r.machine);
                // The base needs room for one more sub-authority. An empty base means the machine
                // has no such domain, or none that can be reached.
                if (base.empty() || base[1] >= SID_MAX_SUB_AUTHORITIES) return false;
                sid = base;
                // The count and the length must grow together: a base with 4 sub-authorities and
                // 24 bytes becomes 5 and 28, with the rid in the last four bytes.
                sid[1]++;
                sid.resize(sid.size() + 4);
                std::memcpy(&sid[sid.size() - 4], &r.rid, 4);
                return true;
            }
        return false;
    }
    return ParseSidString(token, sid);
}

// Splits first and parses afterwards, because a part ends only where the next marker starts. Blank
// text has no parts and succeeds with an empty descriptor. On failure out may be partly filled.
DWORD SddlToSd(std::u16string_view text, Sd& out) {
    out = Sd{};
    // Split at the part markers "O:", "G:", "D:", "S:" that start each component.
    std::vector<std::pair<char16_t, std::u16string_view>> parts;
    size_t i = 0;
    text = Trim(text);
    // Markers count only outside parentheses, so nothing within an ACE can start a new part.
    int depth = 0;
    size_t start = std::u16string_view::npos;
    char16_t kind = 0;
    for (i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c == u'(') ++depth;
        if (c == u')') --depth;
        if (depth < 0) return ERROR_INVALID_PARAMETER;
        // The colon tells a marker from a letter in a code. In "O:BAG:SY" the G at index 4 closes
        // the owner as "BA", and the group starts at 6.
        if (depth == 0 && i + 1 < text.size() && text[i + 1] == u':' &&
            (c == u'O' || c == u'G' || c == u'D' || c == u'S')) {
            if (kind) parts.push_back({kind, text.substr(start, i - start)});
            kind = c;
            start = i + 2;
            ++i;
        } else if (!kind) {
            // Text ahead of the first marker belongs to no part.
            return ERROR_INVALID_PARAMETER;
        }
    }
    if (depth != 0) return ERROR_INVALID_PARAMETER;
    if (kind) parts.push_back({kind, text.substr(start)});
    bool seen[4] = {};
    for (auto& [k, body] : parts) {
        int idx = k == u'O' ? 0 : k == u'G' ? 1 : k == u'D' ? 2 : 3;
        // A part may appear once, in any order; a second one would silently replace or mix with
        // the first.
        if (seen[idx]) return ERROR_INVALID_PARAMETER;
        seen[idx] = true;
        bool ok;
        if (k == u'O')
            ok = SidFromSddlToken(body, out.owner);
        else if (k == u'G')
            ok = SidFromSddlToken(body, out.group);
        else if (k == u'D')
            ok = ParseAclPart(body, SE_DACL_PRESENT, SE_DACL_PROTECTED, SE_DACL_AUTO_INHERIT_REQ,
                              SE_DACL_AUTO_INHERITED, out, out.dacl);
        else
            ok = ParseAclPart(body, SE_SACL_PRESENT, SE_SACL_PROTECTED, SE_SACL_AUTO_INHERIT_REQ,
                              SE_SACL_AUTO_INHERITED, out, out.sacl);
        if (!ok) return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// A part that was not asked for or does not exist is skipped without error, so the result can be
// an empty string.
DWORD SdToSddl(const Sd& sd, SECURITY_INFORMATION info, std::u16string& out) {
    out.clear();
    if ((info & OWNER_SECURITY_INFORMATION) && !sd.owner.empty()) out += u"O:" + AccountText(sd.owner);
    if ((info & GROUP_SECURITY_INFORMATION) && !sd.group.empty()) out += u"G:" + AccountText(sd.group);
    if ((info & DACL_SECURITY_INFORMATION) && sd.DaclPresent())
        out += u"D:" + AclText(sd, sd.dacl, SE_DACL_PROTECTED, SE_DACL_AUTO_INHERIT_REQ,
                               SE_DACL_AUTO_INHERITED, false, false);
    // Labels are stored in the SACL. Asking for the SACL prints them along with the rest; asking
    // for labels alone leaves out the other entries.
    bool wantSacl = info & SACL_SECURITY_INFORMATION, wantLabel = info & LABEL_SECURITY_INFORMATION;
    if ((wantSacl || wantLabel) && sd.SaclPresent())
        out += u"S:" + AclText(sd, sd.sacl, SE_SACL_PROTECTED, SE_SACL_AUTO_INHERIT_REQ,
                               SE_SACL_AUTO_INHERITED, wantLabel && !wantSacl, false);
    return ERROR_SUCCESS;
}

}  // namespace kav::security

using namespace kav::security;

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD rev,
                                                                 PSECURITY_DESCRIPTOR* out, PULONG size) {
    if (!text || !out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (rev != SDDL_REVISION_1) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    Sd sd;
    if (DWORD e = SddlToSd(text, sd)) {
        SetLastError(e);
        return FALSE;
    }
    // The result is self-relative, so the caller gets a single block holding header and parts.
    Bytes b = SerializeSd(sd);
    *out = LocalCopy(b.data(), b.size());
    if (!*out) return FALSE;
    if (size) *size = static_cast<ULONG>(b.size());
    return TRUE;
}

BOOL WINAPI ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR p, DWORD rev,
                                                                 SECURITY_INFORMATION info, LPWSTR* out,
                                                                 PULONG len) {
    if (!p || !out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (rev != SDDL_REVISION_1) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    Sd sd;
    // p has no stated size, so offsets in a self-relative descriptor are limited to 262140 bytes.
    // Absolute descriptors are accepted as well.
    if (ParseSd(p, 0xFFFF * 4, sd) != ERROR_SUCCESS) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    std::u16string s;
    SdToSddl(sd, info, s);
    *out = LocalString(s);
    if (!*out) return FALSE;
    // Counts the terminating null: "D:P" reports 4.
    if (len) *len = static_cast<ULONG>(s.size() + 1);
    return TRUE;
}
