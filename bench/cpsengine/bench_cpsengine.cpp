// A user's cross-platform runs through the engine's entry, as the logon and logoff call it, with
// the real registry key handler, in fresh processes, several rounds alternating which side runs
// first; min/median/max, the differences or ratios and the host's load printed.
//  logoff: 100 groups of one key each, every group exported and applied before, none changed
//    since the logon (the logon hive copy is newer than every key). Init, the store's exclusive
//    lock and the change processing, against the same logoff with the settings off (Init only:
//    the user takes no part). Goal: at most 50 ms more. The run also checks, from the host's
//    times of every file and folder under the store and the user's metadata before and after,
//    that no lock file was made in the store and nothing was written but the LastApply markers.
//  import: 50 groups of one key of 20 values (strings and integers in turn), every group new to
//    the user. The logon import, against the floor of loading the same data files with raw
//    libxml2 and writing their values with RegSetValueExW. Goal: at most 2x. The engine's Init
//    (the definition set's load and the groups' states) is timed apart: a set is cached for every
//    user of its folder, so it is not the import's. A third side, the floor with a lock file made
//    and removed per group by the host's own calls (create, close, unlink beside the group
//    folder), says what the lock the floor takes none of costs at the least.
// Usage: bench_cpsengine [--rounds R] [--warmup W] [--dir D] [--keep 1]
//   --keep 1 leaves the machines D/PC1 (logoff) and D/PC2 (import) for a profiler to run one side
//   again: bench_cpsengine --child import D/PC2. KAV_BENCH_LOG=1 turns the service log on.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../common/store_to_local.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "Common/CallSwitches.h"
#include "Common/RegistryValues.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/PolicyReaders.h"
#include "CpsEngine/CpsStore.h"
#include "CpsEngine/CpsUserData.h"
#include "CpsEngine/SchemaMap.h"
#include "SessionState/JitThreadInfo.h"
#include "UserStore/KavUserStore.h"

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::Die;
using kav::bench::RemoveTree;
using kav::bench::Run;
using kav::bench::Seconds;
using kav::bench::Stats;

constexpr int kLogoffGroups = 100;
constexpr int kImportGroups = 50;
constexpr int kImportValues = 20;
constexpr LPCWSTR kUserHive = TEXT("Software\\BenchUserHive");  // below HKLM: the user's hive root
constexpr LPCWSTR kStore = TEXT("C:\\CpsStore");
constexpr LPCWSTR kLocalProfile = TEXT("C:\\Users\\ann");
constexpr LPCWSTR kUserStore = TEXT("C:\\UserStore\\ann");
constexpr LPCWSTR kUserStoreProfile = TEXT("C:\\UserStore\\ann\\Profile");
constexpr LPCWSTR kDefinitions = TEXT("C:\\Defs");

std::string GroupGUID(int g) {
    char b[64];
    std::snprintf(b, sizeof b, "{0C0E0000-0000-4000-8000-%012d}", g);
    return b;
}

std::string ObjectGUID(int g) {
    char b[64];
    std::snprintf(b, sizeof b, "{0C0F0000-0000-4000-8000-%012d}", g);
    return b;
}

std::string KeyOf(int g) { return "Software\\BenchApp\\G" + std::to_string(g); }

CString W(const std::string& s) { return CString(std::u16string(s.begin(), s.end()).c_str()); }

// Five groups per definition file, each of one object watching one key.
void WriteDefinitions(const std::string& root, int nGroups) {
    const fs::path defs = fs::path(root) / "drives" / "C" / "Defs";
    fs::create_directories(defs);
    for (int f = 0; f * 5 < nGroups; ++f) {
        std::string text = "<?xml version=\"1.0\"?>\n<GroupDefinitions GUID=\"{0C0D0000-0000-4000-8000-" +
                           std::string(12 - std::to_string(f).size(), '0') + std::to_string(f) + "}\">\n";
        for (int g = f * 5; g < f * 5 + 5 && g < nGroups; ++g)
            text += "  <Group Name=\"Bench " + std::to_string(g) + "\" GUID=\"" + GroupGUID(g) +
                    "\">\n    <Object Name=\"App " + std::to_string(g) + "\" GUID=\"" + ObjectGUID(g) +
                    "\"><Platform><RegKey><Key>" + KeyOf(g) + "</Key></RegKey></Platform></Object>\n  </Group>\n";
        std::ofstream(defs / ("defs" + std::to_string(f) + ".xml")) << text << "</GroupDefinitions>\n";
    }
}

std::u16string ValueName(int v) {
    const std::string n = "Value" + std::to_string(v);
    return std::u16string(n.begin(), n.end());
}

// Value v of group g: strings and integers in turn.
void MakeValue(int g, int v, DWORD* pType, std::vector<BYTE>* pData) {
    if (v % 2) {
        const DWORD n = static_cast<DWORD>(g * 1000 + v);
        *pType = REG_DWORD;
        pData->assign(reinterpret_cast<const BYTE*>(&n), reinterpret_cast<const BYTE*>(&n) + 4);
    } else {
        const std::string t = "Setting text of group " + std::to_string(g) + " value " + std::to_string(v);
        std::u16string u(t.begin(), t.end());
        u += u'\0';
        *pType = REG_SZ;
        const auto* p = reinterpret_cast<const BYTE*>(u.data());
        pData->assign(p, p + u.size() * 2);
    }
}

void SetWriteTime(const CString& sPath, const FILETIME& t) {
    HANDLE h = CreateFileW(sPath, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) Die("open", "logon hive copy");
    SetFileTime(h, nullptr, nullptr, &t);
    CloseHandle(h);
}

// Host path -> (modification time in ns, size) of every file and folder below dir, dir included.
using Times = std::map<std::string, std::pair<long long, long long>>;

Times HostTimes(const fs::path& dir) {
    Times out;
    auto add = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0)
            out[p.string()] = {static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                               static_cast<long long>(st.st_size)};
    };
    if (!fs::exists(dir)) return out;
    add(dir);
    for (const auto& e : fs::recursive_directory_iterator(dir)) add(e.path());
    return out;
}

// The floor of the import: every group's data file loaded with libxml2, its values written with
// RegSetValueExW below the group's key. With bLock, each group's lock file is made before and
// removed after, with the host's calls alone.
DWORD FloorImport(HKEY hUser, const std::string& hostStore, int nGroups, bool bLock) {
    for (int g = 0; g < nGroups; ++g) {
        const std::string lock = hostStore + "/" + GroupGUID(g) + ".lock";
        const int fdLock = bLock ? ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
        if (bLock && fdLock < 0) Die("open", lock);
        const std::string file = hostStore + "/" + GroupGUID(g) + "/Data.xml";
        // Read by the host, parsed from memory: the machine's own input handlers take file names.
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        xmlDocPtr doc = text.empty() ? nullptr
                                     : xmlReadMemory(text.data(), static_cast<int>(text.size()), file.c_str(),
                                                     nullptr, XML_PARSE_NOBLANKS);
        if (!doc) {
            std::fprintf(stderr, "floor: cannot load %s\n", file.c_str());
            return ERROR_FILE_NOT_FOUND;
        }
        HKEY hKey = nullptr;
        DWORD rc = RegCreateKeyExW(hUser, W(KeyOf(g)), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey, nullptr);
        std::vector<xmlNodePtr> stack{xmlDocGetRootElement(doc)};
        while (rc == ERROR_SUCCESS && !stack.empty()) {
            xmlNodePtr n = stack.back();
            stack.pop_back();
            for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next)
                if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
            if (!n || std::strcmp(reinterpret_cast<const char*>(n->name), "Value") != 0) continue;
            std::string name, data, type;
            for (xmlNodePtr c = n->children; c; c = c->next) {
                if (c->type != XML_ELEMENT_NODE) continue;
                xmlChar* t = xmlNodeGetContent(c);
                const std::string text = t ? reinterpret_cast<const char*>(t) : "";
                xmlFree(t);
                const char* tag = reinterpret_cast<const char*>(c->name);
                if (!std::strcmp(tag, "Name")) name = text;
                else if (!std::strcmp(tag, "Data")) data = text;
                else if (!std::strcmp(tag, "Type")) type = text;
            }
            const std::u16string uName(name.begin(), name.end());
            if (type == "Integer") {
                const DWORD v = static_cast<DWORD>(std::strtoul(data.c_str(), nullptr, 10));
                rc = RegSetValueExW(hKey, uName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
            } else {
                std::u16string u(data.begin(), data.end());
                u += u'\0';
                rc = RegSetValueExW(hKey, uName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(u.data()),
                                    static_cast<DWORD>(u.size() * 2));
            }
        }
        if (hKey) RegCloseKey(hKey);
        xmlFreeDoc(doc);
        if (fdLock >= 0) {
            ::close(fdLock);
            ::unlink(lock.c_str());
        }
        if (rc) return rc;
    }
    return ERROR_SUCCESS;
}

DWORD CountValues(HKEY hUser, int nGroups) {
    DWORD total = 0;
    for (int g = 0; g < nGroups; ++g) {
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(hUser, W(KeyOf(g)), 0, KEY_READ, &hKey)) continue;
        DWORD n = 0;
        RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr,
                         nullptr);
        total += n;
        RegCloseKey(hKey);
    }
    return total;
}

// The logoff's cross-platform step as the service takes it: Init, then for a user who takes part
// the change processing under the store's exclusive lock.
DWORD Logoff(CpsUserData* pCps, KavUserStore* pStore, CJitThreadInfo* pJit, HANDLE hToken, HKEY hUser) {
    DWORD rc = pCps->Init(hToken);
    if (rc) return rc;
    if (!pCps->IsActive()) return ERROR_SUCCESS;
    CUserStoreLock lock(pStore, TEXT("bench"));
    if ((rc = lock.Lock(TRUE, 120000))) return rc;
    return pCps->ProcessChangedFiles(pStore, pJit, 1, hUser);
}

// Modes: "make-logoff", "make-import" (untimed, once); "logoff", "logoff-off", "import",
// "floor-import", "floor-lock-import" (one timed run each).
int Child(const std::string& mode, const std::string& root) {
    const bool bLogoffSide = mode.rfind("logoff", 0) == 0 || mode == "make-logoff";
    const int nGroups = bLogoffSide ? kLogoffGroups : kImportGroups;
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) Die("boot", root);
    int rc = 0;
    {
        kav::core::CThreadScope scope(machine->CreateProcessObject(kav::core::ProcessParams{u"C:\\bench.exe"}));
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) Die("CoInitializeEx", root);
        KavConfig& config = KavConfig::GetInstance();
        config.SetInstallationDirectory(u"C:\\Kav");
        SetRegDWORDData(HKEY_LOCAL_MACHINE, g_szPolicyKey, TEXT("CPEnabled"), mode == "logoff-off" ? 0 : 1, FALSE,
                        FALSE);
        SetRegStringData(HKEY_LOCAL_MACHINE, g_szPolicyKey, TEXT("CPSchemaPath"), kDefinitions, FALSE, FALSE);
        // The first export takes the user's keys into the empty store.
        SetRegDWORDData(HKEY_LOCAL_MACHINE, g_szPolicyKey, TEXT("CPMigrationFromBaseProfileToCPStore"), 1, FALSE,
                        FALSE);
        if (std::getenv("KAV_BENCH_LOG")) SetRegDWORDData(HKEY_LOCAL_MACHINE, g_szPolicyKey, TEXT("LoggingEnabled"), 1, FALSE, FALSE);
        config.Reload();
        CTlsUserData tls;
        tls.m_sUser = TEXT("ann");
        tls.m_sDomain = TEXT("CORP");
        tls.m_sSID = TEXT("S-1-5-21-1-2-3-1001");
        tls.m_nSessionID = 2;
        tls.m_sProfilePath = kLocalProfile;
        tls.m_sUserStoreDir = kUserStoreProfile;
        tls.m_sCPSPath = kStore;
        g_pTlsUserData = &tls;
        HANDLE hProcess = nullptr, hToken = nullptr;
        OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &hProcess);
        DuplicateTokenEx(hProcess, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &hToken);
        if (hProcess) CloseHandle(hProcess);
        HKEY hUser = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUserHive, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hUser, nullptr);
        CPtr<KavUserStore> pStore = new KavUserStore(kUserStore, TEXT("ann"), kLocalProfile);
        const std::string hostC = root + "/drives/C";
        if (mode == "make-logoff" || mode == "make-import") {
            // The store folder as a logon makes it, through the machine: it holds a descriptor of
            // its own, which the lock files made in it inherit.
            if (!CreateDirectoryW(kStore, nullptr)) Die("CreateDirectoryW", "store folder");
            // A logon an hour back: every key written now changed since, so the first logoff
            // exports every group.
            const CString sStart = CPSLogonHiveCopyOf(kLocalProfile);
            {
                HANDLE h = CreateFileW(sStart, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
                if (h == INVALID_HANDLE_VALUE) Die("create", "logon hive copy");
                CloseHandle(h);
            }
            FILETIME now{};
            GetSystemTimeAsFileTime(&now);
            const ULONGLONG nNow = static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
            auto at = [](ULONGLONG t) { return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)}; };
            SetWriteTime(sStart, at(nNow - 36000000000ULL));
            const int nValues = bLogoffSide ? 4 : kImportValues;
            for (int g = 0; g < nGroups; ++g) {
                HKEY hKey = nullptr;
                RegCreateKeyExW(hUser, W(KeyOf(g)), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr);
                for (int v = 0; v < nValues; ++v) {
                    DWORD type = 0;
                    std::vector<BYTE> data;
                    MakeValue(g, v, &type, &data);
                    if (RegSetValueExW(hKey, ValueName(v).c_str(), 0, type, data.data(),
                                       static_cast<DWORD>(data.size())))
                        Die("RegSetValueExW", root);
                }
                RegCloseKey(hKey);
            }
            CJitThreadInfo* pJit = new CJitThreadInfo;
            CPtr<CJitThreadInfo> jit(pJit);
            CpsUserData* pCps = CpsUserData::For(pJit);
            const DWORD r = Logoff(pCps, pStore, pJit, hToken, hUser);
            const INT_PTR nSet = pCps->GetSchema() ? pCps->GetSchema()->m_lCompartments.GetCount() : 0;
            if (r || !pCps->IsActive() || nSet != nGroups) {
                std::fprintf(stderr, "first export: %lu, active %d, %ld groups\n", static_cast<unsigned long>(r),
                             static_cast<int>(pCps->IsActive()), static_cast<long>(nSet));
                rc = 1;
            }
            // The logon of the session to come is after every key's last write.
            GetSystemTimeAsFileTime(&now);
            SetWriteTime(sStart, at((static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime) +
                                    10000000ULL));
        } else {
            const std::string hostStore = hostC + "/CpsStore";
            const bool bImportSide = mode == "import" || mode.rfind("floor-", 0) == 0;
            if (bImportSide) {
                // What either side writes goes before its clock starts: the keys, the user's LastApply
                // markers and logon stamp, so every group is new to the user.
                DeleteRegKey(hUser, TEXT("Software\\BenchApp"), kMissingIsSuccess, kQuietFailure, kQuietSuccess);
                DeleteRegKey(hUser, CPS_LOGON_TIMESTAMP_KEY, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
                RemoveTree(hostC + "/UserStore/ann/Profile");
                CreateDirectoryW(kUserStoreProfile, nullptr);
            }
            const fs::path hostMetadata = hostC + "/UserStore/ann/Profile";
            const Times storeBefore = HostTimes(hostStore), metaBefore = HostTimes(hostMetadata);
            CPtr<CJitThreadInfo> jit(new CJitThreadInfo);
            CpsUserData* pCps = CpsUserData::For(jit.Get());
            DWORD result = 0;
            double init = -1;
            double c0 = kav::bench::CpuSeconds();
            auto t0 = Clock::now();
            if (mode == "logoff" || mode == "logoff-off") {
                result = Logoff(pCps, pStore, jit.Get(), hToken, hUser);
            } else if (mode == "import") {
                result = pCps->Init(hToken);
                init = Seconds(t0, Clock::now());
                // Init is timed apart, its CPU time too.
                c0 = kav::bench::CpuSeconds();
                t0 = Clock::now();
                if (result == ERROR_SUCCESS) result = pCps->Logon(hUser);
            } else {
                result = FloorImport(hUser, hostStore, nGroups, mode == "floor-lock-import");
            }
            const double s = Seconds(t0, Clock::now());
            const double cpu = kav::bench::CpuSeconds() - c0;
            if (result != ERROR_SUCCESS) {
                std::fprintf(stderr, "%s: %lu\n", mode.c_str(), static_cast<unsigned long>(result));
                rc = 1;
            }
            if (bLogoffSide && (mode == "logoff") != (pCps->IsActive() != FALSE)) {
                std::fprintf(stderr, "%s: the user %s part\n", mode.c_str(), pCps->IsActive() ? "took" : "took no");
                rc = 1;
            }
            if (bImportSide) {
                const DWORD n = CountValues(hUser, nGroups);
                if (n != static_cast<DWORD>(nGroups * kImportValues)) {
                    std::fprintf(stderr, "%s wrote %lu values\n", mode.c_str(), static_cast<unsigned long>(n));
                    rc = 1;
                }
            }
            // What changed on the host: anything in the store, or in the user's metadata but a
            // LastApply marker or the folders holding one.
            int nStore = 0, nMarkers = 0, nOther = 0;
            const Times storeAfter = HostTimes(hostStore), metaAfter = HostTimes(hostMetadata);
            for (const auto& [path, t] : storeAfter) {
                auto it = storeBefore.find(path);
                if (it == storeBefore.end() || it->second != t) ++nStore;
            }
            nStore += static_cast<int>(storeBefore.size() > storeAfter.size());
            for (const auto& [path, t] : metaAfter) {
                auto it = metaBefore.find(path);
                if (it != metaBefore.end() && it->second == t) continue;
                const std::string name = fs::path(path).filename().string();
                if (name == "LastApply.Timestamp") ++nMarkers;
                else if (!fs::is_directory(path)) ++nOther;
            }
            std::printf("seconds %.6f\ncpu %.6f\n", s, cpu);
            if (init >= 0) std::printf("seconds2 %.6f\n", init);
            std::ofstream(root + "/counts") << nStore << " " << nMarkers << " " << nOther << "\n";
        }
        {
            CSingleLock lock(&g_csSchemaMap, TRUE);
            g_oSchemaMap.RemoveAll();
        }
        RegCloseKey(hUser);
        if (hToken) CloseHandle(hToken);
        g_pTlsUserData = nullptr;
        pStore.Reset();
        CoUninitialize();
        KavConfig::ReleaseInstance();
    }
    kav::ShutdownMachine(machine);
    return rc;
}

// What the last child found changed on the host: store entries, LastApply markers, other files.
struct Counts {
    int store = -1, markers = -1, other = -1;
};

Counts ReadCounts(const std::string& root) {
    Counts c;
    std::ifstream(root + "/counts") >> c.store >> c.markers >> c.other;
    return c;
}

std::string MakeMachine(const fs::path& dir, const char* name, int nGroups) {
    const std::string root = (dir / name).string();
    fs::create_directories(root + "/drives/C/Kav");
    for (const char* sub : {"Users/ann", "UserStore/ann/Profile"})
        fs::create_directories(root + "/drives/C/" + sub);
    std::ofstream(root + "/machine.ini") << "[machine]\nComputerName=BENCH\n";
    fs::copy_file(KAV_CPS_SCHEMA, root + "/drives/C/Kav/CPSValidationSchema.xsd");
    WriteDefinitions(root, nGroups);
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);
    const std::string self = fs::canonical("/proc/self/exe").string();
    size_t rounds = 7, warmup = 1;
    bool bKeep = false;
    fs::path dir = fs::temp_directory_path() / ("kav-bench-cpsengine-" + std::to_string(getpid()));
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--dir") dir = argv[i + 1];
        if (a == "--rounds") rounds = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        if (a == "--warmup") warmup = std::strtoul(argv[i + 1], nullptr, 10);
        if (a == "--keep") bKeep = std::atoi(argv[i + 1]) != 0;
    }
    RemoveTree(dir.string());
    const std::string logoffRoot = MakeMachine(dir, "PC1", kLogoffGroups);
    const std::string importRoot = MakeMachine(dir, "PC2", kImportGroups);
    Run({self, "--child", "make-logoff", logoffRoot});
    Run({self, "--child", "make-import", importRoot});
    std::printf("%zu rounds after %zu warm-up, fresh processes, order alternating\n", rounds, warmup);

    int rc = 0;
    for (const char* what : {"logoff", "import"}) {
        const bool bLogoff = !std::strcmp(what, "logoff");
        const std::string& root = bLogoff ? logoffRoot : importRoot;
        const std::string mine = what, other = bLogoff ? "logoff-off" : "floor-import";
        Stats tMine, tOther, diff, ratio, cpuRatio, cMine, cOther, init, load;
        Stats tLock, cLock, lockRatio, lockCpuRatio;  // the import's floor with its lock files
        Counts worst{0, 0, 0};  // the engine side's, the largest of the rounds
        for (size_t r = 0; r < warmup + rounds; ++r) {
            const double l0 = kav::bench::LoadAverage();
            kav::bench::RunResult ra, rb, rl;
            Counts counts;
            if (r % 2) {
                rb = Run({self, "--child", other, root});
                if (!bLogoff) rl = Run({self, "--child", "floor-lock-import", root});
                ra = Run({self, "--child", mine, root});
                counts = ReadCounts(root);
            } else {
                ra = Run({self, "--child", mine, root});
                counts = ReadCounts(root);
                if (!bLogoff) rl = Run({self, "--child", "floor-lock-import", root});
                rb = Run({self, "--child", other, root});
            }
            worst.store = std::max(worst.store, counts.store);
            worst.markers = std::max(worst.markers, counts.markers);
            worst.other = std::max(worst.other, counts.other);
            const double a = ra.seconds, b = rb.seconds;
            const double l = (l0 + kav::bench::LoadAverage()) / 2;
            std::printf("  %s %s %zu: engine %.4fs (cpu %.4fs), %s %.4fs (cpu %.4fs), %s, load %.1f\n", what,
                        r < warmup ? "warm-up" : "round", r < warmup ? r + 1 : r - warmup + 1, a, ra.cpu,
                        bLogoff ? "settings off" : "floor", b, rb.cpu,
                        (bLogoff ? "more " + std::to_string((a - b) * 1000) + " ms"
                                 : "ratio " + std::to_string(a / b) + "x")
                            .c_str(),
                        l);
            std::fflush(stdout);
            if (r < warmup) continue;
            tMine.Add(a), tOther.Add(b), diff.Add((a - b) * 1000), ratio.Add(a / b), load.Add(l);
            cMine.Add(ra.cpu), cOther.Add(rb.cpu);
            if (rb.cpu > 0) cpuRatio.Add(ra.cpu / rb.cpu);
            if (ra.seconds2 >= 0) init.Add(ra.seconds2);
            if (!bLogoff) {
                tLock.Add(rl.seconds), cLock.Add(rl.cpu), lockRatio.Add(a / rl.seconds);
                if (rl.cpu > 0) lockCpuRatio.Add(ra.cpu / rl.cpu);
            }
        }
        if (bLogoff) {
            std::printf(
                "logoff, %d groups none changed\n  engine        %s\n  settings off  %s\n  more          %s  "
                "(goal <= 50 ms)\n  cpu: engine %s\n  cpu: off    %s\n  load          %s\n",
                kLogoffGroups, tMine.Text("s").c_str(), tOther.Text("s").c_str(), diff.Text(" ms").c_str(),
                cMine.Text("s").c_str(), cOther.Text("s").c_str(), load.Text("").c_str());
        } else {
            std::printf(
                "logon import, %d groups x %d values\n  import  %s\n  floor   %s\n  ratio   %s  (goal <= 2x)\n"
                "  cpu: import %s\n  cpu: floor  %s\n  cpu ratio %s\n  Init (definition set and states, apart) %s\n"
                "  load    %s\n",
                kImportGroups, kImportValues, tMine.Text("s").c_str(), tOther.Text("s").c_str(),
                ratio.Text("x").c_str(), cMine.Text("s").c_str(), cOther.Text("s").c_str(),
                cpuRatio.Text("x").c_str(), init.Text("s").c_str(), load.Text("").c_str());
            std::printf("  floor + a lock file made and removed per group (host calls)\n    wall %s, cpu %s\n"
                        "    import / it: wall %s, cpu %s\n",
                        tLock.Text("s").c_str(), cLock.Text("s").c_str(), lockRatio.Text("x").c_str(),
                        lockCpuRatio.Text("x").c_str());
        }
        std::printf("  host changes by the engine (most in a round): store entries %d, LastApply markers %d, "
                    "other files %d\n",
                    worst.store, worst.markers, worst.other);
        // The unchanged logoff opens no lock file (a lock made and removed still touches the group
        // folder's time) and writes nothing but the markers.
        if (bLogoff && (worst.store != 0 || worst.other != 0)) {
            std::printf("  FAILED: the unchanged logoff wrote to the store or past the markers\n");
            rc = 1;
        }
    }
    if (!bKeep) RemoveTree(dir.string());
    return rc;
}
