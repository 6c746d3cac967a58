// Accounts: the machine's local users and groups (a database in the machine root), the
// well-known and built-in accounts, domain accounts from the directory, name and SID
// resolution, and the tokens built for an account at logon.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/kernel.h"
#include "core/strings.h"
#include "security/accounts.h"
#include "security/host.h"
#include "security/internal.h"

namespace kav::security {
namespace {

struct WellKnownAccount {
    const char16_t* domain;
    const char16_t* name;
    const char16_t* sid;
    SID_NAME_USE use;
};
constexpr WellKnownAccount kWellKnownAccounts[] = {
    {u"", u"Everyone", u"S-1-1-0", SidTypeWellKnownGroup},
    {u"", u"LOCAL", u"S-1-2-0", SidTypeWellKnownGroup},
    {u"", u"CONSOLE LOGON", u"S-1-2-1", SidTypeWellKnownGroup},
    {u"", u"CREATOR OWNER", u"S-1-3-0", SidTypeWellKnownGroup},
    {u"", u"CREATOR GROUP", u"S-1-3-1", SidTypeWellKnownGroup},
    {u"", u"OWNER RIGHTS", u"S-1-3-4", SidTypeWellKnownGroup},
    {u"NT AUTHORITY", u"NETWORK", u"S-1-5-2", SidTypeWellKnownGroup},
    {u"NT AUTHORITY", u"BATCH", u"S-1-5-3", SidTypeWellKnownGroup},
    {u"NT AUTHORITY", u"INTERACTIVE", u"S-1-5-4", SidTypeWellKnownGroup},
    {u"NT AUTHORITY", u"SERVICE", u"S-1-5-6", SidTypeWellKnownGroup},
    {u"NT AUTHORITY", u"ANONYMOUS LOGON", u"S-1-5-7", SidTypeWellKnownGroup},
    {u"NT AUTHORITY", u"SELF", u"S-1-5-10", SidTypeWellKnownGroup},
    {u"NT AUTHORITY", u"Authenticated Users", u"S-1-5-11", SidTypeWellKnownGroup},
    {u"NT AUTHORITY", u"RESTRICTED", u"S-1-5-12", SidTypeWellKnownGroup},
    {u"NT AUTHORITY", u"TERMINAL SERVER USER", u"S-1-5-13", SidTypeWellKnownGroup},
    {u"NT AUTHORITY", u"This Organization", u"S-1-5-15", SidTypeWellKnownGroup},
    {u"NT AUTHORITY", u"SYSTEM", u"S-1-5-18", SidTypeWellKnownGroup},
    {u"NT AUTHORITY", u"LOCAL SERVICE", u"S-1-5-19", SidTypeWellKnownGroup},
    {u"NT AUTHORITY", u"NETWORK SERVICE", u"S-1-5-20", SidTypeWellKnownGroup},
    {u"BUILTIN", u"Administrators", u"S-1-5-32-544", SidTypeAlias},
    {u"BUILTIN", u"Users", u"S-1-5-32-545", SidTypeAlias},
    {u"BUILTIN", u"Guests", u"S-1-5-32-546", SidTypeAlias},
    {u"BUILTIN", u"Power Users", u"S-1-5-32-547", SidTypeAlias},
    {u"BUILTIN", u"Backup Operators", u"S-1-5-32-551", SidTypeAlias},
    {u"BUILTIN", u"Remote Desktop Users", u"S-1-5-32-555", SidTypeAlias},
    {u"BUILTIN", u"Network Configuration Operators", u"S-1-5-32-556", SidTypeAlias},
    {u"BUILTIN", u"Performance Monitor Users", u"S-1-5-32-558", SidTypeAlias},
    {u"BUILTIN", u"Performance Log Users", u"S-1-5-32-559", SidTypeAlias},
    {u"APPLICATION PACKAGE AUTHORITY", u"ALL APPLICATION PACKAGES", u"S-1-15-2-1", SidTypeWellKnownGroup},
    {u"Mandatory Label", u"Low Mandatory Level", u"S-1-16-4096", SidTypeLabel},
    {u"Mandatory Label", u"Medium Mandatory Level", u"S-1-16-8192", SidTypeLabel},
    {u"Mandatory Label", u"High Mandatory Level", u"S-1-16-12288", SidTypeLabel},
    {u"Mandatory Label", u"System Mandatory Level", u"S-1-16-16384", SidTypeLabel},
    {u"NT SERVICE", u"ALL SERVICES", u"S-1-5-80-0", SidTypeWellKnownGroup},
};

Bytes WithRid(const Bytes& domain, DWORD rid) {
    Bytes s = domain;
    if (s.size() < 8 || s[1] >= SID_MAX_SUB_AUTHORITIES) return {};
    s[1]++;
    s.resize(s.size() + 4);
    std::memcpy(&s[s.size() - 4], &rid, 4);
    return s;
}

std::string Hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

// "NT SERVICE\<name>": S-1-5-80 followed by the SHA-1 of the upper-cased name in UTF-16LE.
Bytes ServiceSid(std::u16string_view name) {
    std::u16string upper = core::UpperCase(std::u16string(name));
    std::string bytes;
    for (char16_t c : upper) bytes += static_cast<char>(c & 0xFF), bytes += static_cast<char>(c >> 8);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr);
    std::vector<DWORD> subs{SECURITY_SERVICE_ID_BASE_RID};
    for (int i = 0; i < 5; ++i) {
        DWORD v;
        std::memcpy(&v, digest + 4 * i, 4);
        subs.push_back(v);
    }
    return MakeSid(5, subs);
}

std::u16string SplitDomain(std::u16string_view full, std::u16string& user) {
    size_t slash = full.find(u'\\');
    if (slash != std::u16string_view::npos) {
        user = std::u16string(full.substr(slash + 1));
        return std::u16string(full.substr(0, slash));
    }
    user = std::u16string(full);
    return u"";
}

Account FromDirectory(const DirObject& o, const DirDomain& d) {
    Account a;
    a.name = o.Value(u"sAMAccountName");
    a.domain = d.netbiosName;
    a.sid = o.sid;
    a.use = o.kind == u"group" ? SidTypeGroup : o.kind == u"computer" ? SidTypeComputer : SidTypeUser;
    a.fullName = o.Value(u"displayName");
    a.comment = o.Value(u"description");
    a.homeDir = o.Value(u"homeDirectory");
    a.homeDrive = o.Value(u"homeDrive");
    a.profilePath = o.Value(u"profilePath");
    a.scriptPath = o.Value(u"scriptPath");
    std::u16string uac = o.Value(u"userAccountControl");
    long long flags = 0;
    // A value the directory file garbled reads as a plain account, as an absent one does.
    a.flags = core::ParseConfigNumber(core::Utf16To8(uac), false, flags) && flags <= 0xFFFFFFFFLL
                  ? static_cast<DWORD>(flags)
                  : UF_NORMAL_ACCOUNT;
    for (const auto& dn : o.Values(u"memberOf"))
        if (const DirObject* g = d.FindByDn(dn))
            if (!g->sid.empty()) a.memberOf.push_back(g->sid);
    if (a.use == SidTypeUser) a.memberOf.push_back(WithRid(d.sid, DOMAIN_GROUP_RID_USERS));
    return a;
}

bool FindWellKnownByName(std::u16string_view domain, std::u16string_view name, Account& out) {
    for (const auto& w : kWellKnownAccounts) {
        if (!EqualNoCase(name, w.name)) continue;
        if (!domain.empty() && !EqualNoCase(domain, w.domain)) continue;
        out = Account{};
        out.name = w.name;
        out.domain = w.domain;
        out.sid = SidOf(w.sid);
        out.use = w.use;
        return true;
    }
    return false;
}

const Account* FindLocal(CSecurityState& st, std::u16string_view name) {
    for (const auto& a : st.m_localUsers)
        if (EqualNoCase(a.name, name)) return &a;
    return nullptr;
}

// Version 2 databases end with kEndLine: one without it was cut short (a copy, a full disk, an
// editor) and has lost users. Version 1 files (no Format) are read as they are and rewritten.
constexpr int kDatabaseFormat = 2;
constexpr const char* kEndLine = "[end]";

// Reads every line or fails naming the first one that is not the database's: a user dropped
// silently would lose their SID, groups and profile, and logons would fail with no hint.
template <class Damaged>
DWORD ParseDatabase(const std::string& text, std::vector<Account>& users, Bytes& machineSid, DWORD& nextRid,
                    bool& oldFormat, Damaged damaged) {
    // Only text is ever written: a control character means another file took its place.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7F; }))
        return damaged(0, "it holds binary data");
    std::u16string all = core::Utf8To16(text);
    Account* cur = nullptr;
    bool inMachine = false, ended = false;
    long long format = 1;
    size_t pos = 0, number = 0;
    while (pos < all.size()) {
        size_t nl = all.find(u'\n', pos);
        if (nl == std::u16string::npos) nl = all.size();
        std::u16string line = all.substr(pos, nl - pos);
        pos = nl + 1;
        ++number;
        while (!line.empty() && (line.back() == u'\r' || line.back() == u' ')) line.pop_back();
        if (line.empty()) continue;
        if (ended) return damaged(number, "text after the end of the database");
        if (line.front() == u'[' && line.back() == u']') {
            std::u16string sec = line.substr(1, line.size() - 2);
            cur = nullptr;
            inMachine = sec == u"machine";
            ended = core::Utf16To8(line) == kEndLine;
            bool group = sec.rfind(u"group:", 0) == 0;
            if (sec.rfind(u"user:", 0) == 0 || group) {
                users.emplace_back();
                cur = &users.back();
                cur->name = sec.substr(sec.find(u':') + 1);
                cur->use = group ? SidTypeAlias : SidTypeUser;
                if (cur->name.empty()) return damaged(number, "an account without a name");
            } else if (!inMachine && !ended) {
                return damaged(number, "an unknown section");
            }
            continue;
        }
        size_t eq = line.find(u'=');
        if (eq == std::u16string::npos || eq == 0) return damaged(number, "neither a [section] nor key=value");
        std::u16string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (inMachine) {
            if (k == u"Sid" && !ParseSidString(v, machineSid)) return damaged(number, "the machine's SID does not parse");
            if (k == u"Format" && !core::ParseConfigNumber(core::Utf16To8(v), false, format))
                return damaged(number, "the format is not a number");
            long long rid = 0;
            if (k == u"NextRid" && (!core::ParseConfigNumber(core::Utf16To8(v), false, rid) || rid < 0 ||
                                    rid > 0xFFFFFFFFLL))
                return damaged(number, "the next relative id is not a number");
            if (k == u"NextRid") nextRid = static_cast<DWORD>(rid);
            continue;
        }
        if (!cur) return damaged(number, "a value outside any account");
        Bytes sid;
        long long flags = 0;
        if (k == u"Sid") {
            if (!ParseSidString(v, cur->sid)) return damaged(number, "the SID does not parse");
        } else if (k == u"Flags") {
            if (!core::ParseConfigNumber(core::Utf16To8(v), false, flags) || flags > 0xFFFFFFFFLL)
                return damaged(number, "the flags are not a number");
            cur->flags = static_cast<DWORD>(flags);
        } else if (k == u"FullName") {
            cur->fullName = v;
        } else if (k == u"Comment") {
            cur->comment = v;
        } else if (k == u"HomeDir") {
            cur->homeDir = v;
        } else if (k == u"ProfilePath") {
            cur->profilePath = v;
        } else if (k == u"ScriptPath") {
            cur->scriptPath = v;
        } else if (k == u"Salt") {
            cur->salt = v;
        } else if (k == u"Hash") {
            cur->passwordHash = v;
        } else if (k == u"MemberOf") {
            if (!ParseSidString(v, sid)) return damaged(number, "a group SID does not parse");
            cur->memberOf.push_back(sid);
        }
    }
    if (machineSid.empty()) return damaged(0, "it has no machine SID");
    if (format >= kDatabaseFormat && !ended) return damaged(0, "it ends early (truncated): its last accounts are lost");
    for (const auto& a : users)
        if (a.sid.empty()) return damaged(0, "account " + core::Utf16To8(a.name) + " has no SID");
    oldFormat = format < kDatabaseFormat;
    return ERROR_SUCCESS;
}

}  // namespace

// ---- The per-machine state and its database -------------------------------------------------------

CSecurityState& State(core::CMachine& m) {
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    if (auto* s = m.Component<CSecurityState>()) return *s;
    auto s = std::make_shared<CSecurityState>();
    s->m_dbPath = m.Root() / "security" / "accounts.ini";
    const std::u16string computer = core::UpperCase(m.Config().ComputerName());
    std::string problem;
    DWORD loaded = s->Load(&problem);
    if (loaded == ERROR_FILE_NOT_FOUND && m.FirstBootComplete()) {
        loaded = ERROR_INVALID_DATA;
        problem = "it is missing, and the machine has booted before";
    }
    if (loaded == ERROR_FILE_NOT_FOUND) {
        // A new machine: its account domain and the built-in accounts.
        unsigned char r[12];
        RAND_bytes(r, sizeof r);
        DWORD a, b, c;
        std::memcpy(&a, r, 4);
        std::memcpy(&b, r + 4, 4);
        std::memcpy(&c, r + 8, 4);
        s->m_machineSid =
            MakeSid(5, {SECURITY_NT_NON_UNIQUE, a & 0x7FFFFFFF, b & 0x7FFFFFFF, c & 0x7FFFFFFF});
        Account admin;
        admin.name = u"Administrator";
        admin.sid = WithRid(s->m_machineSid, DOMAIN_USER_RID_ADMIN);
        admin.flags = UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE | UF_DONT_EXPIRE_PASSWD;
        admin.comment = u"Built-in account for administering the computer/domain";
        admin.memberOf = {SidOf(u"S-1-5-32-544")};
        Account guest;
        guest.name = u"Guest";
        guest.sid = WithRid(s->m_machineSid, DOMAIN_USER_RID_GUEST);
        guest.flags = UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE | UF_PASSWD_NOTREQD;
        guest.memberOf = {SidOf(u"S-1-5-32-546")};
        s->m_localUsers = {admin, guest};
        s->Save();
    } else if (loaded != ERROR_SUCCESS) {
        // Users, passwords and the machine's SID cannot be guessed back: the file stays as it is
        // for the operator to restore, and the machine does not boot on a made-up database.
        s->m_loadError = loaded;
        s->m_loadProblem = problem;
    }
    for (auto& a : s->m_localUsers) a.domain = computer;
    m.SetComponent(s);
    return *s;
}

CSecurityState& State() {
    core::CMachine* m = core::CurrentMachine();
    if (m) return State(*m);
    // Host threads outside a machine get a private, empty state.
    static CSecurityState detached;
    return detached;
}

DWORD CSecurityState::Save() {
    if (m_dbPath.empty()) return ERROR_SUCCESS;
    if (m_loadError != ERROR_SUCCESS) return m_loadError;
    std::string t = "[machine]\nSid=" + core::Utf16To8(SidString(m_machineSid)) + "\nFormat=" +
                    std::to_string(kDatabaseFormat) + "\n";
    if (m_nextRid) t += "NextRid=" + std::to_string(m_nextRid) + "\n";
    t += "\n";
    for (const auto& a : m_localUsers) {
        t += std::string(a.use == SidTypeAlias ? "[group:" : "[user:") + core::Utf16To8(a.name) + "]\n";
        t += "Sid=" + core::Utf16To8(SidString(a.sid)) + "\n";
        t += "Flags=" + std::to_string(a.flags) + "\n";
        auto field = [&t](const char* k, const std::u16string& v) {
            if (!v.empty()) t += std::string(k) + "=" + core::Utf16To8(v) + "\n";
        };
        field("FullName", a.fullName);
        field("Comment", a.comment);
        field("HomeDir", a.homeDir);
        field("ProfilePath", a.profilePath);
        field("ScriptPath", a.scriptPath);
        field("Salt", a.salt);
        field("Hash", a.passwordHash);
        for (const auto& g : a.memberOf) t += "MemberOf=" + core::Utf16To8(SidString(g)) + "\n";
        t += "\n";
    }
    t += kEndLine;
    t += "\n";
    if (DWORD rc = host::WriteTextFileAtomic(m_dbPath, t)) return rc;
    host::KeepLastGood(m_dbPath, t);
    return ERROR_SUCCESS;
}

DWORD CSecurityState::Load(std::string* problem) {
    std::string text;
    if (DWORD e = host::ReadTextFile(m_dbPath, text)) return e;
    std::string why;
    auto damaged = [&why](size_t line, const std::string& what) {
        why = (line ? "line " + std::to_string(line) + ": " : "") + what;
        return ERROR_INVALID_DATA;
    };
    std::vector<Account> users;
    Bytes machineSid;
    DWORD nextRid = 0;
    DWORD rc = ParseDatabase(text, users, machineSid, nextRid, m_oldFormat, damaged);
    if (rc != ERROR_SUCCESS) {
        if (problem) *problem = why;
        return rc;
    }
    m_machineSid = machineSid;
    m_localUsers = std::move(users);
    m_nextRid = nextRid;
    return ERROR_SUCCESS;
}

std::u16string HashPassword(std::u16string_view password, std::u16string_view salt) {
    std::string data = core::Utf16To8(std::u16string(salt)) + ":" + core::Utf16To8(std::u16string(password));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    return core::Utf8To16(Hex(digest, len));
}

std::u16string NewSalt() {
    unsigned char r[16];
    RAND_bytes(r, sizeof r);
    return core::Utf8To16(Hex(r, sizeof r));
}

std::u16string ComputerName() {
    core::CMachine* m = core::CurrentMachine();
    return core::UpperCase(m ? m->Config().ComputerName() : std::u16string(u"PC1"));
}

std::u16string NetbiosDomain() {
    core::CMachine* m = core::CurrentMachine();
    return m ? core::UpperCase(m->Config().NetbiosDomain()) : u"";
}

bool MachineJoined() {
    return !NetbiosDomain().empty();
}

// ---- Resolution ---------------------------------------------------------------------------------

DWORD ResolveName(std::u16string_view full, Account& out) {
    std::u16string user;
    std::u16string domain = SplitDomain(full, user);
    if (user.empty() && !domain.empty()) {
        // A bare domain or computer name resolves to the domain itself.
        user = domain;
        domain.clear();
    }
    core::CMachine* m = core::CurrentMachine();
    // user@domain (UPN) goes to the directory.
    size_t at = user.find(u'@');
    if (domain.empty() && at != std::u16string::npos && m) {
        std::shared_ptr<const DirDomain> d;
        if (OpenDirectory(*m, d) == ERROR_SUCCESS)
            for (const auto& o : d->objects)
                if (EqualNoCase(o.Value(u"userPrincipalName"), user) ||
                    (EqualNoCase(user.substr(at + 1), d->dnsName) &&
                     EqualNoCase(o.Value(u"sAMAccountName"), user.substr(0, at)))) {
                    out = FromDirectory(o, *d);
                    return ERROR_SUCCESS;
                }
        return ERROR_NONE_MAPPED;
    }
    if (EqualNoCase(domain, u"NT SERVICE") && !EqualNoCase(user, u"ALL SERVICES")) {
        auto& st = State();
        std::lock_guard<std::mutex> g(st.m_lock);
        out = Account{};
        out.name = user;
        out.domain = u"NT SERVICE";
        out.sid = ServiceSid(user);
        out.use = SidTypeWellKnownGroup;
        st.m_serviceSids[out.sid] = user;
        return ERROR_SUCCESS;
    }
    if (FindWellKnownByName(domain, user, out)) return ERROR_SUCCESS;
    const std::u16string computer = ComputerName();
    auto& st = State();
    if (domain.empty() || EqualNoCase(domain, computer) || domain == u".") {
        if (EqualNoCase(user, computer) && domain.empty()) {
            out = Account{};
            out.name = computer;
            out.domain = computer;
            out.sid = st.m_machineSid;
            out.use = SidTypeDomain;
            return ERROR_SUCCESS;
        }
        std::lock_guard<std::mutex> g(st.m_lock);
        if (const Account* a = FindLocal(st, user)) {
            out = *a;
            out.domain = computer;
            return ERROR_SUCCESS;
        }
        if (!domain.empty()) return ERROR_NONE_MAPPED;
    }
    if (!m) return ERROR_NONE_MAPPED;
    std::shared_ptr<const DirDomain> d;
    if (OpenDirectory(*m, d) != ERROR_SUCCESS) return ERROR_NONE_MAPPED;
    if (!domain.empty() && !EqualNoCase(domain, d->netbiosName) && !EqualNoCase(domain, d->dnsName))
        return ERROR_NONE_MAPPED;
    if (EqualNoCase(user, d->netbiosName) || EqualNoCase(user, d->dnsName)) {
        out = Account{};
        out.name = d->netbiosName;
        out.domain = d->netbiosName;
        out.sid = d->sid;
        out.use = SidTypeDomain;
        return ERROR_SUCCESS;
    }
    if (const DirObject* o = d->FindBySam(user)) {
        out = FromDirectory(*o, *d);
        return ERROR_SUCCESS;
    }
    return ERROR_NONE_MAPPED;
}

DWORD ResolveSid(const Bytes& sid, Account& out) {
    for (const auto& w : kWellKnownAccounts)
        if (SidOf(w.sid) == sid) {
            out = Account{};
            out.name = w.name;
            out.domain = w.domain;
            out.sid = sid;
            out.use = w.use;
            return ERROR_SUCCESS;
        }
    auto& st = State();
    {
        std::lock_guard<std::mutex> g(st.m_lock);
        if (sid == st.m_machineSid) {
            out = Account{};
            out.name = out.domain = ComputerName();
            out.sid = sid;
            out.use = SidTypeDomain;
            return ERROR_SUCCESS;
        }
        for (const auto& a : st.m_localUsers)
            if (a.sid == sid) {
                out = a;
                out.domain = ComputerName();
                return ERROR_SUCCESS;
            }
        auto svc = st.m_serviceSids.find(sid);
        if (svc != st.m_serviceSids.end()) {
            out = Account{};
            out.name = svc->second;
            out.domain = u"NT SERVICE";
            out.sid = sid;
            out.use = SidTypeWellKnownGroup;
            return ERROR_SUCCESS;
        }
    }
    core::CMachine* m = core::CurrentMachine();
    std::shared_ptr<const DirDomain> d;
    if (m && OpenDirectory(*m, d) == ERROR_SUCCESS) {
        if (sid == d->sid) {
            out = Account{};
            out.name = out.domain = d->netbiosName;
            out.sid = sid;
            out.use = SidTypeDomain;
            return ERROR_SUCCESS;
        }
        if (const DirObject* o = d->FindBySid(sid)) {
            out = FromDirectory(*o, *d);
            return ERROR_SUCCESS;
        }
        static const std::pair<DWORD, const char16_t*> kDomainGroups[] = {
            {DOMAIN_GROUP_RID_ADMINS, u"Domain Admins"},
            {DOMAIN_GROUP_RID_USERS, u"Domain Users"},
            {DOMAIN_GROUP_RID_GUESTS, u"Domain Guests"},
            {DOMAIN_GROUP_RID_COMPUTERS, u"Domain Computers"},
            {DOMAIN_GROUP_RID_CONTROLLERS, u"Domain Controllers"}};
        for (const auto& [rid, name] : kDomainGroups)
            if (WithRid(d->sid, rid) == sid) {
                out = Account{};
                out.name = name;
                out.domain = d->netbiosName;
                out.sid = sid;
                out.use = SidTypeGroup;
                return ERROR_SUCCESS;
            }
    }
    // Accounts logged on here stay known without the controller, as the LSA caches them.
    std::lock_guard<std::mutex> g(st.m_lock);
    for (const auto& [key, s] : st.m_sessions)
        if (s.userSid == sid) {
            out = Account{};
            out.name = s.user;
            out.domain = s.domain;
            out.sid = sid;
            out.use = SidTypeUser;
            out.profilePath = s.profilePath;
            out.homeDir = s.homeDir;
            return ERROR_SUCCESS;
        }
    return ERROR_NONE_MAPPED;
}

// ---- Tokens for accounts -------------------------------------------------------------------------

std::shared_ptr<CToken> BuildUserToken(const Account& account, ULONG logonType, DWORD sessionId,
                                       bool elevated) {
    constexpr DWORD kOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    auto& st = State();
    std::vector<GroupEntry> groups;
    auto add = [&groups](const Bytes& sid, DWORD attrs) {
        for (const auto& g : groups)
            if (g.sid == sid) return;
        if (!sid.empty()) groups.push_back({sid, attrs});
    };
    for (const auto& g : account.memberOf) add(g, kOn);
    add(SidOf(u"S-1-1-0"), kOn);
    // Local aliases that list the account (or one of its groups) as a member.
    {
        std::lock_guard<std::mutex> g(st.m_lock);
        for (const auto& alias : st.m_localUsers) {
            if (alias.use != SidTypeAlias) continue;
            for (const auto& member : alias.memberOf)
                if (member == account.sid) add(alias.sid, kOn);
        }
    }
    add(SidOf(u"S-1-5-32-545"), kOn);
    static const std::pair<ULONG, const char16_t*> kLogonSids[] = {
        {LOGON32_LOGON_INTERACTIVE, u"S-1-5-4"},
        {LOGON32_LOGON_NETWORK, u"S-1-5-2"},
        {LOGON32_LOGON_BATCH, u"S-1-5-3"},
        {LOGON32_LOGON_SERVICE, u"S-1-5-6"},
        {LOGON32_LOGON_NETWORK_CLEARTEXT, u"S-1-5-2"},
        {RemoteInteractive, u"S-1-5-4"}};
    for (const auto& [type, sid] : kLogonSids)
        if (type == logonType) add(SidOf(sid), kOn);
    if (logonType == LOGON32_LOGON_INTERACTIVE) add(SidOf(u"S-1-2-1"), kOn);
    add(SidOf(u"S-1-5-11"), kOn);
    add(SidOf(u"S-1-5-15"), kOn);
    add(SidOf(u"S-1-2-0"), kOn);
    LUID logon = NewLuid();
    add(MakeSid(5, {SECURITY_LOGON_IDS_RID, static_cast<DWORD>(logon.HighPart), logon.LowPart}),
        kOn | SE_GROUP_LOGON_ID);

    const Bytes admins = SidOf(u"S-1-5-32-544");
    bool isAdmin = false;
    for (const auto& g : groups) isAdmin |= g.sid == admins;

    auto make = [&](bool full) {
        auto t = std::make_shared<CToken>();
        t->m_user = account.sid;
        t->m_groups = groups;
        for (auto& g : t->m_groups)
            if (g.sid == admins) g.attributes = full ? kOn | SE_GROUP_OWNER : SE_GROUP_USE_FOR_DENY_ONLY;
        DWORD integrity = full && isAdmin ? SECURITY_MANDATORY_HIGH_RID : SECURITY_MANDATORY_MEDIUM_RID;
        t->m_groups.push_back({MakeSid(16, {integrity}), SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED});
        auto priv = [&t](DWORD l, bool on) {
            t->m_privileges.push_back(
                {LUID{l, 0},
                 on ? static_cast<DWORD>(SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT) : 0u});
        };
        if (full && isAdmin) {
            for (DWORD l : {5u,  8u,  9u,  10u, 11u, 12u, 13u, 14u, 15u, 17u,
                            18u, 19u, 20u, 22u, 25u, 28u, 33u, 34u, 35u, 36u})
                priv(l, false);
            for (DWORD l : {23u, 29u, 30u}) priv(l, true);
        } else {
            priv(19, false);
            priv(23, true);
            priv(25, false);
            priv(33, false);
            priv(34, false);
        }
        t->m_owner = full && isAdmin ? admins : account.sid;
        t->m_primaryGroup = account.memberOf.empty() ? account.sid : account.memberOf.back();
        Acl dacl;
        Ace a;
        a.mask = GENERIC_ALL;
        a.sid = full && isAdmin ? admins : account.sid;
        dacl.aces.push_back(a);
        a.sid = SidOf(u"S-1-5-18");
        dacl.aces.push_back(a);
        t->m_defaultDacl = dacl;
        t->m_type = TokenPrimary;
        t->m_sessionId = sessionId;
        t->m_tokenId = NewLuid();
        t->m_authId = logon;
        t->m_modifiedId = t->m_tokenId;
        t->m_elevated = full && isAdmin;
        t->m_elevationType = !isAdmin ? TokenElevationTypeDefault
                             : full   ? TokenElevationTypeFull
                                      : TokenElevationTypeLimited;
        return t;
    };
    // Interactive logons of administrators get a filtered token linked to the full one (UAC).
    bool filtered =
        isAdmin && !elevated && (logonType == LOGON32_LOGON_INTERACTIVE || logonType == RemoteInteractive);
    auto primary = make(!filtered);
    if (isAdmin) {
        auto other = make(filtered);
        other->m_authId = primary->m_authId;
        primary->m_linked = other;
        other->m_linked = nullptr;  // no cycle: the full token does not hold the limited one
    }
    LogonSession s;
    s.id = logon;
    s.userSid = account.sid;
    s.user = account.name;
    s.domain = account.domain;
    s.authPackage = account.domain == ComputerName() ? u"NTLM" : u"Kerberos";
    s.logonType = logonType;
    s.session = sessionId;
    s.logonTime = core::NowFileTime();
    s.profilePath = account.profilePath;
    s.homeDir = account.homeDir;
    if (core::CMachine* m = core::CurrentMachine()) {
        std::shared_ptr<const DirDomain> d;
        if (account.domain != ComputerName() && OpenDirectory(*m, d, false) == ERROR_SUCCESS) {
            s.dnsDomain = core::UpperCase(d->dnsName);
            s.upn = account.name + u"@" + d->dnsName;
            if (!d->dcs.empty()) s.logonServer = d->dcs.front().name;
        } else {
            s.logonServer = ComputerName();
        }
    }
    {
        std::lock_guard<std::mutex> g(st.m_lock);
        st.m_sessions[LuidKey(logon)] = s;
    }
    auto anchor = std::make_shared<LogonSessionAnchor>();
    anchor->state = st.weak_from_this();
    anchor->key = LuidKey(logon);
    primary->m_session = anchor;
    if (primary->m_linked) primary->m_linked->m_session = anchor;
    return primary;
}

// ---- Platform-internal account management ---------------------------------------------------------

const char* AccountNameProblem(std::u16string_view name) {
    if (name.empty()) return "the name is empty";
    if (name.size() > UNLEN) return "the name is longer than 256 characters";
    for (char16_t c : name)
        if (c < 0x20 || c == 0x7F) return "the name holds a control character";
    if (name.find_first_of(u"\\/[]:;|=,+*?<>\"@") != std::u16string_view::npos)
        return "the name holds one of \" / \\ [ ] : ; | = , + * ? < > @";
    if (name.find_first_not_of(u". ") == std::u16string_view::npos)
        return "the name is only periods and spaces";
    // The profile folder takes the user's name; a device name (also with an extension) cannot name one.
    std::u16string base = core::UpperCase(std::u16string(name.substr(0, name.find(u'.'))));
    while (!base.empty() && base.back() == u' ') base.pop_back();
    static const char16_t* const kDevices[] = {u"CON", u"PRN", u"AUX", u"NUL"};
    for (const char16_t* d : kDevices)
        if (base == d) return "the name is a device name";
    if (base.size() == 4 && (base.rfind(u"COM", 0) == 0 || base.rfind(u"LPT", 0) == 0) && base[3] >= u'1' &&
        base[3] <= u'9')
        return "the name is a device name";
    return nullptr;
}

namespace {

// Past every id in use and every one given before (a database written before the record was kept
// knows only those in use).
DWORD NextFreeRid(const CSecurityState& st) {
    DWORD rid = std::max<DWORD>(1000, st.m_nextRid);
    for (const auto& a : st.m_localUsers)
        if (SidPrefixOf(st.m_machineSid, a.sid)) rid = std::max(rid, SidRid(a.sid) + 1);
    return rid;
}

DWORD TakeRid(CSecurityState& st) {
    const DWORD rid = NextFreeRid(st);
    st.m_nextRid = rid + 1;
    return rid;
}

}  // namespace

DWORD CreateLocalAccount(core::CMachine& machine, const std::u16string& name, const std::u16string& password,
                         bool administrator, std::vector<BYTE>* sidOut) {
    if (AccountNameProblem(name)) return ERROR_INVALID_ACCOUNT_NAME;
    auto& st = State(machine);
    std::lock_guard<std::mutex> g(st.m_lock);
    if (FindLocal(st, name)) return ERROR_USER_EXISTS;
    const DWORD rid = TakeRid(st);
    Account a;
    a.name = name;
    a.sid = WithRid(st.m_machineSid, rid);
    a.salt = NewSalt();
    a.passwordHash = HashPassword(password, a.salt);
    a.flags = UF_NORMAL_ACCOUNT | UF_SCRIPT;
    a.memberOf = {SidOf(u"S-1-5-32-545")};
    if (administrator) a.memberOf.push_back(SidOf(u"S-1-5-32-544"));
    st.m_localUsers.push_back(a);
    if (sidOut) *sidOut = a.sid;
    return st.Save();
}

DWORD CreateLocalGroup(core::CMachine& machine, const std::u16string& name) {
    auto& st = State(machine);
    std::lock_guard<std::mutex> g(st.m_lock);
    if (FindLocal(st, name)) return ERROR_ALIAS_EXISTS;
    const DWORD rid = TakeRid(st);
    Account a;
    a.name = name;
    a.sid = WithRid(st.m_machineSid, rid);
    a.use = SidTypeAlias;
    st.m_localUsers.push_back(a);
    return st.Save();
}

DWORD AddLocalGroupMember(core::CMachine& machine, const std::u16string& group,
                          const std::u16string& member) {
    core::CThreadScope scope(machine.SystemProcess());
    Account who, alias;
    if (ResolveName(member, who) != ERROR_SUCCESS) return ERROR_NO_SUCH_MEMBER;
    if (ResolveName(group, alias) != ERROR_SUCCESS || alias.use != SidTypeAlias) return ERROR_NO_SUCH_ALIAS;
    auto& st = State(machine);
    std::lock_guard<std::mutex> g(st.m_lock);
    // Local users carry their alias list; other members (domain accounts) are listed on the alias.
    for (auto& a : st.m_localUsers)
        if (a.sid == who.sid && a.use == SidTypeUser) {
            for (const auto& s : a.memberOf)
                if (s == alias.sid) return ERROR_MEMBER_IN_ALIAS;
            a.memberOf.push_back(alias.sid);
            return st.Save();
        }
    Account* entry = nullptr;
    for (auto& a : st.m_localUsers)
        if (a.sid == alias.sid && a.use == SidTypeAlias) entry = &a;
    if (!entry) {
        Account a;
        a.name = alias.name;
        a.sid = alias.sid;
        a.use = SidTypeAlias;
        st.m_localUsers.push_back(a);
        entry = &st.m_localUsers.back();
    }
    for (const auto& s : entry->memberOf)
        if (s == who.sid) return ERROR_MEMBER_IN_ALIAS;
    entry->memberOf.push_back(who.sid);
    return st.Save();
}

DWORD RemoveLocalGroupMember(core::CMachine& machine, const std::u16string& group,
                             const std::u16string& member) {
    core::CThreadScope scope(machine.SystemProcess());
    Account who, alias;
    if (ResolveName(member, who) != ERROR_SUCCESS) return ERROR_NO_SUCH_MEMBER;
    if (ResolveName(group, alias) != ERROR_SUCCESS || alias.use != SidTypeAlias) return ERROR_NO_SUCH_ALIAS;
    auto& st = State(machine);
    std::lock_guard<std::mutex> g(st.m_lock);
    // The membership sits on the user (local users) or on the alias (other members).
    for (auto& a : st.m_localUsers) {
        Bytes held = a.use == SidTypeUser ? alias.sid : who.sid;
        bool owner = a.use == SidTypeUser ? a.sid == who.sid : a.sid == alias.sid;
        if (!owner) continue;
        auto it = std::find(a.memberOf.begin(), a.memberOf.end(), held);
        if (it == a.memberOf.end()) continue;
        a.memberOf.erase(it);
        return st.Save();
    }
    return ERROR_MEMBER_NOT_IN_ALIAS;
}

DWORD CreateAccountToken(core::CMachine& machine, const std::u16string& accountName, DWORD sessionId,
                         ULONG logonType, bool elevated, std::shared_ptr<core::KObject>& token) {
    core::CThreadScope scope(machine.SystemProcess());
    Account a;
    if (DWORD e = ResolveName(accountName, a)) return e;
    if (a.sid == SidOf(u"S-1-5-18")) {
        token = MakeSystemToken();
        return ERROR_SUCCESS;
    }
    if (a.sid == SidOf(u"S-1-5-19") || a.sid == SidOf(u"S-1-5-20")) {
        token = MakeServiceAccountToken(a.sid, LUID{a.sid == SidOf(u"S-1-5-19") ? 0x3e5u : 0x3e4u, 0});
        return ERROR_SUCCESS;
    }
    if (a.use != SidTypeUser && a.use != SidTypeComputer) return ERROR_NONE_MAPPED;
    token = BuildUserToken(a, logonType, sessionId, elevated);
    return ERROR_SUCCESS;
}

std::shared_ptr<core::KObject> MakeServiceToken(core::CMachine& machine,
                                                const std::shared_ptr<core::KObject>& account,
                                                const std::u16string& serviceName) {
    core::CThreadScope scope(machine.SystemProcess());
    auto base = account && account->Type() == core::ObjectType::Token
                    ? std::static_pointer_cast<CToken>(account)
                    : MakeSystemToken();
    auto t = base->Clone(TokenPrimary, SecurityAnonymous);
    Bytes sid = ServiceSid(serviceName);
    t->m_groups.insert(t->m_groups.end() - 1,
                       GroupEntry{sid, SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED | SE_GROUP_OWNER});
    t->m_groups.insert(
        t->m_groups.end() - 1,
        GroupEntry{SidOf(u"S-1-5-6"), SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED});
    auto& st = State(machine);
    std::lock_guard<std::mutex> g(st.m_lock);
    st.m_serviceSids[sid] = serviceName;
    return t;
}

void EndLogonSession(const std::shared_ptr<core::KObject>& token) {
    if (!token || token->Type() != core::ObjectType::Token) return;
    std::shared_ptr<LogonSessionAnchor> anchor = std::static_pointer_cast<CToken>(token)->m_session;
    auto state = anchor ? anchor->state.lock() : nullptr;
    if (!state) return;  // SYSTEM and the service accounts: their sessions never end
    std::lock_guard<std::mutex> g(state->m_lock);
    auto it = state->m_sessions.find(anchor->key);
    if (it != state->m_sessions.end() && !it->second.logoffTime) it->second.logoffTime = core::NowFileTime();
}


// ---- Win32 account changes ----------------------------------------------------------------------
// Each change is saved before the call returns, so an acknowledged change survives a crash.

namespace {
bool LocalServer(core::CMachine& m, LPCWSTR server) {
    if (!server || !*server) return true;
    std::u16string s(server);
    while (!s.empty() && s[0] == u'\\') s.erase(0, 1);
    return EqualNoCase(s, m.Config().GetW("machine", "ComputerName", u"PC1"));
}

// Adding accounts and group members is an administrator's right: the effective token must hold
// Administrators enabled (a filtered, non-elevated administrator token has it deny-only).
bool CallerIsAdministrator() {
    auto token = EffectiveToken();
    return token && token->HasSidForAllow(SidOf(u"S-1-5-32-544"));
}
}  // namespace

}  // namespace kav::security

using namespace kav::security;

NET_API_STATUS WINAPI NetUserAdd(LPCWSTR servername, DWORD level, LPBYTE buf, LPDWORD parm_err) {
    if (parm_err) *parm_err = 0;
    kav::core::CMachine* m = kav::core::CurrentMachine();
    if (!m) return ERROR_NOT_READY;
    if (!LocalServer(*m, servername)) return NERR_InvalidComputer;
    if (level != 1) return ERROR_INVALID_LEVEL;
    if (!CallerIsAdministrator()) return ERROR_ACCESS_DENIED;
    const auto* u = reinterpret_cast<const USER_INFO_1*>(buf);
    if (!u || !u->usri1_name) return ERROR_INVALID_PARAMETER;
    DWORD rc = CreateLocalAccount(*m, u->usri1_name, u->usri1_password ? u->usri1_password : u"",
                                  u->usri1_priv == USER_PRIV_ADMIN);
    return rc == ERROR_USER_EXISTS ? NERR_UserExists : rc;
}

NET_API_STATUS WINAPI NetUserChangePassword(LPCWSTR domainname, LPCWSTR username, LPCWSTR oldpassword,
                                            LPCWSTR newpassword) {
    kav::core::CMachine* m = kav::core::CurrentMachine();
    if (!m) return ERROR_NOT_READY;
    if (!username || !oldpassword || !newpassword) return ERROR_INVALID_PARAMETER;
    if (!LocalServer(*m, domainname)) return NERR_InvalidComputer;
    auto& st = State(*m);
    std::lock_guard<std::mutex> g(st.m_lock);
    for (auto& a : st.m_localUsers) {
        if (a.use != SidTypeUser || !EqualNoCase(a.name, username)) continue;
        if (HashPassword(oldpassword, a.salt) != a.passwordHash) return ERROR_INVALID_PASSWORD;
        a.salt = NewSalt();
        a.passwordHash = HashPassword(newpassword, a.salt);
        return st.Save();
    }
    return NERR_UserNotFound;
}

namespace {

// NetLocalGroupAddMembers and NetLocalGroupDelMembers differ only in what they do to each member.
NET_API_STATUS ChangeLocalGroupMembers(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                                       DWORD totalentries,
                                       DWORD (*change)(kav::core::CMachine&, const std::u16string&,
                                                       const std::u16string&)) {
    kav::core::CMachine* m = kav::core::CurrentMachine();
    if (!m) return ERROR_NOT_READY;
    if (!groupname || (!buf && totalentries)) return ERROR_INVALID_PARAMETER;
    if (!LocalServer(*m, servername)) return NERR_InvalidComputer;
    if (level != 3) return ERROR_INVALID_LEVEL;
    if (!CallerIsAdministrator()) return ERROR_ACCESS_DENIED;
    const auto* members = reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_3*>(buf);
    for (DWORD i = 0; i < totalentries; ++i) {
        if (!members[i].lgrmi3_domainandname) return ERROR_INVALID_PARAMETER;
        DWORD rc = change(*m, groupname, members[i].lgrmi3_domainandname);
        if (rc) return rc == ERROR_NO_SUCH_ALIAS ? NERR_GroupNotFound : rc;
    }
    return NERR_Success;
}

}  // namespace

NET_API_STATUS WINAPI NetLocalGroupAddMembers(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                                              DWORD totalentries) {
    return ChangeLocalGroupMembers(servername, groupname, level, buf, totalentries, AddLocalGroupMember);
}

NET_API_STATUS WINAPI NetLocalGroupDelMembers(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                                              DWORD totalentries) {
    return ChangeLocalGroupMembers(servername, groupname, level, buf, totalentries, RemoveLocalGroupMember);
}

NET_API_STATUS WINAPI NetUserEnum(LPCWSTR servername, DWORD level, DWORD filter, LPBYTE* bufptr, DWORD,
                                  LPDWORD entriesread, LPDWORD totalentries, PDWORD resume_handle) {
    kav::core::CMachine* m = kav::core::CurrentMachine();
    if (!m) return ERROR_NOT_READY;
    if (!bufptr || !entriesread || !totalentries) return ERROR_INVALID_PARAMETER;
    *bufptr = nullptr;
    *entriesread = *totalentries = 0;
    if (!LocalServer(*m, servername)) return NERR_InvalidComputer;
    if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
    if (filter && !(filter & FILTER_NORMAL_ACCOUNT)) return NERR_Success;
    std::vector<Account> users;
    {
        auto& st = State(*m);
        std::lock_guard<std::mutex> g(st.m_lock);
        for (const auto& a : st.m_localUsers)
            if (a.use == SidTypeUser) users.push_back(a);
    }
    // One buffer: the records, then the strings they point to.
    size_t record = level == 0 ? sizeof(USER_INFO_0) : sizeof(USER_INFO_1);
    size_t bytes = record * users.size();
    for (const auto& a : users) bytes += (a.name.size() + a.comment.size() + 3) * sizeof(WCHAR);
    void* buffer = nullptr;
    if (DWORD rc = NetApiBufferAllocate(static_cast<DWORD>(bytes ? bytes : 1), &buffer)) return rc;
    BYTE* cursor = static_cast<BYTE*>(buffer) + record * users.size();
    auto pack = [&cursor](const std::u16string& text) {
        auto* out = reinterpret_cast<LPWSTR>(cursor);
        std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        cursor += (text.size() + 1) * sizeof(WCHAR);
        return out;
    };
    for (size_t i = 0; i < users.size(); ++i) {
        const Account& a = users[i];
        if (level == 0) {
            static_cast<USER_INFO_0*>(buffer)[i].usri0_name = pack(a.name);
            continue;
        }
        USER_INFO_1& u = static_cast<USER_INFO_1*>(buffer)[i];
        u = USER_INFO_1{};
        u.usri1_name = pack(a.name);
        u.usri1_comment = pack(a.comment);
        u.usri1_flags = a.flags;
        bool admin =
            std::find(a.memberOf.begin(), a.memberOf.end(), SidOf(u"S-1-5-32-544")) != a.memberOf.end();
        bool guest =
            std::find(a.memberOf.begin(), a.memberOf.end(), SidOf(u"S-1-5-32-546")) != a.memberOf.end();
        u.usri1_priv = admin ? USER_PRIV_ADMIN : guest ? USER_PRIV_GUEST : USER_PRIV_USER;
    }
    *bufptr = static_cast<LPBYTE>(buffer);
    *entriesread = *totalentries = static_cast<DWORD>(users.size());
    if (resume_handle) *resume_handle = 0;
    return NERR_Success;
}

NET_API_STATUS WINAPI NetUserDel(LPCWSTR servername, LPCWSTR username) {
    kav::core::CMachine* m = kav::core::CurrentMachine();
    if (!m) return ERROR_NOT_READY;
    if (!username) return ERROR_INVALID_PARAMETER;
    if (!LocalServer(*m, servername)) return NERR_InvalidComputer;
    if (!CallerIsAdministrator()) return ERROR_ACCESS_DENIED;
    auto& st = State(*m);
    std::lock_guard<std::mutex> g(st.m_lock);
    auto it = std::find_if(st.m_localUsers.begin(), st.m_localUsers.end(), [&](const Account& a) {
        return a.use == SidTypeUser && EqualNoCase(a.name, username);
    });
    if (it == st.m_localUsers.end()) return NERR_UserNotFound;
    DWORD rid = SidRid(it->sid);
    if (rid == DOMAIN_USER_RID_ADMIN || rid == DOMAIN_USER_RID_GUEST) return ERROR_SPECIAL_ACCOUNT;
    Bytes sid = it->sid;
    // Recorded before the id leaves the list: a database written before the record was kept
    // would otherwise give it again once it was the highest.
    st.m_nextRid = NextFreeRid(st);
    st.m_localUsers.erase(it);
    // Aliases list members that do not carry their own alias list; drop the user from those too.
    for (auto& a : st.m_localUsers)
        a.memberOf.erase(std::remove(a.memberOf.begin(), a.memberOf.end(), sid), a.memberOf.end());
    return st.Save();
}

NET_API_STATUS WINAPI NetUserSetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE buf,
                                     LPDWORD parm_err) {
    if (parm_err) *parm_err = 0;
    kav::core::CMachine* m = kav::core::CurrentMachine();
    if (!m) return ERROR_NOT_READY;
    if (!username || !buf) return ERROR_INVALID_PARAMETER;
    if (!LocalServer(*m, servername)) return NERR_InvalidComputer;
    if (level != 1003) return ERROR_INVALID_LEVEL;
    if (!CallerIsAdministrator()) return ERROR_ACCESS_DENIED;
    const auto* info = reinterpret_cast<const USER_INFO_1003*>(buf);
    if (!info->usri1003_password) return ERROR_INVALID_PARAMETER;
    auto& st = State(*m);
    std::lock_guard<std::mutex> g(st.m_lock);
    for (auto& a : st.m_localUsers) {
        if (a.use != SidTypeUser || !EqualNoCase(a.name, username)) continue;
        a.salt = NewSalt();
        a.passwordHash = HashPassword(info->usri1003_password, a.salt);
        return st.Save();
    }
    return NERR_UserNotFound;
}
