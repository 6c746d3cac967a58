// Streaming benchmarks, side by side in one run, on one machine set up through the machine tool
// (KavService, the kavjit driver, a domain user bob whose profile is the profile-tree generator's
// tree plus one 10 MB file in the user store):
//   logon: bob's logon onto a machine that has never seen him, streamed (stubs) against not
//          streamed (whole files), in fresh processes;
//   logon floor: in each round, the stubs a streamed round made remade by a plain loop of host calls
//          (the same folders and files, each with one write of the same metadata attribute, which
//          holds the tag, its size and times): the floor of the same design, against which the
//          streamed logon is measured (target: at most 1.5x);
//   first open: the first open of the 10 MB stub after a streamed logon (the open returns once the
//          service has filled it), against the fill's floor measured in the same process right
//          after it: a plain host copy of the store's file followed by one flush (target: at most
//          1.5x); also against a plain CopyFileW of the file after a non-streamed logon.
// Usage: bench_streaming [--tree DIR] [--rounds R] [--dir D] [--keep 1]
//   --tree: a tree made by the profile-tree generator; without it the generator is run (20,000
//   files, 1 GB) into D. Each timed logon runs in a child process (this program with --child)
//   that boots a copy of a prepared machine root; the service is stopped before the machine shuts
//   down, so no logoff writes the store back and every round starts from the same store. The
//   order of the sides alternates from round to round, and what the children make is removed
//   only at the end (the disk holds a non-streamed profile per round meanwhile, 1.1 GB each for
//   the generator's tree: 14 GB for 9 rounds).
//   Wall and CPU time (user + system of the child's every thread while the step ran: the machine
//   is shared, and CPU time does not count waiting for a core) are printed as min / median / max.
//   After the timed rounds one more round of each kind runs with the host calls counted (untimed):
//   where a stub's cost goes. --keep 1 leaves D (the prepared roots) for profiling a child:
//   cp -a D/streamed D/work; rm -rf D/store/bob/Pending; bench_streaming --child streamed D/work
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../common/store_to_local.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/faultplan.h"
#include "core/kernel.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "CopyEngine/CopyEngine.h"
#include "files/files.h"
#include "logon/logon.h"
#include "services/services.h"

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::Die;
using kav::bench::Quote;
using kav::bench::RemoveTree;
using kav::bench::Run;
using kav::bench::Seconds;
using kav::bench::Stats;

const char kPolicy[] = "HKLM\\Software\\Policies\\Varnel\\KavService";
const char16_t kStoreData[] = u"\\\\store\\profiles$\\bob\\KAV_Profile\\Data";
const char16_t kBigStub[] = u"C:\\Users\\bob\\Data\\Big\\big10.bin";
const char16_t kBigStore[] = u"\\\\store\\profiles$\\bob\\KAV_Profile\\Data\\Big\\big10.bin";
constexpr size_t kBigBytes = 10u << 20;

// ---- Child: one import or one timed logon in a fresh process ---------------------------------

// "import": the host tree below drives/C/Import enters bob's stored profile through the copy
// engine (so its files carry the metadata the machine keeps), untimed. It runs as bob, in a
// session of his that the service never hears of, so that the files are his to read.
int Import(kav::core::CMachine& machine) {
    kav::core::CThreadScope system(machine.SystemProcess());
    kav::logon::LogonRequest request;
    request.domain = u"CORP";
    request.user = u"bob";
    request.password = u"Bench-pw1";
    DWORD session = 0;
    std::shared_ptr<kav::core::KObject> token;
    if (kav::logon::CreateSession(machine, request, &session) != 0 ||
        kav::logon::AuthenticateSession(machine, session, request) != 0 ||
        kav::logon::SessionToken(machine, session, token) != 0)
        Die("session", "bob");
    kav::core::ProcessParams params{u"C:\\Windows\\System32\\import.exe", u"import.exe"};
    params.sessionId = session;
    params.token = token;
    DWORD result = ERROR_SUCCESS;
    std::thread asBob([&] {
        kav::core::CThreadScope scope(machine.CreateProcessObject(params));
        KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
        CTlsUserData tls;
        tls.m_sUser = TEXT("bob");
        tls.m_sProfilePath = TEXT("C:\\Users\\bob");
        tls.m_sUserStoreDir = TEXT("\\\\store\\profiles$\\bob");
        g_pTlsUserData = &tls;
        result = CopyDirectory(TEXT("C:\\Import"), kStoreData, kNoMirror, kNoMirrorExclusionCheck,
                               kKeepDesktopIniOwner, CString(), kLogFailure, kQuietInfo, nullptr, kKeepStubs,
                               kCopyFiles, kKeepFileTimes, nullptr);
        g_pTlsUserData = nullptr;
        KavConfig::ReleaseInstance();
    });
    asBob.join();
    kav::logon::EndAllSessions(machine);
    if (result != ERROR_SUCCESS)
        std::fprintf(stderr, "import: CopyDirectory %lu\n", static_cast<unsigned long>(result));
    return result == ERROR_SUCCESS ? 0 : 1;
}

// Runs body on a thread of bob's shell process (his token), as an application of his session.
double AsBob(kav::core::CMachine& machine, DWORD session, const std::function<bool()>& body, DWORD* error) {
    std::shared_ptr<kav::core::KProcess> shell;
    for (const auto& s : kav::logon::ListSessions(machine))
        if (s.id == session) shell = machine.FindProcess(s.shellProcessId);
    if (!shell) Die("shell", "bob");
    double seconds = -1;
    std::thread t([&] {
        kav::core::CThreadScope scope(shell);
        auto t0 = Clock::now();
        bool ok = body();
        seconds = ok ? Seconds(t0, Clock::now()) : -1;
        *error = ok ? ERROR_SUCCESS : GetLastError();
    });
    t.join();
    return seconds;
}

// Host calls by kind, as the fault plan counts them; the order of HostOp.
const char* const kHostOpNames[] = {"open",   "close",  "stat",     "read",  "write",   "truncate",
                                    "sync",   "times",  "getxattr", "setxattr", "mkdir", "rmdir",
                                    "unlink", "rename", "readlink", "symlink", "list",  "diskspace",
                                    "copydata", "lock", "loadimage", "setmode", "map"};
static_assert(std::size(kHostOpNames) == static_cast<size_t>(kav::core::HostOp::Count));

std::vector<uint64_t> HostCounts(const kav::core::CFaultPlan* plan) {
    std::vector<uint64_t> counts(std::size(kHostOpNames), 0);
    if (plan)
        for (size_t i = 0; i < counts.size(); ++i) counts[i] = plan->Count(static_cast<kav::core::HostOp>(i));
    return counts;
}

void PrintHostCounts(const char* step, const std::vector<uint64_t>& before, const std::vector<uint64_t>& after) {
    for (size_t i = 0; i < before.size(); ++i)
        if (after[i] != before[i])
            std::printf("host %s %s %llu\n", step, kHostOpNames[i],
                        static_cast<unsigned long long>(after[i] - before[i]));
}

// The fill's floor: the store's file copied by the host into a new file beside the profile and
// flushed once, as the fill must at least copy the bytes and make them durable. The store share
// is D/store (the machine root is D/work).
double FloorCopy(const std::string& root, double* cpu) {
    const fs::path source = fs::path(root).parent_path() / "store" / "bob" / "KAV_Profile" / "Data" / "Big" /
                            "big10.bin";
    const fs::path target = fs::path(root) / "drives" / "C" / "floor-copy.bin";
    const double cpu0 = kav::bench::CpuSeconds();
    const auto t0 = Clock::now();
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) Die("floor copy", source.string());
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n < 0) Die("copy_file_range", source.string());
        if (n == 0) break;
    }
    if (::fsync(out) != 0) Die("fsync", target.string());
    ::close(out);
    ::close(in);
    const double seconds = Seconds(t0, Clock::now());
    *cpu = kav::bench::CpuSeconds() - cpu0;
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != kBigBytes) Die("floor copy", "size");
    ::unlink(target.c_str());
    return seconds;
}

// "logon": bob's logon is timed (the whole of Winlogon's logon with the service's processing),
// then, as bob, the first open of the 10 MB stub ("streamed") or a plain copy of the file from
// the store ("plain"). With counted, a fault plan that fails nothing counts the host calls of
// each step instead (its own cost makes that round's times meaningless).
int TimedLogon(kav::core::CMachine& machine, const std::string& root, bool streamed, bool counted) {
    kav::core::CThreadScope scope(machine.SystemProcess());
    std::shared_ptr<kav::core::CFaultPlan> plan;
    if (counted) {
        plan = std::make_shared<kav::core::CFaultPlan>();
        machine.InstallFaults(plan);
    }
    kav::logon::LogonRequest request;
    request.domain = u"CORP";
    request.user = u"bob";
    request.password = u"Bench-pw1";
    DWORD session = 0;
    const auto counts0 = HostCounts(plan.get());
    const double cpu0 = kav::bench::CpuSeconds();
    auto t0 = Clock::now();
    DWORD rc = kav::logon::Logon(machine, request, &session);
    double logon = Seconds(t0, Clock::now());
    const double cpuLogon = kav::bench::CpuSeconds() - cpu0;
    const auto counts1 = HostCounts(plan.get());
    if (rc != ERROR_SUCCESS) Die("logon", std::to_string(rc));
    DWORD error = ERROR_SUCCESS;
    const double cpu1 = kav::bench::CpuSeconds();
    double second = AsBob(
        machine, session,
        [&] {
            if (streamed) {
                HANDLE f =
                    CreateFileW(kBigStub, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
                if (f == INVALID_HANDLE_VALUE) return false;
                CloseHandle(f);
                return true;
            }
            return CopyFileW(kBigStore, u"C:\\Users\\bob\\big10-copy.bin", FALSE) != FALSE;
        },
        &error);
    const double cpuSecond = kav::bench::CpuSeconds() - cpu1;
    const auto counts2 = HostCounts(plan.get());
    if (second < 0) Die(streamed ? "first open of the stub" : "plain copy", std::to_string(error));
    if (streamed) {
        // The open returned after the fill: the file must now hold the store's bytes.
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(kBigStub, GetFileExInfoStandard, &data) ||
            (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || data.nFileSizeLow != kBigBytes)
            Die("fill", "the stub is still a stub after its first open");
    }
    double floorCopy = 0, cpuFloorCopy = 0;
    if (streamed && !counted) floorCopy = FloorCopy(root, &cpuFloorCopy);
    if (plan) {
        machine.InstallFaults(nullptr);
        PrintHostCounts("logon", counts0, counts1);
        PrintHostCounts("open", counts1, counts2);
    }
    // No logoff processing: the store stays as the next round needs it.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = scm ? OpenServiceW(scm, u"qvrProfile", SERVICE_ALL_ACCESS) : nullptr;
    SERVICE_STATUS status{};
    if (service) ControlService(service, SERVICE_CONTROL_STOP, &status);
    for (int i = 0; service && i < 3000 && QueryServiceStatus(service, &status) &&
                    status.dwCurrentState != SERVICE_STOPPED;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (service) CloseServiceHandle(service);
    if (scm) CloseServiceHandle(scm);
    std::printf("seconds %.6f\nseconds2 %.6f\ncpu %.6f\ncpu2 %.6f\n", logon, second, cpuLogon, cpuSecond);
    if (floorCopy > 0) std::printf("seconds3 %.6f\ncpu3 %.6f\n", floorCopy, cpuFloorCopy);
    return 0;
}

// ---- Child: the host's floor ------------------------------------------------------------------

// What any implementation over this host pays at least for a streamed logon's stubs: the same
// folders and files, each made by a plain loop of host calls through its folder's descriptor,
// with the very attributes the platform gave it (the same bytes), its size (sparse) and times.
// Loaded untimed from the tree a streamed round just made; only the loop is timed.
struct FloorFile {
    std::string name;
    std::vector<std::pair<std::string, std::string>> xattrs;
    off_t size = 0;
    timespec times[2]{};
};
struct FloorFolder {
    std::string name;  // empty for the top
    std::vector<std::pair<std::string, std::string>> xattrs;
    std::vector<FloorFile> files;
    std::vector<FloorFolder> folders;
};

std::vector<std::pair<std::string, std::string>> Xattrs(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    char names[4096];
    const ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
        char value[65536];
        const ssize_t v = ::lgetxattr(path.c_str(), names + i, value, sizeof value);
        if (v >= 0) out.emplace_back(names + i, std::string(value, static_cast<size_t>(v)));
    }
    return out;
}

void LoadFloor(const fs::path& dir, FloorFolder& folder) {
    folder.xattrs = Xattrs(dir.string());
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.is_symlink()) continue;
        if (e.is_directory()) {
            folder.folders.emplace_back().name = e.path().filename().string();
            LoadFloor(e.path(), folder.folders.back());
            continue;
        }
        struct stat st{};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        FloorFile& f = folder.files.emplace_back();
        f.name = e.path().filename().string();
        f.xattrs = Xattrs(e.path().string());
        f.size = st.st_size;
        f.times[0] = st.st_atim;
        f.times[1] = st.st_mtim;
    }
}

void SetXattrs(int fd, const std::vector<std::pair<std::string, std::string>>& xattrs) {
    for (const auto& [name, value] : xattrs)
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) Die("fsetxattr", name);
}

void MakeFloor(int parentFd, const FloorFolder& folder) {
    if (::mkdirat(parentFd, folder.name.c_str(), 0755) != 0) Die("mkdirat", folder.name);
    const int dirFd = ::openat(parentFd, folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) Die("openat", folder.name);
    SetXattrs(dirFd, folder.xattrs);
    for (const auto& f : folder.files) {
        const int fd = ::openat(dirFd, f.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) Die("openat", f.name);
        SetXattrs(fd, f.xattrs);
        if (f.size && ::ftruncate(fd, f.size) != 0) Die("ftruncate", f.name);
        if (::futimens(fd, f.times) != 0) Die("futimens", f.name);
        ::close(fd);
    }
    for (const auto& sub : folder.folders) MakeFloor(dirFd, sub);
    ::close(dirFd);
}

size_t FloorFiles(const FloorFolder& folder) {
    size_t n = folder.files.size();
    for (const auto& sub : folder.folders) n += FloorFiles(sub);
    return n;
}

// What a logon reads of the store for its stubs, whatever makes them: each entry of the store's
// profile mirror listed, stated and its metadata attribute read, folder by folder through the
// folder's descriptor (the attribute by a name relative to the folder, as the platform reads it).
// Returns the entries read.
size_t ReadStore(int dirFd) {
    std::vector<std::pair<std::string, bool>> entries;  // name, folder
    DIR* d = ::fdopendir(::dup(dirFd));
    if (!d) Die("fdopendir", "store");
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            entries.emplace_back(e->d_name, e->d_type == DT_DIR);
    ::closedir(d);
    if (::fchdir(dirFd) != 0) Die("fchdir", "store");
    char meta[4096];
    for (const auto& [name, folder] : entries) {
        struct stat st{};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) Die("fstatat", name);
        ::lgetxattr(name.c_str(), "user.kav.meta", meta, sizeof meta);
    }
    size_t n = entries.size();
    for (const auto& [name, folder] : entries) {
        if (!folder) continue;
        const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sub < 0) Die("openat", name);
        n += ReadStore(sub);
        ::close(sub);
    }
    return n;
}

// "floor": remakes the tree `from` (a streamed round's local profile) as `to`; with `store`, first
// reads the store's profile mirror as the logon must (ReadStore), timed on its own.
int Floor(const std::string& from, const std::string& to, const std::string& store) {
    FloorFolder top;
    top.name = fs::path(to).filename().string();
    LoadFloor(from, top);
    if (!store.empty()) {
        const int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int storeFd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (cwd < 0 || storeFd < 0) Die("open", store);
        const double cpu0 = kav::bench::CpuSeconds();
        const auto t0 = Clock::now();
        const size_t entries = ReadStore(storeFd);
        const double seconds = Seconds(t0, Clock::now()), cpu = kav::bench::CpuSeconds() - cpu0;
        ::close(storeFd);
        if (::fchdir(cwd) != 0) Die("fchdir", ".");  // the reads moved it
        ::close(cwd);
        std::printf("readseconds %.6f\nreadcpu %.6f\nread %zu\n", seconds, cpu, entries);
    }
    const int parentFd = ::open(fs::path(to).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) Die("open", to);
    const double cpu0 = kav::bench::CpuSeconds();
    const auto t0 = Clock::now();
    MakeFloor(parentFd, top);
    const double seconds = Seconds(t0, Clock::now()), cpu = kav::bench::CpuSeconds() - cpu0;
    ::close(parentFd);
    std::printf("seconds %.6f\ncpu %.6f\nfiles %zu\n", seconds, cpu, FloorFiles(top));
    return 0;
}

int Child(const std::string& mode, const std::string& root) {
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) Die("boot", root);
    const bool counted = mode.ends_with("-counted");
    int rc = mode == "import" ? Import(*machine)
                              : TimedLogon(*machine, root, mode.starts_with("streamed"), counted);
    kav::ShutdownMachine(machine);
    return rc;
}

// ---- Parent ----------------------------------------------------------------------------------

std::string g_tool;

void Tool(const fs::path& root, const std::string& args) {
    const std::string cmd =
        Quote(g_tool) + " --root " + Quote(root.string()) + " " + args + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) Die("kavmachine", args);
}

void ToolScript(const fs::path& root, const fs::path& dir, const std::string& text) {
    const fs::path script = dir / "setup.kav";
    std::ofstream(script) << text;
    Tool(root, "script " + Quote(script.string()));
}

std::string Policy(const std::string& name, const std::string& type, const std::string& value) {
    return std::string("reg set ") + kPolicy + " " + name + " " + type + " " + value + "\n";
}

// A machine of the domain that sees the store, with the service and the driver installed (a
// managed logon needs the driver's connection); streaming on or off.
void MakeMachine(const fs::path& root, const fs::path& dir, bool streaming) {
    Tool(root, "create --name BENCH --domain corp.example.test");
    Tool(root, "config set shares " + Quote("\\\\store\\profiles$") + " " + Quote((dir / "store").string()));
    Tool(root, "config set directory Path " + Quote((dir / "directory").string()));
    Tool(root, "config set machine NetbiosDomain CORP");
    ToolScript(root, dir,
               std::string("kavservice setup\nkavjit install\n") +
                   Policy("ServiceActive", "REG_DWORD", "1") +
                   Policy("PSEnabled", "REG_DWORD", streaming ? "1" : "0") +
                   Policy("PathToUserStore", "REG_SZ", "\\\\store\\profiles$\\%USERNAME%") +
                   "run \"C:\\Program Files\\Varnel\\KavService\\KavService.exe\" -install\n"
                   "run \"C:\\Program Files\\Varnel\\KavService\\KavService.exe\" -Notify:VistaAdd\n");
}

void CopyRoot(const fs::path& from, const fs::path& to) {
    RemoveTree(to.string());
    if (std::system(("cp -a " + Quote(from.string()) + " " + Quote(to.string())).c_str()) != 0)
        Die("cp", from.string());
}

// Runs a child to its end and reads its "name value" lines (the first word pair of a line names
// the figure: "seconds", "cpu2", "host logon open"); a child that fails ends the benchmark.
std::map<std::string, double> RunChild(const std::vector<std::string>& args) {
    const fs::path out = fs::temp_directory_path() / ("kav-bench-streaming-child-" + std::to_string(getpid()));
    std::string cmd;
    for (const auto& a : args) cmd += Quote(a) + " ";
    if (std::system((cmd + "> " + Quote(out.string())).c_str()) != 0) Die("child", args.size() > 2 ? args[2] : "");
    std::map<std::string, double> figures;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t cut = line.rfind(' ');
        if (cut != std::string::npos) figures[line.substr(0, cut)] = std::atof(line.c_str() + cut + 1);
    }
    RemoveTree(out.string());
    return figures;
}

// The host calls of one step, per stub file where the step made stubs.
void PrintCounted(const char* title, const std::map<std::string, double>& streamed,
                  const std::map<std::string, double>& plain, const std::string& step, double per) {
    std::printf("%s\n", title);
    double totalS = 0, totalP = 0;
    for (const char* name : kHostOpNames) {
        const std::string key = "host " + step + " " + name;
        const double a = streamed.count(key) ? streamed.at(key) : 0, b = plain.count(key) ? plain.at(key) : 0;
        totalS += a, totalP += b;
        if (a || b) std::printf("  %-10s streamed %10.2f   not streamed %10.2f\n", name, a / per, b / per);
    }
    std::printf("  %-10s streamed %10.2f   not streamed %10.2f\n", "all", totalS / per, totalP / per);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--child" && std::string(argv[2]) == "floor")
        return Floor(argv[3], argv[4], argc >= 6 ? argv[5] : "");
    if (argc >= 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);
    // A run takes minutes: each figure shows as it is ready, also when the output is a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string self = fs::canonical("/proc/self/exe").string();
    g_tool = KAV_MACHINE_TOOL;
    size_t rounds = 5;
    bool keep = false;
    std::string tree;
    fs::path dir = fs::temp_directory_path() / ("kav-bench-streaming-" + std::to_string(getpid()));
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--tree") tree = argv[i + 1];
        if (a == "--dir") dir = argv[i + 1];
        if (a == "--rounds") rounds = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        if (a == "--keep") keep = std::string(argv[i + 1]) != "0";
    }
    RemoveTree(dir.string());
    fs::create_directories(dir / "store");
    // Untimed: the two machines, bob in the domain, his profile founded without streaming, the
    // tree and the 10 MB file imported into it.
    const fs::path plain = dir / "plain", streamed = dir / "streamed", work = dir / "work";
    MakeMachine(plain, dir, false);
    MakeMachine(streamed, dir, true);
    Tool(plain, "domain-user add bob Bench-pw1 --directory " + Quote((dir / "directory").string()));
    CopyRoot(plain, work);
    ToolScript(work, dir, "boot\nlogon CORP\\bob Bench-pw1\nlogoff bob\nshutdown\n");
    if (tree.empty()) {
        tree = (dir / "tree").string();
        const char* shared = std::getenv("KAV_SHARED_DIR");
        std::string gen = std::string(shared ? shared : "/work/shared") + "/tools/gen-profile-tree";
        if (std::system((gen + " " + Quote(tree) + " >/dev/null").c_str()) != 0) Die("gen-profile-tree", gen);
    }
    const fs::path import = work / "drives" / "C" / "Import";
    if (std::system(("cp -a " + Quote(tree) + " " + Quote(import.string())).c_str()) != 0) Die("cp", tree);
    fs::create_directories(import / "Big");
    {
        std::ofstream big(import / "Big" / "big10.bin", std::ios::binary);
        std::string chunk(1 << 16, '\0');
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
        for (size_t done = 0; done < kBigBytes; done += chunk.size())
            big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    Run({self, "--child", "import", work.string()});
    // Removed with the rounds' folders at the end, as every tree the run makes (below).
    std::vector<fs::path> made{work};
    size_t files = 0;
    uint64_t bytes = 0;
    for (auto& e : fs::recursive_directory_iterator(dir / "store" / "bob" / "KAV_Profile"))
        if (e.is_regular_file()) ++files, bytes += e.file_size();
    std::printf("profile: %zu files, %.1f MB in the store; %zu rounds, fresh processes, page cache\n", files,
                static_cast<double>(bytes) / 1e6, rounds);

    Stats logonPlain, logonStreamed, logonRatio, open, copy, openRatio;
    Stats cpuLogonPlain, cpuLogonStreamed, cpuLogonRatio, cpuOpen, cpuCopy, cpuOpenRatio;
    Stats floor, cpuFloor, floorRatio, cpuFloorRatio;
    Stats storeRead, cpuStoreRead, readFloorRatio, cpuReadFloorRatio;
    Stats fillFloor, cpuFillFloor, fillFloorRatio, cpuFillFloorRatio;
    // Every timed child works in folders of its own, and nothing made during the run is removed
    // before its end: a file system without a journal passes over the inodes freed in the last
    // minute at each create, so a child started after a removal of 20,000 files would pay for it
    // where the others do not. Each child follows the same preparation: a copy of a prepared root
    // (or, for the floor, its load of a streamed tree), then a sync.
    size_t children = 0;
    auto fresh = [&](const char* kind) {
        made.push_back(dir / ("run-" + std::to_string(children++) + "-" + kind));
        return made.back();
    };
    auto once = [&](bool stream, const char* mode) {
        const fs::path root = fresh(mode);
        CopyRoot(stream ? streamed : plain, root);
        RemoveTree((dir / "store" / "bob" / "Pending").string());
        ::sync();
        auto figures = RunChild({self, "--child", mode, root.string()});
        return std::make_pair(figures, root);
    };
    // The host's floor for a streamed round's stubs, remade from the profile that round left.
    auto floorOnce = [&](const fs::path& streamedRoot) {
        ::sync();
        return RunChild({self, "--child", "floor", (streamedRoot / "drives" / "C" / "Users" / "bob").string(),
                         fresh("floor").string(), (dir / "store" / "bob" / "KAV_Profile").string()});
    };
    fs::path lastStreamed;
    for (size_t r = 0; r < rounds; ++r) {
        // Alternating the order, so that a drift of the machine's speed hits every side alike; the
        // floor before the streamed logon remakes the previous round's stubs.
        std::map<std::string, double> p, s, f;
        if (r % 2 == 0) {
            p = once(false, "plain").first;
            std::tie(s, lastStreamed) = once(true, "streamed");
            f = floorOnce(lastStreamed);
        } else {
            f = floorOnce(lastStreamed);
            std::tie(s, lastStreamed) = once(true, "streamed");
            p = once(false, "plain").first;
        }
        floor.Add(f["seconds"]), cpuFloor.Add(f["cpu"]);
        storeRead.Add(f["readseconds"]), cpuStoreRead.Add(f["readcpu"]);
        readFloorRatio.Add(s["seconds"] / (f["seconds"] + f["readseconds"]));
        cpuReadFloorRatio.Add(s["cpu"] / (f["cpu"] + f["readcpu"]));
        floorRatio.Add(s["seconds"] / f["seconds"]), cpuFloorRatio.Add(s["cpu"] / f["cpu"]);
        logonPlain.Add(p["seconds"]), logonStreamed.Add(s["seconds"]), logonRatio.Add(s["seconds"] / p["seconds"]);
        open.Add(s["seconds2"]), copy.Add(p["seconds2"]), openRatio.Add(s["seconds2"] / p["seconds2"]);
        cpuLogonPlain.Add(p["cpu"]), cpuLogonStreamed.Add(s["cpu"]), cpuLogonRatio.Add(s["cpu"] / p["cpu"]);
        cpuOpen.Add(s["cpu2"]), cpuCopy.Add(p["cpu2"]), cpuOpenRatio.Add(s["cpu2"] / p["cpu2"]);
        fillFloor.Add(s["seconds3"]), cpuFillFloor.Add(s["cpu3"]);
        fillFloorRatio.Add(s["seconds2"] / s["seconds3"]), cpuFillFloorRatio.Add(s["cpu2"] / s["cpu3"]);
    }
    std::printf(
        "Logon of the profile onto a new machine (wall)\n  streamed      %s\n  not streamed  %s\n"
        "  ratio         %s\n",
        logonStreamed.Text("s").c_str(), logonPlain.Text("s").c_str(), logonRatio.Text("x").c_str());
    std::printf("  CPU streamed  %s\n  CPU not str.  %s\n  CPU ratio     %s\n", cpuLogonStreamed.Text("s").c_str(),
                cpuLogonPlain.Text("s").c_str(), cpuLogonRatio.Text("x").c_str());
    std::printf(
        "The floor of the same design: the same stubs made by a plain loop of host calls (create, one\n"
        "write of the same metadata attribute with the tag, size, times), against the streamed logon\n"
        "  floor         %s\n  CPU floor     %s\n"
        "  floor / not streamed  wall %.3fx  CPU %.3fx (medians)\n"
        "  streamed / floor      wall %s  (target <= 1.5x)\n  streamed / floor      CPU  %s  (target <= 1.5x)\n",
        floor.Text("s").c_str(), cpuFloor.Text("s").c_str(), floor.At(0.5) / logonPlain.At(0.5),
        cpuFloor.At(0.5) / cpuLogonPlain.At(0.5), floorRatio.Text("x").c_str(), cpuFloorRatio.Text("x").c_str());
    std::printf(
        "What the logon reads of the store for its stubs, whatever makes them (each entry of the store's\n"
        "profile listed, stated and its metadata attribute read), beside the floor\n"
        "  store read    %s\n  CPU read      %s\n"
        "  streamed / (floor + store read)  wall %s\n  streamed / (floor + store read)  CPU  %s\n",
        storeRead.Text("s").c_str(), cpuStoreRead.Text("s").c_str(), readFloorRatio.Text("x").c_str(),
        cpuReadFloorRatio.Text("x").c_str());
    std::printf(
        "First open of the 10 MB stub against the fill's floor (a plain host copy of the file followed by\n"
        "one flush, in the same process right after the open)\n  first open    %s\n  floor         %s\n"
        "  ratio         %s  (target <= 1.5x)\n  CPU open      %s\n  CPU floor     %s\n  CPU ratio     %s\n",
        open.Text("s").c_str(), fillFloor.Text("s").c_str(), fillFloorRatio.Text("x").c_str(),
        cpuOpen.Text("s").c_str(), cpuFillFloor.Text("s").c_str(), cpuFillFloorRatio.Text("x").c_str());
    std::printf(
        "The same first open against a plain CopyFileW of the file from the store (no flush), after a\n"
        "non-streamed logon\n  plain copy    %s\n  ratio         %s\n  CPU copy      %s\n  CPU ratio     %s\n",
        copy.Text("s").c_str(), openRatio.Text("x").c_str(), cpuCopy.Text("s").c_str(), cpuOpenRatio.Text("x").c_str());
    const auto countedStreamed = once(true, "streamed-counted").first;
    const auto countedPlain = once(false, "plain-counted").first;
    PrintCounted("Host calls of the logon per file of the profile (one untimed round each)", countedStreamed,
                 countedPlain, "logon", static_cast<double>(files));
    PrintCounted("Host calls of the first open (streamed) and of the plain copy", countedStreamed, countedPlain,
                 "open", 1);
    for (const auto& m : made) RemoveTree(m.string());
    if (keep) {
        std::printf("kept: %s\n", dir.string().c_str());
        return 0;
    }
    RemoveTree(dir.string());
    return 0;
}
