// The service's memory with many concurrent sessions, in one run: N domain users log on at once,
// each notification delivered through the dispatcher on a thread of its own as Winlogon delivers it;
// each session changes K registry values of V bytes; then all log off at once. Printed: the
// process's resident memory at each stage, the peak of the logon and logoff stages, the
// service's share (growth over the same sessions before the service saw them) and what the
// sessions' changes need (their value bytes), against the budget of 50 MB plus the changes. The
// platform shares the process, so the service's share is the growth from the sessions made (not
// yet served) on; the hives the logoffs' merges load are in it. After the logoffs the heap is
// trimmed once, to tell memory kept for reuse from memory still held.
// Usage: bench_sessions_memory [--sessions N] [--keys K] [--value-bytes V] [--cycles C] [--dir D]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/dispatch_service.h"
#include "boot/boot.h"
#include "core/core.h"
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

[[noreturn]] void Die(const std::string& what, unsigned long code) {
    std::fprintf(stderr, "bench_sessions_memory: %s failed: %lu\n", what.c_str(), code);
    std::exit(1);
}

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

// The peak (VmHWM) starts again from the current resident size.
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double Mb(long kb) {
    return kb / 1024.0;
}

struct Options {
    int sessions = 50;
    int keys = 100;
    int valueBytes = 1024;
    int cycles = 1;
    std::string dir;
};

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--sessions")
            o.sessions = std::atoi(argv[i + 1]);
        else if (name == "--keys")
            o.keys = std::atoi(argv[i + 1]);
        else if (name == "--value-bytes")
            o.valueBytes = std::atoi(argv[i + 1]);
        else if (name == "--cycles")
            o.cycles = std::atoi(argv[i + 1]);
        else if (name == "--dir")
            o.dir = argv[i + 1];
        else
            Die("unknown option " + name, 2);
    }
    if (o.sessions < 1 || o.keys < 0 || o.valueBytes < 1 || o.cycles < 1) Die("options", 2);
    if (o.dir.empty())
        o.dir = (fs::temp_directory_path() / ("bench-sessions-" + std::to_string(getpid()))).string();
    return o;
}

std::u16string UserName(int i) {
    char name[16];
    std::snprintf(name, sizeof(name), "user%02d", i);
    return std::u16string(name, name + std::char_traits<char>::length(name));
}

// Every session's notification at once, each on its own thread serving the session's user.
void DispatchAll(kav::core::CMachine& machine, const std::vector<DWORD>& sessions, DWORD nEvent,
                 const char* what) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (DWORD id : sessions)
        threads.emplace_back([&, id] {
            kav::core::CThreadScope scope(machine.SystemProcess());
            std::shared_ptr<kav::core::KObject> token;
            if (kav::logon::SessionToken(machine, id, token) != ERROR_SUCCESS) {
                ++failures;
                return;
            }
            kav::security::BeginRpcCall(token);
            if (DispatchLogonLogoff(nEvent, id) != ERROR_SUCCESS) ++failures;
            kav::security::EndRpcCall();
        });
    for (auto& t : threads) t.join();
    if (failures) {
        FlushLogQueue();
        Die(std::string(what) + " of " + std::to_string(failures.load()) + " sessions", 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    const std::string root = o.dir + "/machine";
    fs::remove_all(o.dir);
    fs::create_directories(root);
    // Domain users, as the service serves: a small directory with one user per session.
    const std::string directory = o.dir + "/directory";
    fs::create_directories(directory);
    {
        std::ofstream ini(directory + "/directory.ini");
        ini << "[domain]\nDnsName=corp.example.com\nNetbiosName=CORP\nSid=S-1-5-21-1000-2000-3000\n\n"
               "[dc:DC1]\nAddress=10.0.0.10\nSite=HQ\n";
        for (int i = 1; i <= o.sessions; ++i) {
            const std::u16string wide = UserName(i);
            const std::string name(wide.begin(), wide.end());
            ini << "\n[user:" << name << "]\nRid=" << 1100 + i << "\nDN=CN=" << name
                << ",OU=Staff,DC=corp,DC=example,DC=com\npassword=bench-pw\n";
        }
    }
    std::ofstream(root + "/machine.ini")
        << "[machine]\nComputerName=BENCH\nProductType=3\nNetbiosDomain=CORP\n"
           "DnsDomain=corp.example.com\n[directory]\nPath="
        << directory << "\n";
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) Die("boot", err);

    long rssBoot = 0, rssSessions = 0;
    struct CycleFigures {
        long loggedOn = 0, peakLogon = 0, changed = 0, peakLogoff = 0, loggedOff = 0, trimmed = 0;
    } first;
    long worstPeak = 0;  // over every cycle: the budget holds for the service's whole life
    const long long changeBytes = static_cast<long long>(o.sessions) * o.keys * o.valueBytes;
    {
        kav::core::CThreadScope scope(machine->SystemProcess());
        const char* pszStep = "";
        if (DWORD rc = kav::bench::ReadyServiceForDispatch(&pszStep)) Die(pszStep, rc);
        rssBoot = StatusKb("VmRSS");

        std::vector<DWORD> sessions;
        for (int i = 1; i <= o.sessions; ++i) {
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
        rssSessions = StatusKb("VmRSS");

        // The same sessions log on, change and log off again in each further cycle; the first
        // cycle's figures are the table's.
        for (int cycle = 1; cycle <= o.cycles; ++cycle) {
            CycleFigures f;
            ResetPeak();
            DispatchAll(*machine, sessions, 1, "logon");
            f.peakLogon = StatusKb("VmHWM");
            f.loggedOn = StatusKb("VmRSS");
            // Each logon founded its user's store profile: the service served every session.
            for (int i = 1; i <= o.sessions; ++i) {
                const CString sHive = CString(TEXT("C:\\Store\\")) + CString(UserName(i).c_str()) +
                                      TEXT("\\KAV_Profile\\NTUSER.DAT");
                if (GetFileAttributesW(sHive) == INVALID_FILE_ATTRIBUTES) {
                    FlushLogQueue();
                    Die("the store profile of a logon", i);
                }
            }

            // The sessions' changes, made in the user's hive as the profile service loads it.
            const std::vector<BYTE> data(static_cast<size_t>(o.valueBytes), 0x5A);
            for (DWORD id : sessions) {
                if (DWORD rc = kav::logon::LoadProfile(*machine, id)) Die("profile load", rc);
                CString sSid;
                for (const auto& s : kav::logon::ListSessions(*machine))
                    if (s.id == id) sSid = CString(s.userSid.c_str());
                for (int k = 0; k < o.keys; ++k) {
                    const CString sKey = sSid + Formatted(TEXT("\\Software\\Bench\\Key%04d"), k);
                    HKEY hKey = nullptr;
                    DWORD rc =
                        RegCreateKeyExW(HKEY_USERS, sKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey, nullptr);
                    if (rc == ERROR_SUCCESS)
                        rc = RegSetValueExW(hKey, TEXT("Data"), 0, REG_BINARY, data.data(),
                                            static_cast<DWORD>(data.size()));
                    if (hKey) RegCloseKey(hKey);
                    if (rc != ERROR_SUCCESS) Die("registry change", rc);
                }
                if (DWORD rc = kav::logon::UnloadProfile(*machine, id)) Die("profile unload", rc);
            }
            f.changed = StatusKb("VmRSS");

            ResetPeak();
            DispatchAll(*machine, sessions, 0, "logoff");
            f.peakLogoff = StatusKb("VmHWM");
            f.loggedOff = StatusKb("VmRSS");
            // The logoffs merged the changes into the store: the last user's last key is in its hive.
            if (o.keys > 0) {
                const CString sHive = CString(TEXT("C:\\Store\\")) + CString(UserName(o.sessions).c_str()) +
                                      TEXT("\\KAV_Profile\\NTUSER.DAT");
                if (DWORD rc = RegLoadKeyW(HKEY_USERS, TEXT("BenchCheck"), sHive))
                    Die("loading a stored hive", rc);
                HKEY hKey = nullptr;
                const DWORD rc =
                    RegOpenKeyExW(HKEY_USERS, Formatted(TEXT("BenchCheck\\Software\\Bench\\Key%04d"), o.keys - 1),
                                  0, KEY_READ, &hKey);
                if (hKey) RegCloseKey(hKey);
                RegUnLoadKeyW(HKEY_USERS, TEXT("BenchCheck"));
                if (rc != ERROR_SUCCESS) Die("a merged key in the stored hive", rc);
            }
            // What the allocator keeps for reuse (one arena per concurrent thread) against what is
            // still in use. Arenas keep fragments a trim cannot return, so only the next cycle
            // tells a leak (growth from cycle to cycle) from memory kept for reuse (none).
            malloc_trim(0);
            f.trimmed = StatusKb("VmRSS");
            if (cycle == 1) first = f;
            worstPeak = std::max({worstPeak, f.peakLogon, f.peakLogoff});
            if (o.cycles > 1)
                std::printf("  cycle %d: peak logons %.1f MB, peak logoffs %.1f MB, logged off and trimmed %.1f MB\n",
                            cycle, Mb(f.peakLogon), Mb(f.peakLogoff), Mb(f.trimmed));
        }
        kav::logon::EndAllSessions(*machine);
        g_bServiceReady = 0;
        KavConfig::ReleaseInstance();
    }
    kav::ShutdownMachine(machine);
    fs::remove_all(o.dir);  // only after a whole run: a failed one keeps its machine to look at

    const double budget = 50.0 + changeBytes / (1024.0 * 1024.0);
    const double steady = Mb(first.loggedOn - rssSessions);
    const double peak = Mb(worstPeak - rssSessions);
    std::printf("Service memory with %d concurrent sessions (%d changed keys of %d bytes each per session)\n",
                o.sessions, o.keys, o.valueBytes);
    std::printf("  resident after boot            %8.1f MB\n", Mb(rssBoot));
    std::printf("  sessions made, not yet served  %8.1f MB\n", Mb(rssSessions));
    std::printf("  all logged on (steady)         %8.1f MB  (+%.1f MB)\n", Mb(first.loggedOn), steady);
    std::printf("  peak during the logons         %8.1f MB\n", Mb(first.peakLogon));
    std::printf("  after the sessions' changes    %8.1f MB\n", Mb(first.changed));
    std::printf("  peak during the logoffs        %8.1f MB\n", Mb(first.peakLogoff));
    std::printf("  all logged off                 %8.1f MB\n", Mb(first.loggedOff));
    std::printf("  all logged off, heap trimmed   %8.1f MB\n", Mb(first.trimmed));
    std::printf("  the sessions' changes need     %8.1f MB\n", changeBytes / (1024.0 * 1024.0));
    std::printf("  service steady %.1f MB, peak %.1f MB over the served sessions; budget %.1f MB: %s\n",
                steady, peak, budget, peak <= budget ? "within" : "OVER");
    return 0;
}
