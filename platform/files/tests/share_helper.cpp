// A second machine in its own Linux process, sharing a store with the test's machine:
//   share_helper <machine root> <store dir> <windows path> <access hex> <share hex> <flags hex>
// boots the machine, opens the file, prints "OPEN <error>", then holds the handle until a
// line "close" (or end of input) arrives, closes it and prints "CLOSED".
//   share_helper <machine root> <store dir> <windows path> dacl <sddl>
// boots the machine, gives the object the protected DACL of <sddl> and prints "SET <error>".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "boot/boot.h"
#include "core/core.h"
#include "files/files.h"
#include "security/security.h"

int main(int argc, char** argv) {
    const bool setsDacl = argc == 6 && std::string(argv[4]) == "dacl";
    if (argc != 7 && !setsDacl) return 2;
    std::filesystem::path root = argv[1];
    std::filesystem::create_directories(root);
    std::ofstream(root / "machine.ini")
        << "[machine]\nComputerName=PC2\nClock=virtual\n\n[shares]\n\\\\store\\profiles$=" << argv[2] << "\n";
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) {
        std::printf("BOOT %u\n", err);
        return 1;
    }
    kav::core::CThreadScope scope(machine->SystemProcess());
    std::string path = argv[3];
    std::u16string wpath(path.begin(), path.end());
    if (setsDacl) {
        std::string text = argv[5];
        std::u16string sddl(text.begin(), text.end());
        PSECURITY_DESCRIPTOR sd = nullptr;
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        DWORD rc = ERROR_INVALID_PARAMETER;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr) &&
            GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
            rc = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, dacl, nullptr);
        LocalFree(sd);
        std::printf("SET %u\n", rc);
        return 0;
    }
    DWORD access = std::strtoul(argv[4], nullptr, 16), share = std::strtoul(argv[5], nullptr, 16);
    DWORD flags = std::strtoul(argv[6], nullptr, 16);
    HANDLE h = CreateFileW(wpath.c_str(), access, share, nullptr, OPEN_ALWAYS, flags, nullptr);
    DWORD rc = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    std::printf("OPEN %u\n", rc);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    std::printf("CLOSED\n");
    std::fflush(stdout);
    return 0;
}
