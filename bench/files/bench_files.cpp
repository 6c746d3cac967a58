// Files benchmarks, each side by side with the host doing the same, in fresh processes, several
// rounds, min/median/max printed:
//   1. a profile-shaped tree (20,000 files, 1 GB, ~1,500 folders) copied through CopyFileW from a
//      list of its files, and through a folder walk with FindFirstFileW, against `cp -a`, both
//      in the page cache and synced (the time includes writing everything back);
//   2. 2,000 files created in one folder (and 500 and 8,000, to show the cost per file is flat);
//   3. open + query + close of every file of the tree against open + fstat + close, and against
//      the floor: a loop of the host calls the open's semantics need (FloorOpen);
//   4. GetFileAttributesExW of every file of the tree against lstat, and against its floor
//      (FloorAttributes: the stat and each folder's record of its entries' metadata; the child
//      mode floor-attr-names reads each name's header instead, for profiling by hand).
// Each prints user + system CPU time beside wall time: on a busy host the steadier figure.
// Usage: bench_files [--tree DIR] [--rounds R] [--dir D] [--only copy,create,open,attr] [--keep 1]
//   --keep 1: leave the machine, its imported tree and the lists in D (for profiling a child).
//   --tree: a tree to copy (one made by the project's profile-tree generator); without it a
//   tree of the same shape is generated here.
// The API side runs in a child process (this program with --child) that boots the machine first
// and times only the work; `cp -a` is timed around its process.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../common/sidebyside.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "files/files.h"

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::Run;
using kav::bench::RunResult;
using kav::bench::Seconds;
using kav::bench::Stats;

std::u16string W(const std::string& s) {
    std::u16string out;
    for (unsigned char c : s) out += static_cast<char16_t>(c);
    return out;
}

std::string N(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += static_cast<char>(c);
    return out;
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

[[noreturn]] void Die(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s failed: %s (%lu)\n", what, detail.c_str(), static_cast<unsigned long>(GetLastError()));
    std::exit(1);
}

// ---- Child: one measurement in a fresh process ---------------------------------------------

struct Booted {
    std::shared_ptr<kav::core::CMachine> machine;
    std::unique_ptr<kav::core::CThreadScope> scope;
};

Booted Boot(const std::string& root) {
    DWORD err = 0;
    Booted b;
    b.machine = kav::BootMachine(root, &err);
    if (!b.machine) Die("boot", root);
    b.scope = std::make_unique<kav::core::CThreadScope>(b.machine->SystemProcess());
    return b;
}

std::vector<std::string> ReadLines(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Lines "d <relative>" or "f <relative>", folders before what is in them.
void CopyList(const std::u16string& from, const std::u16string& to, const std::vector<std::string>& list) {
    if (!CreateDirectoryW(to.c_str(), nullptr)) Die("CreateDirectoryW", N(to));
    for (const auto& line : list) {
        std::u16string rel = W(line.substr(2));
        if (line[0] == 'd') {
            if (!CreateDirectoryW((to + u"\\" + rel).c_str(), nullptr)) Die("CreateDirectoryW", line);
        } else if (!CopyFileW((from + u"\\" + rel).c_str(), (to + u"\\" + rel).c_str(), FALSE)) {
            Die("CopyFileW", line);
        }
    }
}

// As a profile engine copies: list each folder, make its folders, copy its files.
void CopyWalk(const std::u16string& from, const std::u16string& to) {
    if (!CreateDirectoryW(to.c_str(), nullptr)) Die("CreateDirectoryW", N(to));
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((from + u"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) Die("FindFirstFileW", N(from));
    do {
        std::u16string name = fd.cFileName;
        if (name == u"." || name == u"..") continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            CopyWalk(from + u"\\" + name, to + u"\\" + name);
        else if (!CopyFileW((from + u"\\" + name).c_str(), (to + u"\\" + name).c_str(), FALSE))
            Die("CopyFileW", N(from + u"\\" + name));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

void CreateMany(const std::u16string& folder, size_t count) {
    if (!CreateDirectoryW(folder.c_str(), nullptr)) Die("CreateDirectoryW", N(folder));
    const char data[64] = "settings";
    for (size_t i = 0; i < count; ++i) {
        char name[48];
        std::snprintf(name, sizeof(name), "\\Item%06zu.dat", i);
        std::u16string p = folder + W(name);
        HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) Die("CreateFileW", N(p));
        DWORD n = 0;
        WriteFile(h, data, sizeof(data), &n, nullptr);
        CloseHandle(h);
    }
}

// The names are widened before the clock starts, as the host side's are ready to pass.
std::vector<std::u16string> Widened(const std::vector<std::string>& paths) {
    std::vector<std::u16string> out;
    for (const auto& p : paths) out.push_back(W(p));
    return out;
}

void OpenQueryApi(const std::vector<std::u16string>& paths) {
    for (const auto& w : paths) {
        HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) Die("CreateFileW", N(w));
        BY_HANDLE_FILE_INFORMATION info;
        GetFileInformationByHandle(h, &info);
        CloseHandle(h);
    }
}

void OpenQueryPosix(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) Die("open", p);
        struct stat st;
        ::fstat(fd, &st);
        ::close(fd);
    }
}

// The floor of open + query + close: the host calls an open of an existing file for reading
// needs to keep its semantics, with nothing of ours around them. Per file:
//   open (O_NOFOLLOW: a link is the resolver's to follow);
//   the tag check before any share lock (a reparse answer must neither fail on nor block the
//   file's opens): the metadata header read on a first pass, where nothing is cached; a stat on
//   later passes, whose change time tells whether the cached metadata still holds;
//   the share mode: our bytes taken, then the conflicting ones tested (two lock calls);
//   a stat after the locks (a file deleted while it was opened must not be held; its change
//   time keeps the metadata read);
//   the query's stat (it reports the file as it is now); close.
// Lock bytes and attribute name as the file layer uses them.
constexpr off_t kFloorLockBase = 0x7FFFFFFF00000000LL;

void FloorOpen(const std::vector<std::string>& paths, bool firstPass) {
    char meta[1024];
    for (const auto& p : paths) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) Die("open", p);
        struct stat st;
        if (firstPass)
            ::fgetxattr(fd, "user.kav.meta", meta, sizeof(meta));
        else
            ::fstat(fd, &st);
        struct flock take = {};
        take.l_type = F_RDLCK, take.l_whence = SEEK_SET, take.l_start = kFloorLockBase, take.l_len = 4;
        ::fcntl(fd, F_OFD_SETLK, &take);
        struct flock test = {};
        test.l_type = F_WRLCK, test.l_whence = SEEK_SET, test.l_start = kFloorLockBase + 4, test.l_len = 3;
        ::fcntl(fd, F_OFD_GETLK, &test);
        ::fstat(fd, &st);
        ::fstat(fd, &st);
        ::close(fd);
    }
}

void AttributesApi(const std::vector<std::u16string>& paths) {
    for (const auto& w : paths) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) Die("GetFileAttributesExW", N(w));
    }
}

void AttributesPosix(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) Die("lstat", p);
    }
}

// The floor of GetFileAttributesExW: the name's stat, and on a first pass the metadata
// (attributes, creation time, the descriptor's digest for the read-attributes check): the
// header of each name (`perName`), or the record of its folder's entries, read once as a pass
// enters the folder, which the file layer reads in a fresh process once a walk is under way.
// Later passes take the metadata from what the stat's change time shows is unchanged. The
// folders' listings a name in another case needs are left out: the floor names files as stored.
void FloorAttributes(const std::vector<std::string>& paths, bool firstPass, bool perName) {
    static char meta[64 * 1024];
    std::string folder;
    for (const auto& p : paths) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) Die("lstat", p);
        if (!firstPass) continue;
        if (perName) {
            ::lgetxattr(p.c_str(), "user.kav.meta", meta, sizeof(meta));
            continue;
        }
        const size_t slash = p.rfind('/');
        if (p.compare(0, slash, folder) == 0 && folder.size() == slash) continue;
        folder.assign(p, 0, slash);
        ::lgetxattr(folder.c_str(), "user.kav.index", meta, sizeof(meta));
    }
}

// System seconds of this process so far: the kernel's part of the CPU time.
double SystemSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

// Prints "seconds S" and "cpu C" (user + system seconds of the work) on stdout, and "seconds2",
// "cpu2" for a second pass; "sys", "sys2" the system part, for profiling a child by hand.
int Child(int argc, char** argv) {
    const std::string mode = argv[2];
    struct Timed {
        double wall = -1, cpu = -1, sys = -1;
    };
    auto timed = [](const std::function<void()>& fn, bool synced) {
        const double c0 = kav::bench::CpuSeconds(), s0 = SystemSeconds();
        auto t0 = Clock::now();
        fn();
        if (synced) ::sync();
        return Timed{Seconds(t0, Clock::now()), kav::bench::CpuSeconds() - c0, SystemSeconds() - s0};
    };
    auto print = [](const Timed& a, const Timed& b) {
        std::printf("seconds %.6f\ncpu %.6f\nsys %.6f\n", a.wall, a.cpu, a.sys);
        if (b.wall >= 0) std::printf("seconds2 %.6f\ncpu2 %.6f\nsys2 %.6f\n", b.wall, b.cpu, b.sys);
    };
    if (mode == "posix-open" && argc >= 4) {
        auto paths = ReadLines(argv[3]);
        Timed a = timed([&] { OpenQueryPosix(paths); }, false);
        Timed b = timed([&] { OpenQueryPosix(paths); }, false);
        print(a, b);
        return 0;
    }
    if (mode == "floor-open" && argc >= 4) {
        auto paths = ReadLines(argv[3]);
        Timed a = timed([&] { FloorOpen(paths, true); }, false);
        Timed b = timed([&] { FloorOpen(paths, false); }, false);
        print(a, b);
        return 0;
    }
    if ((mode == "posix-attr" || mode == "floor-attr" || mode == "floor-attr-names") && argc >= 4) {
        auto paths = ReadLines(argv[3]);
        const bool floor = mode != "posix-attr", perName = mode == "floor-attr-names";
        Timed a = timed([&] { floor ? FloorAttributes(paths, true, perName) : AttributesPosix(paths); }, false);
        Timed b = timed([&] { floor ? FloorAttributes(paths, false, perName) : AttributesPosix(paths); }, false);
        print(a, b);
        return 0;
    }
    if (argc < 4) return 2;
    Booted b = Boot(argv[3]);
    Timed s, s2;
    if ((mode == "copy-list" || mode == "copy-list-sync") && argc >= 7) {
        auto list = ReadLines(argv[6]);
        s = timed([&] { CopyList(W(argv[4]), W(argv[5]), list); }, mode == "copy-list-sync");
    } else if ((mode == "copy-walk" || mode == "copy-walk-sync") && argc >= 6) {
        s = timed([&] { CopyWalk(W(argv[4]), W(argv[5])); }, mode == "copy-walk-sync");
    } else if (mode == "create" && argc >= 6) {
        s = timed([&] { CreateMany(W(argv[4]), std::strtoul(argv[5], nullptr, 10)); }, false);
    } else if (mode == "open" && argc >= 5) {
        auto paths = Widened(ReadLines(argv[4]));
        s = timed([&] { OpenQueryApi(paths); }, false);
        s2 = timed([&] { OpenQueryApi(paths); }, false);
    } else if (mode == "attr" && argc >= 5) {
        auto paths = Widened(ReadLines(argv[4]));
        s = timed([&] { AttributesApi(paths); }, false);
        s2 = timed([&] { AttributesApi(paths); }, false);
    } else {
        return 2;
    }
    print(s, s2);
    kav::ShutdownMachine(b.machine);
    return 0;
}

// ---- Parent --------------------------------------------------------------------------------

std::string g_self;



void RemoveTree(const std::string& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// A tree of the profile's shape: 85% small files, 14% medium, 1% large, scaled to the total,
// over a few dozen folders one to three levels deep below them. Deterministic.
void GenerateTree(const std::string& dest, size_t files, uint64_t bytes) {
    static const char* kFolders[] = {
        "AppData/Roaming/Shell/Start Menu/Programs", "AppData/Roaming/Shell/Recent",
        "AppData/Roaming/Editor/Recent", "AppData/Roaming/Browser/Profiles/main",
        "AppData/Roaming/Tools/App/Settings", "AppData/Local/Shell/WebCache",
        "AppData/Local/Shell/Explorer", "AppData/Local/Browser/User Data/Default/Cache",
        "AppData/Local/Temp", "AppData/LocalLow/Tools", "Desktop", "Documents/Projects/2026",
        "Documents/Letters", "Downloads", "Pictures/Camera Roll", "Music", "Videos", "Favorites",
        "Contacts", "Links", "Saved Games"};
    static const char* kExt[] = {".txt", ".docx", ".xlsx", ".lnk", ".ini", ".xml",
                                 ".json", ".dat", ".jpg", ".pdf", ".tmp"};
    std::mt19937_64 rng(1);
    std::vector<uint64_t> sizes;
    uint64_t sum = 0;
    for (size_t i = 0; i < files; ++i) {
        double r = std::uniform_real_distribution<double>(0, 1)(rng);
        uint64_t s = r < 0.85   ? rng() % (16 << 10)
                     : r < 0.99 ? (16 << 10) + rng() % ((1 << 20) - (16 << 10))
                                : (1 << 20) + rng() % ((64 << 20) - (1 << 20));
        sizes.push_back(s);
        sum += s;
    }
    std::string block(1 << 16, '\0');
    for (auto& c : block) c = static_cast<char>(rng());
    for (size_t i = 0; i < files; ++i) {
        uint64_t size = static_cast<uint64_t>(static_cast<double>(sizes[i]) * static_cast<double>(bytes) /
                                              static_cast<double>(std::max<uint64_t>(sum, 1)));
        std::string folder = dest + "/" + kFolders[rng() % std::size(kFolders)];
        for (size_t d = rng() % 3; d > 0; --d) folder += "/d" + std::to_string(rng() % 8);
        fs::create_directories(folder);
        char name[32];
        std::snprintf(name, sizeof(name), "/file%06zu", i);
        std::ofstream out(folder + name + kExt[rng() % std::size(kExt)], std::ios::binary);
        for (uint64_t left = size; left;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
}

// Folders first (in walk order), then files, relative to `root`.
void ListTree(const std::string& root, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    std::vector<fs::path> all;
    for (auto& e : fs::recursive_directory_iterator(root)) all.push_back(e.path());
    std::sort(all.begin(), all.end());
    for (auto& p : all) {
        std::string rel = fs::relative(p, root).string();
        std::replace(rel.begin(), rel.end(), '/', '\\');
        (fs::is_directory(p) ? dirs : files).push_back(rel);
    }
}

void PrintPair(const char* what, const Stats& api, const Stats& host, const Stats& ratio, const char* hostName,
               const char* target) {
    std::printf("%s\n  api   %s\n  %-5s %s\n  ratio %s  %s\n", what, api.Text().c_str(), hostName,
                host.Text().c_str(), ratio.Text("x").c_str(), target);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") return Child(argc, argv);
    g_self = fs::canonical("/proc/self/exe").string();
    size_t rounds = 5;
    std::string tree, only = "copy,create,open,attr";
    bool keep = false;
    fs::path dir = fs::temp_directory_path() / ("kav-bench-files-" + std::to_string(getpid()));
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--tree")
            tree = argv[i + 1];
        else if (a == "--dir")
            dir = argv[i + 1];
        else if (a == "--rounds")
            rounds = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        else if (a == "--only")
            only = argv[i + 1];
        else if (a == "--keep")
            keep = std::string(argv[i + 1]) == "1";
    }
    auto wants = [&](const char* part) { return only.find(part) != std::string::npos; };
    RemoveTree(dir);
    const std::string root = (dir / "PC1").string();
    fs::create_directories(root);
    std::ofstream(root + "/machine.ini") << "[machine]\nComputerName=BENCH\n";
    const std::string cRoot = root + "/drives/C";
    {
        // First boot makes the machine's folders and hives, outside every measurement.
        Booted b = Boot(root);
        kav::ShutdownMachine(b.machine);
    }

    // The source tree, laid on the host, then brought in through the API once so that its files
    // carry their metadata as a profile kept by the machine does.
    const std::string hostSrc = (dir / "src").string();
    if (!tree.empty()) {
        if (std::system(("cp -a '" + tree + "' '" + hostSrc + "'").c_str()) != 0) Die("cp", tree);
    } else {
        GenerateTree(hostSrc, 20000, 1ull << 30);
    }
    fs::create_directories(cRoot + "/Import");
    if (std::system(("cp -a '" + hostSrc + "' '" + cRoot + "/Import/Profile'").c_str()) != 0) Die("cp", hostSrc);
    std::vector<std::string> dirs, files;
    ListTree(cRoot + "/Import/Profile", dirs, files);
    const std::string listFile = (dir / "list.txt").string();
    {
        std::ofstream out(listFile);
        for (auto& d : dirs) out << "d " << d << "\n";
        for (auto& f : files) out << "f " << f << "\n";
    }
    Run({g_self, "--child", "copy-list", root, "C:\\Import\\Profile", "C:\\Profile", listFile});
    RemoveTree(cRoot + "/Import");
    uint64_t bytes = 0;
    for (auto& e : fs::recursive_directory_iterator(cRoot + "/Profile"))
        if (e.is_regular_file()) bytes += e.file_size();
    std::printf("tree: %zu files, %zu folders, %.1f MB; %zu rounds, fresh processes\n", files.size(),
                dirs.size(), static_cast<double>(bytes) / 1e6, rounds);
    ::sync();

    if (wants("copy")) {
        for (bool synced : {false, true}) {
            // Wall time, and user + system CPU time, which waiting for a core on a busy host does
            // not inflate (the sync's write-back is the kernel's, in neither).
            Stats cp, list, walk, rList, rWalk, cpCpu, listCpu, walkCpu, rListCpu, rWalkCpu;
            for (size_t r = 0; r < rounds; ++r) {
                RunResult tCp, tList, tWalk;
                auto runCp = [&] {
                    ::sync();
                    std::string cmd = "cp -a '" + cRoot + "/Profile' '" + cRoot + "/DstCp'" + (synced ? " && sync" : "");
                    tCp = Run({"sh", "-c", cmd});
                };
                auto runList = [&] {
                    ::sync();
                    tList = Run({g_self, "--child", synced ? "copy-list-sync" : "copy-list", root, "C:\\Profile",
                                 "C:\\DstList", listFile});
                };
                auto runWalk = [&] {
                    ::sync();
                    tWalk = Run({g_self, "--child", synced ? "copy-walk-sync" : "copy-walk", root, "C:\\Profile",
                                 "C:\\DstWalk"});
                };
                // Rotate the order so no side always runs first.
                std::vector<std::function<void()>> order{runCp, runList, runWalk};
                std::rotate(order.begin(), order.begin() + static_cast<long>(r % 3), order.end());
                for (auto& f : order) f();
                cp.Add(tCp.wall), list.Add(tList.seconds), walk.Add(tWalk.seconds);
                rList.Add(tList.seconds / tCp.wall), rWalk.Add(tWalk.seconds / tCp.wall);
                cpCpu.Add(tCp.childCpu), listCpu.Add(tList.cpu), walkCpu.Add(tWalk.cpu);
                rListCpu.Add(tList.cpu / tCp.childCpu), rWalkCpu.Add(tWalk.cpu / tCp.childCpu);
                for (const char* d : {"/DstCp", "/DstList", "/DstWalk"}) RemoveTree(cRoot + d);
            }
            const char* how = synced ? "synced" : "page cache";
            std::string a = std::string("copy tree, CopyFileW from a list (") + how + ")";
            std::string b = std::string("copy tree, FindFirstFileW walk + CopyFileW (") + how + ")";
            PrintPair(a.c_str(), list, cp, rList, "cp -a", "(target <= 1.2x)");
            PrintPair("  user + system CPU", listCpu, cpCpu, rListCpu, "cp -a", "");
            PrintPair(b.c_str(), walk, cp, rWalk, "cp -a", "(target <= 1.2x)");
            PrintPair("  user + system CPU", walkCpu, cpCpu, rWalkCpu, "cp -a", "");
        }
    }

    if (wants("create")) {
        std::printf("create N files in one folder (CreateFileW CREATE_NEW + 64-byte write + close), per file:\n");
        Stats perFile[3];
        const size_t counts[3] = {500, 2000, 8000};
        for (size_t r = 0; r < rounds; ++r) {
            for (int k = 0; k < 3; ++k) {
                std::string folder = "C:\\Create" + std::to_string(counts[k]);
                double s = Run({g_self, "--child", "create", root, folder, std::to_string(counts[k])}).seconds;
                perFile[k].Add(s * 1e6 / static_cast<double>(counts[k]));
                RemoveTree(cRoot + "/Create" + std::to_string(counts[k]));
            }
        }
        for (int k = 0; k < 3; ++k)
            std::printf("  %5zu files: %s\n", counts[k], perFile[k].Text("us").c_str());
        std::printf("  8000 vs 500 per file (medians): %.2fx (linear: ~1x)\n", perFile[2].At(0.5) / perFile[0].At(0.5));
    }

    // open + query + close and GetFileAttributesExW: the API, the host's plain call and the floor
    // loop, each in a fresh process, the order rotated each round; the ratios the goals are on.
    const std::string winList = (dir / "open-win.txt").string(), hostList = (dir / "open-host.txt").string();
    if (wants("open") || wants("attr")) {
        std::ofstream w(winList), h(hostList);
        for (auto& f : files) {
            w << Lower("C:\\Profile\\" + f) << "\n";
            std::string host = f;
            std::replace(host.begin(), host.end(), '\\', '/');
            h << cRoot << "/Profile/" << host << "\n";
        }
    }
    struct Side {
        Stats wall[2], cpu[2];
    };
    struct Ratios {
        Stats wall[2], cpu[2];
    };
    auto threeWay = [&](const char* apiMode, const char* hostMode, const char* floorMode, const std::string& title,
                        const char* hostName, const char* hostTarget, const char* floorTarget[2]) {
        Side api, host, floor;
        Ratios toHost, toFloor, floorToHost;
        for (size_t r = 0; r < rounds; ++r) {
            RunResult a, p, f;
            std::vector<std::function<void()>> order{
                [&] { a = Run({g_self, "--child", apiMode, root, winList}); },
                [&] { p = Run({g_self, "--child", hostMode, hostList}); },
                [&] { f = Run({g_self, "--child", floorMode, hostList}); }};
            std::rotate(order.begin(), order.begin() + static_cast<long>(r % 3), order.end());
            for (auto& fn : order) fn();
            const double aw[2] = {a.seconds, a.seconds2}, pw[2] = {p.seconds, p.seconds2},
                         fw[2] = {f.seconds, f.seconds2};
            const double ac[2] = {a.cpu, a.cpu2}, pc[2] = {p.cpu, p.cpu2}, fc[2] = {f.cpu, f.cpu2};
            for (int k = 0; k < 2; ++k) {
                api.wall[k].Add(aw[k]), host.wall[k].Add(pw[k]), floor.wall[k].Add(fw[k]);
                api.cpu[k].Add(ac[k]), host.cpu[k].Add(pc[k]), floor.cpu[k].Add(fc[k]);
                toHost.wall[k].Add(aw[k] / pw[k]), toHost.cpu[k].Add(ac[k] / pc[k]);
                toFloor.wall[k].Add(aw[k] / fw[k]), toFloor.cpu[k].Add(ac[k] / fc[k]);
                floorToHost.wall[k].Add(fw[k] / pw[k]), floorToHost.cpu[k].Add(fc[k] / pc[k]);
            }
        }
        const char* passName[2] = {"first pass in a fresh process", "second pass"};
        for (int k = 0; k < 2; ++k) {
            std::printf("%s, %s\n", title.c_str(), passName[k]);
            std::printf("  wall  api   %s\n        %-5s %s\n        floor %s\n", api.wall[k].Text().c_str(), hostName,
                        host.wall[k].Text().c_str(), floor.wall[k].Text().c_str());
            std::printf("  cpu   api   %s\n        %-5s %s\n        floor %s\n", api.cpu[k].Text().c_str(), hostName,
                        host.cpu[k].Text().c_str(), floor.cpu[k].Text().c_str());
            std::printf("  api / floor    wall %s  cpu %s  %s\n", toFloor.wall[k].Text("x").c_str(),
                        toFloor.cpu[k].Text("x").c_str(), floorTarget[k]);
            std::printf("  api / %-5s    wall %s  cpu %s  %s\n", hostName, toHost.wall[k].Text("x").c_str(),
                        toHost.cpu[k].Text("x").c_str(), hostTarget);
            std::printf("  floor / %-5s  wall %s  cpu %s\n", hostName, floorToHost.wall[k].Text("x").c_str(),
                        floorToHost.cpu[k].Text("x").c_str());
            std::fflush(stdout);
        }
    };
    if (wants("open")) {
        const char* targets[2] = {"(target <= 1.2x)", "(target <= 1.1x)"};
        threeWay("open", "posix-open", "floor-open",
                 "open + query + close, " + std::to_string(files.size()) + " files, lower-cased names", "posix", "",
                 targets);
    }
    if (wants("attr")) {
        const char* targets[2] = {"", ""};
        threeWay("attr", "posix-attr", "floor-attr",
                 "GetFileAttributesExW, " + std::to_string(files.size()) + " files, lower-cased names", "lstat",
                 "(target <= 2x)", targets);
    }
    if (!keep) RemoveTree(dir.string());
    return 0;
}
