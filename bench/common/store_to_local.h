// The parent of the benchmarks that bring alice's stored profile onto an empty machine: one
// machine root with the profile-tree generator's tree imported into the store (by the child's
// "import" verb), then rounds of the child's timed verb side by side with `cp -a` of the stored
// tree, alternating which runs first, ratios printed.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sidebyside.h"
#include "boot/boot.h"

namespace kav::bench {

[[noreturn]] inline void Die(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s failed: %s\n", what, detail.c_str());
    std::exit(1);
}

inline void RemoveTree(const std::string& p) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
}

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

struct StoreToLocalBench {
    const char* name;   // names the scratch folder
    const char* verb;   // the child's timed verb
    const char* title;  // the result's heading
    const char* label;  // the system's side in the result
    std::vector<std::string> leftovers;  // below drives/C, removed after each round
};

inline int StoreToLocalMain(int argc, char** argv, const StoreToLocalBench& b) {
    namespace fs = std::filesystem;
    const std::string self = fs::canonical("/proc/self/exe").string();
    size_t rounds = 5;
    std::string tree;
    fs::path dir = fs::temp_directory_path() / (std::string("kav-bench-") + b.name + "-" + std::to_string(getpid()));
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
    // CPU time (user + system) beside wall time, when the child prints its own ("cpu"): on a busy
    // host it is the steadier of the two.
    Stats mine, cp, ratio, mineCpu, cpCpu, ratioCpu;
    for (size_t r = 0; r < rounds; ++r) {
        double tMine = 0, tCp = 0;
        auto runMine = [&] {
            ::sync();
            RunResult m = Run({self, "--child", b.verb, root});
            tMine = m.seconds;
            if (m.cpu >= 0) mineCpu.Add(m.cpu);
        };
        auto runCp = [&] {
            ::sync();
            RunResult c = Run({"cp", "-a", store, cRoot + "/DstCp"});
            tCp = c.wall;
            cpCpu.Add(c.childCpu);
        };
        if (r % 2) {
            runCp();
            runMine();
        } else {
            runMine();
            runCp();
        }
        mine.v.push_back(tMine), cp.v.push_back(tCp), ratio.v.push_back(tMine / tCp);
        if (mineCpu.v.size() == r + 1) ratioCpu.Add(mineCpu.v.back() / cpCpu.v.back());
        RemoveTree(cRoot + "/DstCp");
        for (const auto& left : b.leftovers) RemoveTree(cRoot + left);
    }
    std::printf("%s\n  %-6s %s\n  cp -a  %s\n  ratio  %s  (target <= 1.2x)\n", b.title, b.label, mine.Text("s").c_str(),
                cp.Text("s").c_str(), ratio.Text("x").c_str());
    if (!mineCpu.v.empty())
        std::printf("  user + system CPU\n  %-6s %s\n  cp -a  %s\n  ratio  %s\n", b.label, mineCpu.Text("s").c_str(),
                    cpCpu.Text("s").c_str(), ratioCpu.Text("x").c_str());
    RemoveTree(dir);
    return 0;
}

}  // namespace kav::bench
