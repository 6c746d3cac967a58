// The folder-redirection extension through the policy engine: jdoe's Documents (5,000 files,
// 200 MB) moved to a share, against `cp -a` of the same tree followed by `rm -rf` of the source,
// each in fresh processes over several rounds; min/median/max and the ratio printed (goal: at
// most 1.3x). Then a second run with the same policy: its time (goal: under 50 ms) and the disk
// changes it makes below the profile and the share (goal: none).
// Usage: bench_gpcse [--rounds R] [--files N] [--mb M] [--dir D]
//   The child (this program with --child prepare|redirect ROOT) boots the machine itself and
//   times only the policy runs.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/sidebyside.h"
#include "Features/GroupPolicyBridge.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/faultplan.h"
#include "core/kernel.h"
#include "logon/logon.h"
#include "policy/policy.h"
#include "registry/registry.h"

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::RunResult;
using kav::bench::Seconds;
using kav::bench::Stats;

// The domain's Sid from WriteMachineIni with the user's Rid, 1105, appended. The two must change
// together: Redirect writes the policy values under this SID in HKEY_USERS and passes the same
// string to ApplyPolicy.
const char16_t kSid[] = u"S-1-5-21-1000-2000-3000-1105";
const char16_t kGpCseKey[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\GPExtensions\\{1E6F7175-113D-4BCE-8470-D44E9702F8CF}";
const char16_t kPlugin[] = u"C:\\Program Files\\Varnel\\KavService\\kavgpcse.dll";
// Must match the name on the left of the [shares] entry in machine.ini, which maps it to the host
// folder "share". Redirect uses it both as the policy's target and as a prefix to watch.
const char16_t kShare[] = u"\\\\fs1\\redir";

[[noreturn]] void Die(const char* what, DWORD code = 0) {
    std::fprintf(stderr, "bench_gpcse: %s failed (%lu)\n", what, static_cast<unsigned long>(code));
    std::exit(1);
}

// Both files hold absolute host paths or sit beside them, so a copied tree needs this call again.
// The streams truncate, so a repeat replaces the old text, while folders that exist are left as
// they are.
void WriteMachineIni(const fs::path& root, const fs::path& dir) {
    fs::create_directories(dir / "directory");
    fs::create_directories(dir / "share");
    std::ofstream(dir / "directory" / "directory.ini")
        << "[domain]\nDnsName=corp.example.com\nNetbiosName=CORP\nSid=S-1-5-21-1000-2000-3000\n"
           "[dc:DC1]\nAddress=10.0.0.10\n"
           "[user:jdoe]\nRid=1105\nDN=CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com\npassword=jdoe-pw\n";
    fs::create_directories(root);
    std::ofstream(root / "machine.ini") << "[machine]\nComputerName=PC1\nNetbiosDomain=CORP\nDnsDomain=corp.example.com\n"
                                           "[directory]\nPath="
                                        << (dir / "directory").string() << "\n[shares]\n\\\\fs1\\redir="
                                        << (dir / "share").string() << "\n";
}

// Returns 0 on success, which is what lets callers write "if (DWORD rc = ...)". RegSetKeyValueW
// creates a key that is not there yet, so no caller makes one first.
DWORD SetValue(HKEY root, const std::u16string& key, const char16_t* name, DWORD type, const void* data, DWORD bytes) {
    return static_cast<DWORD>(RegSetKeyValueW(root, key.c_str(), name, type, data, bytes));
}
// REG_SZ data counts its terminating null, in bytes: the 11 characters of kShare give (11 + 1) * 2
// = 24.
DWORD SetText(HKEY root, const std::u16string& key, const char16_t* name, const std::u16string& text) {
    return SetValue(root, key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// User, domain and password have to agree with the directory.ini that WriteMachineIni wrote. The
// session received here is what Logoff later takes.
DWORD LogonJdoe(kav::core::CMachine& machine, DWORD* session) {
    kav::logon::LogonRequest request;
    request.user = u"jdoe";
    request.domain = u"CORP";
    request.password = u"jdoe-pw";
    return kav::logon::Logon(machine, request, session);
}

// Widens byte by byte, which is right for ASCII only; the callers pass decimal digits.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// "prepare": the plug-in installed, jdoe's profile made, Documents filled.
int Prepare(kav::core::CMachine& machine, int files, long long bytes) {
    // CreateDirectoryW makes one level per call, so the parent comes first.
    CreateDirectoryW(u"C:\\Program Files\\Varnel", nullptr);
    CreateDirectoryW(u"C:\\Program Files\\Varnel\\KavService", nullptr);
    HANDLE f = CreateFileW(kPlugin, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) Die("plug-in descriptor", GetLastError());
    const std::string descriptor = std::string("KAVMODULE 1\n[Module]\nImage=") + KAV_GPCSE_IMAGE + "\n";
    DWORD n = 0;
    WriteFile(f, descriptor.data(), static_cast<DWORD>(descriptor.size()), &n, nullptr);
    CloseHandle(f);
    if (DWORD rc = SetText(HKEY_LOCAL_MACHINE, kGpCseKey, u"DllName", kPlugin)) Die("registration", rc);
    DWORD session = 0;
    if (DWORD rc = LogonJdoe(machine, &session)) Die("logon", rc);
    const std::u16string documents = u"C:\\Users\\jdoe\\Documents";
    // The result is not checked because the folder may already exist; if it is really absent, the
    // first file creation below fails and stops the run.
    CreateDirectoryW(documents.c_str(), nullptr);
    // Integer division, so the total can fall slightly short: 209,715,200 bytes over 5,000 files
    // gives 41,943 each and leaves 200 unwritten. The file count must not be zero.
    const size_t size = static_cast<size_t>(bytes / files);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    // 50 folders of files, as a Documents folder holds them.
    for (int i = 0; i < files; ++i) {
        // Files are dealt out in turn: 0 and 50 go to folder0, 51 to folder1. Redirect looks for
        // folder0\file0.dat after the move, so keep these names in step with it.
        const std::u16string folder = documents + u"\\folder" + Wide(std::to_string(i % 50));
        // The first 50 indices meet each remainder once, so each folder is made just before its
        // first file.
        if (i < 50) CreateDirectoryW(folder.c_str(), nullptr);
        const std::u16string path = folder + u"\\file" + Wide(std::to_string(i)) + u".dat";
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) Die("create", GetLastError());
        if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) Die("write", GetLastError());
        CloseHandle(h);
    }
    if (DWORD rc = kav::logon::Logoff(machine, session)) Die("logoff", rc);
    return 0;
}

// "redirect": jdoe logs on, the policy names the share for Documents; two policy runs, timed.
int Redirect(kav::core::CMachine& machine, const fs::path& dir) {
    DWORD session = 0;
    if (DWORD rc = LogonJdoe(machine, &session)) Die("logon", rc);
    // The user's policy branch lies in the hive under HKEY_USERS, so the logon has to come before
    // these writes.
    const std::u16string policy = std::u16string(kSid) + u"\\Software\\Policies\\Varnel\\KavService";
    DWORD one = 1;
    if (DWORD rc = SetValue(HKEY_USERS, policy, u"FRDocumentsEnabled", REG_DWORD, &one, sizeof(one))) Die("policy", rc);
    if (DWORD rc = SetText(HKEY_USERS, policy, u"FRDocumentsPath", kShare)) Die("policy", rc);
    if (DWORD rc = UpdateKavGpCseHistory(CString(kSid))) Die("history", rc);
    std::vector<kav::policy::ExtensionRun> runs;
    // Boot, logon and the registry writes are already done, so the figures cover ApplyPolicy
    // alone.
    const double c0 = kav::bench::CpuSeconds();
    auto t0 = Clock::now();
    DWORD rc = kav::policy::ApplyPolicy(machine, false, kSid, &runs);
    const double first = Seconds(t0, Clock::now());
    const double cpu = kav::bench::CpuSeconds() - c0;
    // Success means that the engine returned 0, exactly one extension ran, and that extension
    // returned 0 too. With no extension run, the code reported is 1.
    if (rc || runs.size() != 1 || runs[0].result) Die("first run", rc ? rc : runs.empty() ? 1 : runs[0].result);
    // Proves that files really reached the share, so that a run that moved nothing cannot pass as
    // a fast one. The folder arrives as "My Documents" below one named after the user.
    if (GetFileAttributesW(u"\\\\fs1\\redir\\jdoe\\My Documents\\folder0\\file0.dat") == INVALID_FILE_ATTRIBUTES)
        Die("the moved tree", GetLastError());

    // The fault plan serves as a counter here: the action tied to each watched path is empty, so
    // it injects nothing. It is installed after the first run, whose own changes must not be
    // counted.
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    for (const char16_t* watched : {u"C:\\Users\\jdoe", kShare})
        plan->BeforeUnder(kav::core::HostOp::AnyMutation, watched, 1, [] {});
    machine.InstallFaults(plan);
    // Emptied so that the size check below speaks for the second run alone.
    runs.clear();
    auto t1 = Clock::now();
    rc = kav::policy::ApplyPolicy(machine, false, kSid, &runs);
    const double second = Seconds(t1, Clock::now());
    machine.InstallFaults(nullptr);
    if (rc || runs.size() != 1 || runs[0].result) Die("second run", rc);
    const uint64_t changes = plan->CountUnder(u"C:\\Users\\jdoe") + plan->CountUnder(kShare);
    // Goes to the parent process through a file: dir is the round's work folder, where main reads
    // changes.txt.
    std::ofstream(dir / "changes.txt") << changes << "\n";
    // The labels match the RunResult fields main uses for this child: seconds, cpu and seconds2.
    std::printf("seconds %.6f\ncpu %.6f\nseconds2 %.6f\n", first, cpu, second);
    kav::logon::Logoff(machine, session);
    return 0;
}

int Child(const std::string& mode, const fs::path& root, int files, long long bytes) {
    DWORD err = 0;
    auto machine = kav::BootMachine(root.string(), &err);
    if (!machine) Die("boot", err);
    int rc = 0;
    {
        // The braces end the thread's scope, which was built on the machine's system process,
        // before ShutdownMachine runs.
        kav::core::CThreadScope scope(machine->SystemProcess());
        rc = mode == "prepare" ? Prepare(*machine, files, bytes) : Redirect(*machine, root.parent_path());
    }
    kav::ShutdownMachine(machine);
    return rc;
}

// A nonzero status ends the benchmark, since the timed steps rely on the copies made here.
void Shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench_gpcse: %s failed\n", command.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3, files = 5000;
    long long mb = 200;
    fs::path dir = fs::temp_directory_path() / "kav-bench-gpcse";
    // Tested before the option loop, which would reject --child. The arguments are mode, machine
    // root, file count and total bytes.
    if (argc >= 6 && std::string(argv[1]) == "--child")
        return Child(argv[2], argv[3], std::atoi(argv[4]), std::atoll(argv[5]));
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        else if (a == "--files") files = std::atoi(argv[i + 1]);
        else if (a == "--mb") mb = std::atoll(argv[i + 1]);
        else if (a == "--dir") dir = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: bench_gpcse [--rounds R] [--files N] [--mb M] [--dir D]\n");
            return 2;
        }
    }
    const long long bytes = mb * 1024 * 1024;
    // The link resolves to the running binary, so the child starts correctly whatever the current
    // folder or argv[0].
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // Everything below dir is deleted here and again at the end, so --dir must name a folder that
    // holds nothing else.
    fs::remove_all(dir);
    const fs::path templ = dir / "template", work = dir / "work";
    WriteMachineIni(templ / "PC1", templ);
    kav::bench::Run({self, "--child", "prepare", (templ / "PC1").string(), std::to_string(files), std::to_string(bytes)});
    // The host's view of the Documents folder that Prepare filled. It stays intact for all rounds
    // because the redirect works on a copy.
    const std::string documents = (templ / "PC1" / "drives" / "C" / "Users" / "jdoe" / "Documents").string();

    Stats ours, ours2, cp, ratio, cpuRatio;
    uint64_t changes = 0;
    for (int r = 0; r < rounds; ++r) {
        // A fresh copy of the machine and its share for each round; the move is one-way.
        fs::remove_all(work);
        // work must not exist at this point, or cp would put the template inside it instead of
        // copying it as work.
        Shell("cp -a '" + templ.string() + "' '" + work.string() + "'");
        // The machine's paths name the template's folders: point them at the copy.
        WriteMachineIni(work / "PC1", work);
        RunResult o = kav::bench::Run({self, "--child", "redirect", (work / "PC1").string(), std::to_string(files),
                                       std::to_string(bytes)});
        std::ifstream(work / "changes.txt") >> changes;
        ours.Add(o.seconds);
        // Seconds to milliseconds, the unit of the 50 ms goal.
        ours2.Add(o.seconds2 * 1000);
        fs::remove_all(dir / "cp");
        // Only target is made, not "My Documents" in it, so the timed cp creates that folder
        // itself. Filling source happens outside the timing.
        fs::create_directories(dir / "cp" / "target");
        Shell("cp -a '" + documents + "' '" + (dir / "cp" / "source").string() + "'");
        RunResult c = kav::bench::Run({"sh", "-c", "cp -a '" + (dir / "cp" / "source").string() + "' '" +
                                                    (dir / "cp" / "target" / "My Documents").string() + "' && rm -rf '" +
                                                    (dir / "cp" / "source").string() + "'"});
        cp.Add(c.wall);
        // The ratio is taken within each round, so its median need not equal the ratio of the two
        // medians. The redirect's time comes from the child's own clock, while the cp side is the
        // wall time of the whole sh process.
        ratio.Add(o.seconds / c.wall);
        cpuRatio.Add(o.cpu / c.childCpu);
        std::printf("round %d: redirect %.3fs (CPU %.3fs), cp -a + rm -rf %.3fs (CPU %.3fs), ratio %.2fx (CPU %.2fx); "
                    "second run %.1f ms, %llu disk changes\n",
                    r + 1, o.seconds, o.cpu, c.wall, c.childCpu, o.seconds / c.wall, o.cpu / c.childCpu,
                    o.seconds2 * 1000, static_cast<unsigned long long>(changes));
    }
    std::printf("Documents (%d files, %lld MB) to a share through the policy engine:\n", files, mb);
    std::printf("  redirect        %s\n", ours.Text().c_str());
    std::printf("  cp -a + rm -rf  %s\n", cp.Text().c_str());
    std::printf("  ratio           %s\n", ratio.Text("x").c_str());
    std::printf("  CPU ratio       %s\n", cpuRatio.Text("x").c_str());
    // The count is the last round's; earlier ones appear in their round lines.
    std::printf("  second run      %s, disk changes below the profile and the share: %llu\n", ours2.Text(" ms").c_str(),
                static_cast<unsigned long long>(changes));
    fs::remove_all(dir);
    return 0;
}
