// Private declarations of the security area: the parsed forms of SIDs, ACLs and descriptors,
// the token object, the access-check and inheritance engine, the per-machine security state
// (accounts, logon sessions) and the helpers the API files share. Never included outside the area.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel.h"
#include "core/strings.h"
#include "security/directory.h"
#include "security/objsec.h"
#include "security/security.h"

namespace kav::security {

using Bytes = std::vector<BYTE>;

// ---- SIDs ----------------------------------------------------------------------------------
// Byte length of the SID at p when it is well formed within `avail` bytes, else 0.
size_t SidSize(const void* p, size_t avail = SECURITY_MAX_SID_SIZE);
Bytes SidBytes(const void* p);  // p must be valid
Bytes MakeSid(ULONGLONG authority, const std::vector<DWORD>& subAuthorities);
// "S-1-5-18" form only; false on malformed text.
bool ParseSidString(std::u16string_view text, Bytes& sid);
std::u16string SidString(const Bytes& sid);
// Text constants ("S-1-5-32-544"): must be well formed.
Bytes SidOf(std::u16string_view text);
bool SidPrefixOf(const Bytes& domain, const Bytes& sid);  // sid = domain + one RID
DWORD SidRid(const Bytes& sid);

// ---- ACLs and descriptors -------------------------------------------------------------------
struct Ace {
    BYTE type = ACCESS_ALLOWED_ACE_TYPE;
    BYTE flags = 0;
    ACCESS_MASK mask = 0;
    Bytes sid;
    Bytes raw;  // whole ACE for types this engine does not interpret (object, callback ACEs)
    bool Simple() const { return raw.empty(); }
};
struct Acl {
    BYTE revision = ACL_REVISION;
    std::vector<Ace> aces;
};
// Checks every ACE against the ACL's size; ERROR_INVALID_ACL on malformed input.
DWORD ParseAcl(const void* p, size_t avail, Acl& out);
Bytes SerializeAcl(const Acl& acl);
size_t AclSerializedSize(const Acl& acl);

struct Sd {
    WORD control = 0;  // SE_SELF_RELATIVE never kept here
    Bytes owner, group;
    std::optional<Acl> dacl, sacl;  // present flag in control; present + nullopt is a NULL ACL
    bool DaclPresent() const { return control & SE_DACL_PRESENT; }
    bool SaclPresent() const { return control & SE_SACL_PRESENT; }
};
// Absolute or self-relative. `avail` bounds a self-relative descriptor (SIZE_MAX when unknown).
DWORD ParseSd(const void* p, size_t avail, Sd& out);
DWORD ParseSdBytes(const Bytes& bytes, Sd& out);
Bytes SerializeSd(const Sd& sd);  // self-relative

// SDDL
DWORD SdToSddl(const Sd& sd, SECURITY_INFORMATION info, std::u16string& out);
DWORD SddlToSd(std::u16string_view text, Sd& out);
bool SidFromSddlToken(std::u16string_view token, Bytes& sid);  // alias or S-1- form

// ---- Tokens ----------------------------------------------------------------------------------
struct GroupEntry {
    Bytes sid;
    DWORD attributes = 0;
};
struct PrivilegeEntry {
    LUID luid{};
    DWORD attributes = 0;
};

class CSecurityState;
// Keeps a logon session listed while any token of it lives; the last one gone ends the session,
// as the LSA does when a logon session's last token is closed.
struct LogonSessionAnchor {
    std::weak_ptr<CSecurityState> state;
    ULONGLONG key = 0;
    ~LogonSessionAnchor();
};

class CToken : public core::KObject {
public:
    CToken() : KObject(core::ObjectType::Token) {}
    DWORD QuerySecurity(std::vector<BYTE>& descriptor) override;
    DWORD ReplaceSecurity(const std::vector<BYTE>& descriptor) override;

    // A copy with new ids (DuplicateTokenEx); linked token shared.
    std::shared_ptr<CToken> Clone(TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level) const;
    // Membership for access checks: the user or a group with the given use.
    bool HasSidForAllow(const Bytes& sid) const;
    bool HasSidForDeny(const Bytes& sid) const;
    bool PrivilegeEnabled(DWORD privilegeLuid) const;
    DWORD IntegrityRid() const;

    mutable std::mutex m_lock;
    Bytes m_user;
    std::vector<GroupEntry> m_groups;  // includes the integrity label group last
    std::vector<PrivilegeEntry> m_privileges;
    Bytes m_owner, m_primaryGroup;
    std::optional<Acl> m_defaultDacl;
    TOKEN_TYPE m_type = TokenPrimary;
    SECURITY_IMPERSONATION_LEVEL m_level = SecurityAnonymous;
    DWORD m_sessionId = 0;
    LUID m_tokenId{}, m_authId{};
    // Written under m_lock; read without it by EffectiveTokenVersion, which every open asks.
    // Kept as one 64-bit word: an atomic of the two-field struct is not lock-free for every
    // compiler and would need libatomic.
    class AtomicLuid {
    public:
        LUID load() const {
            const uint64_t v = m_v.load();
            return LUID{static_cast<DWORD>(v), static_cast<LONG>(static_cast<uint32_t>(v >> 32))};
        }
        operator LUID() const { return load(); }
        AtomicLuid& operator=(const LUID& luid) {
            m_v.store(static_cast<uint64_t>(luid.LowPart) |
                      (static_cast<uint64_t>(static_cast<uint32_t>(luid.HighPart)) << 32));
            return *this;
        }

    private:
        std::atomic<uint64_t> m_v{0};
    };
    AtomicLuid m_modifiedId;
    TOKEN_ELEVATION_TYPE m_elevationType = TokenElevationTypeDefault;
    bool m_elevated = false;
    std::shared_ptr<CToken> m_linked;
    Bytes m_sd;                                     // the token object's own descriptor
    std::shared_ptr<LogonSessionAnchor> m_session;  // null for SYSTEM and the service accounts
};

LUID NewLuid();
// The identity of threads and processes that carry no token.
std::shared_ptr<CToken> MakeSystemToken();
// Tokens of the built-in service accounts (LocalService, NetworkService).
std::shared_ptr<CToken> MakeServiceAccountToken(const Bytes& user, LUID authId);
// Effective token of the calling thread: impersonation, else primary, else a SYSTEM token
// (created and kept on the process so privilege changes persist).
std::shared_ptr<CToken> EffectiveToken();
std::shared_ptr<CToken> ProcessToken(core::KProcess& process);
std::shared_ptr<CToken> TokenFromHandle(HANDLE h, DWORD* access = nullptr);
// Token slots of threads and processes, read and written under one lock.
void SetThreadTokenSlot(core::KThread& thread, std::shared_ptr<CToken> token);
std::shared_ptr<CToken> ThreadTokenSlot(core::KThread& thread);
void SetProcessTokenSlot(core::KProcess& process, std::shared_ptr<CToken> token);

// Privileges by LUID low part (the values Windows uses).
bool PrivilegeLuidFromName(std::u16string_view name, DWORD& luid);
const char16_t* PrivilegeName(DWORD luid);
constexpr DWORD kSeSecurity = 8, kSeTakeOwnership = 9, kSeBackup = 17, kSeRestore = 18, kSeChangeNotify = 23,
                kSeImpersonate = 29, kSeCreateGlobal = 30;

// ---- Access checks and inheritance --------------------------------------------------------------
const GENERIC_MAPPING& MappingFor(ObjectKind kind);
// The kind (and so the generic mapping) of a core kernel object type; Kernel for the rest.
ObjectKind KernelObjectKind(core::ObjectType type);
// Installs the security area as the core's kernel-object security provider.
void InstallObjectSecurity();
ACCESS_MASK MapGeneric(ACCESS_MASK mask, const GENERIC_MAPPING& map);
// Windows' access-check algorithm. backupIntent: SeBackup/SeRestore (enabled) grant read/write.
DWORD CheckSd(const Sd& sd, const CToken& token, ACCESS_MASK desired, const GENERIC_MAPPING& map,
              bool backupIntent, ACCESS_MASK* granted);
// Maximum rights an ACL gives a SID and the token-less group list (GetEffectiveRightsFromAcl).
ACCESS_MASK EffectiveRights(const Acl& acl, const std::vector<Bytes>& sids);
// Inherited entries of `parent` for a child; isContainer picks the OI/CI rules.
Acl InheritAcl(const Acl& parent, bool isContainer, const Bytes& owner, const Bytes& group,
               const GENERIC_MAPPING& map);
// Explicit entries of `own` followed by those inherited from the parent (unless protected).
Acl MergeInherited(const Acl& own, const std::optional<Acl>& parent, bool isContainer, const Bytes& owner,
                   const Bytes& group, const GENERIC_MAPPING& map);
bool IsContainerKind(ObjectKind kind);
INamedObjectSecurity* NamedProvider(int objectType);

using core::EqualNoCase;

// ---- Accounts, sessions and the domain -----------------------------------------------------------
struct Account {
    std::u16string name;    // sAMAccountName / local name
    std::u16string domain;  // NetBIOS domain or the computer name (local) or "NT AUTHORITY"...
    Bytes sid;
    SID_NAME_USE use = SidTypeUser;
    std::u16string fullName, comment, homeDir, profilePath, scriptPath, homeDrive;
    std::u16string passwordHash;  // hex of salted SHA-256; empty: no password
    std::u16string salt;
    DWORD flags = UF_NORMAL_ACCOUNT;
    std::vector<Bytes> memberOf;  // local groups / domain groups
};

struct LogonSession {
    LUID id{};
    Bytes userSid;
    std::u16string user, domain, authPackage, logonServer, dnsDomain, upn, profilePath, homeDir;
    ULONG logonType = Interactive;
    ULONG session = 0;
    LONGLONG logonTime = 0;
    LONGLONG logoffTime = 0;  // set at logoff; the session stays while a token of it lives
};

// Per-machine state. Lives as a machine component; created on demand when a machine was not booted
// through OnBoot (tests that only need descriptors).
class CSecurityState : public std::enable_shared_from_this<CSecurityState> {
public:
    std::mutex m_lock;
    Bytes m_machineSid;                             // S-1-5-21-a-b-c of the local account domain
    std::vector<Account> m_localUsers;              // and local groups (use SidTypeAlias)
    // The next relative id to give: a removed account's is never given again, or a new account
    // would be the removed one to every descriptor and profile that names it. 0: not recorded.
    DWORD m_nextRid = 0;
    std::map<ULONGLONG, LogonSession> m_sessions;   // by LUID
    std::map<Bytes, std::u16string> m_serviceSids;  // "NT SERVICE\<name>" SIDs seen, for reverse lookup
    std::filesystem::path m_dbPath;
    // Why the database could not be read at boot (ERROR_SUCCESS: it was). A damaged database is
    // never replaced or written over: the machine refuses to boot until it is restored.
    DWORD m_loadError = ERROR_SUCCESS;
    std::string m_loadProblem;
    bool m_oldFormat = false;  // read from a file without an end line: rewritten at boot to gain one
    DWORD Save();  // the accounts database and its last-good copy, atomically
    // ERROR_INVALID_DATA with `problem` (the line and what is wrong) for a damaged or truncated file.
    DWORD Load(std::string* problem = nullptr);
};
CSecurityState& State();
CSecurityState& State(core::CMachine& machine);

// Resolution across well-known, local and domain accounts. domainHint may be empty.
DWORD ResolveName(std::u16string_view name, Account& out);
DWORD ResolveSid(const Bytes& sid, Account& out);
std::u16string ComputerName();
std::u16string NetbiosDomain();  // empty when the machine is not joined
bool MachineJoined();

// Logon: builds the token of an account (LogonUserW, services, tests).
std::shared_ptr<CToken> BuildUserToken(const Account& account, ULONG logonType, DWORD sessionId,
                                       bool elevated);
ULONGLONG LuidKey(const LUID& l);

// Password hashing for the accounts database (never stored in clear).
std::u16string HashPassword(std::u16string_view password, std::u16string_view salt);
std::u16string NewSalt();

// LocalAlloc'd copy of bytes; null with ERROR_NOT_ENOUGH_MEMORY set on failure.
void* LocalCopy(const void* data, size_t size);
using core::LocalString;
// Copies s (with terminator) into buf of *size chars; on short buffer sets *size to the need and fails with
// 122.
bool CopyOut(std::u16string_view s, LPWSTR buf, DWORD* size, bool sizeIncludesNullOnFailure = true);

}  // namespace kav::security
