// A second machine in its own Linux process, sharing the user store with the test's machine:
//   store_peer <machine root> <store dir> lock      takes alice's store lock exclusively, prints
//                                                   "LOCKED <code>", then on "unlock" releases it
//                                                   and prints "UNLOCKED"
//   store_peer <machine root> <store dir> holdhive  locks alice's stored hive as the registry
//                                                   write-back does, prints "HELD <code>", then
//                                                   on a line closes it and prints "RELEASED"
//   store_peer <machine root> <store dir> record N  streams alice's profile, deletes N files as
//                                                   recorded changes, prints "RECORDED <k>" after
//                                                   each, then exits at once (no unlock, no
//                                                   clean-up), as a killed service would
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "Common/Log.h"
#include "UserStore/KavUserStore.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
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
    const std::string command = argv[3];
    CPtr<KavUserStore> store(new KavUserStore(TEXT("\\\\store\\profiles$\\alice"), TEXT("alice")));
    if (command == "lock") {
        std::printf("LOCKED %u\n", store->Lock(TEXT("ProcessLogoff"), TRUE, 0));
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        store->Unlock(TEXT("ProcessLogoff"));
        std::printf("UNLOCKED\n");
        std::fflush(stdout);
        return 0;
    }
    if (command == "holdhive") {
        HANDLE hHive = INVALID_HANDLE_VALUE;
        std::printf("HELD %u\n", store->LockNtuserDat(&hHive));
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        if (hHive != INVALID_HANDLE_VALUE) CloseHandle(hHive);
        std::printf("RELEASED\n");
        std::fflush(stdout);
        return 0;
    }
    if (command == "record" && argc == 5) {
        store->MarkStreamedSession();
        int n = std::atoi(argv[4]);
        for (int i = 0; i < n; ++i) {
            CString sRel = Formatted(TEXT("Desktop\\file%d.txt"), i);
            if (store->DeleteFileW(sRel, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr) !=
                ERROR_SUCCESS)
                break;
            std::printf("RECORDED %d\n", i + 1);
            std::fflush(stdout);
        }
        std::_Exit(0);
    }
    return 2;
}
