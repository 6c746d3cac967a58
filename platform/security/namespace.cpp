// Boundary descriptors and private namespaces: object names only the boundary's members can make.
#include <algorithm>

#include "core/lasterror.h"
#include "security/internal.h"

using namespace kav::core;

namespace kav::security {
namespace {

struct CBoundary {
    std::u16string name;
    std::vector<Bytes> sids;
};

// A namespace is a directory of names; its descriptor decides who may open it.
class KPrivateNamespace final : public KObject {
public:
    KPrivateNamespace() : KObject(ObjectType::Other) {}
};

CBoundary* BoundaryOf(LPVOID p) { return static_cast<CBoundary*>(p); }

// Two boundaries with the same name and SIDs are one namespace, whatever order the SIDs came in.
std::u16string NamespaceRoot(const CBoundary& b) {
    std::vector<std::u16string> sids;
    for (const auto& s : b.sids) sids.push_back(SidString(s));
    std::sort(sids.begin(), sids.end());
    std::u16string root = u"\\PrivateNamespaces\\" + b.name;
    for (const auto& s : sids) root += u"#" + s;
    return root;
}

bool PrefixUsable(LPCWSTR prefix) {
    if (!prefix || !*prefix) return false;
    for (LPCWSTR c = prefix; *c; ++c)
        if (*c == u'\\') return false;
    return true;
}

// A handle to the namespace, its prefix naming it for this process from now on.
HANDLE Enter(const std::shared_ptr<KObject>& ns, ACCESS_MASK granted, bool inherit, LPCWSTR prefix,
             const std::u16string& root) {
    HANDLE h = InsertHandle(ns, MapObjectAccess(ns->Type(), granted), inherit);
    if (!h) return nullptr;
    KProcess* p = CurrentProcess();
    {
        std::lock_guard<std::mutex> g(p->m_namespaceLock);
        p->m_namespaceAliases.push_back({UpperCase(prefix), root, h});
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

}  // namespace
}  // namespace kav::security

using namespace kav::security;

HANDLE WINAPI CreateBoundaryDescriptorW(LPCWSTR Name, ULONG Flags) {
    if (!Name || !*Name || Flags != 0) return FailNull(ERROR_INVALID_PARAMETER);
    return new CBoundary{Name, {}};
}

BOOL WINAPI AddSIDToBoundaryDescriptor(HANDLE* BoundaryDescriptor, PSID RequiredSid) {
    if (!BoundaryDescriptor || !*BoundaryDescriptor || !SidSize(RequiredSid)) return Fail(ERROR_INVALID_PARAMETER);
    BoundaryOf(*BoundaryDescriptor)->sids.push_back(SidBytes(RequiredSid));
    return TRUE;
}

VOID WINAPI DeleteBoundaryDescriptor(HANDLE BoundaryDescriptor) { delete BoundaryOf(BoundaryDescriptor); }

HANDLE WINAPI CreatePrivateNamespaceW(LPSECURITY_ATTRIBUTES lpPrivateNamespaceAttributes, LPVOID lpBoundaryDescriptor,
                                      LPCWSTR lpAliasPrefix) {
    CMachine* m = CurrentMachine();
    if (!m || !CurrentProcess()) return FailNull(ERROR_INVALID_FUNCTION);
    const CBoundary* b = BoundaryOf(lpBoundaryDescriptor);
    if (!b || !PrefixUsable(lpAliasPrefix)) return FailNull(ERROR_INVALID_PARAMETER);
    // Only a member of every SID of the boundary may make the namespace: that is what keeps a
    // stranger from making it first.
    auto token = EffectiveToken();
    for (const auto& sid : b->sids)
        if (!token->HasSidForAllow(sid)) return FailNull(ERROR_ACCESS_DENIED);
    auto ns = std::make_shared<KPrivateNamespace>();
    if (DWORD rc = AssignObjectDescriptor(
            *ns, lpPrivateNamespaceAttributes ? lpPrivateNamespaceAttributes->lpSecurityDescriptor : nullptr))
        return FailNull(rc);
    const std::u16string root = NamespaceRoot(*b);
    bool existed = false;
    auto obj = m->InsertNamed(root, ns, &existed);
    if (existed) return FailNull(ERROR_ALREADY_EXISTS);
    return Enter(obj, GENERIC_ALL, lpPrivateNamespaceAttributes && lpPrivateNamespaceAttributes->bInheritHandle,
                 lpAliasPrefix, root);
}

HANDLE WINAPI OpenPrivateNamespaceW(LPVOID lpBoundaryDescriptor, LPCWSTR lpAliasPrefix) {
    CMachine* m = CurrentMachine();
    if (!m || !CurrentProcess()) return FailNull(ERROR_INVALID_FUNCTION);
    const CBoundary* b = BoundaryOf(lpBoundaryDescriptor);
    if (!b || !PrefixUsable(lpAliasPrefix)) return FailNull(ERROR_INVALID_PARAMETER);
    const std::u16string root = NamespaceRoot(*b);
    auto obj = m->LookupNamed(root);
    if (!obj || obj->Type() != ObjectType::Other) return FailNull(ERROR_PATH_NOT_FOUND);
    ACCESS_MASK granted = 0;
    if (DWORD rc = CheckObjectAccess(*obj, GENERIC_ALL, &granted)) return FailNull(rc);
    return Enter(obj, granted, false, lpAliasPrefix, root);
}

BOOLEAN WINAPI ClosePrivateNamespace(HANDLE Handle, ULONG Flags) {
    KProcess* p = CurrentProcess();
    if (!p || (Flags & ~PRIVATE_NAMESPACE_FLAG_DESTROY)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string root;
    DWORD granted = 0;
    auto ns = ReferenceHandle(Handle, ObjectType::Other, &granted);
    if (!ns) return FALSE;
    {
        std::lock_guard<std::mutex> g(p->m_namespaceLock);
        auto& aliases = p->m_namespaceAliases;
        auto it = std::find_if(aliases.begin(), aliases.end(), [&](const auto& a) { return a.handle == Handle; });
        if (it == aliases.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        root = it->root;
        aliases.erase(it);
    }
    // Destroyed, the namespace can no longer be opened; objects made in it live on.
    if ((Flags & PRIVATE_NAMESPACE_FLAG_DESTROY) && CurrentMachine()) CurrentMachine()->RemoveNamed(root, ns.get());
    return CloseHandle(Handle) ? TRUE : FALSE;
}
