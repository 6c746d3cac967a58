// LSA: logon sessions (enumeration and their data) and the policy object's domain information.
// Buffers are single LocalAlloc blocks that LsaFreeReturnBuffer / LsaFreeMemory release.
#include <cstring>

#include "core/kernel.h"
#include "core/strings.h"
#include "security/internal.h"

using namespace kav::security;

namespace {

constexpr ULONG kPolicyMagic = 0x4C534150;  // "LSAP": tells our policy handles from stray pointers

struct PolicyHandle {
    ULONG magic = kPolicyMagic;
    ACCESS_MASK access = 0;
};

// Packs strings and SIDs after a fixed structure in one block.
class CBlock {
public:
    explicit CBlock(size_t fixed) : m_fixed((fixed + 7) & ~size_t(7)) {}
    void Want(const std::u16string& s) { m_extra += (s.size() + 1) * sizeof(WCHAR) + 8; }
    void Want(const Bytes& b) { m_extra += b.size() + 8; }
    bool Allocate() {
        m_base = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, m_fixed + m_extra));
        m_cursor = m_base + m_fixed;
        return m_base != nullptr;
    }
    BYTE* Base() { return m_base; }
    void Put(LSA_UNICODE_STRING& out, const std::u16string& s) {
        auto* p = reinterpret_cast<WCHAR*>(m_cursor);
        std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
        Advance((s.size() + 1) * sizeof(WCHAR));
        out.Buffer = p;
        out.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
        out.MaximumLength = static_cast<USHORT>(out.Length + sizeof(WCHAR));
    }
    PSID Put(const Bytes& b) {
        if (b.empty()) return nullptr;
        BYTE* p = m_cursor;
        std::memcpy(p, b.data(), b.size());
        Advance(b.size());
        return p;
    }

private:
    void Advance(size_t n) { m_cursor += (n + 7) & ~size_t(7); }
    size_t m_fixed, m_extra = 0;
    BYTE* m_base = nullptr;
    BYTE* m_cursor = nullptr;
};

// The sessions Windows always has: SYSTEM, LOCAL SERVICE, NETWORK SERVICE.
constexpr std::pair<DWORD, const char16_t*> kBuiltinSessions[] = {
    {0x3e7, u"S-1-5-18"}, {0x3e5, u"S-1-5-19"}, {0x3e4, u"S-1-5-20"}};

// One of those by its logon id, its names resolved only when it is the one asked for: every
// user's session look-up passes over them, and their names cost an account look-up each.
bool BuiltinSession(const LUID& id, LogonSession& out) {
    for (size_t i = 0; i < std::size(kBuiltinSessions); ++i) {
        if (LuidKey(id) != LuidKey(LUID{kBuiltinSessions[i].first, 0})) continue;
        out.id = id;
        out.userSid = SidOf(kBuiltinSessions[i].second);
        Account a;
        ResolveSid(out.userSid, a);
        out.user = i == 0 ? ComputerName() + u"$" : a.name;
        out.domain = i == 0 ? (MachineJoined() ? NetbiosDomain() : u"WORKGROUP") : a.domain;
        out.authPackage = u"Negotiate";
        out.logonType = Service;
        return true;
    }
    return false;
}

}  // namespace

NTSTATUS WINAPI LsaEnumerateLogonSessions(PULONG count, PLUID* list) {
    if (!count || !list) return STATUS_INVALID_PARAMETER;
    std::vector<LUID> ids;
    for (const auto& [low, sid] : kBuiltinSessions) ids.push_back(LUID{low, 0});
    {
        auto& st = State();
        std::lock_guard<std::mutex> g(st.m_lock);
        for (const auto& [key, s] : st.m_sessions) ids.push_back(s.id);
    }
    *list = static_cast<PLUID>(LocalCopy(ids.data(), ids.size() * sizeof(LUID)));
    if (!*list) return STATUS_NO_MEMORY;
    *count = static_cast<ULONG>(ids.size());
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI LsaGetLogonSessionData(PLUID id, PSECURITY_LOGON_SESSION_DATA* out) {
    if (!id || !out) return STATUS_INVALID_PARAMETER;
    LogonSession s;
    if (!BuiltinSession(*id, s)) {
        auto& st = State();
        std::lock_guard<std::mutex> g(st.m_lock);
        auto it = st.m_sessions.find(LuidKey(*id));
        if (it == st.m_sessions.end()) return STATUS_NO_SUCH_LOGON_SESSION;
        s = it->second;
    }
    CBlock b(sizeof(SECURITY_LOGON_SESSION_DATA));
    for (const auto* str : {&s.user, &s.domain, &s.authPackage, &s.logonServer, &s.dnsDomain, &s.upn,
                            &s.profilePath, &s.homeDir})
        b.Want(*str);
    b.Want(s.userSid);
    b.Want(std::u16string());
    if (!b.Allocate()) return STATUS_NO_MEMORY;
    auto* d = reinterpret_cast<SECURITY_LOGON_SESSION_DATA*>(b.Base());
    d->Size = sizeof *d;
    d->LogonId = s.id;
    b.Put(d->UserName, s.user);
    b.Put(d->LogonDomain, s.domain);
    b.Put(d->AuthenticationPackage, s.authPackage);
    d->LogonType = s.logonType;
    d->Session = s.session;
    d->Sid = b.Put(s.userSid);
    d->LogonTime.QuadPart = s.logonTime;
    b.Put(d->LogonServer, s.logonServer);
    b.Put(d->DnsDomainName, s.dnsDomain);
    b.Put(d->Upn, s.upn);
    b.Put(d->ProfilePath, s.profilePath);
    b.Put(d->HomeDirectory, s.homeDir);
    b.Put(d->LogonScript, std::u16string());
    constexpr LONGLONG kNever = 0x7FFFFFFFFFFFFFFFLL;
    d->LogoffTime.QuadPart = s.logoffTime ? s.logoffTime : kNever;
    d->KickOffTime.QuadPart = d->PasswordMustChange.QuadPart = kNever;
    *out = d;
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI LsaFreeReturnBuffer(PVOID Buffer) {
    if (Buffer) LocalFree(Buffer);
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI LsaFreeMemory(PVOID Buffer) {
    return LsaFreeReturnBuffer(Buffer);
}

ULONG WINAPI LsaNtStatusToWinError(NTSTATUS Status) {
    // The LSA's own statuses first; the rest through the general table.
    static const std::pair<NTSTATUS, ULONG> kTable[] = {
        {STATUS_NO_SUCH_LOGON_SESSION, ERROR_NO_SUCH_LOGON_SESSION},
        {STATUS_NO_SUCH_DOMAIN, ERROR_NO_SUCH_DOMAIN},
        {STATUS_NONE_MAPPED, ERROR_NONE_MAPPED},
        {STATUS_LOGON_FAILURE, ERROR_LOGON_FAILURE},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    };
    for (const auto& [status, code] : kTable)
        if (status == Status) return code;
    return RtlNtStatusToDosError(Status);
}

NTSTATUS WINAPI LsaOpenPolicy(PLSA_UNICODE_STRING SystemName, PLSA_OBJECT_ATTRIBUTES, ACCESS_MASK access,
                              PLSA_HANDLE handle) {
    if (!handle) return STATUS_INVALID_PARAMETER;
    if (SystemName && SystemName->Length) {
        std::u16string name(SystemName->Buffer, SystemName->Length / sizeof(WCHAR));
        while (!name.empty() && name[0] == u'\\') name.erase(0, 1);
        if (!EqualNoCase(name, ComputerName())) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *handle = new PolicyHandle{kPolicyMagic, access};
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI LsaClose(LSA_HANDLE h) {
    auto* p = static_cast<PolicyHandle*>(h);
    if (!p || p->magic != kPolicyMagic) return STATUS_INVALID_HANDLE;
    p->magic = 0;
    delete p;
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI LsaQueryInformationPolicy(LSA_HANDLE h, POLICY_INFORMATION_CLASS cls, PVOID* buffer) {
    auto* p = static_cast<PolicyHandle*>(h);
    if (!p || p->magic != kPolicyMagic) return STATUS_INVALID_HANDLE;
    if (!buffer) return STATUS_INVALID_PARAMETER;
    if (!(p->access & (POLICY_VIEW_LOCAL_INFORMATION | MAXIMUM_ALLOWED | GENERIC_READ | GENERIC_ALL)))
        return STATUS_ACCESS_DENIED;
    kav::core::CMachine* m = kav::core::CurrentMachine();
    // The machine keeps its domain's identity locally: these answers need no domain controller.
    std::shared_ptr<const DirDomain> d;
    bool joined = MachineJoined() && m && OpenDirectory(*m, d, false) == ERROR_SUCCESS;
    std::u16string netbios = joined ? d->netbiosName : (MachineJoined() ? NetbiosDomain() : u"WORKGROUP");
    std::u16string dns = joined ? d->dnsName : (m ? m->Config().DnsDomain() : u"");
    switch (cls) {
        case PolicyDnsDomainInformation: {
            CBlock b(sizeof(POLICY_DNS_DOMAIN_INFO));
            b.Want(netbios), b.Want(dns), b.Want(joined ? d->forest : dns);
            if (joined) b.Want(d->sid);
            if (!b.Allocate()) return STATUS_NO_MEMORY;
            auto* i = reinterpret_cast<POLICY_DNS_DOMAIN_INFO*>(b.Base());
            b.Put(i->Name, netbios);
            b.Put(i->DnsDomainName, joined ? dns : u"");
            b.Put(i->DnsForestName, joined ? d->forest : u"");
            if (joined) {
                i->DomainGuid = d->guid;
                i->Sid = b.Put(d->sid);
            }
            *buffer = i;
            return STATUS_SUCCESS;
        }
        case PolicyPrimaryDomainInformation: {
            CBlock b(sizeof(POLICY_PRIMARY_DOMAIN_INFO));
            b.Want(netbios);
            if (joined) b.Want(d->sid);
            if (!b.Allocate()) return STATUS_NO_MEMORY;
            auto* i = reinterpret_cast<POLICY_PRIMARY_DOMAIN_INFO*>(b.Base());
            b.Put(i->Name, netbios);
            if (joined) i->Sid = b.Put(d->sid);
            *buffer = i;
            return STATUS_SUCCESS;
        }
        case PolicyAccountDomainInformation: {
            Bytes sid;
            {
                auto& st = State();
                std::lock_guard<std::mutex> g(st.m_lock);
                sid = st.m_machineSid;
            }
            CBlock b(sizeof(POLICY_ACCOUNT_DOMAIN_INFO));
            b.Want(ComputerName()), b.Want(sid);
            if (!b.Allocate()) return STATUS_NO_MEMORY;
            auto* i = reinterpret_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(b.Base());
            b.Put(i->DomainName, ComputerName());
            i->DomainSid = b.Put(sid);
            *buffer = i;
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_INFO_CLASS;
    }
}
