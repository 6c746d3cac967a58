// CopyDirectory of a profile tree from the user store into a new local profile, side by side
// with `cp -a` of the same tree, in fresh processes, several rounds; min/median/max and the
// ratio printed (target: at most 1.2x).
// Usage: bench_copyengine [--tree DIR] [--rounds R] [--warmup W] [--dir D]
//   --tree: a tree made by the project's profile-tree generator; without it the generator is run
//   (20,000 files, 1 GB) into D. The engine side runs in a child process (this program with
//   --child) that boots the machine first and times only the copy.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/store_to_local.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "CopyEngine/CopyEngine.h"

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::Die;
using kav::bench::Run;
using kav::bench::RunResult;
using kav::bench::Seconds;
using kav::bench::Stats;

const char16_t kStoreProfile[] = u"C:\\Store\\alice\\KAV_Profile";
const char16_t kLocalProfile[] = u"C:\\Users\\alice";

// ---- Child: one copy in a fresh process ----------------------------------------------------

// "import": the host tree below drives/C/Import enters the store through the engine (untimed),
// so its files carry the metadata the machine keeps. "copy": store to local profile, timed.
int Child(const std::string& mode, const std::string& root) {
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) Die("boot", root);
    int rc = 0;
    {
        kav::core::CThreadScope scope(machine->SystemProcess());
        KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
        CTlsUserData tls;
        tls.m_sUser = TEXT("alice");
        tls.m_sProfilePath = kLocalProfile;
        tls.m_sUserStoreDir = TEXT("C:\\Store\\alice");
        g_pTlsUserData = &tls;
        CreateDirectoryW(TEXT("C:\\Users"), nullptr);
        CreateDirectoryW(TEXT("C:\\Store"), nullptr);
        CreateDirectoryW(TEXT("C:\\Store\\alice"), nullptr);
        const bool bImport = mode == "import";
        const CString sFrom = bImport ? CString(TEXT("C:\\Import")) : CString(kStoreProfile);
        const CString sTo = bImport ? CString(kStoreProfile) : CString(kLocalProfile);
        const double c0 = kav::bench::CpuSeconds();
        auto t0 = Clock::now();
        DWORD result =
            CopyDirectory(sFrom, sTo, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner, CString(),
                          kLogFailure, kQuietInfo, nullptr, kKeepStubs, kCopyFiles, kKeepFileTimes, nullptr);
        double s = Seconds(t0, Clock::now());
        const double cpu = kav::bench::CpuSeconds() - c0;
        g_pTlsUserData = nullptr;
        KavConfig::ReleaseInstance();
        if (result != ERROR_SUCCESS) {
            std::fprintf(stderr, "CopyDirectory: %lu\n", static_cast<unsigned long>(result));
            rc = 1;
        }
        std::printf("seconds %.6f\ncpu %.6f\n", s, cpu);
    }
    kav::ShutdownMachine(machine);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);
    return kav::bench::StoreToLocalMain(argc, argv, {"copyengine", "copy", "CopyDirectory store -> local profile", "engine", {"/Users/alice"}});
}
