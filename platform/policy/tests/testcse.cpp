// A client-side extension for the engine tests: records what the engine passed it (the token's
// user, the calling thread's effective user, the GPO list, the registry root) under
// HKLM\SOFTWARE\TestCse, where the test reads it back.
#include <string>

#include "policy/policy.h"
#include "registry/registry.h"
#include "security/security.h"

namespace {

std::u16string UserOf(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (!size || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return u"";
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return u"";
    std::u16string sid = text;
    LocalFree(text);
    return sid;
}

void Put(HKEY key, const WCHAR* name, const std::u16string& value) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

}  // namespace

extern "C" DWORD WINAPI ProcessGroupPolicyEx(DWORD flags, HANDLE token, HKEY root,
                                             PGROUP_POLICY_OBJECTW deleted, PGROUP_POLICY_OBJECTW changed,
                                             ASYNCCOMPLETIONHANDLE, BOOL* abort, PFNSTATUSMESSAGECALLBACK,
                                             IWbemServices*, HRESULT*) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\TestCse"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return ERROR_ACCESS_DENIED;
    Put(key, TEXT("TokenUser"), UserOf(token));
    std::u16string gpos;
    for (auto* gpo = changed; gpo; gpo = gpo->pNext) gpos += std::u16string(gpo->lpDisplayName) + u";";
    Put(key, TEXT("Changed"), gpos);
    Put(key, TEXT("Deleted"), deleted ? u"some" : u"none");
    Put(key, TEXT("Root"), root ? u"yes" : u"no");
    Put(key, TEXT("Abort"), abort && !*abort ? u"clear" : u"missing");
    RegSetValueExW(key, TEXT("Flags"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), sizeof(flags));
    DWORD session = 0xFFFFFFFF, size = sizeof(session);
    GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &size);
    RegSetValueExW(key, TEXT("Session"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&session),
                   sizeof(session));
    RegCloseKey(key);
    return ERROR_SUCCESS;
}
