// The legacy road of the cookie clean-up (SyncCookieFiles on "Cookies" and "Cookies\Low", 10,000
// files each, an index listing every second one), deleting the unlisted half in the local profile
// and in the store held locked as the logoff holds it, side by side with a reference that lists
// the same host folders and unlinks the same 20,000 files directly. Fresh processes, several
// rounds, alternating which runs first; min/median/max of wall and CPU time, the ratios and the
// host's load printed (target: at most 2x). Deleting is I/O-bound here, so on a busy host the CPU
// time (user + system) is the steadier of the two.
// Usage: bench_cookies [--rounds R] [--warmup W] [--dir D]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../common/store_to_local.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "Common/DirectoryOps.h"
#include "Configuration/KavConfig.h"
#include "Features/CookieCleanup.h"
#include "UserStore/KavUserStore.h"

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::Die;
using kav::bench::RemoveTree;
using kav::bench::Run;
using kav::bench::Seconds;
using kav::bench::Stats;

// The files written, the index built and the reference's list of names to keep are each made by
// counting up to this number, so a change here keeps the three in step.
constexpr int kFilesPerFolder = 10000;
// Paths as the machine spells them, relative to a profile. The second folder lies inside the
// first, so a listing of Cookies also meets the folder Low.
const char* const kFolders[] = {"AppData\\Roaming\\Microsoft\\Windows\\Cookies",
                                "AppData\\Roaming\\Microsoft\\Windows\\Cookies\\Low"};

std::string CookieName(int i) {
    return "alice@site" + std::to_string(i) + "[1].txt";
}
// The one rule for which cookies stay. Even numbers are listed, so of 10,000 files 5,000 stay and
// 5,000 go in each folder copy. IndexBytes and Reference both ask here, which makes both sides
// delete the same names.
bool Listed(int i) {
    return i % 2 == 0;
}

// The legacy index: header, a chain of two-block hash tables, one one-block "URL " record per
// listed cookie.
std::vector<uint8_t> IndexBytes() {
    // Stores v lowest byte first, whatever the host's byte order: 0x100 becomes 00 01 00 00. The
    // buffer must already reach at + 3, as nothing grows it.
    auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    std::vector<int> listed;
    for (int i = 0; i < kFilesPerFolder; ++i)
        if (Listed(i)) listed.push_back(i);
    // A table is 256 bytes, 16 of header and then 8 per slot, so it holds 30 slots. 5,000 listed
    // cookies round up to 167 tables, the last with 10 slots left zero.
    const uint32_t perTable = (256 - 16) / 8, tables = (listed.size() + perTable - 1) / perTable;
    // The tables follow one another from 0x100 and the records start right behind them: 256 + 167
    // * 256 = 43008.
    const uint32_t tableAt = 0x100, recordsAt = tableAt + tables * 256;
    // The zero fill matters: it supplies the terminators of the strings copied in below and the
    // empty slots of the last table. With 128 bytes a record the whole comes to 683,008 bytes.
    std::vector<uint8_t> b(recordsAt + listed.size() * 128, 0);
    const std::string header = "Client UrlCache MMF Ver 5.2";
    std::copy(header.begin(), header.end(), b.begin());
    put32(b, 32, tableAt);
    for (uint32_t t = 0; t < tables; ++t) {
        put32(b, tableAt + t * 256 + 4, 2);
        // Offset of the next table from the start of the index; 0 in the last one ends the chain.
        put32(b, tableAt + t * 256 + 8, t + 1 < tables ? tableAt + (t + 1) * 256 : 0);
    }
    const std::string url = "Cookie:alice@site/";
    for (size_t k = 0; k < listed.size(); ++k) {
        const uint32_t at = recordsAt + static_cast<uint32_t>(k) * 128;
        const std::string name = CookieName(listed[k]);
        std::copy_n("URL ", 4, b.begin() + at);
        put32(b, at + 4, 1);
        // Offsets inside the record: the URL at 0x44 (68), and the file name behind the URL's 18
        // characters and its terminator, at 87. The longest name, 21 characters, ends at 108, so
        // it fits the 128 bytes with its terminator. A longer URL or name must stay within that
        // limit or it runs into the next record.
        put32(b, at + 52, 0x44);
        put32(b, at + 60, 0x44 + static_cast<uint32_t>(url.size()) + 1);
        std::copy(url.begin(), url.end(), b.begin() + at + 0x44);
        std::copy(name.begin(), name.end(), b.begin() + at + 0x44 + url.size() + 1);
        // Slots are filled in record order, not placed by a hash of the URL, so the index serves a
        // reader that walks the tables. Record 31 gets the second slot of the second table: 256 +
        // 256 + 16 + 8 = 536.
        const uint32_t slot = tableAt + static_cast<uint32_t>(k / perTable) * 256 + 16 + (k % perTable) * 8;
        b[slot] = 0x10;
        put32(b, slot + 4, at);
    }
    return b;
}

void WriteMachineFile(const CString& sPath, const void* p, DWORD n) {
    HANDLE h = CreateFileW(sPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Die("create", "file");
    DWORD written = 0;
    WriteFile(h, p, n, &written, nullptr);
    CloseHandle(h);
}

// "make": both folders, locally and in the store, with the index (untimed). "clean": the
// clean-up of both folders, timed.
int Child(const std::string& mode, const std::string& root) {
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) Die("boot", root);
    // A clean-up that fails for either folder turns this into exit code 1, on which Run ends the
    // whole benchmark, so no failed run enters the figures.
    int rc = 0;
    {
        // The inner block ends this scope, and the store object with it, before the machine is
        // shut down.
        kav::core::CThreadScope scope(machine->SystemProcess());
        const CString sProfile = TEXT("C:\\Users\\alice"), sStore = TEXT("C:\\Store\\alice");
        if (mode == "make") {
            const std::vector<uint8_t> index = IndexBytes();
            for (const char* pszFolder : kFolders) {
                const CString sFolder(pszFolder);
                for (const CString& sBase : {sProfile, sStore + TEXT("\\KAV_Profile")}) {
                    const CString sDir = sBase + TEXT("\\") + sFolder;
                    CreateDirectoryTreeWithAttributes(sDir, CString(), TRUE, FALSE, nullptr);
                    for (int i = 0; i < kFilesPerFolder; ++i)
                        WriteMachineFile(sDir + TEXT("\\") + CString(CookieName(i).c_str()), "c", 1);
                }
                // Only the local profile gets an index; the store's copies of the folders hold
                // cookies alone.
                WriteMachineFile(sProfile + TEXT("\\") + sFolder + TEXT("\\Index.dat"), index.data(),
                                 static_cast<DWORD>(index.size()));
            }
        } else {
            CPtr<KavUserStore> store(new KavUserStore(sStore, TEXT("alice"), sProfile));
            // Locked before the clocks start and unlocked after they are read, so the cost of the
            // lock stays out of the result.
            if (store->Lock(TEXT("bench"), TRUE, 0) != ERROR_SUCCESS) Die("lock", "store");
            const double c0 = kav::bench::CpuSeconds();
            auto t0 = Clock::now();
            for (const char* pszFolder : kFolders)
                if (SyncCookieFiles(CString(pszFolder), sProfile, store.Get()) != ERROR_SUCCESS) rc = 1;
            const double s = Seconds(t0, Clock::now());
            const double cpu = kav::bench::CpuSeconds() - c0;
            store->Unlock(TEXT("bench"));
            // Run finds these figures by the words "seconds " and "cpu "; under other words they
            // would read as -1.
            std::printf("seconds %.6f\ncpu %.6f\n", s, cpu);
        }
        KavConfig::ReleaseInstance();
    }
    kav::ShutdownMachine(machine);
    return rc;
}

// The reference: each host folder listed, every file the index does not list unlinked.
int Reference(const std::string& root) {
    std::set<std::string> listed;
    for (int i = 0; i < kFilesPerFolder; ++i)
        if (Listed(i)) listed.insert(CookieName(i));
    // The names to keep are gathered before the clocks start, so the reference pays only for
    // listing and unlinking.
    const double c0 = kav::bench::CpuSeconds();
    auto t0 = Clock::now();
    for (const char* base : {"/drives/C/Users/alice/", "/drives/C/Store/alice/KAV_Profile/"})
        for (const char* folder : kFolders) {
            std::string dir = root + base + folder;
            for (char& c : dir)
                if (c == '\\') c = '/';
            // Names are collected first and unlinked after the listing, as removing entries under
            // an open directory iterator leaves it unspecified what it still returns.
            std::vector<std::string> doomed;
            for (const auto& entry : fs::directory_iterator(dir)) {
                const std::string name = entry.path().filename().string();
                if (entry.is_regular_file() && name != "Index.dat" && !listed.count(name))
                    doomed.push_back(name);
            }
            for (const std::string& name : doomed) ::unlink((dir + "/" + name).c_str());
        }
    std::printf("seconds %.6f\ncpu %.6f\n", Seconds(t0, Clock::now()), kav::bench::CpuSeconds() - c0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The child modes come first, since the benchmark starts this same executable again for each
    // step. The reference works on the host folders without booting a machine.
    if (argc >= 3 && std::string(argv[1]) == "--reference") return Reference(argv[2]);
    if (argc >= 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);
    const std::string self = fs::canonical("/proc/self/exe").string();
    size_t rounds = 5, warmup = 1;
    fs::path dir = fs::temp_directory_path() / ("kav-bench-cookies-" + std::to_string(getpid()));
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--dir") dir = argv[i + 1];
        if (a == "--rounds") rounds = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        if (a == "--warmup") warmup = std::strtoul(argv[i + 1], nullptr, 10);
    }
    // The scratch folder is emptied here and removed at the end, so whatever --dir names is
    // deleted with all it holds.
    RemoveTree(dir.string());
    const std::string root = (dir / "PC1").string();
    fs::create_directories(root);
    std::ofstream(root + "/machine.ini") << "[machine]\nComputerName=BENCH\n";
    std::printf(
        "two cookie folders of %d files, an index listing half; local and store copies (%d files "
        "deleted); %zu rounds after %zu warm-up, fresh processes\n",
        kFilesPerFolder, kFilesPerFolder * 2, rounds, warmup);
    Stats mine, reference, ratio, load, cpuMine, cpuReference, cpuRatio;
    for (size_t r = 0; r < warmup + rounds; ++r) {
        double tMine = 0, tReference = 0, cMine = 0, cReference = 0;
        // Either side deletes half the files, so both need a fresh set. The sync writes the new
        // files out beforehand, so that this does not fall into the timed run.
        auto make = [&] {
            RemoveTree(root + "/drives/C/Users/alice");
            RemoveTree(root + "/drives/C/Store");
            Run({self, "--child", "make", root});
            ::sync();
        };
        auto runMine = [&] {
            make();
            const kav::bench::RunResult result = Run({self, "--child", "clean", root});
            tMine = result.seconds, cMine = result.cpu;
        };
        auto runReference = [&] {
            make();
            const kav::bench::RunResult result = Run({self, "--reference", root});
            tReference = result.seconds, cReference = result.cpu;
        };
        const double l0 = kav::bench::LoadAverage();
        // Even passes run the clean-up first. With one warm-up pass, round 1 is r = 1 and starts
        // with the reference.
        if (r % 2)
            runReference(), runMine();
        else
            runMine(), runReference();
        const double l = (l0 + kav::bench::LoadAverage()) / 2;
        std::printf(
            "  %s %zu: clean-up %.3fs, list and unlink %.3fs, ratio %.3fx; cpu %.3fs / %.3fs, %.3fx; "
            "load %.1f\n",
            r < warmup ? "warm-up" : "round", r < warmup ? r + 1 : r - warmup + 1, tMine, tReference,
            tMine / tReference, cMine, cReference, cMine / cReference, l);
        std::fflush(stdout);
        if (r < warmup) continue;
        // The ratio is taken within each round, so its median need not equal the quotient of the
        // two medians.
        mine.Add(tMine), reference.Add(tReference), ratio.Add(tMine / tReference), load.Add(l);
        cpuMine.Add(cMine), cpuReference.Add(cReference), cpuRatio.Add(cMine / cReference);
    }
    std::printf(
        "cookie clean-up\n  clean-up        %s\n  list and unlink %s\n  ratio           %s  (target <= 2x)\n"
        "  cpu clean-up    %s\n  cpu reference   %s\n  cpu ratio       %s\n  load            %s\n",
        mine.Text("s").c_str(), reference.Text("s").c_str(), ratio.Text("x").c_str(),
        cpuMine.Text("s").c_str(), cpuReference.Text("s").c_str(), cpuRatio.Text("x").c_str(),
        load.Text("").c_str());
    RemoveTree(dir.string());
    return 0;
}
