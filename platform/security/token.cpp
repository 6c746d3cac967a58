// The token object: identity, groups with their attributes, privileges, integrity level and
// defaults for new objects; the SYSTEM identity of token-less threads; the effective token of
// the calling thread; the privilege name table.
#include <atomic>

#include "security/internal.h"

namespace kav::security {
namespace {

// Guards the token slots of KThread/KProcess, which are plain shared_ptrs read by other threads.
// Held only to read or swap a slot, and taken by every access check: a spin lock.
core::CSpinLock& SlotLock() {
    // A function-local static is built on first use, so the lock is ready even if another file's
    // static initialiser reaches a token slot early.
    static core::CSpinLock m;
    return m;
}

struct PrivilegeRow {
    DWORD luid;
    const char16_t* name;
};
// Both lookups below scan this table, and AddPrivileges is called with the same LUIDs as bare
// numbers, so a changed number here must be changed there too.
constexpr PrivilegeRow kPrivileges[] = {
    {2, u"SeCreateTokenPrivilege"},
    {3, u"SeAssignPrimaryTokenPrivilege"},
    {4, u"SeLockMemoryPrivilege"},
    {5, u"SeIncreaseQuotaPrivilege"},
    {6, u"SeMachineAccountPrivilege"},
    {7, u"SeTcbPrivilege"},
    {8, u"SeSecurityPrivilege"},
    {9, u"SeTakeOwnershipPrivilege"},
    {10, u"SeLoadDriverPrivilege"},
    {11, u"SeSystemProfilePrivilege"},
    {12, u"SeSystemtimePrivilege"},
    {13, u"SeProfileSingleProcessPrivilege"},
    {14, u"SeIncreaseBasePriorityPrivilege"},
    {15, u"SeCreatePagefilePrivilege"},
    {16, u"SeCreatePermanentPrivilege"},
    {17, u"SeBackupPrivilege"},
    {18, u"SeRestorePrivilege"},
    {19, u"SeShutdownPrivilege"},
    {20, u"SeDebugPrivilege"},
    {21, u"SeAuditPrivilege"},
    {22, u"SeSystemEnvironmentPrivilege"},
    {23, u"SeChangeNotifyPrivilege"},
    {24, u"SeRemoteShutdownPrivilege"},
    {25, u"SeUndockPrivilege"},
    {26, u"SeSyncAgentPrivilege"},
    {27, u"SeEnableDelegationPrivilege"},
    {28, u"SeManageVolumePrivilege"},
    {29, u"SeImpersonatePrivilege"},
    {30, u"SeCreateGlobalPrivilege"},
    {31, u"SeTrustedCredManAccessPrivilege"},
    {32, u"SeRelabelPrivilege"},
    {33, u"SeIncreaseWorkingSetPrivilege"},
    {34, u"SeTimeZonePrivilege"},
    {35, u"SeCreateSymbolicLinkPrivilege"},
    {36, u"SeDelegateSessionUserImpersonatePrivilege"},
};

}  // namespace

// On a miss luid is left untouched, so the caller must test the result before using it.
bool PrivilegeLuidFromName(std::u16string_view name, DWORD& luid) {
    for (const auto& r : kPrivileges)
        if (EqualNoCase(name, r.name)) {
            luid = r.luid;
            return true;
        }
    return false;
}

// Returns a pointer into the static table, which the caller must not free, or null for a LUID
// outside 2 to 36.
const char16_t* PrivilegeName(DWORD luid) {
    for (const auto& r : kPrivileges)
        if (r.luid == luid) return r.name;
    return nullptr;
}

LUID NewLuid() {
    // Low values are the well-known logon sessions (0x3e4..0x3e7).
    static std::atomic<ULONGLONG> next{0x10000};
    // The post-increment hands out the old value, so the first LUID is 0x10000. The atomic keeps
    // concurrent callers from getting the same one. A value of 0x100000002 would split into
    // LowPart 2 and HighPart 1.
    ULONGLONG v = next++;
    return LUID{static_cast<DWORD>(v), static_cast<LONG>(v >> 32)};
}

// Reverses the split made in NewLuid, giving one comparable integer: LowPart 5 with HighPart 1
// becomes 0x100000005.
ULONGLONG LuidKey(const LUID& l) {
    return (static_cast<ULONGLONG>(static_cast<DWORD>(l.HighPart)) << 32) | l.LowPart;
}

LogonSessionAnchor::~LogonSessionAnchor() {
    // The state is held weakly, so an anchor that outlives it has no session entry left to erase.
    // Because s is declared before the guard, the mutex is released before this reference to its
    // owner is dropped.
    auto s = state.lock();
    if (!s) return;
    std::lock_guard<std::mutex> g(s->m_lock);
    s->m_sessions.erase(key);
}

DWORD CToken::QuerySecurity(std::vector<BYTE>& descriptor) {
    std::lock_guard<std::mutex> g(m_lock);
    descriptor = m_sd;
    return ERROR_SUCCESS;
}

// Swaps the whole descriptor under the lock, so QuerySecurity copies either the old or the new
// one, not a mix. The ModifiedId stays as it was, so EffectiveTokenVersion does not report this
// change.
DWORD CToken::ReplaceSecurity(const std::vector<BYTE>& descriptor) {
    std::lock_guard<std::mutex> g(m_lock);
    m_sd = descriptor;
    return ERROR_SUCCESS;
}

// Only the source is locked, since no other thread can see the new token yet. A field added to
// CToken must be added here as well, or clones will silently carry its default.
std::shared_ptr<CToken> CToken::Clone(TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level) const {
    auto t = std::make_shared<CToken>();
    std::lock_guard<std::mutex> g(m_lock);
    t->m_user = m_user;
    t->m_groups = m_groups;
    t->m_privileges = m_privileges;
    t->m_owner = m_owner;
    t->m_primaryGroup = m_primaryGroup;
    t->m_defaultDacl = m_defaultDacl;
    t->m_type = type;
    // An impersonation level has no meaning for a primary token, so the level argument is ignored
    // for that type.
    t->m_level = type == TokenPrimary ? SecurityAnonymous : level;
    t->m_sessionId = m_sessionId;
    t->m_tokenId = NewLuid();
    t->m_authId = m_authId;
    // The clone gets its own token id but keeps the ModifiedId, as its groups and privileges are
    // equal to the source's. Version checks must therefore compare type and level too.
    t->m_modifiedId = m_modifiedId.load();
    t->m_elevationType = m_elevationType;
    t->m_elevated = m_elevated;
    t->m_linked = m_linked;
    t->m_sd = m_sd;
    t->m_session = m_session;
    return t;
}

bool CToken::HasSidForAllow(const Bytes& sid) const {
    std::lock_guard<std::mutex> g(m_lock);
    if (sid == m_user) return true;
    for (const auto& gr : m_groups) {
        // Integrity labels sit in the group list but are not identities, and a deny-only group may
        // not grant anything. With S-1-5-32-544 marked deny-only, this method returns false for it
        // while HasSidForDeny returns true.
        if (gr.attributes & (SE_GROUP_INTEGRITY | SE_GROUP_USE_FOR_DENY_ONLY)) continue;
        if ((gr.attributes & SE_GROUP_ENABLED) && gr.sid == sid) return true;
    }
    return false;
}

bool CToken::HasSidForDeny(const Bytes& sid) const {
    std::lock_guard<std::mutex> g(m_lock);
    if (sid == m_user) return true;
    for (const auto& gr : m_groups) {
        if (gr.attributes & SE_GROUP_INTEGRITY) continue;
        // Deny entries match enabled and deny-only groups alike. A group with neither flag is
        // ignored, just as it is for allow.
        if ((gr.attributes & (SE_GROUP_ENABLED | SE_GROUP_USE_FOR_DENY_ONLY)) && gr.sid == sid) return true;
    }
    return false;
}

bool CToken::PrivilegeEnabled(DWORD luid) const {
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& p : m_privileges)
        if (p.luid.LowPart == luid && p.luid.HighPart == 0) return (p.attributes & SE_PRIVILEGE_ENABLED) != 0;
    return false;
}

DWORD CToken::IntegrityRid() const {
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& gr : m_groups)
        if (gr.attributes & SE_GROUP_INTEGRITY) return SidRid(gr.sid);
    // A token without an integrity label counts as medium.
    return SECURITY_MANDATORY_MEDIUM_RID;
}

namespace {

// Disabled privileges are still added, with attributes 0: the token holds them, but
// PrivilegeEnabled says false until the enabled bit is set. Takes no lock, so call it only on a
// token that is not shared yet.
void AddPrivileges(CToken& t, std::initializer_list<DWORD> enabled, std::initializer_list<DWORD> disabled) {
    for (DWORD l : enabled)
        t.m_privileges.push_back({LUID{l, 0}, SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT});
    for (DWORD l : disabled) t.m_privileges.push_back({LUID{l, 0}, 0});
}

Acl DefaultDaclFor(const Bytes& user) {
    Acl acl;
    Ace a;
    a.mask = GENERIC_ALL;
    a.sid = user;
    acl.aces.push_back(a);
    a.sid = SidOf(u"S-1-5-18");
    // The entry is reused, so SYSTEM gets the same GENERIC_ALL mask. If the user is SYSTEM itself,
    // the list keeps a single entry.
    if (a.sid != user) acl.aces.push_back(a);
    return acl;
}

// SE_GROUP_ENABLED is the bit that lets HasSidForAllow match these groups.
constexpr DWORD kMandatoryGroup = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

}  // namespace

std::shared_ptr<CToken> MakeSystemToken() {
    auto t = std::make_shared<CToken>();
    t->m_user = SidOf(u"S-1-5-18");
    t->m_groups = {
        {SidOf(u"S-1-5-32-544"), kMandatoryGroup | SE_GROUP_OWNER},
        {SidOf(u"S-1-1-0"), kMandatoryGroup},
        {SidOf(u"S-1-5-11"), kMandatoryGroup},
        {SidOf(u"S-1-16-16384"), SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED},
    };
    // The two lists do not overlap. Together they cover the table except 6, 24, 26 and 27, which
    // this token does not hold at all.
    AddPrivileges(*t, {7, 16, 21, 23, 29, 30, 4, 14, 35, 20, 13, 15},
                  {2, 3, 5, 8, 9, 10, 11, 12, 17, 18, 19, 22, 25, 28, 33, 34, 31, 32, 36});
    t->m_owner = t->m_user;
    t->m_primaryGroup = t->m_user;
    Acl dacl;
    Ace a;
    a.mask = GENERIC_ALL;
    a.sid = t->m_user;
    dacl.aces.push_back(a);
    // Administrators may read and execute objects created with this default, while full control
    // stays with SYSTEM.
    a.mask = GENERIC_READ | GENERIC_EXECUTE | READ_CONTROL;
    a.sid = SidOf(u"S-1-5-32-544");
    dacl.aces.push_back(a);
    t->m_defaultDacl = dacl;
    t->m_type = TokenPrimary;
    t->m_tokenId = NewLuid();
    // 0x3e7 is the well-known SYSTEM logon session, below the range NewLuid hands out.
    t->m_authId = LUID{0x3e7, 0};
    t->m_modifiedId = t->m_tokenId;
    t->m_elevationType = TokenElevationTypeDefault;
    t->m_elevated = true;
    return t;
}

// Builds a token for the given account with the system integrity label but few privileges, and
// without the Administrators group. Type, level and elevation are not set here and keep the CToken
// defaults.
std::shared_ptr<CToken> MakeServiceAccountToken(const Bytes& user, LUID authId) {
    auto t = std::make_shared<CToken>();
    t->m_user = user;
    t->m_groups = {
        {SidOf(u"S-1-1-0"), kMandatoryGroup},
        {SidOf(u"S-1-5-32-545"), kMandatoryGroup},
        {SidOf(u"S-1-5-6"), kMandatoryGroup},
        {SidOf(u"S-1-2-1"), kMandatoryGroup},
        {SidOf(u"S-1-5-11"), kMandatoryGroup},
        {SidOf(u"S-1-5-15"), kMandatoryGroup},
        {SidOf(u"S-1-2-0"), kMandatoryGroup},
        {SidOf(u"S-1-16-16384"), SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED},
    };
    AddPrivileges(*t, {23, 29, 30}, {3, 5, 21, 19, 34});
    t->m_owner = user;
    t->m_primaryGroup = user;
    t->m_defaultDacl = DefaultDaclFor(user);
    t->m_tokenId = NewLuid();
    t->m_authId = authId;
    t->m_modifiedId = t->m_tokenId;
    return t;
}

namespace {
// Only token objects count; anything else in a slot is treated as no token.
std::shared_ptr<CToken> AsToken(const std::shared_ptr<core::KObject>& o) {
    // The downcast itself is unchecked, so the Type test has to come first.
    return o && o->Type() == core::ObjectType::Token ? std::static_pointer_cast<CToken>(o) : nullptr;
}
}  // namespace

std::shared_ptr<CToken> ProcessToken(core::KProcess& process) {
    std::lock_guard<core::CSpinLock> g(SlotLock());
    // Test and fill happen under one hold of the lock, so two threads asking at once get the same
    // token rather than each installing its own.
    if (!AsToken(process.m_token)) process.m_token = MakeSystemToken();
    return AsToken(process.m_token);
}

// Looks for the token in order: the thread's own, then the process's, then one shared by all host
// threads.
std::shared_ptr<CToken> EffectiveToken() {
    if (core::KThread* t = core::CurrentThread()) {
        std::lock_guard<core::CSpinLock> g(SlotLock());
        // The returned reference keeps the token alive after the lock is released, even if the
        // slot is changed meanwhile. The guard's scope also ends before ProcessToken takes the
        // same lock.
        if (auto token = AsToken(t->m_token)) return token;
    }
    if (core::KProcess* p = core::CurrentProcess()) return ProcessToken(*p);
    // Host threads outside any machine act as SYSTEM.
    static const std::shared_ptr<CToken> host = MakeSystemToken();
    return host;
}

TokenVersion EffectiveTokenVersion() {
    // Every open asks this, so it is read in one look under the slot lock, without a reference
    // to the token: a token in a slot lives while the lock is held, its type and level never
    // change, and its ModifiedId is atomic.
    {
        // This scope must close before the EffectiveToken call below, which takes the slot lock
        // again.
        std::lock_guard<core::CSpinLock> g(SlotLock());
        const CToken* token = nullptr;
        if (core::KThread* t = core::CurrentThread()) {
            if (t->m_token && t->m_token->Type() == core::ObjectType::Token)
                token = static_cast<const CToken*>(t->m_token.get());
            else if (t->m_process->m_token && t->m_process->m_token->Type() == core::ObjectType::Token)
                token = static_cast<const CToken*>(t->m_process->m_token.get());
        }
        // The three values form one version: a clone shares its source's ModifiedId and may differ
        // only in type or level.
        if (token)
            return {LuidKey(token->m_modifiedId.load()), static_cast<int>(token->m_type),
                    static_cast<int>(token->m_level)};
    }
    // A process without a token yet gets one here; threads outside any machine act as SYSTEM.
    auto token = EffectiveToken();
    return {LuidKey(token->m_modifiedId.load()), static_cast<int>(token->m_type), static_cast<int>(token->m_level)};
}

// A null token empties the slot, after which EffectiveToken falls back to the process token.
void SetThreadTokenSlot(core::KThread& thread, std::shared_ptr<CToken> token) {
    std::lock_guard<core::CSpinLock> g(SlotLock());
    thread.m_token = std::move(token);
}

// Returns null when the thread has no token of its own; unlike EffectiveToken, it does not fall
// back to the process.
std::shared_ptr<CToken> ThreadTokenSlot(core::KThread& thread) {
    std::lock_guard<core::CSpinLock> g(SlotLock());
    return AsToken(thread.m_token);
}

// After a null token is stored, the next ProcessToken call fills the slot with a new SYSTEM token.
void SetProcessTokenSlot(core::KProcess& process, std::shared_ptr<CToken> token) {
    std::lock_guard<core::CSpinLock> g(SlotLock());
    process.m_token = std::move(token);
}

std::shared_ptr<CToken> TokenFromHandle(HANDLE h, DWORD* access) {
    return core::ReferenceHandleAs<CToken>(h, core::ObjectType::Token, access);
}

}  // namespace kav::security
