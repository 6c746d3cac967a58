// Many users on one machine at once: N domain users log on together, each notification on a
// thread of its own as Winlogon delivers it, each session changes a few registry values, then all
// log off together. Each N runs in a fresh process on a fresh machine, several rounds. Printed
// per N: p50 and p95 of the single logons' and logoffs' wall times, the wall of the whole stage,
// CPU (user + system, the whole process over the stage) per user, and the ratios against one
// user alone (N = 1, run first in every round): CPU per user over one alone's, and wall over
// N x one alone's CPU / cores (never below one alone's own wall).
// The profiles: the generator's tree (--files, --bytes per profile) becomes the default user's
// profile; a first, untimed cycle founds every user's store profile from it, its logoffs delete
// the local profiles (cached profiles are deleted at logoff by default), so the timed logons
// each copy the whole stored profile.
// Usage: bench_manyusers [--users 1,10,50,100] [--files 2000] [--bytes 8000000] [--rounds 3]
//                        [--keys 10] [--dir D] [--baseline OTHER] [--apart]
// --baseline runs another build's program (OTHER, with the platform library beside it when it was
// copied aside) for each N right beside this build's, in turn first, so both meet the same load;
// its figures, its ratios and this build's walls over its walls are printed too.
// --apart runs, for each N above one, N processes of one user each at once, every child's timed
// stage started together (each on a machine of its own): CPU per user there is what the host
// itself adds when N users' work meets on its cores, disk and kernel, with nothing shared in our
// process. CPU per user at N over it is what the shared process adds; it is printed beside the
// ratio over one alone.
// For a profiler: with BENCH_MANYUSERS_MARKS set, a child writes "mark: <stage> begins|ends" to
// stderr around each timed stage, so a trace of its host calls (strace -f) splits by stage, and
// calls bench_mark_hook(stage, edge) when a preloaded profiler defines it (a count of lock waits
// kept to the stage); after the stage it writes each user's start and end, from the stage's start.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/store_to_local.h"
#include "../common/dispatch_service.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/host.h"
#include "core/kernel.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Configuration/KavConfig.h"
#include "Configuration/PolicyReaders.h"
#include "Logon/LogonDispatcher.h"
#include "Streaming/JitSupport.h"
#include "logon/logon.h"
#include "security/rpcctx.h"

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::Seconds;
using kav::bench::Stats;

[[noreturn]] void Die(const std::string& what, unsigned long code) {
    std::fprintf(stderr, "bench_manyusers: %s failed: %lu\n", what.c_str(), code);
    std::exit(1);
}

std::u16string UserName(int i) {
    char name[16];
    std::snprintf(name, sizeof(name), "user%03d", i);
    return std::u16string(name, name + std::char_traits<char>::length(name));
}

std::string Narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

int Cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// One stage's figures: each user's own wall time, the stage's wall and the process's CPU over it.
struct Stage {
    std::vector<double> walls;
    double wall = 0, cpu = 0;
};

// The children of an apart run meet here before each timed stage: a count per stage in a file
// they all map, each child adding itself and waiting until every one has.
class Gate {
public:
    struct Counts {
        std::atomic<int> parties{0};
        std::atomic<int> arrived[2] = {0, 0};
    };
    static_assert(std::atomic<int>::is_always_lock_free, "the count is shared between processes");

    static void Create(const std::string& path, int parties) {
        Gate gate(path, true);
        gate.m_counts->parties.store(parties);
    }
    explicit Gate(const std::string& path, bool create = false) {
        if (path.empty()) return;
        const int fd = ::open(path.c_str(), O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0600);
        if (fd < 0 || (create && ::ftruncate(fd, sizeof(Counts)) != 0)) Die("the gate file " + path, errno);
        void* p = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) Die("mapping the gate file", errno);
        m_counts = create ? new (p) Counts : static_cast<Counts*>(p);
    }
    ~Gate() {
        if (m_counts) ::munmap(m_counts, sizeof(Counts));
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Outside the stage's clocks: the polling costs the waiting child, not the stage.
    void Pass(int stage) {
        if (!m_counts) return;
        const int parties = m_counts->parties.load();
        m_counts->arrived[stage].fetch_add(1);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (m_counts->arrived[stage].load() < parties) {
            if (std::chrono::steady_clock::now() > give_up) Die("waiting for the other children", 0);
            ::usleep(1000);
        }
    }

private:
    Counts* m_counts = nullptr;
};

void Mark(const char* what, const char* edge) {
    static const bool marks = std::getenv("BENCH_MANYUSERS_MARKS") != nullptr;
    if (!marks) return;
    using Hook = void (*)(const char*, const char*);
    static const Hook hook = std::bit_cast<Hook>(dlsym(RTLD_DEFAULT, "bench_mark_hook"));
    std::fprintf(stderr, "mark: %s %s\n", what, edge);
    if (hook) hook(what, edge);
}

// Every session's notification at once, each on its own thread serving the session's user.
Stage DispatchAll(kav::core::CMachine& machine, const std::vector<DWORD>& sessions, DWORD nEvent, const char* what) {
    Mark(what, "begins");
    Stage stage;
    stage.walls.assign(sessions.size(), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    std::vector<double> starts(sessions.size(), 0);
    const double c0 = kav::bench::CpuSeconds();
    const auto t0 = Clock::now();
    for (size_t i = 0; i < sessions.size(); ++i)
        threads.emplace_back([&, i] {
            const auto start = Clock::now();
            starts[i] = Seconds(t0, start);
            kav::core::CThreadScope scope(machine.SystemProcess());
            std::shared_ptr<kav::core::KObject> token;
            if (kav::logon::SessionToken(machine, sessions[i], token) != ERROR_SUCCESS) {
                ++failures;
                return;
            }
            kav::security::BeginRpcCall(token);
            if (DispatchLogonLogoff(nEvent, sessions[i]) != ERROR_SUCCESS) ++failures;
            kav::security::EndRpcCall();
            stage.walls[i] = Seconds(start, Clock::now());
        });
    for (auto& t : threads) t.join();
    stage.wall = Seconds(t0, Clock::now());
    stage.cpu = kav::bench::CpuSeconds() - c0;
    Mark(what, "ends");
    if (std::getenv("BENCH_MANYUSERS_MARKS"))
        for (size_t i = 0; i < sessions.size(); ++i)
            std::fprintf(stderr, "mark: %s user %zu starts %.6f ends %.6f\n", what, i + 1, starts[i],
                         starts[i] + stage.walls[i]);
    if (failures) {
        FlushLogQueue();
        Die(std::string(what) + " of " + std::to_string(failures.load()) + " sessions", 1);
    }
    return stage;
}

void SetChanges(kav::core::CMachine& machine, const std::vector<DWORD>& sessions, int keys, int cycle) {
    const DWORD value = static_cast<DWORD>(cycle);
    for (DWORD id : sessions) {
        if (DWORD rc = kav::logon::LoadProfile(machine, id)) Die("profile load", rc);
        CString sSid;
        for (const auto& s : kav::logon::ListSessions(machine))
            if (s.id == id) sSid = CString(s.userSid.c_str());
        for (int k = 0; k < keys; ++k) {
            const CString sKey = sSid + Formatted(TEXT("\\Software\\Bench\\Key%04d"), k);
            HKEY hKey = nullptr;
            DWORD rc = RegCreateKeyExW(HKEY_USERS, sKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey, nullptr);
            if (rc == ERROR_SUCCESS)
                rc = RegSetValueExW(hKey, TEXT("Cycle"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                    sizeof(value));
            if (hKey) RegCloseKey(hKey);
            if (rc != ERROR_SUCCESS) Die("registry change", rc);
        }
        if (DWORD rc = kav::logon::UnloadProfile(machine, id)) Die("profile unload", rc);
    }
}

// The stored hive of every user holds its session's last change: every logoff reached the store.
void CheckStored(int users, int keys, int cycle) {
    if (keys == 0) return;
    for (int i = 1; i <= users; ++i) {
        const CString sHive =
            CString(TEXT("C:\\Store\\")) + CString(UserName(i).c_str()) + TEXT("\\KAV_Profile\\NTUSER.DAT");
        if (DWORD rc = RegLoadKeyW(HKEY_USERS, TEXT("BenchCheck"), sHive)) Die("loading a stored hive", rc);
        DWORD value = 0, size = sizeof(value), type = 0;
        HKEY hKey = nullptr;
        DWORD rc = RegOpenKeyExW(HKEY_USERS, Formatted(TEXT("BenchCheck\\Software\\Bench\\Key%04d"), keys - 1), 0,
                                 KEY_READ, &hKey);
        if (rc == ERROR_SUCCESS)
            rc = RegQueryValueExW(hKey, TEXT("Cycle"), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        if (hKey) RegCloseKey(hKey);
        RegUnLoadKeyW(HKEY_USERS, TEXT("BenchCheck"));
        if (rc != ERROR_SUCCESS || value != static_cast<DWORD>(cycle)) Die("a user's change in the store", i);
    }
}

// One run: N users on a fresh machine below `dir`, the tree at `tree` as the default profile.
// Prints "logon" and "logoff" lines: stage wall, stage CPU, then each user's wall. With a gate
// file, each timed stage waits for the other children of an apart run first.
int Child(int users, int keys, const std::string& dir, const std::string& tree, const std::string& gateFile) {
    Gate gate(gateFile);
    const std::string root = dir + "/machine";
    fs::remove_all(dir);
    fs::create_directories(root);
    const std::string directory = dir + "/directory";
    fs::create_directories(directory);
    {
        std::ofstream ini(directory + "/directory.ini");
        ini << "[domain]\nDnsName=corp.example.com\nNetbiosName=CORP\nSid=S-1-5-21-1000-2000-3000\n\n"
               "[dc:DC1]\nAddress=10.0.0.10\nSite=HQ\n";
        for (int i = 1; i <= users; ++i) {
            const std::string name = Narrow(UserName(i));
            ini << "\n[user:" << name << "]\nRid=" << 1100 + i << "\nDN=CN=" << name
                << ",OU=Staff,DC=corp,DC=example,DC=com\npassword=bench-pw\n";
        }
    }
    std::ofstream(root + "/machine.ini") << "[machine]\nComputerName=BENCH\nProductType=3\nNetbiosDomain=CORP\n"
                                            "DnsDomain=corp.example.com\n[directory]\nPath="
                                         << directory << "\n";
    DWORD err = 0;
    {
        auto first = kav::BootMachine(root, &err);  // lays out the machine, the default profile with it
        if (!first) Die("boot", err);
        kav::ShutdownMachine(first);
    }
    const std::string defaultProfile = root + "/drives/C/Users/Default";
    if (std::system(("cp -a '" + tree + "/.' '" + defaultProfile + "/'").c_str()) != 0) Die("cp -a of the tree", 0);
    auto machine = kav::BootMachine(root, &err);
    if (!machine) Die("boot", err);
    Stage logon, logoff;
    {
        kav::core::CThreadScope scope(machine->SystemProcess());
        const char* pszStep = "";
        if (DWORD rc = kav::bench::ReadyServiceForDispatch(&pszStep)) Die(pszStep, rc);

        std::vector<DWORD> sessions;
        for (int i = 1; i <= users; ++i) {
            kav::logon::LogonRequest request;
            request.user = UserName(i);
            request.domain = u"CORP";
            request.trusted = true;
            request.remote = true;
            DWORD id = 0;
            if (DWORD rc = kav::logon::CreateSession(*machine, request, &id)) Die("session", rc);
            if (DWORD rc = kav::logon::AuthenticateSession(*machine, id, request)) Die("authentication", rc);
            sessions.push_back(id);
        }
        // Untimed: the first cycle founds each store profile from the default profile; its logoffs
        // delete the local profiles (the default), so the timed logons copy the stored profiles
        // whole, and the timed logoffs delete them again.
        DispatchAll(*machine, sessions, 1, "founding logon");
        SetChanges(*machine, sessions, keys, 1);
        DispatchAll(*machine, sessions, 0, "founding logoff");
        CheckStored(users, keys, 1);
        // The founding logoffs' deleted files are closed (their blocks freed) before the clock runs.
        kav::core::SettleUnlinkedCloses();
        ::sync();

        gate.Pass(0);
        logon = DispatchAll(*machine, sessions, 1, "logon");
        SetChanges(*machine, sessions, keys, 2);
        gate.Pass(1);
        logoff = DispatchAll(*machine, sessions, 0, "logoff");
        CheckStored(users, keys, 2);
        kav::logon::EndAllSessions(*machine);
        g_bServiceReady = 0;
        KavConfig::ReleaseInstance();
    }
    kav::ShutdownMachine(machine);
    for (const auto& [name, s] : {std::pair{"logon", &logon}, std::pair{"logoff", &logoff}}) {
        std::printf("%s %.6f %.6f", name, s->wall, s->cpu);
        for (double w : s->walls) std::printf(" %.6f", w);
        std::printf("\n");
    }
    fs::remove_all(dir);  // only after a whole run: a failed one keeps its machine to look at
    return 0;
}

// The child's output, read back.
struct RunFigures {
    Stage logon, logoff;
};

// The command of a child that runs below `dir` and writes its figures to dir + ".out". `program` is
// this build or the baseline's; a baseline program finds the platform library that lies beside it
// (a build copied aside) before the one its build made.
std::string ChildCommand(const std::string& program, int users, int keys, const std::string& dir,
                         const std::string& tree, const std::string& gate = {}) {
    const fs::path beside = fs::path(program).parent_path();
    const std::string env =
        fs::exists(beside / "libkavplatform.so") ? "LD_LIBRARY_PATH='" + beside.string() + "' " : std::string();
    return env + "'" + program + "' --child " + std::to_string(users) + " " + std::to_string(keys) + " '" + dir +
           "' '" + tree + "'" + (gate.empty() ? "" : " '" + gate + "'") + " > '" + dir + ".out'";
}

RunFigures ReadFigures(const std::string& dir, int users) {
    const std::string out = dir + ".out";
    RunFigures r;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        Stage* s = name == "logon" ? &r.logon : name == "logoff" ? &r.logoff : nullptr;
        if (!s) continue;
        words >> s->wall >> s->cpu;
        for (double w; words >> w;) s->walls.push_back(w);
    }
    fs::remove(out);
    if (r.logon.walls.size() != static_cast<size_t>(users) || r.logoff.walls.size() != static_cast<size_t>(users))
        Die("reading a run's figures", static_cast<unsigned long>(users));
    return r;
}

RunFigures RunChild(const std::string& program, int users, int keys, const std::string& dir, const std::string& tree) {
    if (std::system(ChildCommand(program, users, keys, dir, tree).c_str()) != 0)
        Die("a run of " + std::to_string(users) + " users", 1);
    return ReadFigures(dir, users);
}

// N children of one user each at once, their timed stages started together; read back as one
// run of N users: each stage's CPU the children's sum, its wall the longest child's.
RunFigures RunApart(const std::string& program, int users, int keys, const std::string& dir, const std::string& tree) {
    fs::create_directories(dir);
    const std::string gate = dir + "/gate";
    Gate::Create(gate, users);
    std::string cmd;
    for (int i = 0; i < users; ++i)
        cmd += "( " + ChildCommand(program, 1, keys, dir + "/" + std::to_string(i), tree, gate) + " ) & ";
    // A child that fails writes no figures: the reading below says so.
    if (std::system((cmd + "wait").c_str()) != 0) Die("an apart run of " + std::to_string(users) + " users", 1);
    RunFigures all;
    for (int i = 0; i < users; ++i) {
        const RunFigures one = ReadFigures(dir + "/" + std::to_string(i), 1);
        for (auto [to, from] : {std::pair{&all.logon, &one.logon}, std::pair{&all.logoff, &one.logoff}}) {
            to->cpu += from->cpu;
            to->wall = std::max(to->wall, from->wall);
            to->walls.push_back(from->wall);
        }
    }
    fs::remove_all(dir);
    return all;
}

double Quantile(std::vector<double> v, double q) {
    Stats s;
    s.v = std::move(v);
    return s.At(q);
}

}  // namespace

namespace {

struct PerCount {
    Stats logonP50, logonP95, logonWall, logonCpu, logoffP50, logoffP95, logoffWall, logoffCpu, load;
};

// One build's figures per N, and what one alone's medians make of them.
struct Build {
    std::string label, program;
    std::map<int, PerCount> figures;
    double logonCpu1 = 0, logoffCpu1 = 0, logonWall1 = 0, logoffWall1 = 0;
    // The ratios the goals name, for N users: CPU per user over one alone's, and the stage's p95
    // (logons) or wall (logoffs) over its floor: N x one alone's CPU / cores, never below one
    // alone's own wall.
    double LogonCpuRatio(int n) const { return figures.at(n).logonCpu.At(0.5) / logonCpu1; }
    double LogoffCpuRatio(int n) const { return figures.at(n).logoffCpu.At(0.5) / logoffCpu1; }
    double LogonFloor(int n, int cores) const { return std::max(logonWall1, n * logonCpu1 / cores); }
    double LogoffFloor(int n, int cores) const { return std::max(logoffWall1, n * logoffCpu1 / cores); }
    double LogonWallRatio(int n, int cores) const { return figures.at(n).logonP95.At(0.5) / LogonFloor(n, cores); }
    double LogoffWallRatio(int n, int cores) const {
        return figures.at(n).logoffWall.At(0.5) / LogoffFloor(n, cores);
    }
};

void PrintBuild(const Build& b, const std::vector<int>& counts, int cores) {
    std::printf("%s: one alone (medians): logon %.3fs wall, %.3fs cpu; logoff %.3fs wall, %.3fs cpu\n",
                b.label.c_str(), b.logonWall1, b.logonCpu1, b.logoffWall1, b.logoffCpu1);
    for (int n : counts) {
        const PerCount& p = b.figures.at(n);
        std::printf("%s, %d users\n", b.label.c_str(), n);
        std::printf("  logon  p50       %s\n  logon  p95       %s\n  logon  all       %s\n  logon  cpu/user  %s\n",
                    p.logonP50.Text().c_str(), p.logonP95.Text().c_str(), p.logonWall.Text().c_str(),
                    p.logonCpu.Text().c_str());
        std::printf("  logoff p50       %s\n  logoff p95       %s\n  logoff all       %s\n  logoff cpu/user  %s\n",
                    p.logoffP50.Text().c_str(), p.logoffP95.Text().c_str(), p.logoffWall.Text().c_str(),
                    p.logoffCpu.Text().c_str());
        std::printf("  logon  cpu/user over one alone %.2fx (target <= 1.3x); p95 over the floor %.3fs: %.2fx "
                    "(target <= 1.5x)\n",
                    b.LogonCpuRatio(n), b.LogonFloor(n, cores), b.LogonWallRatio(n, cores));
        std::printf("  logoff cpu/user over one alone %.2fx (target <= 1.5x); wall over the floor %.3fs: %.2fx "
                    "(target <= 1.5x)\n",
                    b.LogoffCpuRatio(n), b.LogoffFloor(n, cores), b.LogoffWallRatio(n, cores));
        std::printf("  load average %s\n", p.load.Text("").c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 6 || argc == 7) && std::string(argv[1]) == "--child")
        return Child(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5], argc == 7 ? argv[6] : "");
    std::vector<int> counts = {1, 10, 50, 100};
    int files = 2000, rounds = 3, keys = 10;
    long long bytes = 8'000'000;
    std::string baseline;
    bool apart = false;
    fs::path dir = fs::temp_directory_path() / ("kav-bench-manyusers-" + std::to_string(getpid()));
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--apart") {
            apart = true;
            continue;
        }
        if (i + 1 == argc) Die("a value for " + a, 2);
        const std::string v = argv[++i];
        if (a == "--users") {
            counts.clear();
            std::stringstream list(v);
            for (std::string n; std::getline(list, n, ',');) counts.push_back(std::max(1, std::atoi(n.c_str())));
        } else if (a == "--files") {
            files = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--bytes") {
            bytes = std::max(1LL, std::atoll(v.c_str()));
        } else if (a == "--rounds") {
            rounds = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--keys") {
            keys = std::max(0, std::atoi(v.c_str()));
        } else if (a == "--dir") {
            dir = v;
        } else if (a == "--baseline") {
            baseline = fs::canonical(v).string();
        } else {
            Die("unknown option " + a, 2);
        }
    }
    // One alone is the measure of the others: it runs in every round, first.
    counts.erase(std::remove(counts.begin(), counts.end(), 1), counts.end());
    counts.insert(counts.begin(), 1);
    std::vector<Build> builds;
    builds.push_back(Build{"this build", fs::canonical("/proc/self/exe").string(), {}});
    if (!baseline.empty()) builds.push_back(Build{"baseline", baseline, {}});
    // Taking its turn with the builds: this build's program, N processes of one user each.
    std::optional<Build> apartRuns;
    if (apart) apartRuns = Build{"apart", builds[0].program, {}};
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string tree = (dir / "tree").string();
    const char* shared = std::getenv("KAV_SHARED_DIR");
    const std::string gen = std::string(shared ? shared : "/work/shared") + "/tools/gen-profile-tree";
    if (std::system((gen + " '" + tree + "' --files " + std::to_string(files) + " --bytes " + std::to_string(bytes) +
                     " >/dev/null")
                        .c_str()) != 0)
        Die("gen-profile-tree", 1);
    const int cores = Cores();
    std::printf("Many users at once: %d-file profiles of %.1f MB, %d changed values per session, %d rounds, "
                "%d cores, fresh processes%s\n",
                files, static_cast<double>(bytes) / 1e6, keys, rounds, cores,
                builds.size() > 1 ? "; the baseline's run of each N right beside this build's, in turn first" : "");
    for (int r = 0; r < rounds; ++r) {
        for (int n : counts) {
            std::vector<Build*> runners;
            for (Build& b : builds) runners.push_back(&b);
            if (apartRuns && n > 1) runners.push_back(&*apartRuns);
            for (size_t k = 0; k < runners.size(); ++k) {
                Build& b = *runners[(k + static_cast<size_t>(r)) % runners.size()];
                const double loadBefore = kav::bench::LoadAverage();
                const std::string runDir = (dir / ("run-" + std::to_string(n))).string();
                const RunFigures f = apartRuns && &b == &*apartRuns ? RunApart(b.program, n, keys, runDir, tree)
                                                       : RunChild(b.program, n, keys, runDir, tree);
                PerCount& p = b.figures[n];
                p.logonP50.Add(Quantile(f.logon.walls, 0.5));
                p.logonP95.Add(Quantile(f.logon.walls, 0.95));
                p.logonWall.Add(f.logon.wall);
                p.logonCpu.Add(f.logon.cpu / n);
                p.logoffP50.Add(Quantile(f.logoff.walls, 0.5));
                p.logoffP95.Add(Quantile(f.logoff.walls, 0.95));
                p.logoffWall.Add(f.logoff.wall);
                p.logoffCpu.Add(f.logoff.cpu / n);
                const double load = (loadBefore + kav::bench::LoadAverage()) / 2;
                p.load.Add(load);
                std::printf("  round %d, %3d users, %s: logon p50 %.3fs p95 %.3fs all %.3fs cpu/user %.3fs; "
                            "logoff p50 %.3fs p95 %.3fs all %.3fs cpu/user %.3fs; load %.1f\n",
                            r + 1, n, b.label.c_str(), p.logonP50.v.back(), p.logonP95.v.back(), f.logon.wall,
                            p.logonCpu.v.back(), p.logoffP50.v.back(), p.logoffP95.v.back(), f.logoff.wall,
                            p.logoffCpu.v.back(), load);
                std::fflush(stdout);
            }
        }
    }
    // The measure of one alone: its median CPU and wall over the rounds.
    for (Build& b : builds) {
        const PerCount& one = b.figures[1];
        b.logonCpu1 = one.logonCpu.At(0.5), b.logoffCpu1 = one.logoffCpu.At(0.5);
        b.logonWall1 = one.logonWall.At(0.5), b.logoffWall1 = one.logoffWall.At(0.5);
        PrintBuild(b, counts, cores);
    }
    if (apartRuns) {
        // What the host adds (apart over one alone) and what sharing one process adds (each build
        // together over apart; medians of CPU per user).
        std::printf("apart: N processes of one user each, their timed stages started together\n");
        for (int n : counts) {
            if (n == 1) continue;
            const PerCount& a = apartRuns->figures.at(n);
            const double logon = a.logonCpu.At(0.5), logoff = a.logoffCpu.At(0.5);
            std::printf("  %3d users apart: logon cpu/user %.3fs, over one alone %.2fx; logoff cpu/user %.3fs, over "
                        "one alone %.2fx; load average %s\n",
                        n, logon, logon / builds[0].logonCpu1, logoff, logoff / builds[0].logoffCpu1,
                        a.load.Text("").c_str());
            for (const Build& b : builds)
                std::printf("      %s together over apart: logon cpu/user %.2fx, logoff %.2fx\n", b.label.c_str(),
                            b.figures.at(n).logonCpu.At(0.5) / logon, b.figures.at(n).logoffCpu.At(0.5) / logoff);
        }
    }
    if (builds.size() > 1) {
        // Side by side: each goal's ratio in both builds, and this build's stage walls over the
        // baseline's (medians; below 1 is faster).
        const Build &now = builds[0], &base = builds[1];
        std::printf("side by side (this build / baseline)\n");
        for (int n : counts) {
            const PerCount &p = now.figures.at(n), &q = base.figures.at(n);
            std::printf("  %3d users: logon cpu ratio %.2fx / %.2fx, p95 over floor %.2fx / %.2fx, p95 %.3fs / %.3fs "
                        "(%.2fx); logoff cpu ratio %.2fx / %.2fx, wall over floor %.2fx / %.2fx, wall %.3fs / %.3fs "
                        "(%.2fx)\n",
                        n, now.LogonCpuRatio(n), base.LogonCpuRatio(n), now.LogonWallRatio(n, cores),
                        base.LogonWallRatio(n, cores), p.logonP95.At(0.5), q.logonP95.At(0.5),
                        p.logonP95.At(0.5) / q.logonP95.At(0.5), now.LogoffCpuRatio(n), base.LogoffCpuRatio(n),
                        now.LogoffWallRatio(n, cores), base.LogoffWallRatio(n, cores), p.logoffWall.At(0.5),
                        q.logoffWall.At(0.5), p.logoffWall.At(0.5) / q.logoffWall.At(0.5));
        }
    }
    fs::remove_all(dir);
    return 0;
}
