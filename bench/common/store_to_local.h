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

// The host's one-minute load average, printed beside each round: a round run while other work
// held the cores is told apart from a slow one.
inline double LoadAverage() {
    double load = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    return load;
}

struct StoreToLocalBench {
    const char* name;   // names the scratch folder
    const char* verb;   // the child's timed verb
    const char* title;  // the result's heading
    const char* label;  // the system's side in the result
    std::vector<std::string> leftovers;  // below drives/C, removed after each round
    const char* floorVerb = nullptr;     // the child's verb for the platform's own copy, if any
    const char* treeArgs = "";           // the generator's arguments beside the folder
    double target = 1.2;                 // the goal of the ratio, as the result states it
    // A refresh after the timed verb, with the local profile it left: the child's verb that
    // changes part of the store (untimed), then the timed verb again. Printed against the first.
    const char* changeVerb = nullptr;
    const char* refreshVerb = nullptr;
    // The refresh's floor, run after it on the same trees: the child's verb that only lists both.
    const char* listVerb = nullptr;
    double refreshTarget = 0.1;
};

inline int StoreToLocalMain(int argc, char** argv, const StoreToLocalBench& b) {
    namespace fs = std::filesystem;
    const std::string self = fs::canonical("/proc/self/exe").string();
    size_t rounds = 5, warmup = 1;
    bool floor = false;
    unsigned long refreshPermille = b.changeVerb ? 10 : 0;  // of the stored files changed before a refresh
    std::string tree;
    fs::path dir = fs::temp_directory_path() / (std::string("kav-bench-") + b.name + "-" + std::to_string(getpid()));
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--tree") tree = argv[i + 1];
        if (a == "--dir") dir = argv[i + 1];
        if (a == "--rounds") rounds = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        if (a == "--warmup") warmup = std::strtoul(argv[i + 1], nullptr, 10);
        if (a == "--floor") floor = b.floorVerb && std::string(argv[i + 1]) != "0";
        if (a == "--refresh") refreshPermille = std::strtoul(argv[i + 1], nullptr, 10);
    }
    if (!b.changeVerb || !b.refreshVerb) refreshPermille = 0;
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
        if (std::system((gen + " " + b.treeArgs + " " + Quote(tree) + " >/dev/null").c_str()) != 0)
            Die("gen-profile-tree", gen);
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
    std::printf("tree: %zu files, %zu folders, %.1f MB; %zu rounds after %zu warm-up, fresh processes, page cache\n",
                files, folders, static_cast<double>(bytes) / 1e6, rounds, warmup);
    // CPU time (user + system) beside wall time, when the child prints its own ("cpu"): on a busy
    // host it is the steadier of the two. Each round's ratio compares two runs a few seconds
    // apart, in alternating order, so a change of load between rounds does not enter it.
    Stats mine, cp, ratio, mineCpu, cpCpu, ratioCpu, load, walk, walkCpu, overWalk, overWalkCpu;
    Stats mineFirst, mineLast, cpFirst, cpLast;  // by place in the round: shows any order effect
    Stats refresh, refreshCpu, overFirst, overFirstCpu, listing, listingCpu, overListing, overListingCpu;
    for (size_t r = 0; r < warmup + rounds; ++r) {
        const bool counted = r >= warmup;
        double tMine = 0, tCp = 0, cMine = -1, cCp = -1;
        // Each side starts from the same disk: only the store. An earlier side's gigabyte left
        // in place made whichever ran later up to twice as slow (its files' attribute blocks
        // and freshly written pages), so each side's output goes, and is synced away, before
        // the next side runs, outside its timing.
        auto settle = [&] {
            RemoveTree(cRoot + "/DstCp");
            for (const auto& left : b.leftovers) RemoveTree(cRoot + left);
            ::sync();
        };
        double tRefresh = 0, cRefresh = -1, tList = 0, cList = -1;
        auto runMine = [&] {
            settle();
            RunResult m = Run({self, "--child", b.verb, root});
            tMine = m.seconds;
            cMine = m.cpu;
            if (!refreshPermille) return;
            // The profile the timed verb left stays; another machine's logoff changed the store.
            Run({self, "--child", b.changeVerb, root, std::to_string(refreshPermille)});
            RunResult f = Run({self, "--child", b.refreshVerb, root});
            tRefresh = f.seconds;
            cRefresh = f.cpu;
            if (!b.listVerb) return;
            RunResult l = Run({self, "--child", b.listVerb, root});
            tList = l.seconds;
            cList = l.cpu;
        };
        auto runCp = [&] {
            settle();
            RunResult c = Run({"cp", "-a", store, cRoot + "/DstCp"});
            tCp = c.wall;
            cCp = c.childCpu;
        };
        double tWalk = 0, cWalk = -1;
        auto runWalk = [&] {
            if (!floor) return;
            settle();
            RunResult w = Run({self, "--child", b.floorVerb, root});
            tWalk = w.seconds;
            cWalk = w.cpu;
        };
        const double loadBefore = LoadAverage();
        if (r % 2) {
            runCp();
            runWalk();
            runMine();
        } else {
            runMine();
            runWalk();
            runCp();
        }
        const double roundLoad = (loadBefore + LoadAverage()) / 2;
        settle();
        std::printf("  %s %zu (%s first): %s %.3fs cpu %.3fs, cp -a %.3fs cpu %.3fs, ratio %.3fx cpu %.3fx, load %.1f\n",
                    counted ? "round" : "warm-up", counted ? r - warmup + 1 : r + 1, r % 2 ? "cp -a" : b.label,
                    b.label, tMine, cMine, tCp, cCp, tMine / tCp, cMine >= 0 ? cMine / cCp : -1.0, roundLoad);
        if (floor)
            std::printf("    platform walk %.3fs cpu %.3fs: %s over it %.3fx cpu %.3fx\n", tWalk, cWalk, b.label,
                        tMine / tWalk, cMine / cWalk);
        if (refreshPermille)
            std::printf(
                "    refresh (%.1f%% of the files changed) %.3fs cpu %.3fs: over the first %s %.3fx cpu "
                "%.3fx\n",
                static_cast<double>(refreshPermille) / 10, tRefresh, cRefresh, b.label, tRefresh / tMine,
                cRefresh / cMine);
        if (refreshPermille && b.listVerb)
            std::printf("    listing both trees %.3fs cpu %.3fs: refresh over it %.3fx cpu %.3fx\n", tList,
                        cList, tRefresh / tList, cRefresh / cList);
        std::fflush(stdout);
        if (!counted) continue;
        if (refreshPermille)
            refresh.Add(tRefresh), refreshCpu.Add(cRefresh), overFirst.Add(tRefresh / tMine),
                overFirstCpu.Add(cRefresh / cMine);
        if (refreshPermille && b.listVerb)
            listing.Add(tList), listingCpu.Add(cList), overListing.Add(tRefresh / tList),
                overListingCpu.Add(cRefresh / cList);
        if (floor) walk.Add(tWalk), walkCpu.Add(cWalk), overWalk.Add(tMine / tWalk), overWalkCpu.Add(cMine / cWalk);
        mine.Add(tMine), cp.Add(tCp), ratio.Add(tMine / tCp), load.Add(roundLoad);
        if (cMine >= 0) mineCpu.Add(cMine), cpCpu.Add(cCp), ratioCpu.Add(cMine / cCp);
        (r % 2 ? mineLast : mineFirst).Add(cMine >= 0 ? cMine : tMine);
        (r % 2 ? cpFirst : cpLast).Add(cMine >= 0 ? cCp : tCp);
    }
    std::printf("%s\n  %-6s %s\n  cp -a  %s\n  ratio  %s  (target <= %.1fx)\n", b.title, b.label,
                mine.Text("s").c_str(), cp.Text("s").c_str(), ratio.Text("x").c_str(), b.target);
    if (!mineCpu.v.empty())
        std::printf("  user + system CPU\n  %-6s %s\n  cp -a  %s\n  ratio  %s\n", b.label, mineCpu.Text("s").c_str(),
                    cpCpu.Text("s").c_str(), ratioCpu.Text("x").c_str());
    // The fastest run of each side is the one least disturbed by other work on the host.
    std::printf("  best against best: wall %.3fx", mine.At(0) / cp.At(0));
    if (!mineCpu.v.empty()) std::printf(", cpu %.3fx", mineCpu.At(0) / cpCpu.At(0));
    std::printf("\n  load average over the rounds: %s\n", load.Text("").c_str());
    if (!mineFirst.v.empty() && !mineLast.v.empty())
        std::printf("  order (%s medians): %s first %.3fs, last %.3fs; cp -a first %.3fs, last %.3fs\n",
                    mineCpu.v.empty() ? "wall" : "cpu", b.label, mineFirst.At(0.5), mineLast.At(0.5), cpFirst.At(0.5),
                    cpLast.At(0.5));
    if (floor)
        std::printf("  platform walk  %s (cpu %s)\n  %s / walk  %s (cpu %s)\n", walk.Text("s").c_str(),
                    walkCpu.Text("s").c_str(), b.label, overWalk.Text("x").c_str(), overWalkCpu.Text("x").c_str());
    if (refreshPermille)
        std::printf(
            "  refresh, %.1f%% of the stored files changed, the local profile present\n"
            "  refresh %s (cpu %s)\n  refresh / first %s  (cpu %s; target <= %.2fx)\n",
            static_cast<double>(refreshPermille) / 10, refresh.Text("s").c_str(),
            refreshCpu.Text("s").c_str(), overFirst.Text("x").c_str(), overFirstCpu.Text("x").c_str(),
            b.refreshTarget);
    if (refreshPermille && b.listVerb)
        std::printf("  listing both trees %s (cpu %s)\n  refresh / listing %s  (cpu %s)\n",
                    listing.Text("s").c_str(), listingCpu.Text("s").c_str(), overListing.Text("x").c_str(),
                    overListingCpu.Text("x").c_str());
    RemoveTree(dir);
    return 0;
}

}  // namespace kav::bench
