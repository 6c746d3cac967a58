// The tests' stand-in for the outside policy engine's library. Its export records how it was
// called under HKLM\SOFTWARE\KavTest\PolicyEngine (the flags, the token's user, type and level,
// whether the calling thread impersonated) and returns that key's "Result" (0 when absent).
// Built a second time without the export (KAV_STANDIN_WITHOUT_EXPORT), as a library that lacks it.
#include "kavplatform.h"

#ifndef KAV_STANDIN_WITHOUT_EXPORT
namespace {

const WCHAR kKey[] = u"SOFTWARE\\KavTest\\PolicyEngine";

void Record(LPCWSTR name, DWORD value) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, name, REG_DWORD, &value, sizeof value);
}

void Record(LPCWSTR name, LPCWSTR text) {
    DWORD n = 0;
    while (text[n]) ++n;
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, name, REG_SZ, text, (n + 1) * sizeof(WCHAR));
}

DWORD TokenDword(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD value = 0xFFFFFFFF, size = 0;
    GetTokenInformation(token, kind, &value, sizeof value, &size);
    return value;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD VarnelProcessGroupPolicy(DWORD flags, HANDLE token) {
    Record(u"Flags", flags);
    BYTE buffer[256];
    DWORD size = 0;
    LPWSTR sid = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
        Record(u"TokenUser", sid);
        LocalFree(sid);
    }
    Record(u"TokenType", TokenDword(token, TokenType));
    Record(u"ImpersonationLevel", TokenDword(token, TokenImpersonationLevel));
    HANDLE own = nullptr;
    const BOOL impersonating = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &own);
    if (own) CloseHandle(own);
    Record(u"CallerImpersonating", impersonating ? 1 : 0);
    DWORD result = 0;
    size = sizeof result;
    RegGetValueW(HKEY_LOCAL_MACHINE, kKey, u"Result", RRF_RT_REG_DWORD, nullptr, &result, &size);
    return result;
}
#endif
