// Hive benchmark, each measurement in a fresh process, several runs side by side, min / median /
// max: the load and walk of a generated hive of 200,000 keys and 500,000 values (about 50 MB)
// by our reader and by libhivex, with the CPU time and peak memory of each (ours three times:
// walking the cells of the loaded image, decoding a key node for every key, and RegLoadKeyW with
// a walk of every key and value through the API, as a merge of hives reads); the load and walk
// through the API of a hive left dirty with its logs (the shared fixture a write cut short left,
// its logs replayed at load) against libhivex's walk of the same file and of the hive replayed
// (the same keys as ours), with the host writes and flushes the load made; and through a booted
// machine, RegLoadKeyW, the change of 1,000 (and of 10) keys spread over the hive and the RegFlushKey
// that writes them (changed cells in place, through a log whose size shows the pages written),
// with its CPU time. Prints the ratios, against libhivex on the generated file and on a fresh
// copy of it made as the API walk's machine makes its own (every copy written as the generated
// file is, see PlaceCopy), and last the two goals' rows.
// Usage: bench_registry_hive [DIR [RUNS [all|flush|rows [BASELINE]]]] (the hive is written in
//        DIR, default the temp folder; "flush" measures the flushes alone, "rows" the goals' rows
//        alone; BASELINE, another build of this program, runs our sides of the rows in turn with
//        ours, so that two builds meet the same load);
//        bench_registry_hive --generate FILE | --ours FILE | --ours-tree FILE | --hivex FILE |
//        --hivex-copy DIR FILE | --api-walk DIR FILE | --dirty-walk DIR FILE (one step, for
//        profiling; FILE's .LOG1 and .LOG2 go with it).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "core/core.h"
#include "core/faultplan.h"
#include "registry/hive/hivelog.h"
#include "registry/hive/regf.h"
#include "registry/registry.h"
#include "security/security.h"

#ifdef KAV_HAVE_HIVEX
#include <hivex.h>
#endif

using namespace kav::registry;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGroups = 100;
constexpr int kKeysPerGroup = 2000;  // 200,000 keys below the groups

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

size_t HeapBytes() {
    return mallinfo2().uordblks + mallinfo2().hblkhd;
}

std::shared_ptr<KeyNode> Generate(size_t& keys, size_t& values) {
    auto root = std::make_shared<KeyNode>();
    root->name = u"BenchRoot";
    root->lastWrite = 133000000000000000LL;
    keys = values = 0;
    std::vector<BYTE> blob(300);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<BYTE>(i * 31);
    for (int g = 0; g < kGroups; ++g) {
        auto group = std::make_shared<KeyNode>();
        group->name = u"Group" + std::u16string(1, u'A' + g / 26 % 26) + std::u16string(1, u'a' + g % 26);
        group->lastWrite = root->lastWrite + g;
        for (int k = 0; k < kKeysPerGroup; ++k) {
            auto key = std::make_shared<KeyNode>();
            std::string name = "Setting-" + std::to_string(k);
            key->name.assign(name.begin(), name.end());
            key->lastWrite = group->lastWrite + k;
            int nvalues = (k % 2 == 0) ? 2 : 3;  // 2.5 values per key on average
            for (int v = 0; v < nvalues; ++v) {
                KeyValue value;
                std::string vn = "Value" + std::to_string(v);
                value.name.assign(vn.begin(), vn.end());
                if (v == 0) {
                    value.type = 4;
                    value.data = {static_cast<BYTE>(k), static_cast<BYTE>(k >> 8), 0, 0};
                } else if (v == 1) {
                    std::u16string text = u"C:\\A\\" + key->name;
                    value.type = 1;
                    value.data.assign(reinterpret_cast<const BYTE*>(text.c_str()),
                                      reinterpret_cast<const BYTE*>(text.c_str() + text.size() + 1));
                } else {
                    value.type = 3;
                    value.data.assign(blob.begin(), blob.begin() + 8 + (k % 24));
                }
                key->Values().push_back(std::move(value));
                ++values;
            }
            group->Subkeys()[FoldName(key->name)] = std::move(key);
            ++keys;
        }
        root->Subkeys()[FoldName(group->name)] = std::move(group);
        ++keys;
    }
    return root;
}

struct Walk {
    size_t keys = 0, values = 0, bytes = 0;
};

Walk WalkTree(const KeyNode& node) {
    Walk w;
    std::function<void(const KeyNode&)> visit = [&](const KeyNode& k) {
        ++w.keys;
        w.bytes += k.name.size();
        for (const auto& v : k.Values()) {
            ++w.values;
            w.bytes += v.name.size() + v.data.size();
        }
        for (const auto& [folded, child] : k.Subkeys()) visit(*child);
    };
    visit(node);
    return w;
}

// The walk a reader of a loaded hive makes without keeping what it reads, as libhivex's visit
// does: names and data decoded from the cells into buffers reused from key to key.
Walk WalkImage(const hive::CHiveImage& image) {
    Walk w;
    std::u16string name;
    KeyValue value;
    std::function<void(DWORD)> visit = [&](DWORD cell) {
        ++w.keys;
        image.ReadName(cell, name);
        w.bytes += name.size();
        for (size_t i = 0, n = image.ValueCount(cell); i < n; ++i) {
            image.ReadValue(cell, i, value);
            ++w.values;
            w.bytes += value.name.size() + value.data.size();
        }
        std::vector<DWORD> children;
        image.SubkeyCells(cell, children);
        for (DWORD child : children) visit(child);
    };
    visit(image.RootCell());
    return w;
}

#ifdef KAV_HAVE_HIVEX
Walk WalkHivex(hive_h* h) {
    Walk w;
    std::function<void(hive_node_h)> visit = [&](hive_node_h node) {
        ++w.keys;
        char* name = hivex_node_name(h, node);
        w.bytes += name ? strlen(name) : 0;
        free(name);
        hive_value_h* vals = hivex_node_values(h, node);
        for (size_t i = 0; vals && vals[i]; ++i) {
            ++w.values;
            char* key = hivex_value_key(h, vals[i]);
            w.bytes += key ? strlen(key) : 0;
            free(key);
            hive_type t;
            size_t len = 0;
            char* data = hivex_value_value(h, vals[i], &t, &len);
            w.bytes += len;
            free(data);
        }
        free(vals);
        hive_node_h* kids = hivex_node_children(h, node);
        for (size_t i = 0; kids && kids[i]; ++i) visit(kids[i]);
        free(kids);
    };
    visit(hivex_root(h));
    return w;
}
#endif

// Walks a key through the Win32 API, reading every value's data into one buffer for the walk.
void WalkApi(HKEY key, Walk& w, std::vector<BYTE>& data) {
    ++w.keys;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256, type = 0, cb = static_cast<DWORD>(data.size());
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, data.data(), &cb) != ERROR_SUCCESS) break;
        ++w.values;
        w.bytes += cch + cb;
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        WalkApi(child, w, data);
        RegCloseKey(child);
    }
}

// The walk a reader of the whole registry makes through the API, as a merge of two hives does:
// each key's counts and longest lengths first, then every value into buffers sized by them,
// then every subkey opened and walked.
void WalkApiFull(HKEY key, Walk& w, std::vector<WCHAR>& name, std::vector<BYTE>& data) {
    ++w.keys;
    DWORD subkeys = 0, maxSubkey = 0, values = 0, maxValueName = 0, maxValue = 0;
    FILETIME written{};
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values,
                         &maxValueName, &maxValue, nullptr, &written) != ERROR_SUCCESS)
        return;
    name.resize(std::max<size_t>({name.size(), maxSubkey + 1, maxValueName + 1}));
    data.resize(std::max<size_t>(data.size(), maxValue));
    for (DWORD i = 0; i < values; ++i) {
        DWORD cch = static_cast<DWORD>(name.size()), type = 0, cb = static_cast<DWORD>(data.size());
        if (RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, data.data(), &cb) != ERROR_SUCCESS)
            break;
        ++w.values;
        w.bytes += cch + cb;
    }
    for (DWORD i = 0; i < subkeys; ++i) {
        DWORD cch = static_cast<DWORD>(name.size());
        if (RegEnumKeyExW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, &written) != ERROR_SUCCESS)
            break;
        w.bytes += cch;
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, name.data(), 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        WalkApiFull(child, w, name, data);
        RegCloseKey(child);
    }
}

void EnableHivePrivileges() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    for (const char16_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME}) {
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid))
            AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
    }
    CloseHandle(token);
}

// User + system CPU time of this process so far: on a loaded machine a steadier measure than
// wall time, as waiting for a core is not counted.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// As a hive load reads its file: into memory not cleared first.
hive::HiveBytes ReadFile(const std::filesystem::path& file) {
    hive::HiveBytes bytes = hive::HiveBytes::Allocate(std::filesystem::file_size(file));
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data.get()), static_cast<std::streamsize>(bytes.size));
    return bytes;
}

// Child: our reader as a hive load uses it, the file read once and checked whole, then walked
// from its cells. Prints "seconds peak-KB heap-bytes-per-key keys values".
int RunOurs(const std::filesystem::path& file) {
    size_t heapBefore = HeapBytes();
    auto t0 = Clock::now();
    double c0 = CpuSeconds();
    std::shared_ptr<const hive::CHiveImage> image;
    if (hive::CHiveImage::Open(ReadFile(file), image) != ERROR_SUCCESS) return 1;
    Walk w = WalkImage(*image);
    double seconds = Seconds(t0);
    double perKey = static_cast<double>(HeapBytes() - heapBefore) / static_cast<double>(w.keys);
    printf("%.4f %ld %.0f %zu %zu %.4f\n", seconds, PeakRssKb(), perKey, w.keys, w.values, CpuSeconds() - c0);
    return 0;
}

// Child: the same file decoded into a key node for every key, with its values (what a walk
// through the API leaves behind). Same output.
int RunOursTree(const std::filesystem::path& file) {
    size_t heapBefore = HeapBytes();
    auto t0 = Clock::now();
    double c0 = CpuSeconds();
    std::shared_ptr<KeyNode> root;
    if (hive::LoadHiveImage(ReadFile(file), root) != ERROR_SUCCESS) return 1;
    Walk w = WalkTree(*root);
    double seconds = Seconds(t0);
    double perKey = static_cast<double>(HeapBytes() - heapBefore) / static_cast<double>(w.keys);
    printf("%.4f %ld %.0f %zu %zu %.4f\n", seconds, PeakRssKb(), perKey, w.keys, w.values, CpuSeconds() - c0);
    return 0;
}

// A copy of `from` written in 1 MB writes, as the generated hive is written (in one). How a file
// was written decides how the host caches it, and so what a reader mapping it pays: a file
// written in big writes sits in large cache folios, which a mapping takes a few at a time and,
// where aligned, in 2 MB page-table entries; a copy made by the kernel's own copy
// (copy_file_range, sendfile) sits in 4 KB folios: 12,600 entries for the 50 MB hive, and a
// walk over them misses the TLB far more often. Every reader here meets files placed this way,
// so that neither side alone has the cheaper state.
void PlaceCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(size_t{1} << 20);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
        out.write(chunk.data(), in.gcount());
}

#ifdef KAV_HAVE_HIVEX
int RunHivex(const std::filesystem::path& file) {
    auto t0 = Clock::now();
    double c0 = CpuSeconds();
    hive_h* h = hivex_open(file.c_str(), 0);
    if (!h) return 1;
    Walk w = WalkHivex(h);
    hivex_close(h);
    printf("%.6f %ld 0 %zu %zu %.6f\n", Seconds(t0), PeakRssKb(), w.keys, w.values, CpuSeconds() - c0);
    return 0;
}

// Child: libhivex on a copy of `file` made as the API walk's machine makes its own (not timed),
// so that both readers meet a file written the same way.
int RunHivexOnCopy(const std::filesystem::path& dir, const std::filesystem::path& file) {
    auto copy = dir / ("kav_bench_hivex_" + std::to_string(getpid()) + ".dat");
    std::filesystem::remove(copy);
    PlaceCopy(file, copy);
    int rc = RunHivex(copy);
    std::filesystem::remove(copy);
    return rc;
}
#endif

// Runs `body` in a process of a freshly booted machine (the boot not counted) whose C:\\bench.dat
// is a copy of `file`, with the hive privileges enabled; the machine is removed afterwards.
int OnBenchMachine(const std::filesystem::path& dir, const std::filesystem::path& file,
                   const std::function<int(const std::filesystem::path& root)>& body,
                   std::shared_ptr<kav::core::CMachine>* booted = nullptr) {
    auto root = dir / ("kav_bench_machine_" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "drives" / "C");
    std::ofstream(root / "machine.ini") << "[machine]\nComputerName=BENCH\nClock=virtual\n"
                                           "[registry]\nLazyFlushMs=86400000\n";
    PlaceCopy(file, root / "drives" / "C" / "bench.dat");
    for (const char* log : {".LOG1", ".LOG2"})  // a dirty hive's logs go with it
        if (std::filesystem::exists(file.string() + log))
            PlaceCopy(file.string() + log, root / "drives" / "C" / ("bench.dat" + std::string(log)));
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) return 1;
    if (booted) *booted = machine;
    int rc = 1;
    {
        kav::core::CThreadScope scope(
            machine->CreateProcessObject(kav::core::ProcessParams{u"C:\\bench.exe"}));
        EnableHivePrivileges();
        rc = body(root);
    }
    if (booted) booted->reset();
    kav::ShutdownMachine(machine);
    machine.reset();
    std::filesystem::remove_all(root);
    return rc;
}

// Child: through a booted machine, load, walk, change `changes` keys spread over the hive,
// flush, unload. Prints "load-seconds flush-seconds log-bytes unload-seconds peak-KB
// flush-cpu-seconds".
int RunApi(const std::filesystem::path& dir, const std::filesystem::path& file, int changes) {
    return OnBenchMachine(dir, file, [&](const std::filesystem::path& root) {
        int rc = 1;
        auto t0 = Clock::now();
        HKEY key = nullptr;
        if (RegLoadKeyW(HKEY_USERS, u"Bench", u"C:\\bench.dat") == ERROR_SUCCESS &&
            RegOpenKeyExW(HKEY_USERS, u"Bench", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            Walk w;
            std::vector<BYTE> data(1 << 16);
            WalkApi(key, w, data);
            double load = Seconds(t0);
            for (int i = 0; i < changes; ++i) {
                int g = i % kGroups, k = (i * 197) % kKeysPerGroup;
                std::u16string path = u"Group" + std::u16string(1, u'A' + g / 26 % 26) +
                                      std::u16string(1, u'a' + g % 26) + u"\\Setting-";
                for (char c : std::to_string(k)) path += static_cast<char16_t>(c);
                DWORD v = 0x10000 + static_cast<DWORD>(i);
                RegSetKeyValueW(key, path.c_str(), u"Value0", REG_DWORD, &v, 4);
            }
            t0 = Clock::now();
            double c0 = CpuSeconds();
            LSTATUS flushRc = RegFlushKey(key);
            double flushCpu = CpuSeconds() - c0;
            double flush = Seconds(t0);
            RegCloseKey(key);
            std::error_code ec;
            auto logBytes = std::filesystem::file_size(root / "drives" / "C" / "bench.dat.LOG1", ec);
            t0 = Clock::now();
            RegUnLoadKeyW(HKEY_USERS, u"Bench");
            double unload = Seconds(t0);
            printf("%.4f %.4f %llu %.4f %ld %.4f\n", load, flush,
                   static_cast<unsigned long long>(ec ? 0 : logBytes), unload, PeakRssKb(), flushCpu);
            rc = flushRc == ERROR_SUCCESS ? 0 : 1;
        }
        return rc;
    });
}

// RegLoadKeyW of C:\bench.dat and a walk of every key and value through the API, timed from
// before the load; `between` runs after the walk, before the key is closed and unloaded. False
// when the load or the open failed or the unload did.
struct LoadedWalk {
    Walk w;
    double seconds = 0, cpu = 0, loadCpu = 0;
    long faults = 0;  // page faults the process took during load and walk
};

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}
template <class Between>
bool LoadAndWalk(LoadedWalk& out, Between&& between) {
    const long f0 = MinorFaults();
    auto t0 = Clock::now();
    double c0 = CpuSeconds();
    HKEY key = nullptr;
    LSTATUS loaded = RegLoadKeyW(HKEY_USERS, u"Bench", u"C:\\bench.dat");
    out.loadCpu = CpuSeconds() - c0;
    if (loaded != ERROR_SUCCESS || RegOpenKeyExW(HKEY_USERS, u"Bench", 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    std::vector<WCHAR> name;
    std::vector<BYTE> data;
    WalkApiFull(key, out.w, name, data);
    out.cpu = CpuSeconds() - c0;
    out.seconds = Seconds(t0);
    out.faults = MinorFaults() - f0;
    between();
    RegCloseKey(key);
    return RegUnLoadKeyW(HKEY_USERS, u"Bench") == ERROR_SUCCESS;
}

// Child: through a booted machine (the boot not counted), RegLoadKeyW and a walk of every key
// and value through the API. Prints "seconds peak-KB cpu-seconds keys values peak-KB-before
// load-cpu-seconds" (the last: RegLoadKeyW alone, the load check of the image included).
int RunApiWalk(const std::filesystem::path& dir, const std::filesystem::path& file) {
    return OnBenchMachine(dir, file, [&](const std::filesystem::path&) {
        long rssBefore = PeakRssKb();
        LoadedWalk r;
        return LoadAndWalk(r, [&] {
                   printf("%.4f %ld %.4f %zu %zu %ld %.4f\n", r.seconds, PeakRssKb(), r.cpu, r.w.keys, r.w.values,
                          rssBefore, r.loadCpu);
               })
                   ? 0
                   : 1;
    });
}

// Child: a hive left dirty, with its logs, loaded through a booted machine (the boot not
// counted) and walked through the API as RunApiWalk walks. Prints "seconds cpu-seconds keys
// values writes flushes load-cpu-seconds page-faults": the host writes and flushes are those the
// load and walk made, counted by a fault plan that fails nothing; the page faults the process's.
int RunDirtyWalk(const std::filesystem::path& dir, const std::filesystem::path& file) {
    std::shared_ptr<kav::core::CMachine> machine;
    return OnBenchMachine(
        dir, file,
        [&](const std::filesystem::path&) {
            auto counter = std::make_shared<kav::core::CFaultPlan>();
            machine->InstallFaults(counter);
            LoadedWalk r;
            return LoadAndWalk(r, [&] {
                       printf("%.6f %.6f %zu %zu %llu %llu %.6f %ld\n", r.seconds, r.cpu, r.w.keys, r.w.values,
                              static_cast<unsigned long long>(counter->Count(kav::core::HostOp::Write)),
                              static_cast<unsigned long long>(counter->Count(kav::core::HostOp::Sync)), r.loadCpu,
                              r.faults);
                       machine->InstallFaults(nullptr);
                   })
                       ? 0
                       : 1;
        },
        &machine);
}

// Runs this program in a fresh process with `args`; the numbers it printed, or empty.
std::vector<double> Child(const std::string& self, const std::string& args) {
    std::vector<double> out;
    FILE* pipe = popen(("'" + self + "' " + args).c_str(), "r");
    if (!pipe) return out;
    double v;
    while (fscanf(pipe, "%lf", &v) == 1) out.push_back(v);
    if (pclose(pipe) != 0) out.clear();
    return out;
}

struct Series {
    std::vector<double> v;
    double Min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    double Max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
    double Median() const {
        if (v.empty()) return 0;
        auto s = v;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

void Print(const char* what, const Series& s, const char* unit) {
    printf("%-34s min %9.3f  median %9.3f  max %9.3f %s\n", what, s.Min(), s.Median(), s.Max(), unit);
}

// The ratio of `ours` to `theirs` taken round by round (both sides ran in the same round).
Series Paired(const Series& ours, const Series& theirs) {
    Series out;
    for (size_t i = 0; i < ours.v.size() && i < theirs.v.size(); ++i)
        if (theirs.v[i] > 0) out.v.push_back(ours.v[i] / theirs.v[i]);
    return out;
}

struct DirtySeries {
    Series time, cpu, loadCpu, writes, flushes, faults;
    double keys = 0, values = 0;
    void Add(const std::vector<double>& d) {
        time.v.push_back(d[0]);
        cpu.v.push_back(d[1]);
        keys = d[2];
        values = d[3];
        writes.v.push_back(d[4]);
        flushes.v.push_back(d[5]);
        loadCpu.v.push_back(d[6]);
        if (d.size() > 7) faults.v.push_back(d[7]);  // a build from before it printed them prints none
    }
};

// The shared fixture a write cut short left dirty, with its two logs, decompressed into `dir`;
// empty when the fixtures are not at hand.
std::string PrepareDirtyFixture(const std::filesystem::path& dir) {
    const char* env = std::getenv("KAV_SHARED_DIR");
    const std::filesystem::path fixtures =
        std::filesystem::path(env && *env ? env : "/work/shared") / "fixtures" / "hives";
    const std::string name = "transactions_NTUSER.DAT";
    const std::string out = (dir / ("kav_bench_dirty_" + std::to_string(getpid()) + ".dat")).string();
    for (const char* ext : {"", ".LOG1", ".LOG2"}) {
        const auto src = fixtures / (name + ext + ".xz");
        if (!std::filesystem::exists(src)) return "";
        const std::string command = "xz -dc '" + src.string() + "' > '" + out + ext + "'";
        if (std::system(command.c_str()) != 0) return "";
    }
    return out;
}

// The dirty fixture with its logs replayed, beside it: the tree our load and walk reach, for
// libhivex to walk too (it reads a primary as it lies, without its logs). Empty on failure.
std::string WriteReplayed(const std::string& dirty) {
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<BYTE>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::vector<BYTE> primary = read(dirty);
    if (hive::ReplayLogs(primary, read(dirty + ".LOG1"), read(dirty + ".LOG2")) != ERROR_SUCCESS) return "";
    const std::string out = dirty.substr(0, dirty.size() - 4) + "_replayed.dat";
    std::ofstream(out, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(primary.data()), static_cast<std::streamsize>(primary.size()));
    return out;
}

void PrintRatio(const char* what, const Series& wall, const Series& cpu) {
    printf("  %-44s wall min %5.2fx median %5.2fx   CPU min %5.2fx median %5.2fx\n", what, wall.Min(), wall.Median(),
           cpu.Min(), cpu.Median());
}

// The two goals' rows, each ratio taken round by round; target at most 1.5x.
void PrintRows(const DirtySeries& ours, const DirtySeries& base, const Series& hivexTime, const Series& hivexCpu,
               const Series& replayedTime, const Series& replayedCpu,
               const Series& walkTime, const Series& walkCpu, const Series& baseTime, const Series& baseCpu,
               const Series& copyTime, const Series& copyCpu, const Series& fileTime, const Series& fileCpu) {
    printf("\ngoal rows (ratios round by round; target <= 1.5x):\n");
    if (!ours.time.v.empty()) {
        printf("  dirty hive with logs (%.0f keys, %.0f values after its replay), %zu rounds:\n", ours.keys,
               ours.values, ours.time.v.size());
        Print("    load + API walk", ours.time, "s");
        Print("    same, CPU", ours.cpu, "s");
        Print("    of which RegLoadKeyW, CPU", ours.loadCpu, "s");
        Print("    host writes during load + walk", ours.writes, "");
        Print("    host flushes during load + walk", ours.flushes, "");
        Print("    page faults during load + walk", ours.faults, "");
        if (!base.time.v.empty()) {
            Print("    baseline build: load + API walk", base.time, "s");
            Print("    baseline build: same, CPU", base.cpu, "s");
            Print("    baseline build: of which RegLoadKeyW, CPU", base.loadCpu, "s");
            if (!base.faults.v.empty()) Print("    baseline build: page faults", base.faults, "");
            Print("    baseline build: host writes", base.writes, "");
            Print("    baseline build: host flushes", base.flushes, "");
        }
        if (!hivexTime.v.empty()) {
            Print("    libhivex: open + walk of the primary", hivexTime, "s");
            Print("    libhivex: same, CPU", hivexCpu, "s");
            PrintRatio("dirty hive load + walk / libhivex's walk", Paired(ours.time, hivexTime),
                       Paired(ours.cpu, hivexCpu));
            if (!base.time.v.empty())
                PrintRatio("same, baseline build", Paired(base.time, hivexTime), Paired(base.cpu, hivexCpu));
        }
        if (!replayedTime.v.empty()) {
            Print("    libhivex: open + walk of the replayed hive", replayedTime, "s");
            Print("    libhivex: same, CPU", replayedCpu, "s");
            PrintRatio("dirty hive load + walk / libhivex, replayed", Paired(ours.time, replayedTime),
                       Paired(ours.cpu, replayedCpu));
        }
    }
    if (!walkTime.v.empty() && !copyTime.v.empty()) {
        printf("  50 MB hive, %zu rounds:\n", walkTime.v.size());
        PrintRatio("load + API walk / libhivex (fresh copy)", Paired(walkTime, copyTime), Paired(walkCpu, copyCpu));
        if (!baseTime.v.empty())
            PrintRatio("same, baseline build", Paired(baseTime, copyTime), Paired(baseCpu, copyCpu));
        if (!fileTime.v.empty()) {
            PrintRatio("load + API walk / libhivex (generated file)", Paired(walkTime, fileTime),
                       Paired(walkCpu, fileCpu));
            if (!baseTime.v.empty())
                PrintRatio("same, baseline build", Paired(baseTime, fileTime), Paired(baseCpu, fileCpu));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--ours") == 0) return RunOurs(argv[2]);
    if (argc == 3 && strcmp(argv[1], "--ours-tree") == 0) return RunOursTree(argv[2]);
#ifdef KAV_HAVE_HIVEX
    if (argc == 3 && strcmp(argv[1], "--hivex") == 0) return RunHivex(argv[2]);
    if (argc == 4 && strcmp(argv[1], "--hivex-copy") == 0) return RunHivexOnCopy(argv[2], argv[3]);
#endif
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "--api") == 0)
        return RunApi(argv[2], argv[3], argc == 5 ? atoi(argv[4]) : 1000);
    if (argc == 4 && strcmp(argv[1], "--api-walk") == 0) return RunApiWalk(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "--dirty-walk") == 0) return RunDirtyWalk(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "--generate") == 0) {  // the hive alone, for profiling
        size_t keys, values;
        std::vector<BYTE> image;
        if (hive::SerializeHive(*Generate(keys, values), hive::WriteOptions{}, image) != ERROR_SUCCESS)
            return 1;
        std::ofstream(argv[2], std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        return 0;
    }

    std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    std::filesystem::path file = dir / "kav_bench_hive.dat";
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const std::string mode = argc > 3 ? argv[3] : "all";
    const bool flushOnly = mode == "flush", rowsOnly = mode == "rows";
    const std::string baseline = argc > 4 ? std::filesystem::canonical(argv[4]).string() : "";
    const std::string dirty = PrepareDirtyFixture(dir);
    if (dirty.empty()) printf("dirty hive fixture not found (KAV_SHARED_DIR): its row is left out\n");
    const std::string replayed = dirty.empty() ? "" : WriteReplayed(dirty);

    size_t keys, values;
    auto tree = Generate(keys, values);
    std::vector<BYTE> image;
    hive::WriteOptions options;
    options.timestamp = 133000000000000000LL;
    auto t0 = Clock::now();
    if (hive::SerializeHive(*tree, options, image) != ERROR_SUCCESS) return 1;
    double serialize = Seconds(t0);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    tree.reset();
    printf("hive: %zu keys, %zu values, %.1f MB; serialized in %.3f s; %d runs each, fresh processes\n",
           keys + 1, values, image.size() / 1e6, serialize, runs);
    image.clear();
    image.shrink_to_fit();

    // Interleaved, so that every reader meets the same page cache and machine load. CPU time
    // (user + system) is the figure to compare on a loaded machine; wall time is shown too.
    Series oursTime, oursCpu, oursRss, oursPerKey, treeTime, treeCpu, treeRss, treePerKey, hivexTime,
        hivexCpu, hivexRss, copyTime, copyCpu, walkTime, walkCpu, walkLoadCpu, walkRss, walkRssGrowth;
    // Each child starts where the one before it left the host (the page cache, and memory the
    // host takes back after a big process ends and then has to hand out afresh), so the order
    // of the sides turns with each run: every side follows every other equally often.
    std::vector<std::function<void()>> sides;
    if (!rowsOnly) sides.push_back([&] {
        auto ours = Child(self, "--ours '" + file.string() + "'");
        if (ours.size() >= 6) {
            oursTime.v.push_back(ours[0]);
            oursRss.v.push_back(ours[1] / 1024);
            oursPerKey.v.push_back(ours[2]);
            oursCpu.v.push_back(ours[5]);
        }
    });
    if (!rowsOnly) sides.push_back([&] {
        auto tree = Child(self, "--ours-tree '" + file.string() + "'");
        if (tree.size() >= 6) {
            treeTime.v.push_back(tree[0]);
            treeRss.v.push_back(tree[1] / 1024);
            treePerKey.v.push_back(tree[2]);
            treeCpu.v.push_back(tree[5]);
        }
    });
    sides.push_back([&] {
        auto walk = Child(self, "--api-walk '" + dir.string() + "' '" + file.string() + "'");
        if (walk.size() >= 6) {
            walkTime.v.push_back(walk[0]);
            walkRss.v.push_back(walk[1] / 1024);
            walkCpu.v.push_back(walk[2]);
            walkRssGrowth.v.push_back((walk[1] - walk[5]) / 1024);
            if (walk.size() >= 7) walkLoadCpu.v.push_back(walk[6]);
        }
    });
#ifdef KAV_HAVE_HIVEX
    sides.push_back([&] {
        auto theirs = Child(self, "--hivex '" + file.string() + "'");
        if (theirs.size() >= 6) {
            hivexTime.v.push_back(theirs[0]);
            hivexRss.v.push_back(theirs[1] / 1024);
            hivexCpu.v.push_back(theirs[5]);
        }
    });
    sides.push_back([&] {
        auto onCopy = Child(self, "--hivex-copy '" + dir.string() + "' '" + file.string() + "'");
        if (onCopy.size() >= 6) {
            copyTime.v.push_back(onCopy[0]);
            copyCpu.v.push_back(onCopy[5]);
        }
    });
#endif
    // The goals' rows: the dirty fixture loaded and walked by each build, libhivex on a fresh copy
    // of its primary; the other build's API walk of the generated hive.
    DirtySeries dirtyOurs, dirtyBase;
    Series dirtyHivexTime, dirtyHivexCpu, replayedHivexTime, replayedHivexCpu, baseWalkTime, baseWalkCpu;
    auto dirtySide = [&](const std::string& program, DirtySeries& into) {
        auto d = Child(program, "--dirty-walk '" + dir.string() + "' '" + dirty + "'");
        if (d.size() >= 7) into.Add(d);
    };
    if (!dirty.empty()) {
        sides.push_back([&] { dirtySide(self, dirtyOurs); });
        if (!baseline.empty()) sides.push_back([&] { dirtySide(baseline, dirtyBase); });
#ifdef KAV_HAVE_HIVEX
        sides.push_back([&] {
            auto theirs = Child(self, "--hivex-copy '" + dir.string() + "' '" + dirty + "'");
            if (theirs.size() >= 6) {
                dirtyHivexTime.v.push_back(theirs[0]);
                dirtyHivexCpu.v.push_back(theirs[5]);
            }
        });
        if (!replayed.empty()) sides.push_back([&] {
            auto theirs = Child(self, "--hivex-copy '" + dir.string() + "' '" + replayed + "'");
            if (theirs.size() >= 6) {
                replayedHivexTime.v.push_back(theirs[0]);
                replayedHivexCpu.v.push_back(theirs[5]);
            }
        });
#endif
    }
    if (!baseline.empty()) sides.push_back([&] {
        auto walk = Child(baseline, "--api-walk '" + dir.string() + "' '" + file.string() + "'");
        if (walk.size() >= 6) {
            baseWalkTime.v.push_back(walk[0]);
            baseWalkCpu.v.push_back(walk[2]);
        }
    });
    for (int i = 0; i < (flushOnly ? 0 : runs); ++i)
        for (size_t k = 0; k < sides.size(); ++k) sides[(k + i) % sides.size()]();
    if (!flushOnly) {
        if (!rowsOnly) {
        Print("ours:  read + check + walk cells", oursTime, "s");
        Print("ours:  same, CPU (user + sys)", oursCpu, "s");
        Print("ours:  peak memory", oursRss, "MB");
        Print("ours:  heap per key (image incl.)", oursPerKey, "bytes");
        Print("ours:  same, every key decoded", treeTime, "s");
        Print("ours:  same, CPU", treeCpu, "s");
        Print("ours:  peak memory, every key decoded", treeRss, "MB");
        Print("ours:  heap per decoded key", treePerKey, "bytes");
        }
        Print("api:   RegLoadKeyW + walk every value", walkTime, "s");
        Print("api:   same, CPU", walkCpu, "s");
        Print("api:   of which RegLoadKeyW, CPU", walkLoadCpu, "s");
        Print("api:   peak memory (booted machine)", walkRss, "MB");
        Print("api:   peak memory growth by the walk", walkRssGrowth, "MB");
        if (!hivexTime.v.empty() && !rowsOnly) {
            Print("hivex: open + walk", hivexTime, "s");
            Print("hivex: same, CPU", hivexCpu, "s");
            Print("hivex: peak memory", hivexRss, "MB");
            printf("ratio ours/hivex: time %.2f, CPU %.2f (medians; target <= 1.5), peak memory %.2f\n",
                   oursTime.Median() / hivexTime.Median(), oursCpu.Median() / hivexCpu.Median(),
                   oursRss.Median() / hivexRss.Median());
            printf("ratio ours/hivex, every key decoded: time %.2f, CPU %.2f, peak memory %.2f\n",
                   treeTime.Median() / hivexTime.Median(), treeCpu.Median() / hivexCpu.Median(),
                   treeRss.Median() / hivexRss.Median());
            printf("ratio api walk/hivex: time %.2f, CPU %.2f (target <= 1.5), memory growth %.2f\n",
                   walkTime.Median() / hivexTime.Median(), walkCpu.Median() / hivexCpu.Median(),
                   walkRssGrowth.Median() / hivexRss.Median());
        }
        if (!copyTime.v.empty()) {
            Print("hivex: open + walk, fresh copy", copyTime, "s");
            Print("hivex: same, CPU", copyCpu, "s");
            printf("ratio api walk/hivex, both on a fresh copy: time %.2f, CPU %.2f (target <= 1.5)\n",
                   walkTime.Median() / copyTime.Median(), walkCpu.Median() / copyCpu.Median());
        }
        // Within one run the two sides meet the same host state, which drifts between runs by
        // more than the readers differ: the ratio taken run by run is the steadier figure.
        Series pairedFile, pairedCopy;
        for (size_t i = 0; i < walkCpu.v.size(); ++i) {
            if (i < hivexCpu.v.size() && hivexCpu.v[i] > 0) pairedFile.v.push_back(walkCpu.v[i] / hivexCpu.v[i]);
            if (i < copyCpu.v.size() && copyCpu.v[i] > 0) pairedCopy.v.push_back(walkCpu.v[i] / copyCpu.v[i]);
        }
        if (!pairedFile.v.empty()) Print("ratio api walk/hivex CPU, run by run", pairedFile, "x");
        if (!pairedCopy.v.empty()) Print("same, hivex on the fresh copy", pairedCopy, "x");
    }

    // The flush of 1,000 and of 10 changed keys, each in fresh processes; CPU time (user +
    // system) of the RegFlushKey call is the figure to compare on a shared machine.
    for (int changes : {1000, 10}) {
        if (rowsOnly) break;
        Series load, flush, flushCpu, logMb, unload, apiRss;
        for (int i = 0; i < (flushOnly ? runs : std::max(1, runs / 2)); ++i) {
            auto api = Child(
                self, "--api '" + dir.string() + "' '" + file.string() + "' " + std::to_string(changes));
            if (api.size() < 6) {
                printf("api: run failed\n");
                continue;
            }
            load.v.push_back(api[0]);
            flush.v.push_back(api[1]);
            logMb.v.push_back(api[2] / 1e6);
            unload.v.push_back(api[3]);
            apiRss.v.push_back(api[4] / 1024);
            flushCpu.v.push_back(api[5]);
        }
        std::string keys = std::to_string(changes) + (changes == 1 ? " key" : " keys");
        Print("api:   RegLoadKeyW + enumerate all", load, "s");
        Print(("api:   RegFlushKey of " + keys).c_str(), flush, "s");
        Print("api:   same, CPU (user + sys)", flushCpu, "s");
        Print("api:   pages logged by that flush", logMb, "MB");
        Print("api:   RegUnLoadKeyW", unload, "s");
        Print("api:   peak memory", apiRss, "MB");
        if (!oursCpu.v.empty() && !flushCpu.v.empty())
            printf("ratio flush CPU/read CPU (%s): %.2f (median)\n", keys.c_str(),
                   flushCpu.Median() / oursCpu.Median());
    }
    if (!flushOnly)
        PrintRows(dirtyOurs, dirtyBase, dirtyHivexTime, dirtyHivexCpu, replayedHivexTime, replayedHivexCpu,
                  walkTime, walkCpu, baseWalkTime, baseWalkCpu, copyTime, copyCpu, hivexTime, hivexCpu);
    std::filesystem::remove(file);
    if (!dirty.empty())
        for (const char* ext : {"", ".LOG1", ".LOG2"}) std::filesystem::remove(dirty + ext);
    if (!replayed.empty()) std::filesystem::remove(replayed);
    return 0;
}
