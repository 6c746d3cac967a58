// A second machine in its own Linux process, sharing the cross-platform store with the test's:
//   cps_peer <machine root> <store dir> <group folder> shared|exclusive
// takes the group's lock in that mode, prints "LOCKED <code>", then on a line of input releases
// it and prints "UNLOCKED".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "CpsEngine/CpsStore.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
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
    const CString sGroupFolder(argv[3]);
    const CString sGUID = sGroupFolder.Mid(sGroupFolder.ReverseFind(TEXT('\\')) + 1);
    const BOOL bShared = std::string(argv[4]) == "shared" ? kCPSLockShared : kCPSLockExclusive;
    CCPSGroupLock lock;
    std::printf("LOCKED %u\n", lock.Lock(sGroupFolder, sGUID, bShared, 0));
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    lock.Unlock();
    std::printf("UNLOCKED\n");
    std::fflush(stdout);
    return 0;
}
