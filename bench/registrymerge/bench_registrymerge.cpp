// The logoff registry merge of a 50 MB user hive (200,000 keys, 500,000 values) with 1,000 keys
// changed in the session and 1,000 others changed in the store meanwhile, side by side with
// libhivex opening the same hive and reading every key and value; fresh processes, several
// rounds, min/median/max of wall time, user + system CPU time (the steadier figure on a shared
// machine) and peak memory, and the ratios printed (target: at most 1.5x).
// Usage: bench_registrymerge [--rounds R] [--dir D] [--baseline OTHER] [--store unchanged]
// The hives are made once through the registry API (untimed); each merge round starts from the
// same three files and times ProcessRegistryLogoff alone, in a child that booted its machine.
// --baseline: another build's bench_registrymerge (with its own libraries) merges the same files
// in turn each round, so that an old and a new build are compared under the same load.
// --store unchanged: no other machine wrote the store's copy since the logon (it is the logon
// copy), the common logoff of a user who works on one machine.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../common/sidebyside.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "UserStore/RegistryMerge.h"

#ifdef KAV_HAVE_HIVEX
#include <hivex.h>
#endif

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::CpuSeconds;
using kav::bench::PeakRssKb;
using kav::bench::Run;
using kav::bench::Seconds;
using kav::bench::Stats;

constexpr int kGroups = 100;
constexpr int kKeysPerGroup = 2000;
constexpr int kChangedKeys = 1000;
constexpr WCHAR kSid[] = TEXT("S-1-5-21-1111-2222-3333-1001");

[[noreturn]] void Die(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s failed: %s\n", what, detail.c_str());
    std::exit(1);
}

void EnablePrivileges() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    for (const char16_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME, SE_SECURITY_NAME}) {
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid))
            AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
    }
    CloseHandle(token);
}

CString KeyPath(int g, int k) {
    CString s;
    s.Format(TEXT("Software\\Group%02d\\Setting-%d"), g, k);
    return s;
}

// Mounts the file (made when missing), runs the body on its top key and unloads it.
void WithHive(const CString& sFile, const std::function<void(HKEY)>& body) {
    if (RegLoadKeyW(HKEY_USERS, TEXT("bench"), sFile) != ERROR_SUCCESS) Die("RegLoadKey", "");
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_USERS, TEXT("bench"), 0, KEY_ALL_ACCESS, &root) != ERROR_SUCCESS) Die("open", "");
    body(root);
    RegCloseKey(root);
    if (RegUnLoadKeyW(HKEY_USERS, TEXT("bench")) != ERROR_SUCCESS) Die("RegUnLoadKey", "");
}

void SetValues(HKEY root, int g, int k, DWORD seed) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, KeyPath(g, k), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        Die("RegCreateKeyEx", "");
    DWORD d = seed + static_cast<DWORD>(k);
    RegSetValueExW(key, TEXT("Value0"), 0, REG_DWORD, reinterpret_cast<BYTE*>(&d), 4);
    CString text;
    text.Format(TEXT("C:\\A\\Setting-%d"), k);
    RegSetValueExW(key, TEXT("Value1"), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.GetString()),
                   static_cast<DWORD>((text.GetLength() + 1) * sizeof(WCHAR)));
    if (k % 2) {
        BYTE blob[32];
        for (int i = 0; i < 32; ++i) blob[i] = static_cast<BYTE>(i * 31 + seed);
        RegSetValueExW(key, TEXT("Value2"), 0, REG_BINARY, blob, 8 + k % 24);
    }
    RegCloseKey(key);
}

// Child "make": the hive at logon, then the session's and the store's copies a moment later.
int Make(const std::string& root) {
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) Die("boot", root);
    {
        kav::core::CThreadScope scope(machine->SystemProcess());
        EnablePrivileges();
        CreateDirectoryW(TEXT("C:\\Users"), nullptr);
        CreateDirectoryW(TEXT("C:\\Users\\alice"), nullptr);
        const CString base = TEXT("C:\\Users\\alice\\base.dat");
        WithHive(base, [](HKEY h) {
            for (int g = 0; g < kGroups; ++g)
                for (int k = 0; k < kKeysPerGroup; ++k) SetValues(h, g, k, 0);
        });
        for (LPCWSTR name : {TEXT("NTUSER.DAT.START"), TEXT("session.dat"), TEXT("store.dat")})
            if (!CopyFileW(base, CString(TEXT("C:\\Users\\alice\\")) + name, FALSE)) Die("CopyFile", "");
        Sleep(1500);  // the session's writes come after the logon copy's time
        WithHive(TEXT("C:\\Users\\alice\\session.dat"), [](HKEY h) {
            for (int i = 0; i < kChangedKeys; ++i) SetValues(h, i % kGroups, (i * 197) % kKeysPerGroup, 7);
        });
        WithHive(TEXT("C:\\Users\\alice\\store.dat"), [](HKEY h) {
            for (int i = 0; i < kChangedKeys; ++i)
                SetValues(h, (i + 50) % kGroups, (i * 389 + 1) % kKeysPerGroup, 9);
        });
    }
    kav::ShutdownMachine(machine);
    return 0;
}

// Child "merge": ProcessRegistryLogoff over the three files, timed alone.
int Merge(const std::string& root) {
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) Die("boot", root);
    int rc = 0;
    {
        kav::core::CThreadScope scope(machine->SystemProcess());
        EnablePrivileges();
        CTlsUserData tls;
        tls.m_sUser = TEXT("alice");
        tls.m_sDomain = TEXT("DOM");
        tls.m_sSID = kSid;
        tls.m_sProfilePath = TEXT("C:\\Users\\alice");
        g_pTlsUserData = &tls;
        const CString local = TEXT("C:\\Users\\alice\\NTUSER.DAT");
        auto t0 = Clock::now();
        const double c0 = CpuSeconds();
        DWORD result = ProcessRegistryLogoff(&tls, local + TEXT(".START"), local, local + TEXT(".NET"), TRUE,
                                             nullptr, nullptr);
        double s = Seconds(t0, Clock::now());
        const double cpu = CpuSeconds() - c0;
        g_pTlsUserData = nullptr;
        KavConfig::ReleaseInstance();
        if (result != ERROR_SUCCESS) {
            std::fprintf(stderr, "ProcessRegistryLogoff: %lu\n", static_cast<unsigned long>(result));
            rc = 1;
        }
        std::printf("seconds %.6f\ncpu %.6f\npeakkb %ld\n", s, cpu, PeakRssKb());
    }
    kav::ShutdownMachine(machine);
    return rc;
}

#ifdef KAV_HAVE_HIVEX
// Child "hivex": open the hive and read every key's name and every value's name and data.
int Hivex(const std::string& file) {
    auto t0 = Clock::now();
    hive_h* h = hivex_open(file.c_str(), 0);
    if (!h) Die("hivex_open", file);
    size_t keys = 0, values = 0;
    std::function<void(hive_node_h)> visit = [&](hive_node_h node) {
        ++keys;
        free(hivex_node_name(h, node));
        hive_value_h* vals = hivex_node_values(h, node);
        for (size_t i = 0; vals && vals[i]; ++i, ++values) {
            free(hivex_value_key(h, vals[i]));
            hive_type t;
            size_t len = 0;
            free(hivex_value_value(h, vals[i], &t, &len));
        }
        free(vals);
        hive_node_h* kids = hivex_node_children(h, node);
        for (size_t i = 0; kids && kids[i]; ++i) visit(kids[i]);
        free(kids);
    };
    visit(hivex_root(h));
    hivex_close(h);
    std::printf("seconds %.6f\ncpu %.6f\npeakkb %ld\nkeys %zu values %zu\n", Seconds(t0, Clock::now()),
                CpuSeconds(), PeakRssKb(), keys, values);
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--child") {
        const std::string mode = argv[2];
        if (mode == "make") return Make(argv[3]);
        if (mode == "merge") return Merge(argv[3]);
#ifdef KAV_HAVE_HIVEX
        if (mode == "hivex") return Hivex(argv[3]);
#endif
        return 2;
    }
    const std::string self = fs::canonical("/proc/self/exe").string();
    size_t rounds = 5;
    fs::path dir = fs::temp_directory_path() / ("kav-bench-registrymerge-" + std::to_string(getpid()));
    std::string baseline;
    bool storeUnchanged = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--dir") dir = argv[i + 1];
        if (a == "--rounds") rounds = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        if (a == "--baseline") baseline = fs::absolute(argv[i + 1]).string();
        if (a == "--store") storeUnchanged = std::string(argv[i + 1]) == "unchanged";
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    const std::string root = (dir / "PC1").string();
    fs::create_directories(root);
    std::ofstream(root + "/machine.ini") << "[machine]\nComputerName=BENCH\n";
    Run({self, "--child", "make", root});
    const fs::path alice = fs::path(root) / "drives" / "C" / "Users" / "alice";
    const char* const store = storeUnchanged ? "NTUSER.DAT.START" : "store.dat";
    std::printf(
        "hive: %d keys changed in the session and %d others in the store, %.1f MB; %zu rounds, fresh "
        "processes, page cache\n",
        kChangedKeys, storeUnchanged ? 0 : kChangedKeys,
        static_cast<double>(fs::file_size(alice / store)) / 1e6, rounds);

    // Each merge starts from the files as the session left them.
    auto resetFiles = [&] {
        for (auto [from, to] : {std::pair{"session.dat", "NTUSER.DAT"}, std::pair{store, "NTUSER.DAT.NET"}}) {
            fs::copy_file(alice / from, alice / to, fs::copy_options::overwrite_existing);
            fs::last_write_time(alice / to, fs::last_write_time(alice / from));
        }
        for (const char* log :
             {"NTUSER.DAT.LOG1", "NTUSER.DAT.LOG2", "NTUSER.DAT.NET.LOG1", "NTUSER.DAT.NET.LOG2"})
            fs::remove(alice / log, ec);
    };
    Stats merge, hivex, ratio, mergeCpu, hivexCpu, ratioCpu, mergePeak, hivexPeak, baseCpu, baseRatioCpu,
        copyCpu, copyRatioCpu;
    for (size_t r = 0; r < rounds; ++r) {
        kav::bench::RunResult m, h, b, c;
        std::vector<std::function<void()>> sides;
        sides.push_back([&] {
            resetFiles();
            m = Run({self, "--child", "merge", root});
        });
        if (!baseline.empty())
            sides.push_back([&] {
                resetFiles();
                b = Run({baseline, "--child", "merge", root});
            });
#ifdef KAV_HAVE_HIVEX
        sides.push_back([&] { h = Run({self, "--child", "hivex", (alice / store).string()}); });
        // The merge reads copies (copy_file_range), whose first touch costs the host several times
        // that of a file written with write(): libhivex also reads such a copy of the same hive.
        sides.push_back([&] {
            fs::copy_file(alice / store, alice / "hivex-copy.dat", fs::copy_options::overwrite_existing);
            c = Run({self, "--child", "hivex", (alice / "hivex-copy.dat").string()});
        });
#endif
        // Whichever side runs first in a round, each takes every place in turn.
        for (size_t i = 0; i < sides.size(); ++i) sides[(i + r) % sides.size()]();
        merge.Add(m.seconds), mergeCpu.Add(m.cpu), mergePeak.Add(m.peakKb / 1024);
        if (!baseline.empty()) baseCpu.Add(b.cpu), baseRatioCpu.Add(m.cpu / b.cpu);
        if (h.seconds > 0) {
            hivex.Add(h.seconds), ratio.Add(m.seconds / h.seconds);
            hivexCpu.Add(h.cpu), ratioCpu.Add(m.cpu / h.cpu), hivexPeak.Add(h.peakKb / 1024);
        }
        if (c.seconds > 0) copyCpu.Add(c.cpu), copyRatioCpu.Add(m.cpu / c.cpu);
    }
    std::printf("logoff merge (ProcessRegistryLogoff), wall time\n  merge  %s\n", merge.Text("s").c_str());
    if (!hivex.v.empty())
        std::printf("  hivex  %s\n  ratio  %s  (target <= 1.5x)\n", hivex.Text("s").c_str(),
                    ratio.Text("x").c_str());
    std::printf("user + system CPU time\n  merge  %s\n", mergeCpu.Text("s").c_str());
    if (!hivex.v.empty())
        std::printf("  hivex  %s\n  ratio  %s  (target <= 1.5x)\n", hivexCpu.Text("s").c_str(),
                    ratioCpu.Text("x").c_str());
    if (!copyCpu.v.empty())
        std::printf("  hivex on a fresh copy  %s\n  ratio  %s  (target <= 1.5x)\n", copyCpu.Text("s").c_str(),
                    copyRatioCpu.Text("x").c_str());
    if (!baseline.empty())
        std::printf("  baseline  %s\n  merge/baseline per round  %s\n", baseCpu.Text("s").c_str(),
                    baseRatioCpu.Text("x").c_str());
    std::printf("peak memory (the merge's process with its booted machine)\n  merge  %s\n",
                mergePeak.Text(" MB").c_str());
    if (!hivex.v.empty()) std::printf("  hivex  %s\n", hivexPeak.Text(" MB").c_str());
    if (hivex.v.empty()) std::printf("  hivex  not built in (libhivex missing)\n");
    fs::remove_all(dir, ec);
    return 0;
}
