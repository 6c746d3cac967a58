// The folder handler's export (local folder into an empty store, mirror) and import (stored folder
// into an empty local folder) of 2,000 files of 50 KB in 20 subfolders (100 MB), side by side with
// `cp -a` of the same folder, in fresh processes, several rounds, alternating which runs first;
// min/median/max, the ratios and the host's load printed (target: at most 1.3x).
// Usage: bench_cpsfiles [--rounds R] [--warmup W] [--dir D]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/cps_bench_user.h"
#include "../common/store_to_local.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "Common/DirectoryOps.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "CopyEngine/CopyEngine.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsFileHandlers.h"

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::Die;
using kav::bench::Quote;
using kav::bench::RemoveTree;
using kav::bench::Run;
using kav::bench::RunResult;
using kav::bench::Seconds;
using kav::bench::Stats;

// The same GUID is spelled out again in main, in the host path of the stored folder, so the two
// must change together. Otherwise the import rounds find nothing at that path, export again each
// time, and cp has no source.
const CString kObjectGUID = TEXT("{0C1D2E3F-0000-4000-8000-0000000000B2}");
// 20 folders of 100 files of 50,000 bytes make 100,000,000 bytes, printed as 100.0 MB. The product
// is computed in int, so sizes beyond about 21 times this would overflow it.
constexpr int kFolders = 20, kFilesPerFolder = 100, kFileBytes = 50000;

// "make": the local folder (untimed, once). "export": alice's folder into the store. "import":
// the stored folder into bob's empty profile. "engine": the copy engine's CopyDirectory of
// alice's folder.
int Child(const std::string& mode, const std::string& root) {
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) Die("boot", root);
    int rc = 0;
    {
        // The scope, the group and the handler objects belong to this inner block, which must end
        // before the machine is shut down.
        kav::core::CThreadScope scope(machine->SystemProcess());
        // Only the import works in bob's profile; the user name stays alice in every mode.
        const CString sProfile = mode == "import" ? TEXT("C:\\Users\\bob") : TEXT("C:\\Users\\alice");
        CTlsUserData tls;
        tls.m_sUser = TEXT("alice");
        tls.m_sProfilePath = sProfile;
        // This points at a local variable, so it is set back to null below before tls goes out of
        // scope.
        g_pTlsUserData = &tls;
        const CString sLocal = sProfile + TEXT("\\appdata\\roaming\\tool");
        CCPSCompartment group(TEXT("Tools"), TEXT("{0C1D2E3F-0000-4000-8000-0000000000B1}"),
                              TEXT("C:\\Defs\\t.xml"));
        auto* pObject = new CCPSObject(TEXT("Tool"), kObjectGUID, &group);
        group.AddCPSObject(pObject);
        auto* pHandler = new CCPSFolderProperties(CPS_TYPE_FOLDER, pObject, TEXT("AppData\\Roaming\\Tool"),
                                                  CString(), 1, 0, 0);
        AddCurrentPlatformProperties(pObject, pHandler);
        kav::bench::CBenchCpsUser user;
        user.m_sProfile = sProfile;
        user.m_sStore = TEXT("C:\\CPS");
        if (mode == "make") {
            std::string block(kFileBytes, '\0');
            // The product stays within int (49,999 * 7919 is about 396 million), and the cast
            // keeps its low byte: i = 1 gives 7919 >> 3 = 989, stored as 221.
            for (int i = 0; i < kFileBytes; ++i) block[i] = static_cast<char>((i * 7919) >> 3);
            for (int d = 0; d < kFolders; ++d) {
                CString sDir;
                sDir.Format(TEXT("%s\\sub%02d"), (LPCWSTR)sLocal, d);
                CreateDirectoryTreeWithAttributes(sDir, CString(), TRUE, FALSE, nullptr);
                for (int f = 0; f < kFilesPerFolder; ++f) {
                    CString sFile;
                    sFile.Format(TEXT("%s\\file%03d.dat"), (LPCWSTR)sDir, f);
                    HANDLE h = CreateFileW(sFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
                    if (h == INVALID_HANDLE_VALUE) Die("create", "file");
                    // Only the first byte tells the files of one subfolder apart; files with the
                    // same number in different subfolders are identical.
                    block[0] = static_cast<char>(f);
                    DWORD n = 0;
                    WriteFile(h, block.data(), kFileBytes, &n, nullptr);
                    CloseHandle(h);
                }
            }
        } else {
            user.CreateObjectFolder(*pObject);  // a group that holds data: not a first migration
            // The CPU reading is taken outside the wall clock readings at both ends, and the
            // object folder is created before either starts.
            const double c0 = kav::bench::CpuSeconds();
            auto t0 = Clock::now();
            // Any mode other than "make", "engine" and "export" ends up in the logon branch, so a
            // new mode needs its own case here.
            const DWORD result =
                mode == "engine"
                    ? CopyDirectory(sLocal, TEXT("C:\\DstEngine"), kNoMirror, kNoMirrorExclusionCheck,
                                    kKeepDesktopIniOwner, CString(), TRUE, FALSE, nullptr, kKeepStubs,
                                    kCopyFiles, kKeepFileTimes, nullptr)
                : mode == "export" ? pHandler->DoLogOff(user)
                                   : pHandler->DoLogon(user);
            const double s = Seconds(t0, Clock::now());
            const double cpu = kav::bench::CpuSeconds() - c0;
            // A failure still prints its times and goes through the normal teardown; the exit code
            // carries it to the parent.
            if (result != ERROR_SUCCESS) {
                std::fprintf(stderr, "%s: %lu\n", mode.c_str(), static_cast<unsigned long>(result));
                rc = 1;
            }
            std::printf("seconds %.6f\ncpu %.6f\n", s, cpu);
        }
        g_pTlsUserData = nullptr;
        KavConfig::ReleaseInstance();
    }
    kav::ShutdownMachine(machine);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // The parent starts this same program again for each step, so the child form is handled before
    // any option is read.
    if (argc >= 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);
    const std::string self = fs::canonical("/proc/self/exe").string();
    size_t rounds = 5, warmup = 1;
    fs::path dir = fs::temp_directory_path() / ("kav-bench-cpsfiles-" + std::to_string(getpid()));
    // Options are read as name and value pairs; a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--dir") dir = argv[i + 1];
        if (a == "--rounds") rounds = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        if (a == "--warmup") warmup = std::strtoul(argv[i + 1], nullptr, 10);
    }
    // The whole working folder is deleted here and again at the end, including one named with
    // --dir, so it must not hold anything worth keeping.
    RemoveTree(dir.string());
    const std::string root = (dir / "PC1").string();
    fs::create_directories(root);
    std::ofstream(root + "/machine.ini") << "[machine]\nComputerName=BENCH\n";
    {
        DWORD err = 0;
        auto machine = kav::BootMachine(root, &err);
        if (!machine) Die("boot", root);
        kav::ShutdownMachine(machine);
    }
    Run({self, "--child", "make", root});
    // The machine's C: drive seen from the host, which lets cp and the clean-up work on the same
    // files as the children.
    const std::string c = root + "/drives/C";
    const std::string local = c + "/Users/alice/appdata/roaming/tool";
    const std::string stored = c + "/CPS";
    const std::string storedTool =
        c + "/CPS/{0C1D2E3F-0000-4000-8000-0000000000B1}/{0C1D2E3F-0000-4000-8000-0000000000B2}/tool";
    std::printf("folder: %d files in %d subfolders, %.1f MB; %zu rounds after %zu warm-up, fresh processes\n",
                kFolders * kFilesPerFolder, kFolders, kFolders * kFilesPerFolder * kFileBytes / 1e6, rounds,
                warmup);
    for (const char* verb : {"export", "import"}) {
        const bool bExport = std::string(verb) == "export";
        Stats mine, cp, ratio, load, engine, overEngine;
        for (size_t r = 0; r < warmup + rounds; ++r) {
            double tMine = 0, tCp = 0, tEngine = 0;
            // Clears what either side wrote last, then syncs so that pending writes of one side
            // are not charged to the next. The import keeps the store, since that is its source.
            auto settle = [&] {
                RemoveTree(c + "/DstCp");
                RemoveTree(c + "/DstEngine");
                if (bExport)
                    RemoveTree(stored);
                else
                    RemoveTree(c + "/Users/bob");
                ::sync();
            };
            auto runMine = [&] {
                settle();
                tMine = Run({self, "--child", verb, root}).seconds;
            };
            auto runCp = [&] {
                settle();
                // cp is timed as a whole process, while the handler's figure is the time reported
                // for the child's run.
                tCp = Run({"cp", "-a", bExport ? local : storedTool, c + "/DstCp"}).wall;
            };
            // The last export round may leave no store: with 1 warm-up and 4 rounds it is r = 4,
            // where cp runs last and settle removes the store first. With 5 rounds the handler
            // runs last and the store survives.
            if (!bExport && !fs::exists(storedTool)) Run({self, "--child", "export", root});
            const double l0 = kav::bench::LoadAverage();
            // The copy engine's own walk of the same folder, for the share of the handler's own work.
            auto runEngine = [&] {
                if (!bExport) return;
                settle();
                tEngine = Run({self, "--child", "engine", root}).seconds;
            };
            // With one warm-up, cp goes first in recorded rounds 1, 3 and 5 and the handler in 2
            // and 4; the engine stays in the middle.
            if (r % 2)
                runCp(), runEngine(), runMine();
            else
                runMine(), runEngine(), runCp();
            const double l = (l0 + kav::bench::LoadAverage()) / 2;
            std::printf("  %s %s %zu: handler %.3fs, cp -a %.3fs, ratio %.3fx, load %.1f", verb,
                        r < warmup ? "warm-up" : "round", r < warmup ? r + 1 : r - warmup + 1, tMine, tCp,
                        tMine / tCp, l);
            if (bExport) std::printf("; copy engine %.3fs, handler over it %.3fx", tEngine, tMine / tEngine);
            std::printf("\n");
            std::fflush(stdout);
            if (r < warmup) continue;
            // The ratio is taken within each round, so its median need not equal the ratio of the
            // two medians.
            mine.Add(tMine), cp.Add(tCp), ratio.Add(tMine / tCp), load.Add(l);
            if (bExport) engine.Add(tEngine), overEngine.Add(tMine / tEngine);
        }
        if (!bExport) RemoveTree(c + "/Users/bob");
        std::printf("folder %s\n  handler %s\n  cp -a   %s\n  ratio   %s  (target <= 1.3x)\n  load    %s\n",
                    verb, mine.Text("s").c_str(), cp.Text("s").c_str(), ratio.Text("x").c_str(),
                    load.Text("").c_str());
        if (bExport)
            std::printf("  copy engine %s\n  handler / engine %s\n", engine.Text("s").c_str(),
                        overEngine.Text("x").c_str());
    }
    RemoveTree(dir.string());
    return 0;
}
