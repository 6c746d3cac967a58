// The provider's collect of its object over the service's shared memory (8 + 10,000 x 174 bytes,
// 1.74 MB), side by side with a plain copy of that mapping into a buffer, in one run, rounds
// interleaved:
//   copy       memcpy of the whole view (the reference: collect reads every record once);
//   collect    KAVPerfMon_Collect("Global") with all 10,000 records published;
//   collect50  the same with 50 records published and the rest free.
// Prints min/median per mode and the ratio collect/copy (goal 5x, and under 20 ms), collect50
// (goal under 1 ms).
// Usage: bench_kavperf [--rounds R] [--dir D]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "core/kernel.h"
#include "kavplatform.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kRecords = 10000;
constexpr DWORD kNameChars = 35;
// A record is 104 fixed bytes and then the name as 35 two-byte characters: 104 + 70 = 174.
constexpr DWORD kRecordSize = 104 + 2 * kNameChars;
constexpr DWORD kSectionSize = 8 + kRecords * kRecordSize;

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "%s failed (%lu)\n", what, static_cast<unsigned long>(GetLastError()));
    std::exit(1);
}

// Records 0..published-1 in use, named "Session <k>", counters filled; the rest free.
void Publish(BYTE* view, DWORD published) {
    const DWORD header[2] = {kRecords, kNameChars};
    std::memcpy(view, header, sizeof(header));
    // Every record is rewritten on each call, not just the published ones, so going from 10,000
    // down to 50 leaves nothing of records 50 to 9,999.
    for (DWORD k = 0; k < kRecords; ++k) {
        BYTE* r = view + 8 + k * kRecordSize;
        std::memset(r, 0, kRecordSize);
        // A free record stays all zero, its state word included.
        if (k >= published) continue;
        const WORD state = 1;
        std::memcpy(r, &state, 2);
        std::memcpy(r + 4, &k, 4);
        // Fills the 24 DWORDs from offset 8 to 100, each with its own offset as its value.
        for (DWORD off = 8; off < 104; off += 4) std::memcpy(r + off, &off, 4);
        std::string name = "Session " + std::to_string(k);
        // Widens each char to UTF-16. The longest name, "Session 9999", takes 12 of the 35
        // characters, and the zeros from memset terminate it.
        for (size_t i = 0; i < name.size(); ++i) reinterpret_cast<char16_t*>(r + 104)[i] = name[i];
    }
}

// Sorts its own copy, so the caller's round order is kept. With an even count it returns the upper
// of the two middle values; v must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Report(const char* name, const std::vector<double>& v) {
    std::printf("%-10s min %8.3f ms  median %8.3f ms\n", name, *std::min_element(v.begin(), v.end()) * 1e3,
                Median(v) * 1e3);
}

}  // namespace

// Boots a machine in dir, plays the service's part by creating the section and the registry
// values, then loads the provider and times it against memcpy.
int main(int argc, char** argv) {
    int rounds = 21;
    std::string dir =
        (std::filesystem::temp_directory_path() / ("kav-bench-kavperf-" + std::to_string(getpid()))).string();
    // Options are read in pairs, so a last option without its value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        // At least one round is kept, even when atoi yields 0 for text, because Median and
        // min_element need a sample.
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    }
    std::filesystem::create_directories(dir);
    DWORD err = 0;
    auto machine = kav::BootMachine(dir, &err);
    if (!machine) Die("boot");
    {
        kav::core::CThreadScope scope(machine->SystemProcess());
        HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSectionSize,
                                            u"Global\\KAVPerf_FileMappingObject_");
        if (!section) Die("CreateFileMappingW");
        // A length of 0 maps the whole section.
        auto* view = static_cast<BYTE*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (!view) Die("MapViewOfFile");
        const DWORD first = 9002, help = 9003;
        const char16_t* key = u"SYSTEM\\CurrentControlSet\\Services\\Varnel Kav Service\\Performance";
        if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, u"First Counter", REG_DWORD, &first, 4) != ERROR_SUCCESS ||
            RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, u"First Help", REG_DWORD, &help, 4) != ERROR_SUCCESS)
            Die("RegSetKeyValueW");
        machine->MapModule(u"kavperf.dll", KAV_PERF_IMAGE);
        HMODULE module = LoadLibraryW(u"kavperf.dll");
        if (!module) Die("LoadLibraryW");
        auto open = reinterpret_cast<PM_OPEN_PROC>(GetProcAddress(module, "KAVPerfMon_Open"));
        auto collect = reinterpret_cast<PM_COLLECT_PROC>(GetProcAddress(module, "KAVPerfMon_Collect"));
        auto close = reinterpret_cast<PM_CLOSE_PROC>(GetProcAddress(module, "KAVPerfMon_Close"));
        // The order matters: open is called only once all three pointers are known to be non-null.
        if (!open || !collect || !close || open(nullptr) != ERROR_SUCCESS) Die("KAVPerfMon_Open");

        std::vector<BYTE> out(4u << 20), copy(kSectionSize);
        WCHAR global[] = u"Global";
        DWORD lastBytes = 0;
        // collect takes the cursor and size as in/out arguments, so both are set afresh per call
        // and each run writes from the start of out. The result is checked after the clock has
        // stopped.
        auto timeCollect = [&] {
            LPVOID cursor = out.data();
            DWORD bytes = static_cast<DWORD>(out.size()), objects = 0;
            auto t0 = Clock::now();
            DWORD rc = collect(global, &cursor, &bytes, &objects);
            auto t1 = Clock::now();
            if (rc != ERROR_SUCCESS || objects != 1) Die("KAVPerfMon_Collect");
            lastBytes = bytes;
            return std::chrono::duration<double>(t1 - t0).count();
        };
        auto timeCopy = [&] {
            auto t0 = Clock::now();
            std::memcpy(copy.data(), view, kSectionSize);
            auto t1 = Clock::now();
            // Gives the copied data a use. The first byte is the low byte of 10,000 (0x2710),
            // 0x10, while the buffer starts zeroed.
            if (copy[0] != view[0]) Die("copy");
            return std::chrono::duration<double>(t1 - t0).count();
        };
        std::vector<double> copies, all, fifty;
        DWORD allBytes = 0, fiftyBytes = 0;
        Publish(view, kRecords);
        timeCollect();  // warm the pages and the allocator
        timeCopy();
        // Publishing happens outside the timed spans. The copy and the full collect of a round
        // read the same 10,000 records before the section is refilled with 50.
        for (int r = 0; r < rounds; ++r) {
            Publish(view, kRecords);
            copies.push_back(timeCopy());
            all.push_back(timeCollect());
            // Must be saved here, since the next timeCollect overwrites lastBytes.
            allBytes = lastBytes;
            Publish(view, 50);
            fifty.push_back(timeCollect());
            fiftyBytes = lastBytes;
        }
        // Has to come before FreeLibrary, as the pointer leads into the module.
        close();
        FreeLibrary(module);
        UnmapViewOfFile(view);
        CloseHandle(section);
        std::printf("shared memory %u bytes; collect of 10,000 instances %u bytes, of 50 %u bytes; %d rounds\n",
                    kSectionSize, allBytes, fiftyBytes, rounds);
        Report("copy", copies);
        Report("collect", all);
        Report("collect50", fifty);
        // Each side's median or minimum is taken over all rounds first and then divided; these are
        // not ratios paired by round.
        std::printf("collect/copy %.2fx by medians, %.2fx by minima (goal 5x, and under 20 ms)\n",
                    Median(all) / Median(copies),
                    *std::min_element(all.begin(), all.end()) / *std::min_element(copies.begin(), copies.end()));
    }
    // Runs after the block above has ended the thread scope, and before the directory the machine
    // was booted in is deleted.
    kav::ShutdownMachine(machine);
    std::filesystem::remove_all(dir);
    return 0;
}
