// Win32 account API: name/SID lookups, LogonUserW, the caller's user name in its several
// forms, and the NetUser* queries with their NetApi buffers.
#include <cstring>

#include "core/kernel.h"
#include "core/lasterror.h"
#include "core/strings.h"
#include "security/internal.h"

using kav::core::Fail;

using namespace kav::security;

namespace {

// The account behind the caller's effective token.
DWORD EffectiveAccount(Account& out) {
    auto t = EffectiveToken();
    Bytes user;
    {
        std::lock_guard<std::mutex> g(t->m_lock);
        user = t->m_user;
    }
    return ResolveSid(user, out);
}

bool IsSystem(const Account& a) {
    return a.sid == SidOf(u"S-1-5-18");
}

bool AccountDisabled(const Account& a) {
    return a.flags & UF_ACCOUNTDISABLE;
}

bool DomainPasswordMatches(const Account& a, std::u16string_view password) {
    kav::core::CMachine* m = kav::core::CurrentMachine();
    std::shared_ptr<const DirDomain> d;
    if (!m || OpenDirectory(*m, d) != ERROR_SUCCESS) return false;
    const DirObject* o = d->FindBySid(a.sid);
    return o && DirectoryPasswordMatches(*o, password);
}

LPWSTR PackString(BYTE*& cursor, const std::u16string& s) {
    auto* p = reinterpret_cast<LPWSTR>(cursor);
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    cursor += (s.size() + 1) * sizeof(WCHAR);
    return p;
}

}  // namespace

BOOL WINAPI LookupAccountNameW(LPCWSTR, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid, LPWSTR refDomain,
                               LPDWORD cchRefDomain, PSID_NAME_USE peUse) {
    if (!lpAccountName || !cbSid || !cchRefDomain) return Fail(ERROR_INVALID_PARAMETER);
    Account a;
    if (ResolveName(lpAccountName, a) != ERROR_SUCCESS) return Fail(ERROR_NONE_MAPPED);
    if (!Sid || *cbSid < a.sid.size() || !refDomain || *cchRefDomain < a.domain.size() + 1) {
        *cbSid = static_cast<DWORD>(a.sid.size());
        *cchRefDomain = static_cast<DWORD>(a.domain.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(Sid, a.sid.data(), a.sid.size());
    *cbSid = static_cast<DWORD>(a.sid.size());
    CopyOut(a.domain, refDomain, cchRefDomain);
    if (peUse) *peUse = a.use;
    return TRUE;
}

BOOL WINAPI LookupAccountSidW(LPCWSTR, PSID Sid, LPWSTR Name, LPDWORD cchName, LPWSTR refDomain,
                              LPDWORD cchRefDomain, PSID_NAME_USE peUse) {
    if (!cchName || !cchRefDomain) return Fail(ERROR_INVALID_PARAMETER);
    if (!SidSize(Sid)) return Fail(ERROR_INVALID_SID);
    Account a;
    if (ResolveSid(SidBytes(Sid), a) != ERROR_SUCCESS) return Fail(ERROR_NONE_MAPPED);
    if (!Name || *cchName < a.name.size() + 1 || !refDomain || *cchRefDomain < a.domain.size() + 1) {
        *cchName = static_cast<DWORD>(a.name.size() + 1);
        *cchRefDomain = static_cast<DWORD>(a.domain.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    CopyOut(a.name, Name, cchName);
    CopyOut(a.domain, refDomain, cchRefDomain);
    if (peUse) *peUse = a.use;
    return TRUE;
}

BOOL WINAPI LogonUserW(LPCWSTR lpszUsername, LPCWSTR lpszDomain, LPCWSTR lpszPassword, DWORD logonType,
                       DWORD provider, PHANDLE phToken) {
    if (!lpszUsername || !phToken) return Fail(ERROR_INVALID_PARAMETER);
    if (logonType < LOGON32_LOGON_INTERACTIVE || logonType > LOGON32_LOGON_NEW_CREDENTIALS || logonType == 6)
        return Fail(ERROR_INVALID_PARAMETER);
    *phToken = nullptr;
    std::u16string user = lpszUsername;
    std::u16string name = user.find(u'@') != std::u16string::npos || !lpszDomain || !*lpszDomain
                              ? user
                              : std::u16string(lpszDomain) + u"\\" + user;
    Account a;
    if (ResolveName(name, a) != ERROR_SUCCESS || (a.use != SidTypeUser && a.use != SidTypeComputer)) {
        // A domain account whose controller cannot be reached cannot be verified.
        kav::core::CMachine* m = kav::core::CurrentMachine();
        bool local = lpszDomain && (EqualNoCase(lpszDomain, u".") || EqualNoCase(lpszDomain, ComputerName()));
        if (m && !local && MachineJoined() && !DcUp(*m)) return Fail(ERROR_NO_LOGON_SERVERS);
        return Fail(ERROR_LOGON_FAILURE);
    }
    std::u16string password = lpszPassword ? lpszPassword : u"";
    bool ok = a.domain != ComputerName() ? DomainPasswordMatches(a, password)
              : a.passwordHash.empty()   ? password.empty()
                                         : HashPassword(password, a.salt) == a.passwordHash;
    if (!ok) return Fail(ERROR_LOGON_FAILURE);
    if (AccountDisabled(a)) return Fail(ERROR_ACCOUNT_DISABLED);
    DWORD session = kav::core::CurrentProcess() ? kav::core::CurrentProcess()->m_sessionId : 0;
    auto token = BuildUserToken(a, logonType, session, logonType != LOGON32_LOGON_INTERACTIVE);
    HANDLE h = kav::core::InsertHandle(token, TOKEN_ALL_ACCESS);
    if (!h) return FALSE;
    *phToken = h;
    (void)provider;
    return TRUE;
}

BOOL WINAPI GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer) {
    if (!pcbBuffer) return Fail(ERROR_INVALID_PARAMETER);
    Account a;
    if (EffectiveAccount(a) != ERROR_SUCCESS) return Fail(ERROR_NONE_MAPPED);
    if (!lpBuffer || *pcbBuffer < a.name.size() + 1) {
        *pcbBuffer = static_cast<DWORD>(a.name.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpBuffer, a.name.c_str(), (a.name.size() + 1) * sizeof(WCHAR));
    *pcbBuffer = static_cast<DWORD>(a.name.size() + 1);  // GetUserNameW counts the terminator
    return TRUE;
}

BOOLEAN WINAPI GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR buffer, PULONG size) {
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    Account a;
    if (EffectiveAccount(a) != ERROR_SUCCESS) return Fail(ERROR_NONE_MAPPED);
    kav::core::CMachine* m = kav::core::CurrentMachine();
    // SYSTEM and the service accounts act on the network as the computer account.
    const bool asComputer = IsSystem(a) || a.sid == SidOf(u"S-1-5-20") || a.sid == SidOf(u"S-1-5-19");
    const bool domainAccount = asComputer ? MachineJoined() : a.domain != ComputerName();
    std::u16string sam =
        asComputer ? (MachineJoined() ? NetbiosDomain() : u"WORKGROUP") + u"\\" + ComputerName() + u"$"
                   : a.domain + u"\\" + a.name;
    std::u16string result;
    switch (format) {
        case NameSamCompatible:
            result = sam;
            break;
        case NameDisplay:
        case NameFullyQualifiedDN:
        case NameDnsDomain:
        case NameUserPrincipal:
        case NameCanonical: {
            if (!domainAccount) return Fail(ERROR_NONE_MAPPED);
            std::shared_ptr<const DirDomain> d;
            // These forms are translated by a domain controller.
            if (!m || OpenDirectory(*m, d) != ERROR_SUCCESS) return Fail(ERROR_NO_SUCH_DOMAIN);
            const DirObject* o = asComputer ? d->FindBySam(ComputerName() + u"$") : d->FindBySid(a.sid);
            if (!o) return Fail(ERROR_NONE_MAPPED);
            if (format == NameFullyQualifiedDN)
                result = o->dn;
            else if (format == NameDnsDomain)
                result = d->dnsName + u"\\" + o->Value(u"sAMAccountName");
            else if (format == NameDisplay)
                result = o->Value(u"displayName");
            else if (format == NameCanonical)
                result = d->dnsName + u"/" + o->Value(u"cn");
            else {
                result = o->Value(u"userPrincipalName");
                if (result.empty()) result = o->Value(u"sAMAccountName") + u"@" + d->dnsName;
            }
            if (result.empty()) return Fail(ERROR_NONE_MAPPED);
            break;
        }
        default:
            return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!buffer || *size < result.size() + 1) {
        *size = static_cast<ULONG>(result.size() + 1);
        return Fail(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, result.c_str(), (result.size() + 1) * sizeof(WCHAR));
    *size = static_cast<ULONG>(result.size());
    return TRUE;
}

NET_API_STATUS WINAPI NetApiBufferAllocate(DWORD ByteCount, LPVOID* Buffer) {
    if (!Buffer) return ERROR_INVALID_PARAMETER;
    *Buffer = LocalAlloc(LMEM_ZEROINIT, ByteCount ? ByteCount : 1);
    return *Buffer ? NERR_Success : ERROR_NOT_ENOUGH_MEMORY;
}

NET_API_STATUS WINAPI NetApiBufferFree(LPVOID Buffer) {
    if (Buffer) LocalFree(Buffer);
    return NERR_Success;
}

namespace {

// servername: null or this machine: local accounts; a domain controller of the directory: domain accounts.
NET_API_STATUS AccountForServer(LPCWSTR servername, LPCWSTR username, Account& out) {
    std::u16string server = servername ? servername : u"";
    while (!server.empty() && server[0] == u'\\') server.erase(0, 1);
    std::u16string name = username;
    if (!server.empty() && !EqualNoCase(server, ComputerName())) {
        kav::core::CMachine* m = kav::core::CurrentMachine();
        std::shared_ptr<const DirDomain> d;
        if (!m || !DcUp(*m) || OpenDirectory(*m, d) != ERROR_SUCCESS) return RPC_S_SERVER_UNAVAILABLE;
        bool known = false;
        for (const auto& dc : d->dcs)
            known |= EqualNoCase(server, dc.name) || EqualNoCase(server, dc.dnsName);
        if (!known) return NERR_InvalidComputer;
        const DirObject* o = d->FindBySam(name);
        if (!o || o->kind != u"user") return NERR_UserNotFound;
        return ResolveSid(o->sid, out) == ERROR_SUCCESS ? NERR_Success : NERR_UserNotFound;
    }
    if (ResolveName(ComputerName() + u"\\" + name, out) != ERROR_SUCCESS || out.use != SidTypeUser)
        return NERR_UserNotFound;
    return NERR_Success;
}

DWORD Privilege(const Account& a) {
    for (const auto& g : a.memberOf)
        if (g == SidOf(u"S-1-5-32-544")) return USER_PRIV_ADMIN;
    for (const auto& g : a.memberOf)
        if (g == SidOf(u"S-1-5-32-546")) return USER_PRIV_GUEST;
    return USER_PRIV_USER;
}

}  // namespace

NET_API_STATUS WINAPI NetUserGetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE* bufptr) {
    if (!username || !bufptr) return ERROR_INVALID_PARAMETER;
    *bufptr = nullptr;
    if (level != 0 && level != 1 && level != 4 && level != 10) return ERROR_INVALID_LEVEL;
    Account a;
    if (NET_API_STATUS rc = AccountForServer(servername, username, a)) return rc;
    std::vector<std::u16string> strings = {a.name,     a.homeDir,     a.comment,   a.scriptPath,
                                           a.fullName, a.profilePath, a.homeDrive, u"\\\\" + ComputerName(),
                                           u""};
    size_t bytes = sizeof(USER_INFO_4) + a.sid.size() + 8;
    for (const auto& s : strings) bytes += (s.size() + 1) * sizeof(WCHAR);
    LPVOID block = nullptr;
    if (NetApiBufferAllocate(static_cast<DWORD>(bytes), &block) != NERR_Success)
        return ERROR_NOT_ENOUGH_MEMORY;
    BYTE* cursor = static_cast<BYTE*>(block);
    switch (level) {
        case 0: {
            auto* u = static_cast<USER_INFO_0*>(block);
            cursor += sizeof *u;
            u->usri0_name = PackString(cursor, a.name);
            break;
        }
        case 1: {
            auto* u = static_cast<USER_INFO_1*>(block);
            cursor += sizeof *u;
            u->usri1_name = PackString(cursor, a.name);
            u->usri1_password = nullptr;  // never returned
            u->usri1_priv = Privilege(a);
            u->usri1_home_dir = PackString(cursor, a.homeDir);
            u->usri1_comment = PackString(cursor, a.comment);
            u->usri1_flags = a.flags;
            u->usri1_script_path = PackString(cursor, a.scriptPath);
            break;
        }
        case 10: {
            auto* u = static_cast<USER_INFO_10*>(block);
            cursor += sizeof *u;
            u->usri10_name = PackString(cursor, a.name);
            u->usri10_comment = PackString(cursor, a.comment);
            u->usri10_usr_comment = PackString(cursor, u"");
            u->usri10_full_name = PackString(cursor, a.fullName);
            break;
        }
        case 4: {
            auto* u = static_cast<USER_INFO_4*>(block);
            cursor += sizeof *u;
            u->usri4_name = PackString(cursor, a.name);
            u->usri4_priv = Privilege(a);
            u->usri4_home_dir = PackString(cursor, a.homeDir);
            u->usri4_comment = PackString(cursor, a.comment);
            u->usri4_flags = a.flags;
            u->usri4_script_path = PackString(cursor, a.scriptPath);
            u->usri4_full_name = PackString(cursor, a.fullName);
            u->usri4_usr_comment = PackString(cursor, u"");
            u->usri4_parms = PackString(cursor, u"");
            u->usri4_workstations = PackString(cursor, u"");
            u->usri4_acct_expires = 0xFFFFFFFF;  // TIMEQ_FOREVER
            u->usri4_max_storage = 0xFFFFFFFF;   // USER_MAXSTORAGE_UNLIMITED
            u->usri4_logon_server = PackString(cursor, strings[7]);
            u->usri4_profile = PackString(cursor, a.profilePath);
            u->usri4_home_dir_drive = PackString(cursor, a.homeDrive);
            cursor = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(cursor) + 3) & ~uintptr_t(3));
            std::memcpy(cursor, a.sid.data(), a.sid.size());
            u->usri4_user_sid = cursor;
            u->usri4_primary_group_id = DOMAIN_GROUP_RID_USERS;
            break;
        }
    }
    *bufptr = static_cast<LPBYTE>(block);
    return NERR_Success;
}

NET_API_STATUS WINAPI NetUserGetLocalGroups(LPCWSTR servername, LPCWSTR username, DWORD level, DWORD flags,
                                            LPBYTE* bufptr, DWORD, LPDWORD entriesread,
                                            LPDWORD totalentries) {
    if (!username || !bufptr || !entriesread || !totalentries) return ERROR_INVALID_PARAMETER;
    if (level != 0) return ERROR_INVALID_LEVEL;
    *bufptr = nullptr;
    Account a;
    if (ResolveName(username, a) != ERROR_SUCCESS) return NERR_UserNotFound;
    (void)servername;
    // The local aliases an account's token would carry.
    auto token = BuildUserToken(a, LOGON32_LOGON_NETWORK, 0, true);
    std::vector<std::u16string> names;
    for (const auto& g : token->m_groups) {
        Account alias;
        if (ResolveSid(g.sid, alias) == ERROR_SUCCESS && alias.use == SidTypeAlias) {
            bool direct = false;
            for (const auto& s : a.memberOf) direct |= s == g.sid;
            if (direct || (flags & LG_INCLUDE_INDIRECT)) names.push_back(alias.name);
        }
    }
    token.reset();  // a query, not a logon: its session ends with the token
    size_t bytes = names.size() * sizeof(LOCALGROUP_USERS_INFO_0);
    for (const auto& n : names) bytes += (n.size() + 1) * sizeof(WCHAR);
    LPVOID block = nullptr;
    if (NetApiBufferAllocate(static_cast<DWORD>(bytes), &block) != NERR_Success)
        return ERROR_NOT_ENOUGH_MEMORY;
    auto* entries = static_cast<LOCALGROUP_USERS_INFO_0*>(block);
    BYTE* cursor = static_cast<BYTE*>(block) + names.size() * sizeof(LOCALGROUP_USERS_INFO_0);
    for (size_t i = 0; i < names.size(); ++i) entries[i].lgrui0_name = PackString(cursor, names[i]);
    *bufptr = static_cast<LPBYTE>(block);
    *entriesread = *totalentries = static_cast<DWORD>(names.size());
    return NERR_Success;
}
