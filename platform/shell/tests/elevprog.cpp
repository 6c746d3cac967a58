// A program for the ShellExecuteExW tests: records the user and elevation of its own token under
// HKLM\SOFTWARE\ShellTest.
#include <string>

#include "registry/registry.h"
#include "security/security.h"

// Reports, through the registry, which identity it was started with, so that a test in another
// process can check it. It reads the user SID and the elevation state from its own process token,
// then stores them with its first argument. Exit code 1 means the token could not be opened, 2
// that the SID could not be read, and 0 that the end was reached.
extern "C" int wmain(int argc, WCHAR** argv) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 1;
    DWORD size = 0;
    // Expected to fail: it only asks for the size, because TOKEN_USER is followed by a SID of
    // variable length.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string user(size, '\0');
    LPWSTR sid = nullptr;
    if (!GetTokenInformation(token, TokenUser, user.data(), size, &size) ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
        return 2;
    TOKEN_ELEVATION elevation{};
    GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size);
    CloseHandle(token);
    std::u16string text = sid;
    LocalFree(sid);
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\ShellTest"), TEXT("User"), REG_SZ, text.c_str(),
                    static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    DWORD elevated = elevation.TokenIsElevated;
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\ShellTest"), TEXT("Elevated"), REG_DWORD, &elevated,
                    sizeof(elevated));
    std::u16string args = argc > 1 ? argv[1] : u"";
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\ShellTest"), TEXT("Arg"), REG_SZ, args.c_str(),
                    static_cast<DWORD>((args.size() + 1) * sizeof(WCHAR)));
    return 0;
}
