// The cost of the filter chain on the file API: open + query + close of many files, side by side
// in one run, rounds interleaved:
//   base       the file system without the kernel's hooks (as before the kernel area existed);
//   hooked     the kernel's hooks in place, no filter attached;
//   filtered   a filter that passes everything through attached to C:.
// Prints min/median per mode and the ratios hooked/base (target 1.05) and filtered/base (1.3).
// Usage: bench_kernel [--files N] [--rounds R] [--dir D]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "files/files.h"
#include "kernel/boot.h"
#include "kernel/fltkernel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the last error itself, so call it straight after the failing call, before another can
// overwrite it. std::exit runs no destructors of main's locals and skips main's clean-up, so the
// machine's directory stays on disk after a failure.
[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "%s failed (%lu)\n", what, static_cast<unsigned long>(GetLastError()));
    std::exit(1);
}

// Widens char by char, which holds only because the name is plain ASCII. The set-up loop and the
// timed loop both build their paths here, so they must agree on the range of i.
std::u16string FileName(int i) {
    std::string s = "C:\\bench\\f" + std::to_string(i) + ".txt";
    return std::u16string(s.begin(), s.end());
}

// ---- A filter that passes everything through ----------------------------------------------

PFLT_FILTER g_filter = nullptr;

// The WITH_CALLBACK status asks for Post to be called too, so the filtered mode pays for both
// halves of the chain; a no-callback status would leave the post half unmeasured.
FLT_PREOP_CALLBACK_STATUS Pre(PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID*) {
    return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}
FLT_POSTOP_CALLBACK_STATUS Post(PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID, FLT_POST_OPERATION_FLAGS) {
    return FLT_POSTOP_FINISHED_PROCESSING;
}

// Covers the open, the query and the two steps of a close. The table carries no count, so the
// IRP_MJ_OPERATION_END entry must stay last.
const FLT_OPERATION_REGISTRATION kOperations[] = {{IRP_MJ_CREATE, 0, Pre, Post, nullptr},
                                                  {IRP_MJ_QUERY_INFORMATION, 0, Pre, Post, nullptr},
                                                  {IRP_MJ_CLEANUP, 0, Pre, Post, nullptr},
                                                  {IRP_MJ_CLOSE, 0, Pre, Post, nullptr},
                                                  {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr}};

DRIVER_OBJECT g_driver{};
std::u16string g_driverName = u"\\Driver\\BenchPass";

void AttachPassThrough() {
    // UNICODE_STRING lengths are in bytes without a terminator: 17 characters give 34. The buffer
    // is g_driverName's own, hence a global that outlives the registration.
    g_driver.DriverName = UNICODE_STRING{static_cast<USHORT>(g_driverName.size() * 2),
                                         static_cast<USHORT>(g_driverName.size() * 2), g_driverName.data()};
    FLT_REGISTRATION reg{};
    reg.Size = sizeof(reg);
    reg.Version = FLT_REGISTRATION_VERSION;
    reg.OperationRegistration = kOperations;
    if (!NT_SUCCESS(FltRegisterFilter(&g_driver, &reg, &g_filter)) ||
        !NT_SUCCESS(FltStartFiltering(g_filter)))
        Die("filter registration");
    UNICODE_STRING c;
    RtlInitUnicodeString(&c, u"C:");
    PFLT_VOLUME volume = nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Bench Instance");
    if (!NT_SUCCESS(FltGetVolumeFromName(g_filter, &c, &volume)) ||
        !NT_SUCCESS(FltAttachVolume(g_filter, volume, &name, nullptr)))
        Die("attach");
}

void DetachPassThrough() {
    // Clears the handle after unregistering, so each round's AttachPassThrough starts from no
    // filter and registers afresh.
    FltUnregisterFilter(g_filter);
    g_filter = nullptr;
}

// Open (attributes only), query, close of every file; seconds.
double OpenQueryClose(int files) {
    // Building the names falls inside the clock, but it costs the same in each mode, so it pulls
    // the ratios slightly towards 1.
    auto start = Clock::now();
    for (int i = 0; i < files; ++i) {
        HANDLE h = CreateFileW(FileName(i).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) Die("open");
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h, &info)) Die("query");
        CloseHandle(h);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int files = 2000, rounds = 7;
    std::string dir =
        (std::filesystem::temp_directory_path() / ("kav-bench-kernel-" + std::to_string(getpid()))).string();
    // Options are read in pairs: a last argument without a value is ignored, and an unknown option
    // is skipped with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--files")) files = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    }
    std::filesystem::create_directories(dir);
    DWORD err = 0;
    auto machine = kav::BootMachine(dir, &err);
    if (!machine) Die("boot");
    int status = 0;
    {
        kav::core::CThreadScope scope(machine->SystemProcess());
        // An existing folder is accepted, so a --dir kept from a failed run can be used again;
        // CREATE_ALWAYS below does the same for the files.
        if (!CreateDirectoryW(u"C:\\bench", nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) Die("mkdir");
        for (int i = 0; i < files; ++i) {
            HANDLE h = CreateFileW(FileName(i).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) Die("create");
            CloseHandle(h);
        }
        OpenQueryClose(files);  // warm the caches
        std::vector<double> base, hooked, filtered;
        for (int r = 0; r < rounds; ++r) {
            // The order matters: the filter needs the hooks that OnBoot puts back, and it is
            // detached before the next round's OnShutdown takes them away.
            kav::kernel::OnShutdown(*machine);  // the file system as it is without the kernel area
            base.push_back(OpenQueryClose(files));
            kav::kernel::OnBoot(*machine);
            hooked.push_back(OpenQueryClose(files));
            AttachPassThrough();
            filtered.push_back(OpenQueryClose(files));
            DetachPassThrough();
        }
        // Takes a copy, so sorting leaves the caller's rounds in order. Seven rounds give index 3,
        // the fourth smallest; an even count gives the upper of the middle two.
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        auto report = [&](const char* name, const std::vector<double>& v) {
            std::printf("%-9s min %8.2f ms  median %8.2f ms  (%d files, %.2f us each)\n", name,
                        *std::min_element(v.begin(), v.end()) * 1e3, median(v) * 1e3, files,
                        median(v) * 1e6 / files);
        };
        report("base", base);
        report("hooked", hooked);
        report("filtered", filtered);
        // Medians of 20 ms base and 21 ms hooked give 1.05, which still meets the target.
        double hookedRatio = median(hooked) / median(base), filteredRatio = median(filtered) / median(base);
        std::printf("hooked/base   %.3f (target <= 1.05)\nfiltered/base %.3f (target <= 1.30)\n", hookedRatio,
                    filteredRatio);
        // 2 means a target was missed, distinct from the 1 with which Die ends a broken run.
        status = hookedRatio <= 1.05 && filteredRatio <= 1.30 ? 0 : 2;
    }
    // Runs after the thread scope above has closed and before the directory under the machine is
    // deleted. That deletion takes a directory named with --dir as well, with all it holds.
    kav::ShutdownMachine(machine);
    std::filesystem::remove_all(dir);
    return status;
}
