// Win32 token API: opening process and thread tokens, duplication, impersonation and revert,
// token information, membership checks, privileges, AccessCheck and RPC client impersonation.
#include <cstring>

#include "core/lasterror.h"
#include "security/internal.h"
#include "security/rpcctx.h"

using kav::core::Fail;

namespace kav::security {
namespace {

// Lays out a token-information answer: a fixed part followed by SIDs and ACLs it points to.
class CInfoBuilder {
public:
    // The fixed part is rounded up to 8 bytes and starts zeroed, so count or pointer fields that
    // no one fills in read as zero. A fixed part of 12 bytes takes 16, and the first Add then
    // returns 16.
    explicit CInfoBuilder(size_t fixed) : m_buf(Align(fixed)) {}
    // Reserves space for bytes; returns the offset. Pointers are patched in Finish.
    size_t Add(const Bytes& data) {
        // The size is a multiple of 8 before and after each Add, so every blob starts aligned. A
        // 12-byte SID added at offset 16 ends at 28, is padded to 32, and the next blob starts
        // there.
        size_t off = m_buf.size();
        m_buf.insert(m_buf.end(), data.begin(), data.end());
        m_buf.resize(Align(m_buf.size()));
        return off;
    }
    // Records offsets, not addresses: a later Add may reallocate m_buf, and the final address is
    // that of the caller's buffer, known only in Finish.
    void PointAt(size_t fieldOffset, size_t dataOffset) { m_fixups.push_back({fieldOffset, dataOffset}); }
    Bytes& Buffer() { return m_buf; }
    size_t Size() const { return m_buf.size(); }
    // Copies into the caller's buffer and turns offsets into pointers there.
    void Finish(void* out) {
        // Copies Size() bytes without a check of its own, so the caller must have compared the
        // buffer length with Size() first, as GetTokenInformation does.
        std::memcpy(out, m_buf.data(), m_buf.size());
        for (auto [field, data] : m_fixups) {
            void* p = static_cast<BYTE*>(out) + data;
            // The pointers lead into the caller's own buffer, so the answer is valid only where it
            // was written; a byte copy elsewhere would still point back here.
            std::memcpy(static_cast<BYTE*>(out) + field, &p, sizeof p);
        }
    }

private:
    // Adding 7 and clearing the low three bits rounds up: 28 becomes 35 and then 32, while 32
    // becomes 39 and then 32 again.
    static size_t Align(size_t n) { return (n + 7) & ~size_t(7); }
    Bytes m_buf;
    std::vector<std::pair<size_t, size_t>> m_fixups;
};

CInfoBuilder Groups(const std::vector<GroupEntry>& groups) {
    const size_t head = offsetof(TOKEN_GROUPS, Groups);
    // TOKEN_GROUPS declares one array element, so an empty list still takes the size of the whole
    // structure. In a 64-bit build three groups take 8 + 3 * 16 = 56 bytes, and the first SID
    // follows at offset 56.
    CInfoBuilder b(head + sizeof(SID_AND_ATTRIBUTES) * std::max<size_t>(groups.size(), 1));
    DWORD count = static_cast<DWORD>(groups.size());
    std::memcpy(b.Buffer().data(), &count, 4);
    for (size_t i = 0; i < groups.size(); ++i) {
        size_t entry = head + i * sizeof(SID_AND_ATTRIBUTES);
        // Buffer().data() is fetched anew for each entry because the Add below can move the
        // storage; a pointer kept across iterations could dangle.
        std::memcpy(b.Buffer().data() + entry + offsetof(SID_AND_ATTRIBUTES, Attributes),
                    &groups[i].attributes, 4);
        b.PointAt(entry + offsetof(SID_AND_ATTRIBUTES, Sid), b.Add(groups[i].sid));
    }
    return b;
}

// Serves both answer shapes: SID_AND_ATTRIBUTES for the user and the integrity label, and a lone
// PSID for owner and primary group. In both the pointer is the first field, which is why the fixup
// below can use offset 0.
CInfoBuilder OneSid(const Bytes& sid, DWORD attributes, bool withAttributes) {
    CInfoBuilder b(withAttributes ? sizeof(SID_AND_ATTRIBUTES) : sizeof(PSID));
    if (withAttributes)
        std::memcpy(b.Buffer().data() + offsetof(SID_AND_ATTRIBUTES, Attributes), &attributes, 4);
    b.PointAt(0, b.Add(sid));
    return b;
}

template <class T>
CInfoBuilder Fixed(const T& value) {
    CInfoBuilder b(sizeof(T));
    // Undoes the rounding of the constructor. Without it a DWORD answer would be reported as 8
    // bytes, and a caller passing a 4-byte buffer would get ERROR_BAD_LENGTH.
    b.Buffer().resize(sizeof(T));  // fixed-size answers report their exact size
    std::memcpy(b.Buffer().data(), &value, sizeof(T));
    return b;
}

// MAXIMUM_ALLOWED overrides any other bits in the request. Otherwise generic bits become specific
// token rights here, because the functions below test the granted mask for specific bits such as
// TOKEN_QUERY.
ACCESS_MASK TokenAccess(DWORD desired) {
    if (desired & MAXIMUM_ALLOWED) return TOKEN_ALL_ACCESS;
    return MapGeneric(desired, MappingFor(ObjectKind::Token));
}

// Callers treat a null handle as failure and return FALSE without setting an error of their own,
// so the last error stays as the insertion left it.
HANDLE InsertToken(std::shared_ptr<CToken> token, DWORD access) {
    return core::InsertHandle(std::move(token), TokenAccess(access));
}

// Lives in the thread's m_areaState from BeginRpcCall to EndRpcCall. The saved token has meaning
// only while impersonating is true; a null one then means the thread had no token, and putting it
// back clears the slot.
struct RpcCallState {
    std::shared_ptr<CToken> client;
    std::shared_ptr<CToken> saved;  // the thread's token before RpcImpersonateClient
    bool impersonating = false;
};

// Finds the calling thread's state by the type of the struct. Only BeginRpcCall passes create; the
// others take null as "no call active". The raw pointer stays valid until EndRpcCall erases the
// entry, so it must not be kept beyond that.
RpcCallState* CallState(bool create) {
    core::KThread* t = core::CurrentThread();
    if (!t) return nullptr;
    auto key = std::type_index(typeid(RpcCallState));
    auto it = t->m_areaState.find(key);
    if (it == t->m_areaState.end()) {
        if (!create) return nullptr;
        it = t->m_areaState.emplace(key, std::make_shared<RpcCallState>()).first;
    }
    // The cast relies on this key being filled only a few lines above, with an RpcCallState.
    return static_cast<RpcCallState*>(it->second.get());
}

}  // namespace

// Hands the token out as a plain KObject, the type BeginRpcCall accepts and checks again before it
// casts back.
std::shared_ptr<core::KObject> CaptureEffectiveToken() {
    return EffectiveToken();
}

// A null object or one that is not a token is stored as no client, and RpcImpersonateClient then
// answers RPC_S_NO_CALL_ACTIVE. Without a current thread nothing is recorded.
void BeginRpcCall(std::shared_ptr<core::KObject> clientToken) {
    if (RpcCallState* s = CallState(true)) {
        s->client = clientToken && clientToken->Type() == core::ObjectType::Token
                        ? std::static_pointer_cast<CToken>(clientToken)
                        : nullptr;
        // With the flag cleared, the next RpcImpersonateClient overwrites the saved token, so a
        // value left from before is never restored.
        s->impersonating = false;
    }
}

void EndRpcCall() {
    RpcCallState* s = CallState(false);
    if (!s) return;
    // A server that forgot RpcRevertToSelf must not keep the client's identity.
    if (s->impersonating) SetThreadTokenSlot(*core::CurrentThread(), s->saved);
    // Erasing the entry drops its hold on the state that s points to, so this has to come after
    // the saved token is put back.
    core::CurrentThread()->m_areaState.erase(std::type_index(typeid(RpcCallState)));
}

}  // namespace kav::security

using namespace kav::security;
using kav::core::ObjectType;

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    if (!TokenHandle) return Fail(ERROR_INVALID_PARAMETER);
    auto process = kav::core::ReferenceHandleAs<kav::core::KProcess>(ProcessHandle, ObjectType::Process);
    if (!process) return Fail(ERROR_INVALID_HANDLE);
    // The caller's variable is written only once the insertion has succeeded; on failure it keeps
    // its old value.
    HANDLE h = InsertToken(ProcessToken(*process), DesiredAccess);
    if (!h) return FALSE;
    *TokenHandle = h;
    return TRUE;
}

BOOL WINAPI OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle) {
    if (!TokenHandle) return Fail(ERROR_INVALID_PARAMETER);
    auto thread = kav::core::ReferenceHandleAs<kav::core::KThread>(ThreadHandle, ObjectType::Thread);
    if (!thread) return Fail(ERROR_INVALID_HANDLE);
    // Only the thread's own token counts, with no fallback to the process token. ERROR_NO_TOKEN is
    // the usual sign for a caller to turn to OpenProcessToken instead.
    auto token = ThreadTokenSlot(*thread);
    if (!token) return Fail(ERROR_NO_TOKEN);
    // An anonymous-level token cannot be opened, as on Windows.
    if (token->m_level == SecurityAnonymous) return Fail(ERROR_CANT_OPEN_ANONYMOUS);
    HANDLE h = InsertToken(token, DesiredAccess);
    if (!h) return FALSE;
    *TokenHandle = h;
    return TRUE;
}

// Checks the arguments, then the handle, then TOKEN_DUPLICATE on it, then the level. For example,
// an identification-level impersonation token can be copied at anonymous or identification level,
// but neither at impersonation level nor as a primary token. A primary source has no such limit.
BOOL WINAPI DuplicateTokenEx(HANDLE hExisting, DWORD access, LPSECURITY_ATTRIBUTES,
                             SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE phNew) {
    // The range test and the level comparison below both rely on the enum rising from
    // SecurityAnonymous (0) to SecurityDelegation (3).
    if (!phNew || (type != TokenPrimary && type != TokenImpersonation) || level < SecurityAnonymous ||
        level > SecurityDelegation)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD granted = 0;
    auto src = TokenFromHandle(hExisting, &granted);
    if (!src) return Fail(ERROR_INVALID_HANDLE);
    if (!(granted & TOKEN_DUPLICATE)) return Fail(ERROR_ACCESS_DENIED);
    // An impersonation token cannot be raised above its own level.
    if (src->m_type == TokenImpersonation &&
        (level > src->m_level || (type == TokenPrimary && src->m_level < SecurityImpersonation)))
        return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
    // An access of 0 means the same rights as the source handle, so the granted mask read above is
    // passed on.
    HANDLE h = InsertToken(src->Clone(type, level), access ? access : granted);
    if (!h) return FALSE;
    *phNew = h;
    return TRUE;
}

// The two rights asked for are the ones SetThreadToken (TOKEN_IMPERSONATE) and
// CheckTokenMembership (TOKEN_QUERY) demand, so the copy can be used with both.
BOOL WINAPI DuplicateToken(HANDLE hExisting, SECURITY_IMPERSONATION_LEVEL level, PHANDLE phNew) {
    return DuplicateTokenEx(hExisting, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, level, TokenImpersonation,
                            phNew);
}

BOOL WINAPI SetThreadToken(PHANDLE Thread, HANDLE Token) {
    // Starts out as granted because a null Thread means the calling thread, where no handle
    // supplies a mask. With a handle the variable receives that handle's rights, and the test
    // below then has effect.
    DWORD threadAccess = THREAD_SET_THREAD_TOKEN;
    std::shared_ptr<kav::core::KThread> thread =
        Thread ? kav::core::ReferenceHandleAs<kav::core::KThread>(*Thread, ObjectType::Thread, &threadAccess)
               : kav::core::CurrentThreadRef();
    if (!thread) return Fail(ERROR_INVALID_HANDLE);
    if (!(threadAccess & THREAD_SET_THREAD_TOKEN)) return Fail(ERROR_ACCESS_DENIED);
    // A null token ends impersonation, so it needs rights on the thread but none on a token.
    if (!Token) {
        SetThreadTokenSlot(*thread, nullptr);
        return TRUE;
    }
    DWORD granted = 0;
    auto token = TokenFromHandle(Token, &granted);
    if (!token) return Fail(ERROR_INVALID_HANDLE);
    // Unlike ImpersonateLoggedOnUser, this call makes no copy of a primary token; the caller has
    // to duplicate it first.
    if (token->m_type != TokenImpersonation) return Fail(ERROR_BAD_TOKEN_TYPE);
    if (!(granted & TOKEN_IMPERSONATE)) return Fail(ERROR_ACCESS_DENIED);
    SetThreadTokenSlot(*thread, token);
    return TRUE;
}

BOOL WINAPI ImpersonateLoggedOnUser(HANDLE hToken) {
    DWORD granted = 0;
    auto token = TokenFromHandle(hToken, &granted);
    if (!token) return Fail(ERROR_INVALID_HANDLE);
    if (!(granted & (TOKEN_QUERY | TOKEN_DUPLICATE))) return Fail(ERROR_ACCESS_DENIED);
    auto thread = kav::core::CurrentThreadRef();
    if (!thread) return Fail(ERROR_INVALID_HANDLE);
    // A primary token is impersonated through an impersonation-level copy.
    if (token->m_type == TokenPrimary) token = token->Clone(TokenImpersonation, SecurityImpersonation);
    SetThreadTokenSlot(*thread, token);
    return TRUE;
}

BOOL WINAPI ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
    auto thread = kav::core::CurrentThreadRef();
    if (!thread) return Fail(ERROR_INVALID_HANDLE);
    // The copy is taken from the process token, not from the token the thread may be using
    // already, so a thread that impersonates someone else gets the process identity here.
    SetThreadTokenSlot(*thread, ProcessToken(thread->Process())->Clone(TokenImpersonation, level));
    return TRUE;
}

// Clears the slot outright instead of restoring an earlier token, and reports TRUE even without a
// current thread. It leaves the RPC call state alone: after RpcImpersonateClient, EndRpcCall still
// puts the saved token back.
BOOL WINAPI RevertToSelf() {
    if (auto thread = kav::core::CurrentThreadRef()) SetThreadTokenSlot(*thread, nullptr);
    return TRUE;
}

// Each class builds its answer in b under the token lock, and the common tail reports the size,
// checks the buffer and copies. A caller can therefore pass a null buffer first to learn the size.
// The linked token creates a handle and so leaves on a path of its own.
BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD length,
                                PDWORD returnLength) {
    if (!returnLength) return Fail(ERROR_INVALID_PARAMETER);
    DWORD granted = 0;
    auto t = TokenFromHandle(TokenHandle, &granted);
    if (!t) return Fail(ERROR_INVALID_HANDLE);
    if (!(granted & TOKEN_QUERY)) return Fail(ERROR_ACCESS_DENIED);
    std::optional<CInfoBuilder> b;
    // Chooses the error for a short buffer in the tail: ERROR_BAD_LENGTH for answers of one fixed
    // size, ERROR_INSUFFICIENT_BUFFER for those whose size depends on the token.
    bool fixedSize = false;
    // A unique_lock rather than a lock_guard because the linked-token case has to release it
    // early.
    std::unique_lock<std::mutex> lock(t->m_lock);
    switch (cls) {
        case TokenUser:
            b = OneSid(t->m_user, 0, true);
            break;
        case TokenGroups:
            b = Groups(t->m_groups);
            break;  // the integrity label is one of them, as on Windows
        case TokenLogonSid: {
            std::vector<GroupEntry> groups;
            // SE_GROUP_LOGON_ID has more than one bit set, so the masked value is compared with
            // the whole constant; a plain non-zero test would also accept a group with only one of
            // the bits.
            for (const auto& g : t->m_groups)
                if ((g.attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) groups.push_back(g);
            if (groups.empty()) return Fail(ERROR_NOT_FOUND);
            b = Groups(groups);
            break;
        }
        case TokenPrivileges: {
            const size_t head = offsetof(TOKEN_PRIVILEGES, Privileges);
            // As with groups, an empty list still reports room for one element. Three privileges
            // take 4 + 3 * 12 = 40 bytes.
            b.emplace(head + sizeof(LUID_AND_ATTRIBUTES) * std::max<size_t>(t->m_privileges.size(), 1));
            DWORD n = static_cast<DWORD>(t->m_privileges.size());
            std::memcpy(b->Buffer().data(), &n, 4);
            for (size_t i = 0; i < n; ++i) {
                LUID_AND_ATTRIBUTES la{t->m_privileges[i].luid, t->m_privileges[i].attributes};
                std::memcpy(b->Buffer().data() + head + i * sizeof la, &la, sizeof la);
            }
            break;
        }
        case TokenOwner:
            b = OneSid(t->m_owner, 0, false);
            break;
        case TokenPrimaryGroup:
            b = OneSid(t->m_primaryGroup, 0, false);
            break;
        case TokenDefaultDacl:
            b.emplace(sizeof(TOKEN_DEFAULT_DACL));
            // Without a default DACL no fixup is recorded, so the pointer in the answer stays null
            // and the structure alone is returned.
            if (t->m_defaultDacl) b->PointAt(0, b->Add(SerializeAcl(*t->m_defaultDacl)));
            break;
        case TokenType:
            b = Fixed(t->m_type), fixedSize = true;
            break;
        case TokenImpersonationLevel:
            // The level has meaning for impersonation tokens only, so asking a primary token for
            // it is a parameter error.
            if (t->m_type != TokenImpersonation) return Fail(ERROR_INVALID_PARAMETER);
            b = Fixed(t->m_level), fixedSize = true;
            break;
        case TokenSessionId:
            b = Fixed(t->m_sessionId), fixedSize = true;
            break;
        case TokenStatistics: {
            TOKEN_STATISTICS s{};
            s.TokenId = t->m_tokenId;
            s.AuthenticationId = t->m_authId;
            s.ExpirationTime.QuadPart = 0x7FFFFFFFFFFFFFFFLL;
            s.TokenType = t->m_type;
            s.ImpersonationLevel = t->m_level;
            s.GroupCount = static_cast<DWORD>(t->m_groups.size());
            s.PrivilegeCount = static_cast<DWORD>(t->m_privileges.size());
            s.ModifiedId = t->m_modifiedId;
            b = Fixed(s), fixedSize = true;
            break;
        }
        case TokenOrigin:
            b = Fixed(TOKEN_ORIGIN{t->m_authId}), fixedSize = true;
            break;
        case TokenElevationType:
            b = Fixed(t->m_elevationType), fixedSize = true;
            break;
        case TokenElevation:
            b = Fixed(TOKEN_ELEVATION{t->m_elevated ? 1u : 0u}), fixedSize = true;
            break;
        case TokenIsAppContainer:
        case TokenHasRestrictions:
        case TokenVirtualizationAllowed:
        case TokenVirtualizationEnabled:
        case TokenUIAccess:
            b = Fixed(DWORD{0}), fixedSize = true;
            break;
        case TokenIntegrityLevel: {
            // An empty b serves as "no label found" for the line below. If several groups carry
            // the integrity bit, the last one wins.
            for (const auto& g : t->m_groups)
                if (g.attributes & SE_GROUP_INTEGRITY) b = OneSid(g.sid, g.attributes, true);
            // A token without a label is reported at medium integrity, which is what S-1-16-8192
            // denotes.
            if (!b) b = OneSid(SidOf(u"S-1-16-8192"), SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED, true);
            break;
        }
        case TokenLinkedToken: {
            if (!t->m_linked) return Fail(ERROR_NO_SUCH_LOGON_SESSION);
            // The size is checked before anything is created: with a short buffer the new handle
            // could not be returned, and no one would be able to close it.
            if (length < sizeof(TOKEN_LINKED_TOKEN)) {
                *returnLength = sizeof(TOKEN_LINKED_TOKEN);
                return Fail(ERROR_BAD_LENGTH);
            }
            // Callers without SeTcbPrivilege get an identification-level copy, as on Windows.
            auto linked = t->m_linked->Clone(TokenImpersonation, SecurityIdentification);
            // The copy is complete, so the token lock is released before the handle is made. The
            // caller owns that handle and has to close it.
            lock.unlock();
            HANDLE h = InsertToken(linked, TOKEN_ALL_ACCESS);
            if (!h) return FALSE;
            static_cast<TOKEN_LINKED_TOKEN*>(info)->LinkedToken = h;
            *returnLength = sizeof(TOKEN_LINKED_TOKEN);
            return TRUE;
        }
        default:
            return Fail(ERROR_INVALID_PARAMETER);
    }
    *returnLength = static_cast<DWORD>(b->Size());
    // The needed size has been stored by now, so a caller that gets ERROR_INSUFFICIENT_BUFFER can
    // allocate that much and ask again. A longer buffer than needed is accepted.
    if (!info || length < b->Size()) return Fail(fixedSize ? ERROR_BAD_LENGTH : ERROR_INSUFFICIENT_BUFFER);
    b->Finish(info);
    return TRUE;
}

BOOL WINAPI SetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD length) {
    DWORD granted = 0;
    auto t = TokenFromHandle(TokenHandle, &granted);
    if (!t) return Fail(ERROR_INVALID_HANDLE);
    if (!info) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> g(t->m_lock);
    switch (cls) {
        case TokenSessionId:
            if (length < sizeof(DWORD)) return Fail(ERROR_BAD_LENGTH);
            if (!(granted & TOKEN_ADJUST_SESSIONID) && !(granted & TOKEN_ADJUST_DEFAULT))
                return Fail(ERROR_ACCESS_DENIED);
            t->m_sessionId = *static_cast<DWORD*>(info);
            return TRUE;
        case TokenDefaultDacl: {
            if (!(granted & TOKEN_ADJUST_DEFAULT)) return Fail(ERROR_ACCESS_DENIED);
            PACL acl = static_cast<TOKEN_DEFAULT_DACL*>(info)->DefaultDacl;
            // A null ACL removes the default DACL; GetTokenInformation then answers with a null
            // pointer.
            if (!acl) {
                t->m_defaultDacl.reset();
                t->m_modifiedId = NewLuid();  // the token's ModifiedId moves with every change
                return TRUE;
            }
            Acl parsed;
            // Parsing goes into a local, so a malformed ACL leaves the token and its ModifiedId as
            // they were.
            if (ParseAcl(acl, acl->AclSize, parsed) != ERROR_SUCCESS) return Fail(ERROR_INVALID_ACL);
            t->m_defaultDacl = parsed;
            t->m_modifiedId = NewLuid();  // the token's ModifiedId moves with every change
            return TRUE;
        }
        case TokenOwner: {
            if (!(granted & TOKEN_ADJUST_DEFAULT)) return Fail(ERROR_ACCESS_DENIED);
            PSID sid = static_cast<TOKEN_OWNER*>(info)->Owner;
            // A size of zero marks a SID that is not valid, so this must precede SidBytes.
            if (!SidSize(sid)) return Fail(ERROR_INVALID_SID);
            Bytes s = SidBytes(sid);
            // The new owner has to be the token's user or one of its groups marked SE_GROUP_OWNER.
            // A group that is present without that mark gives ERROR_INVALID_OWNER.
            bool allowed = s == t->m_user;
            for (const auto& gr : t->m_groups)
                if (gr.sid == s && (gr.attributes & SE_GROUP_OWNER)) allowed = true;
            if (!allowed) return Fail(ERROR_INVALID_OWNER);
            t->m_owner = s;
            t->m_modifiedId = NewLuid();  // the token's ModifiedId moves with every change
            return TRUE;
        }
        default:
            return Fail(ERROR_INVALID_PARAMETER);
    }
}

BOOL WINAPI CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
    if (!IsMember || !SidSize(SidToCheck)) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<CToken> token;
    if (TokenHandle) {
        DWORD granted = 0;
        token = TokenFromHandle(TokenHandle, &granted);
        if (!token) return Fail(ERROR_INVALID_HANDLE);
        // Windows insists on an impersonation token here; callers duplicate primary tokens first.
        if (token->m_type != TokenImpersonation) return Fail(ERROR_NO_IMPERSONATION_TOKEN);
        if (!(granted & TOKEN_QUERY)) return Fail(ERROR_ACCESS_DENIED);
    } else {
        // With no handle the caller's effective token is used, and the type test above does not
        // apply, so a thread that is not impersonating can ask about itself.
        token = EffectiveToken();
    }
    *IsMember = token->HasSidForAllow(SidBytes(SidToCheck)) ? TRUE : FALSE;
    return TRUE;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR, LPCWSTR lpName, PLUID lpLuid) {
    DWORD luid;
    if (!lpName || !lpLuid) return Fail(ERROR_INVALID_PARAMETER);
    // Privilege LUIDs have a high part of 0 here. LookupPrivilegeNameW and PrivilegeCheck rely on
    // it and treat any other high part as an unknown privilege.
    if (!PrivilegeLuidFromName(lpName, luid)) return Fail(ERROR_NO_SUCH_PRIVILEGE);
    *lpLuid = LUID{luid, 0};
    return TRUE;
}

BOOL WINAPI LookupPrivilegeNameW(LPCWSTR, PLUID lpLuid, LPWSTR lpName, LPDWORD cchName) {
    if (!lpLuid || !cchName) return Fail(ERROR_INVALID_PARAMETER);
    const char16_t* name = lpLuid->HighPart == 0 ? PrivilegeName(lpLuid->LowPart) : nullptr;
    if (!name) return Fail(ERROR_NO_SUCH_PRIVILEGE);
    return CopyOut(name, lpName, cchName) ? TRUE : FALSE;
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAll, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
    DWORD granted = 0;
    auto t = TokenFromHandle(TokenHandle, &granted);
    if (!t) return Fail(ERROR_INVALID_HANDLE);
    // Filling PreviousState discloses part of the token, so it takes TOKEN_QUERY on top of the
    // right to adjust.
    if (!(granted & TOKEN_ADJUST_PRIVILEGES) || (PreviousState && !(granted & TOKEN_QUERY)))
        return Fail(ERROR_ACCESS_DENIED);
    // NewState is not read when DisableAll is set, so it may be null then.
    if (!DisableAll && !NewState) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> g(t->m_lock);
    // Work out the changes first: nothing changes when the previous-state buffer is too small.
    std::vector<std::pair<size_t, DWORD>> changes;  // index, new attributes
    bool notAll = false;
    if (DisableAll) {
        for (size_t i = 0; i < t->m_privileges.size(); ++i)
            if (t->m_privileges[i].attributes & SE_PRIVILEGE_ENABLED)
                changes.push_back({i, t->m_privileges[i].attributes & ~SE_PRIVILEGE_ENABLED});
    } else {
        for (DWORD k = 0; k < NewState->PrivilegeCount; ++k) {
            const auto& want = NewState->Privileges[k];
            size_t i = 0;
            while (i < t->m_privileges.size() && (t->m_privileges[i].luid.LowPart != want.Luid.LowPart ||
                                                  t->m_privileges[i].luid.HighPart != want.Luid.HighPart))
                ++i;
            if (i == t->m_privileges.size()) {
                notAll = true;
                continue;
            }
            DWORD cur = t->m_privileges[i].attributes;
            // Removal wins over enabling when both are asked for. Otherwise only the enabled bit
            // changes and the others stay: attributes 1 (enabled by default) become 3 when
            // enabled, and 3 goes back to 1 when disabled.
            DWORD next = (want.Attributes & SE_PRIVILEGE_REMOVED)   ? SE_PRIVILEGE_REMOVED
                         : (want.Attributes & SE_PRIVILEGE_ENABLED) ? cur | SE_PRIVILEGE_ENABLED
                                                                    : cur & ~SE_PRIVILEGE_ENABLED;
            // Entries that already have the wanted state are left out, so PreviousState lists just
            // the privileges this call changes, with their old attributes.
            if (next != cur) changes.push_back({i, next});
        }
    }
    if (PreviousState) {
        // Room for at least one element is asked for even when nothing changes: 4 + 12 = 16 bytes
        // for no change or one, 28 for two.
        DWORD need = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                        sizeof(LUID_AND_ATTRIBUTES) * std::max<size_t>(changes.size(), 1));
        // Stored before the size test so that a call failing for lack of room still tells the
        // caller how much to allocate.
        if (ReturnLength) *ReturnLength = need;
        if (BufferLength < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
        PreviousState->PrivilegeCount = static_cast<DWORD>(changes.size());
        for (size_t k = 0; k < changes.size(); ++k)
            PreviousState->Privileges[k] = {t->m_privileges[changes[k].first].luid,
                                            t->m_privileges[changes[k].first].attributes};
    }
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        if (it->second == SE_PRIVILEGE_REMOVED)
            t->m_privileges.erase(t->m_privileges.begin() + it->first);
        else
            t->m_privileges[it->first].attributes = it->second;
    }
    t->m_modifiedId = NewLuid();
    // The call returns TRUE even if some requested privileges are not in the token. The last error
    // is therefore part of the result and is set on full success too; callers have to read it to
    // tell the two apart.
    SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI PrivilegeCheck(HANDLE ClientToken, PPRIVILEGE_SET required, LPBOOL result) {
    if (!required || !result) return Fail(ERROR_INVALID_PARAMETER);
    auto t = TokenFromHandle(ClientToken);
    if (!t) return Fail(ERROR_INVALID_HANDLE);
    if (t->m_type != TokenImpersonation) return Fail(ERROR_NO_IMPERSONATION_TOKEN);
    bool all = required->Control & PRIVILEGE_SET_ALL_NECESSARY;
    // The start values decide an empty set: with PRIVILEGE_SET_ALL_NECESSARY the result is TRUE,
    // without it FALSE.
    bool any = false, every = true;
    for (DWORD i = 0; i < required->PrivilegeCount; ++i) {
        bool on = required->Privilege[i].Luid.HighPart == 0 &&
                  t->PrivilegeEnabled(required->Privilege[i].Luid.LowPart);
        // Marks the held privileges in the caller's own set, even when the overall result turns
        // out FALSE.
        if (on) required->Privilege[i].Attributes |= SE_PRIVILEGE_USED_FOR_ACCESS;
        any |= on;
        every &= on;
    }
    *result = (all ? every : any) ? TRUE : FALSE;
    return TRUE;
}

BOOL WINAPI AllocateLocallyUniqueId(PLUID Luid) {
    if (!Luid) return Fail(ERROR_NOACCESS);
    *Luid = NewLuid();
    return TRUE;
}

// Callers of AccessCheck need this first, since AccessCheck refuses a mask that still has generic
// bits. A null pointer makes it do nothing.
void WINAPI MapGenericMask(PDWORD AccessMask, PGENERIC_MAPPING map) {
    if (AccessMask && map) *AccessMask = MapGeneric(*AccessMask, *map);
}

BOOL WINAPI AccessCheck(PSECURITY_DESCRIPTOR pSD, HANDLE ClientToken, DWORD desired, PGENERIC_MAPPING map,
                        PPRIVILEGE_SET privileges, LPDWORD privilegesLength, LPDWORD grantedAccess,
                        LPBOOL status) {
    if (!pSD || !map || !privilegesLength || !grantedAccess || !status) return Fail(ERROR_INVALID_PARAMETER);
    DWORD granted = 0;
    auto t = TokenFromHandle(ClientToken, &granted);
    if (!t) return Fail(ERROR_INVALID_HANDLE);
    if (t->m_type != TokenImpersonation) return Fail(ERROR_NO_IMPERSONATION_TOKEN);
    if (!(granted & TOKEN_QUERY)) return Fail(ERROR_ACCESS_DENIED);
    if (desired & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL))
        return Fail(ERROR_GENERIC_NOT_MAPPED);
    Sd sd;
    // The descriptor arrives without a length, so the parser is given an upper bound of 0xFFFF * 4
    // = 262140 bytes. One that parses but lacks an owner or a group is refused as well.
    if (ParseSd(pSD, 0xFFFF * 4, sd) != ERROR_SUCCESS || sd.owner.empty() || sd.group.empty())
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    if (*privilegesLength < sizeof(PRIVILEGE_SET) || !privileges) {
        *privilegesLength = sizeof(PRIVILEGE_SET);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    privileges->PrivilegeCount = 0;
    privileges->Control = 0;
    ACCESS_MASK result = 0;
    DWORD rc = CheckSd(sd, *t, desired, *map, false, &result);
    *status = rc == ERROR_SUCCESS;
    *grantedAccess = rc == ERROR_SUCCESS ? result : 0;
    // A denied access is a successful call: it returns TRUE with status FALSE, no granted rights
    // and the reason as last error. FALSE is returned only for unusable arguments, tokens,
    // descriptors or buffers.
    SetLastError(rc);
    return TRUE;
}

RPC_STATUS WINAPI RpcImpersonateClient(RPC_BINDING_HANDLE) {
    RpcCallState* s = CallState(false);
    if (!s || !s->client) return RPC_S_NO_CALL_ACTIVE;
    auto thread = kav::core::CurrentThreadRef();
    // Only the first impersonation in a call saves the thread's token. Saving again on a second
    // one would record the client's token as the original, and the revert would then restore the
    // client.
    if (!s->impersonating) s->saved = ThreadTokenSlot(*thread);
    s->impersonating = true;
    SetThreadTokenSlot(*thread, s->client->Clone(TokenImpersonation, SecurityImpersonation));
    return RPC_S_OK;
}

RPC_STATUS WINAPI RpcRevertToSelfEx(RPC_BINDING_HANDLE) {
    RpcCallState* s = CallState(false);
    if (!s) return RPC_S_NO_CALL_ACTIVE;
    // Does nothing to the thread if it was not impersonating, and still reports RPC_S_OK. A null
    // saved token clears the slot.
    if (s->impersonating) SetThreadTokenSlot(*kav::core::CurrentThread(), s->saved);
    s->impersonating = false;
    // Releases the saved token. With the flag cleared above, a later RpcImpersonateClient in the
    // same call saves the thread's token afresh.
    s->saved.reset();
    return RPC_S_OK;
}

RPC_STATUS WINAPI RpcRevertToSelf() {
    return RpcRevertToSelfEx(nullptr);
}
