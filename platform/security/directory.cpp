// The domain directory several machines share: a text file "directory.ini" in the folder named
// by each machine's [directory] Path. Loading (hostile input: bad lines are skipped, counts
// capped), the per-machine reachability switches, distinguished names, DsGetDcNameW and
// IsNetworkAlive. The directory area's ADSI reads the same data through security/directory.h.
#include <cstring>

#include "core/kernel.h"
#include "core/strings.h"
#include "security/accounts.h"
#include "security/directory.h"
#include "security/host.h"
#include "security/internal.h"

namespace kav::security {
namespace {

// A directory file larger than this many objects is refused as damaged rather than half-read.
constexpr size_t kMaxDirObjects = 100000;

// Lines are split at '\n' alone, so dropping the carriage return here is what lets a file with
// CRLF endings parse the same as one with LF.
std::u16string TrimW(std::u16string_view t) {
    while (!t.empty() && (t.front() == u' ' || t.front() == u'\t' || t.front() == u'\r')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == u' ' || t.back() == u'\t' || t.back() == u'\r')) t.remove_suffix(1);
    return std::u16string(t);
}

// The text must have the braced form with hyphens. Fields are scanned into a local array and
// copied only when all eleven were read, so text that fails leaves g as it was.
bool ParseGuid(std::u16string_view t, GUID& g) {
    std::string s = core::Utf16To8(std::u16string(t));
    unsigned d[11];
    if (sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5],
               &d[6], &d[7], &d[8], &d[9], &d[10]) != 11)
        return false;
    g.Data1 = d[0];
    g.Data2 = static_cast<WORD>(d[1]);
    g.Data3 = static_cast<WORD>(d[2]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<BYTE>(d[3 + i]);
    return true;
}

// Turns "corp.example.com" into "DC=corp,DC=example,DC=com". The loop runs one step past the last
// character so that the final label, which no dot follows, is written too.
std::u16string DomainDn(std::u16string_view dns) {
    std::u16string dn;
    size_t start = 0;
    for (size_t i = 0; i <= dns.size(); ++i)
        if (i == dns.size() || dns[i] == u'.') {
            if (!dn.empty()) dn += u",";
            dn += u"DC=" + std::u16string(dns.substr(start, i - start));
            start = i + 1;
        }
    return dn;
}

// Appends without looking for an earlier entry of the same name; that is how an attribute gets
// several values.
void AddAttr(DirObject& o, std::u16string name, std::u16string value) {
    o.attrs.push_back({std::move(name), std::move(value)});
}

// Fills the attributes every object of a kind carries, unless the file gave them.
void CompleteObject(DirObject& o, const std::u16string& name, const DirDomain& d) {
    auto has = [&o](std::u16string_view n) { return !o.Value(n).empty(); };
    if (o.kind == u"user" || o.kind == u"computer" || o.kind == u"group") {
        // A computer's account name ends in a dollar sign: [computer:PC1] gets sAMAccountName
        // "PC1$", while its cn and name stay "PC1".
        std::u16string sam = o.kind == u"computer" ? name + u"$" : name;
        if (!has(u"sAMAccountName")) AddAttr(o, u"sAMAccountName", sam);
        // A SID given in the file wins; otherwise it is built from the domain SID and the object's
        // rid attribute, so the domain's own SID must be known before this runs.
        if (o.sid.empty()) {
            std::u16string rid = o.Value(u"rid");
            Bytes s = d.sid;
            long long value = 0;
            // An object whose rid does not parse gets no SID: it resolves to nothing.
            if (core::ParseConfigNumber(core::Utf16To8(rid), false, value) && value <= 0xFFFFFFFFLL && s.size() >= 8 &&
                s[1] < SID_MAX_SUB_AUTHORITIES) {
                // Byte 1 of a SID counts its sub-authorities, and each takes four bytes after the
                // eight-byte header. A domain SID S-1-5-21-a-b-c has count 4 and 24 bytes; adding
                // the RID makes it count 5 and 28 bytes. Count and length must grow together or
                // the SID is malformed.
                DWORD r = static_cast<DWORD>(value);
                s[1]++;
                s.resize(s.size() + 4);
                std::memcpy(&s[s.size() - 4], &r, 4);
                o.sid = s;
            }
        }
    }
    // The default place depends on the kind: user alice becomes "CN=alice,CN=Users," plus the
    // domain DN, a computer goes under CN=Computers, and an organizational unit sits directly
    // below the domain as "OU=name".
    if (o.dn.empty()) {
        std::u16string container = o.kind == u"computer"             ? u"CN=Computers,"
                                   : o.kind == u"organizationalUnit" ? u""
                                                                     : u"CN=Users,";
        o.dn = (o.kind == u"organizationalUnit" ? u"OU=" : u"CN=") + name + u"," + container + d.dn;
    }
    // Must follow the DN default above, since it copies o.dn whether that came from the file or
    // was just built.
    if (!has(u"distinguishedName")) AddAttr(o, u"distinguishedName", o.dn);
    if (!has(u"cn") && o.kind != u"organizationalUnit") AddAttr(o, u"cn", name);
    if (!has(u"name")) AddAttr(o, u"name", name);
    static const std::pair<const char16_t*, std::vector<const char16_t*>> kClasses[] = {
        {u"user", {u"top", u"person", u"organizationalPerson", u"user"}},
        {u"computer", {u"top", u"person", u"organizationalPerson", u"user", u"computer"}},
        {u"group", {u"top", u"group"}},
        {u"organizationalUnit", {u"top", u"organizationalUnit"}},
    };
    // Adds one entry per class, from "top" down to the most specific, so Values returns the whole
    // chain while Value returns only "top".
    if (!has(u"objectClass"))
        for (const auto& [kind, classes] : kClasses)
            if (o.kind == kind)
                for (auto c : classes) AddAttr(o, u"objectClass", c);
    if (!has(u"objectCategory"))
        AddAttr(o, u"objectCategory",
                o.kind == u"user"       ? u"person"
                : o.kind == u"computer" ? u"computer"
                                        : o.kind);
    if (!o.sid.empty() && !has(u"objectSid")) AddAttr(o, u"objectSid", SidString(o.sid));
    if ((o.kind == u"user" || o.kind == u"computer") && !has(u"userAccountControl"))
        AddAttr(o, u"userAccountControl", o.kind == u"user" ? u"512" : u"4096");
}

// Works in two stages: the loop collects sections, then the domain keys are applied and the
// objects completed. Objects need the domain's DN and SID, so this order lets the [domain] section
// stand anywhere in the file. Returns null only when no domain DnsName was given.
std::shared_ptr<DirDomain> ParseDirectory(const std::string& text) {
    auto d = std::make_shared<DirDomain>();
    std::u16string all = core::Utf8To16(text);
    std::u16string kind, name;
    // Points into the objects vector, which may move its elements when it grows. It stays valid
    // because each section header clears it and sets it again only after the push; dc follows the
    // same rule with d->dcs.
    DirObject* current = nullptr;
    std::vector<std::pair<std::u16string, std::u16string>> pending;  // domain section keys
    std::vector<std::pair<DirObject, std::u16string>> objects;       // with their section names
    DirDc* dc = nullptr;
    size_t pos = 0;
    // The bound includes all.size() so that a last line without a newline is still read. Setting
    // pos to nl + 1 then passes the end and stops the loop.
    while (pos <= all.size()) {
        size_t nl = all.find(u'\n', pos);
        if (nl == std::u16string::npos) nl = all.size();
        std::u16string line = TrimW(std::u16string_view(all).substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line[0] == u';' || line[0] == u'#') continue;
        // One character cannot be both brackets, so the line has at least two and size() - 2 below
        // cannot wrap.
        if (line.front() == u'[' && line.back() == u']') {
            std::u16string sec = TrimW(std::u16string_view(line).substr(1, line.size() - 2));
            // Only the first colon splits the header: [user:alice] gives kind "user" and name
            // "alice", while [domain] gives a kind and an empty name.
            size_t colon = sec.find(u':');
            kind = colon == std::u16string::npos ? sec : TrimW(std::u16string_view(sec).substr(0, colon));
            name = colon == std::u16string::npos ? u"" : TrimW(std::u16string_view(sec).substr(colon + 1));
            current = nullptr;
            dc = nullptr;
            // Object sections beyond kMaxDirObjects, and sections other than [domain] without a
            // name, leave both pointers null, so the keys that follow them are ignored.
            if (EqualNoCase(kind, u"dc") && !name.empty()) {
                d->dcs.push_back({name, u"", u"", u"Default-First-Site-Name"});
                dc = &d->dcs.back();
            } else if (!EqualNoCase(kind, u"domain") && !name.empty() && objects.size() < kMaxDirObjects) {
                DirObject o;
                // Any kind not listed here, not just "user", is stored as a user.
                o.kind = EqualNoCase(kind, u"ou")         ? u"organizationalUnit"
                         : EqualNoCase(kind, u"computer") ? u"computer"
                         : EqualNoCase(kind, u"group")    ? u"group"
                                                          : u"user";
                objects.push_back({o, name});
                current = &objects.back().first;
            }
            continue;
        }
        size_t eq = line.find(u'=');
        // The first '=' ends the key, so a value may hold more of them: "DN=CN=a,DC=b" gives key
        // "DN" and value "CN=a,DC=b". Lines with no '=' or no key are skipped.
        if (eq == std::u16string::npos || eq == 0) continue;
        std::u16string key = TrimW(std::u16string_view(line).substr(0, eq));
        std::u16string value = TrimW(std::u16string_view(line).substr(eq + 1));
        if (EqualNoCase(kind, u"domain")) {
            pending.push_back({key, value});
        } else if (dc) {
            if (EqualNoCase(key, u"DnsName"))
                dc->dnsName = value;
            else if (EqualNoCase(key, u"Address"))
                dc->address = value;
            else if (EqualNoCase(key, u"Site"))
                dc->site = value;
        } else if (current) {
            // Keys other than DN and Sid become attributes under their own names. This is how rid,
            // password, passwordHash and passwordSalt reach the code that reads them through
            // Value.
            if (EqualNoCase(key, u"DN"))
                current->dn = value;
            else if (EqualNoCase(key, u"Sid"))
                ParseSidString(value, current->sid);
            else
                AddAttr(*current, key, value);
        }
    }
    // Applied in file order, so when a key such as DnsName is repeated, the last one wins, even
    // across several [domain] sections.
    for (const auto& [key, value] : pending) {
        if (EqualNoCase(key, u"DnsName"))
            d->dnsName = value;
        else if (EqualNoCase(key, u"NetbiosName"))
            d->netbiosName = value;
        else if (EqualNoCase(key, u"Forest"))
            d->forest = value;
        else if (EqualNoCase(key, u"Sid"))
            ParseSidString(value, d->sid);
        else if (EqualNoCase(key, u"Guid"))
            ParseGuid(value, d->guid);
    }
    if (d->dnsName.empty()) return nullptr;
    if (d->forest.empty()) d->forest = d->dnsName;
    // Has to be set before CompleteObject runs below, which appends it to each default DN.
    d->dn = DomainDn(d->dnsName);
    // A controller without its own DnsName gets one under the domain: DC1 in corp.example.com
    // becomes "DC1.corp.example.com".
    for (auto& dc2 : d->dcs)
        if (dc2.dnsName.empty()) dc2.dnsName = dc2.name + u"." + d->dnsName;
    for (auto& [o, n] : objects) {
        CompleteObject(o, n, *d);
        d->objects.push_back(std::move(o));
    }
    return d;
}

// One parsed file with the time and size it had when it was loaded; OpenDirectory compares these
// to decide whether to parse again.
struct CacheEntry {
    long long mtime = 0, size = -1;
    std::shared_ptr<const DirDomain> domain;
};

// Only these four exact words switch it off; any other value counts as up.
bool Switch(core::CMachine& m, const char* key) {
    std::string v = m.Config().Get("directory", key, "up");
    return !(v == "down" || v == "0" || v == "off" || v == "false");
}

}  // namespace

std::vector<std::u16string> DirObject::Values(std::u16string_view n) const {
    std::vector<std::u16string> out;
    for (const auto& [k, v] : attrs)
        if (EqualNoCase(k, n)) out.push_back(v);
    return out;
}

// Returns an empty string both for a missing attribute and for one whose first value is empty;
// callers cannot tell the two apart.
std::u16string DirObject::Value(std::u16string_view n) const {
    for (const auto& [k, v] : attrs)
        if (EqualNoCase(k, n)) return v;
    return u"";
}

// Scans in file order, so the first of several equal names is found. The pointer refers into this
// DirDomain; keep the shared_ptr from OpenDirectory for as long as it is used.
const DirObject* DirDomain::FindBySam(std::u16string_view sam) const {
    for (const auto& o : objects)
        if (EqualNoCase(o.Value(u"sAMAccountName"), sam)) return &o;
    return nullptr;
}

// Both sides go through NormalizeDn, so letter case, blanks after separators and the way a
// character is escaped do not matter.
const DirObject* DirDomain::FindByDn(std::u16string_view dn) const {
    std::u16string want = NormalizeDn(dn);
    for (const auto& o : objects)
        if (NormalizeDn(o.dn) == want) return &o;
    return nullptr;
}

const DirObject* DirDomain::FindBySid(const Bytes& sid) const {
    for (const auto& o : objects)
        if (o.sid == sid) return &o;
    return nullptr;
}

bool NetworkUp(core::CMachine& m) {
    return Switch(m, "Network");
}
// The controller is reached through the network, so switching the network off takes it down
// whatever its own switch says.
bool DcUp(core::CMachine& m) {
    return NetworkUp(m) && Switch(m, "DomainController");
}

// When a hash is present it alone decides, and a clear password on the same account is not looked
// at.
bool DirectoryPasswordMatches(const DirObject& account, std::u16string_view password) {
    std::u16string hash = account.Value(u"passwordHash");
    if (!hash.empty()) return HashPassword(password, account.Value(u"passwordSalt")) == hash;
    return account.Value(u"password") == password;
}

// The SID is copied while the token's lock is held, so the caller's copy is unaffected by later
// changes to the token.
std::vector<BYTE> EffectiveUserSid() {
    auto token = EffectiveToken();
    std::lock_guard<std::mutex> g(token->m_lock);
    return token->m_user;
}

// Writes the words that Switch reads. Setting the controller up has no visible effect while the
// network is down, because DcUp needs both.
void SetDomainControllerReachable(core::CMachine& m, bool reachable) {
    m.Config().Set("directory", "DomainController", reachable ? "up" : "down");
}
void SetNetworkAlive(core::CMachine& m, bool alive) {
    m.Config().Set("directory", "Network", alive ? "up" : "down");
}

// Does not check that the file exists: OpenDirectory fails on a missing one, while
// AddDirectoryUser creates it.
std::filesystem::path DirectoryFile(core::CMachine& m) {
    std::string path = m.Config().Get("directory", "Path");
    if (path.empty()) return {};
    std::filesystem::path p(path);
    if (p.is_relative()) p = m.Root() / p;
    return p / "directory.ini";
}

namespace {

// RIDs below this are the domain's well-known accounts and groups.
constexpr DWORD kFirstUserRid = 1100;

// The text of a new directory for the machine's domain.
std::string NewDirectoryText(core::CMachine& m) {
    const std::u16string dns = m.Config().DnsDomain();
    // Machines that start the directory apart derive the same domain SID from the DNS name.
    std::u16string lower;
    // Folding ASCII letters makes "CORP.example.com" and "corp.example.com" hash to the same SID.
    for (char16_t c : dns) lower += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
    const std::string hex = core::Utf16To8(HashPassword(lower, u"domain-sid"));
    std::string sid = "S-1-5-21";
    // Each group of eight hex digits becomes one 32-bit sub-authority, so the hash must supply at
    // least 24 digits. A hash starting "0000002a000000ff00000001" would give S-1-5-21-42-255-1.
    for (int i = 0; i < 3; ++i) sid += "-" + std::to_string(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
    return "[domain]\nDnsName=" + core::Utf16To8(dns) + "\nNetbiosName=" + core::Utf16To8(m.Config().NetbiosDomain()) +
           "\nSid=" + sid + "\n\n[dc:DC1]\nAddress=10.0.0.10\n";
}

// With no RID above kFirstUserRid the answer is 1101; with a highest of 1500 it is 1501. RIDs from
// 0xFFFFFFF0 up are left out so that adding one cannot wrap to zero.
DWORD NextRid(const DirDomain& d) {
    DWORD highest = kFirstUserRid;
    for (const auto& o : d.objects) {
        // Twelve bytes are the header and one sub-authority; anything shorter has no RID to read.
        if (o.sid.size() < 12) continue;
        DWORD r = 0;
        std::memcpy(&r, &o.sid[o.sid.size() - 4], 4);
        if (r > highest && r < 0xFFFFFFF0u) highest = r;
    }
    return highest + 1;
}

}  // namespace

// Builds the complete new file text in memory, parses it again, and writes only when the new user
// can be found in it with a SID. Every failure before the write leaves the file as it was.
DWORD AddDirectoryUser(core::CMachine& m, std::u16string_view name, std::u16string_view password, DWORD rid,
                       Bytes* sidOut) {
    if (AccountNameProblem(name)) return ERROR_INVALID_ACCOUNT_NAME;
    std::filesystem::path file = DirectoryFile(m);
    if (file.empty() || m.Config().DnsDomain().empty() || m.Config().NetbiosDomain().empty())
        return ERROR_NO_SUCH_DOMAIN;
    std::string text;
    // Only a missing file starts a new directory. One that exists but cannot be read returns its
    // error, so it is never replaced by a fresh, almost empty one.
    if (host::Exists(file)) {
        if (DWORD rc = host::ReadTextFile(file, text)) return rc;
    } else {
        text = NewDirectoryText(m);
    }
    auto d = ParseDirectory(text);
    if (!d || !EqualNoCase(d->dnsName, m.Config().DnsDomain())) return ERROR_NO_SUCH_DOMAIN;
    if (d->FindBySam(name)) return ERROR_USER_EXISTS;
    if (rid == 0) rid = NextRid(*d);
    // Compares the last sub-authority of each object, groups and computers included, because they
    // share one RID space with users. It also covers a number chosen by NextRid.
    for (const auto& o : d->objects)
        if (o.sid.size() >= 12 && std::memcmp(&o.sid[o.sid.size() - 4], &rid, 4) == 0) return ERROR_ALREADY_EXISTS;
    const std::u16string salt = NewSalt();
    if (!text.empty() && text.back() != '\n') text += "\n";
    // Only the RID and the salted hash are stored; CompleteObject derives the SID, sAMAccountName
    // and DN from the section name and RID at each load.
    text += "\n[user:" + core::Utf16To8(std::u16string(name)) + "]\nRid=" + std::to_string(rid) +
            "\npasswordHash=" + core::Utf16To8(HashPassword(password, salt)) + "\npasswordSalt=" +
            core::Utf16To8(salt) + "\n";
    // Catches what would leave the account unusable, such as a domain without a SID or an object
    // count already at the cap, before anything reaches the disk.
    auto check = ParseDirectory(text);
    const DirObject* added = check ? check->FindBySam(name) : nullptr;
    if (!added || added->sid.empty()) return ERROR_INVALID_DATA;
    if (DWORD rc = host::WriteTextFileAtomic(file, text)) return rc;
    if (sidOut) *sidOut = added->sid;
    return ERROR_SUCCESS;
}

// The cache is shared by the whole process and keyed by file path, so machines that name the same
// file get the same snapshot. The reachability switches are tested on each call, before the cache,
// so a change takes effect even when the file is already loaded.
DWORD OpenDirectory(core::CMachine& m, std::shared_ptr<const DirDomain>& out, bool requireDc) {
    static std::mutex lock;
    static std::map<std::string, CacheEntry> cache;
    std::filesystem::path file = DirectoryFile(m);
    if (file.empty()) return ERROR_NO_SUCH_DOMAIN;
    if (requireDc && !DcUp(m)) return ERROR_NO_SUCH_DOMAIN;
    long long mtime = 0, size = 0;
    // The stamp is taken before the text is read. If the file changes in between, the entry holds
    // an older stamp and the next call reloads it; the other order could keep stale data.
    if (!host::FileTime(file, mtime, size)) return ERROR_NO_SUCH_DOMAIN;
    std::lock_guard<std::mutex> g(lock);
    CacheEntry& e = cache[file.string()];
    // Several machines edit and read the file: reload whenever it changed.
    if (!e.domain || e.mtime != mtime || e.size != size) {
        std::string text;
        if (host::ReadTextFile(file, text) != ERROR_SUCCESS) return ERROR_NO_SUCH_DOMAIN;
        auto d = ParseDirectory(text);
        if (!d) return ERROR_NO_SUCH_DOMAIN;
        // Replaces the entry rather than changing the old domain, so callers still holding the
        // previous snapshot can go on using it. A failed read or parse returns earlier and keeps
        // the old entry.
        e = CacheEntry{mtime, size, d};
    }
    out = e.domain;
    return ERROR_SUCCESS;
}

// ---- Distinguished names ------------------------------------------------------------------------

std::u16string NormalizeDn(std::u16string_view dn) {
    // Resolve "\," "\/" "\\" and "\XX" escapes, drop blanks around separators, compare upper-cased.
    std::u16string out;
    // For example, "cn=a\2Cb, dc=x" becomes "CN=A\,B,DC=X": the hex pair turns into an escaped
    // comma, the blank after the separator goes, and case is folded last.
    for (size_t i = 0; i < dn.size(); ++i) {
        char16_t c = dn[i];
        if (c == u'\\' && i + 1 < dn.size()) {
            char16_t n = dn[i + 1];
            auto hex = [](char16_t h) {
                return h >= u'0' && h <= u'9'   ? h - u'0'
                       : h >= u'a' && h <= u'f' ? h - u'a' + 10
                       : h >= u'A' && h <= u'F' ? h - u'A' + 10
                                                : -1;
            };
            // Hex pairs are tried before single-character escapes. Both digits must be present;
            // otherwise only the character after the backslash is taken.
            if (i + 2 < dn.size() && hex(n) >= 0 && hex(dn[i + 2]) >= 0) {
                char16_t v = static_cast<char16_t>(hex(n) * 16 + hex(dn[i + 2]));
                // A decoded separator keeps a backslash, so "\2C" and "\," normalize to the same
                // text and neither is taken for the end of a component.
                out += v == u',' || v == u'=' || v == u'+' ? std::u16string{u'\\', v} : std::u16string(1, v);
                i += 2;
                continue;
            }
            // Keep separators escaped so "CN=a\,b" stays one component.
            if (n == u',' || n == u'=' || n == u'+') out += u'\\';
            out += n;
            ++i;
            continue;
        }
        if (c == u' ' && (out.empty() || out.back() == u',' || out.back() == u'=')) continue;
        if ((c == u',' || c == u'=') && !out.empty() && out.back() == u' ') out.pop_back();
        out += c;
    }
    while (!out.empty() && out.back() == u' ') out.pop_back();
    return core::UpperCase(out);
}

bool DnUnder(std::u16string_view dn, std::u16string_view base) {
    std::u16string d = NormalizeDn(dn), b = NormalizeDn(base);
    if (b.empty()) return true;
    if (d == b) return true;
    // The match must start at a real component border. "CN=A,OU=B" is under "OU=B" because a plain
    // comma precedes the suffix; "CN=A\,B" is not under "B", since that comma is escaped and
    // belongs to the name.
    return d.size() > b.size() && d.compare(d.size() - b.size(), b.size(), b) == 0 &&
           d[d.size() - b.size() - 1] == u',' &&
           (d.size() - b.size() < 2 || d[d.size() - b.size() - 2] != u'\\');
}

}  // namespace kav::security

using namespace kav::security;

// Looks only at the Network switch, so a machine whose controller is down still counts as
// connected.
BOOL WINAPI IsNetworkAlive(LPDWORD lpdwFlags) {
    kav::core::CMachine* m = kav::core::CurrentMachine();
    // Without connectivity Windows answers FALSE with last error 0.
    if (!m || !NetworkUp(*m)) {
        SetLastError(ERROR_SUCCESS);
        return FALSE;
    }
    if (lpdwFlags) *lpdwFlags = NETWORK_ALIVE_LAN;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Answers from the first controller in the file. Of the flags only DS_RETURN_FLAT_NAME is
// examined, and the computer name, domain GUID and site arguments have no effect. The result is a
// single block from NetApiBufferAllocate, which the caller frees with NetApiBufferFree.
DWORD WINAPI DsGetDcNameW(LPCWSTR ComputerName, LPCWSTR DomainName, GUID*, LPCWSTR, ULONG Flags,
                          PDOMAIN_CONTROLLER_INFOW* DomainControllerInfo) {
    if (!DomainControllerInfo) return ERROR_INVALID_PARAMETER;
    *DomainControllerInfo = nullptr;
    kav::core::CMachine* m = kav::core::CurrentMachine();
    if (!m) return ERROR_NO_SUCH_DOMAIN;
    std::shared_ptr<const DirDomain> d;
    // Uses the default requireDc, so a controller or network that is switched off gives the same
    // error as a missing directory.
    if (OpenDirectory(*m, d) != ERROR_SUCCESS) return ERROR_NO_SUCH_DOMAIN;
    // A null or empty name means the machine's own directory; otherwise the DNS or the NetBIOS
    // name is accepted, without regard to case.
    if (DomainName && *DomainName && !EqualNoCase(DomainName, d->dnsName) &&
        !EqualNoCase(DomainName, d->netbiosName))
        return ERROR_NO_SUCH_DOMAIN;
    if (d->dcs.empty()) return ERROR_NO_SUCH_DOMAIN;
    const DirDc& dc = d->dcs.front();
    const bool flat = Flags & DS_RETURN_FLAT_NAME;
    // With the flat flag this is "\\DC1", otherwise "\\DC1.corp.example.com".
    std::u16string dcName = u"\\\\" + (flat ? dc.name : dc.dnsName);
    std::u16string address = u"\\\\" + (dc.address.empty() ? dc.dnsName : dc.address);
    std::u16string domain = flat ? d->netbiosName : d->dnsName;
    // The order is fixed: ptrs[0] to ptrs[5] are assigned to the fields below by position, so an
    // entry added here also needs the ptrs array and those assignments changed.
    std::vector<std::u16string> strings = {dcName, address, domain, d->forest, dc.site, dc.site};
    size_t bytes = sizeof(DOMAIN_CONTROLLER_INFOW);
    // Counts a terminator for each string, as the copy loop does: "\\DC1" has five characters and
    // takes six. The two sums must agree or the copy would run past the block.
    for (const auto& s : strings) bytes += (s.size() + 1) * sizeof(WCHAR);
    void* block = nullptr;
    if (NetApiBufferAllocate(static_cast<DWORD>(bytes), &block) != NERR_Success)
        return ERROR_NOT_ENOUGH_MEMORY;
    auto* info = static_cast<DOMAIN_CONTROLLER_INFOW*>(block);
    // The strings lie directly behind the structure in the same block, so one free releases
    // everything.
    auto* cursor = reinterpret_cast<WCHAR*>(info + 1);
    LPWSTR ptrs[6];
    for (size_t i = 0; i < strings.size(); ++i) {
        ptrs[i] = cursor;
        std::memcpy(cursor, strings[i].c_str(), (strings[i].size() + 1) * sizeof(WCHAR));
        cursor += strings[i].size() + 1;
    }
    info->DomainControllerName = ptrs[0];
    info->DomainControllerAddress = ptrs[1];
    // Must follow the same test as the address string above, which falls back to the controller's
    // DNS name when the file gives no address.
    info->DomainControllerAddressType = dc.address.empty() ? DS_NETBIOS_ADDRESS : DS_INET_ADDRESS;
    info->DomainGuid = d->guid;
    info->DomainName = ptrs[2];
    info->DnsForestName = ptrs[3];
    info->Flags = DS_DS_FLAG | DS_KDC_FLAG | DS_LDAP_FLAG | DS_WRITABLE_FLAG | DS_DNS_CONTROLLER_FLAG |
                  DS_DNS_DOMAIN_FLAG | DS_DNS_FOREST_FLAG;
    info->DcSiteName = ptrs[4];
    info->ClientSiteName = ptrs[5];
    *DomainControllerInfo = info;
    (void)ComputerName;
    return ERROR_SUCCESS;
}
