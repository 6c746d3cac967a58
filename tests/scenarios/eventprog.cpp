// A program for the scenarios: reports one information event with its token's user.
//   eventprog SOURCE ID [STRING...]
#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.h"
#include "eventlog/eventlog.h"
#include "security/security.h"

// Takes the user's SID from the process token, opens the named event source, then writes the event
// with the remaining arguments as its strings.
extern "C" int wmain(int argc, WCHAR** argv) {
    if (argc < 3) return 87;
    std::string id;
    for (const WCHAR* p = argv[2]; *p; ++p) id.push_back(static_cast<char>(*p));
    BYTE buffer[256];
    DWORD size = 0;
    PSID user = nullptr;
    HANDLE token = nullptr;
    // If either call fails, user stays null and the event is still reported, without a SID.
    // Otherwise user points into buffer, which must outlive ReportEventW.
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
        GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size))
        user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    HANDLE source = RegisterEventSourceW(nullptr, argv[1]);
    if (!source) return static_cast<int>(GetLastError());
    // With argc 3 the range is empty; with argc 5 it holds two strings.
    std::vector<LPCWSTR> strings(argv + 3, argv + argc);
    BOOL ok = ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, static_cast<DWORD>(std::atoi(id.c_str())),
                           user, static_cast<WORD>(strings.size()), 0, strings.data(), nullptr);
    DeregisterEventSource(source);
    if (token) CloseHandle(token);
    return ok ? 0 : static_cast<int>(GetLastError());
}
