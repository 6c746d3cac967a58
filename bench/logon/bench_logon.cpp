// The logon of a user whose profile is in the user store onto a machine that has never seen
// the user, side by side with `cp -a` of the same tree, in fresh processes, several rounds;
// min/median/max and the ratio printed (target: at most 1.2x).
// Usage: bench_logon [--tree DIR] [--rounds R] [--dir D]
//   --tree: a tree made by the project's profile-tree generator; without it the generator is run
//   (20,000 files, 1 GB) into D. The logon runs in a child process (this program with --child)
//   that boots the machine and starts the user's session first and times only the logon.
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
#include "Common/SecurityHelpers.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Logon/CopyEngine/CopyEngine.h"
#include "Logon/ProcessLogon.h"
#include "logon/logon.h"
#include "security/accounts.h"
#include "security/rpcctx.h"

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::Run;
using kav::bench::RunResult;
using kav::bench::Seconds;
using kav::bench::Stats;

const char16_t kStoreProfile[] = u"C:\\Store\\alice\\KAV_Profile";

[[noreturn]] void Die(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s failed: %s\n", what, detail.c_str());
    std::exit(1);
}

// ---- Child: one import or one logon in a fresh process -------------------------------------

// "import": the host tree below drives/C/Import enters the store through the engine with the
// default user's hive (untimed), so its files carry the metadata the machine keeps. "logon": the
// user's session is started (untimed), then the whole logon sequence is timed.
int Child(const std::string& mode, const std::string& root) {
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) Die("boot", root);
    int rc = 0;
    {
        kav::core::CThreadScope scope(machine->SystemProcess());
        KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
        CreateDirectoryW(TEXT("C:\\Users"), nullptr);
        CreateDirectoryW(TEXT("C:\\Store"), nullptr);
        CreateDirectoryW(TEXT("C:\\Store\\alice"), nullptr);
        if (mode == "import") {
            DWORD result = CopyDirectory(TEXT("C:\\Import"), kStoreProfile, FALSE, FALSE, FALSE, CString(), TRUE,
                                         FALSE, nullptr, FALSE, FALSE, FALSE, nullptr);
            if (result == ERROR_SUCCESS &&
                !CopyFileW(TEXT("C:\\Users\\Default\\NTUSER.DAT"), CString(kStoreProfile) + TEXT("\\NTUSER.DAT"),
                           FALSE))
                result = GetLastError();
            if (result == ERROR_SUCCESS)
                result = kav::security::CreateLocalAccount(*machine, u"alice", u"alice-pw", false);
            if (result != ERROR_SUCCESS) {
                std::fprintf(stderr, "import: %lu\n", static_cast<unsigned long>(result));
                rc = 1;
            }
        } else {
            kav::logon::LogonRequest request;
            request.user = u"alice";
            request.domain = u"";
            request.trusted = true;
            DWORD nSession = 0;
            std::shared_ptr<kav::core::KObject> token;
            if (kav::logon::CreateSession(*machine, request, &nSession) != 0 ||
                kav::logon::AuthenticateSession(*machine, nSession, request) != 0 ||
                kav::logon::SessionToken(*machine, nSession, token) != 0)
                Die("session", "alice");
            CTlsUserData tls;
            tls.m_sUser = TEXT("alice");
            tls.m_sDomain = TEXT("BENCH");
            tls.m_nSessionID = nSession;
            tls.m_sUserStoreDir = TEXT("C:\\Store\\alice");
            CString sUser, sDomain;
            if (GetUserInfoFromSessionId(nSession, &tls.m_sSID, &sUser, &sDomain) != ERROR_SUCCESS)
                Die("session SID", "alice");
            g_pTlsUserData = &tls;
            kav::security::BeginRpcCall(token);
            auto t0 = Clock::now();
            DWORD result = ProcessLogon(&tls, nullptr, nullptr);
            double s = Seconds(t0, Clock::now());
            kav::security::EndRpcCall();
            g_pTlsUserData = nullptr;
            if (result != ERROR_SUCCESS) {
                std::fprintf(stderr, "ProcessLogon: %lu\n", static_cast<unsigned long>(result));
                rc = 1;
            }
            std::printf("seconds %.6f\n", s);
            kav::logon::EndAllSessions(*machine);
        }
        KavConfig::ReleaseInstance();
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
    fs::path dir = fs::temp_directory_path() / ("kav-bench-logon-" + std::to_string(getpid()));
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
            tEngine = Run({self, "--child", "logon", root}).seconds;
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
        RemoveTree(cRoot + "/Users/alice.kav.unmanaged");
    }
    std::printf("Logon of a stored profile onto an empty machine\n  logon  %s\n  cp -a  %s\n  ratio  %s  (target <= "
                "1.2x)\n",
                engine.Text("s").c_str(), cp.Text("s").c_str(), ratio.Text("x").c_str());
    RemoveTree(dir);
    return 0;
}
