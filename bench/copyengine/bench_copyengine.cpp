// CopyDirectory of a profile tree from the user store into a new local profile, side by side
// with `cp -a` of the same tree, in fresh processes, several rounds; min/median/max and the
// ratio printed (target: at most 1.2x).
// Usage: bench_copyengine [--tree DIR] [--rounds R] [--dir D]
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

#include "../common/sidebyside.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Logon/CopyEngine/CopyEngine.h"

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::Run;
using kav::bench::RunResult;
using kav::bench::Seconds;
using kav::bench::Stats;

const char16_t kStoreProfile[] = u"C:\\Store\\alice\\KAV_Profile";
const char16_t kLocalProfile[] = u"C:\\Users\\alice";

[[noreturn]] void Die(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s failed: %s\n", what, detail.c_str());
    std::exit(1);
}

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
        auto t0 = Clock::now();
        DWORD result = CopyDirectory(sFrom, sTo, FALSE, FALSE, FALSE, CString(), TRUE, FALSE, nullptr, FALSE, FALSE,
                                     FALSE, nullptr);
        double s = Seconds(t0, Clock::now());
        g_pTlsUserData = nullptr;
        KavConfig::ReleaseInstance();
        if (result != ERROR_SUCCESS) {
            std::fprintf(stderr, "CopyDirectory: %lu\n", static_cast<unsigned long>(result));
            rc = 1;
        }
        std::printf("seconds %.6f\n", s);
    }
    kav::ShutdownMachine(machine);
    return rc;
}

// ---- Parent --------------------------------------------------------------------------------



void RemoveTree(const std::string& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);
    const std::string self = fs::canonical("/proc/self/exe").string();
    size_t rounds = 5;
    std::string tree;
    fs::path dir = fs::temp_directory_path() / ("kav-bench-copyengine-" + std::to_string(getpid()));
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--tree") tree = argv[i + 1];
        if (a == "--dir") dir = argv[i + 1];
        if (a == "--rounds") rounds = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
    }
    RemoveTree(dir);
    const std::string root = (dir / "PC1").string();
    fs::create_directories(root);
    std::ofstream(root + "/machine.ini") << "[machine]\nComputerName=BENCH\n";
    const std::string cRoot = root + "/drives/C";
    {
        DWORD err = 0;
        auto machine = kav::BootMachine(root, &err);  // first boot lays out the machine, untimed
        if (!machine) Die("boot", root);
        kav::ShutdownMachine(machine);
    }
    if (tree.empty()) {
        tree = (dir / "tree").string();
        const char* shared = std::getenv("KAV_SHARED_DIR");
        std::string gen = std::string(shared ? shared : "/work/shared") + "/tools/gen-profile-tree";
        if (std::system((gen + " " + Quote(tree) + " >/dev/null").c_str()) != 0) Die("gen-profile-tree", gen);
    }
    if (std::system(("cp -a " + Quote(tree) + " " + Quote(cRoot + "/Import")).c_str()) != 0) Die("cp", tree);
    Run({self, "--child", "import", root});
    RemoveTree(cRoot + "/Import");
    size_t files = 0, folders = 0;
    uint64_t bytes = 0;
    const std::string store = cRoot + "/Store/alice/KAV_Profile";
    for (auto& e : fs::recursive_directory_iterator(store)) {
        if (e.is_directory()) ++folders;
        if (e.is_regular_file()) ++files, bytes += e.file_size();
    }
    std::printf("tree: %zu files, %zu folders, %.1f MB; %zu rounds, fresh processes, page cache\n", files, folders,
                static_cast<double>(bytes) / 1e6, rounds);
    Stats engine, cp, ratio;
    for (size_t r = 0; r < rounds; ++r) {
        double tEngine = 0, tCp = 0;
        auto runEngine = [&] {
            ::sync();
            tEngine = Run({self, "--child", "copy", root}).seconds;
        };
        auto runCp = [&] {
            ::sync();
            tCp = Run({"cp", "-a", store, cRoot + "/DstCp"}).wall;
        };
        // Alternate which side runs first.
        if (r % 2) {
            runCp();
            runEngine();
        } else {
            runEngine();
            runCp();
        }
        engine.v.push_back(tEngine), cp.v.push_back(tCp), ratio.v.push_back(tEngine / tCp);
        RemoveTree(cRoot + "/DstCp");
        RemoveTree(cRoot + "/Users/alice");
    }
    std::printf("CopyDirectory store -> local profile\n  engine %s\n  cp -a  %s\n  ratio  %s  (target <= 1.2x)\n",
                engine.Text("s").c_str(), cp.Text("s").c_str(), ratio.Text("x").c_str());
    RemoveTree(dir);
    return 0;
}
