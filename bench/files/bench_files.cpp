// Files benchmarks, printing their ratios:
//   1. open + query + close of every file of a 20,000-file tree through the API (names
//      lower-cased, as the system passes them) against open + fstat + close through POSIX;
//   2. CopyFileW of a tree of mixed sizes (1 GB by default) against `cp -a` of the same tree.
// Usage: bench_files [--files N] [--copy-mb M] [--rounds R] [--dir D]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "files/files.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::u16string W(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool MakeFile(const std::u16string& path, size_t size) {
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::string data(size, 'k');
    DWORD n = 0;
    BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
    CloseHandle(h);
    return ok;
}

double OpenQueryApi(const std::vector<std::u16string>& paths) {
    auto t0 = Clock::now();
    for (auto& p : paths) {
        HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "open failed: %lu\n", static_cast<unsigned long>(GetLastError()));
            std::exit(1);
        }
        BY_HANDLE_FILE_INFORMATION info;
        GetFileInformationByHandle(h, &info);
        CloseHandle(h);
    }
    return Seconds(t0, Clock::now());
}

double OpenQueryPosix(const std::vector<std::string>& paths) {
    auto t0 = Clock::now();
    for (auto& p : paths) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::exit(1);
        struct stat st;
        ::fstat(fd, &st);
        ::close(fd);
    }
    return Seconds(t0, Clock::now());
}

void CopyTreeApi(const std::u16string& from, const std::u16string& to) {
    CreateDirectoryW(to.c_str(), nullptr);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((from + u"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        std::u16string name = fd.cFileName;
        if (name == u"." || name == u"..") continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            CopyTreeApi(from + u"\\" + name, to + u"\\" + name);
        else if (!CopyFileW((from + u"\\" + name).c_str(), (to + u"\\" + name).c_str(), FALSE)) {
            std::fprintf(stderr, "copy failed: %lu\n", static_cast<unsigned long>(GetLastError()));
            std::exit(1);
        }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

}  // namespace

int main(int argc, char** argv) {
    size_t fileCount = 20000, copyMb = 1024, rounds = 3;
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kav-bench-files-" + std::to_string(getpid()));
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--files")
            fileCount = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--copy-mb")
            copyMb = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--dir")
            dir = argv[i + 1];
        else if (a == "--rounds")
            rounds = std::strtoul(argv[i + 1], nullptr, 10);
    }
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "PC1");
    std::ofstream(dir / "PC1" / "machine.ini") << "[machine]\nComputerName=BENCH\n";
    DWORD err = 0;
    auto machine = kav::BootMachine(dir / "PC1", &err);
    if (!machine) {
        std::fprintf(stderr, "boot failed: %lu\n", static_cast<unsigned long>(err));
        return 1;
    }
    kav::core::CThreadScope scope(machine->SystemProcess());
    const std::string cRoot = (dir / "PC1" / "drives" / "C").string();

    // ---- 1. open + query + close ---------------------------------------------------------
    CreateDirectoryW(u"C:\\Tree", nullptr);
    std::vector<std::u16string> apiPaths;
    std::vector<std::string> hostPaths;
    const size_t perDir = 100;
    for (size_t i = 0; i < fileCount; ++i) {
        char d[32], f[48];
        std::snprintf(d, sizeof(d), "Folder%03zu", i / perDir);
        std::snprintf(f, sizeof(f), "Settings%05zu.XML", i);
        std::string win = std::string("C:\\Tree\\") + d;
        if (i % perDir == 0) CreateDirectoryW(W(win).c_str(), nullptr);
        win += std::string("\\") + f;
        if (!MakeFile(W(win), 64)) {
            std::fprintf(stderr, "create failed: %lu\n", static_cast<unsigned long>(GetLastError()));
            return 1;
        }
        apiPaths.push_back(W(Lower(win)));
        hostPaths.push_back(cRoot + "/Tree/" + d + "/" + f);
    }
    OpenQueryApi(apiPaths);
    OpenQueryPosix(hostPaths);
    double api = 1e9, posix = 1e9;
    for (size_t round = 0; round < rounds; ++round) {
        api = std::min(api, OpenQueryApi(apiPaths));
        posix = std::min(posix, OpenQueryPosix(hostPaths));
    }
    std::printf("open+query+close %zu files: api %.3f s, posix %.3f s, ratio %.2fx (target < 3x)\n",
                fileCount, api, posix, api / posix);

    // ---- 2. CopyFileW of a tree vs cp -a ----------------------------------------------------
    const std::string src = cRoot + "/Src";
    std::filesystem::create_directories(src);
    std::mt19937 rng(7);
    const size_t sizes[] = {4 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20, 8 << 20, 64 << 20};
    const size_t weights[] = {40, 25, 15, 10, 6, 3, 1};
    std::discrete_distribution<size_t> pick(std::begin(weights), std::end(weights));
    size_t total = 0, files = 0;
    std::string block(1 << 20, 'x');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(rng());
    while (total < copyMb << 20) {
        size_t size = sizes[pick(rng)];
        std::filesystem::path p = std::filesystem::path(src) / ("d" + std::to_string(files / 200)) /
                                  ("file" + std::to_string(files) + ".bin");
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        for (size_t left = size; left;) {
            size_t n = std::min(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        total += size;
        ++files;
    }
    ::sync();
    // Best of three rounds, alternating which copy goes first, each starting from clean caches
    // so neither pays for the other's writeback.
    double apiCopy = 1e9, cpCopy = 1e9;
    auto runCp = [&] {
        ::sync();
        auto t0 = Clock::now();
        std::string cmd = "cp -a '" + src + "' '" + cRoot + "/DstCp'";
        if (std::system(cmd.c_str()) != 0) std::exit(1);
        ::sync();
        cpCopy = std::min(cpCopy, Seconds(t0, Clock::now()));
    };
    auto runApi = [&] {
        ::sync();
        auto t0 = Clock::now();
        CopyTreeApi(u"C:\\src", u"C:\\DstApi");
        ::sync();
        apiCopy = std::min(apiCopy, Seconds(t0, Clock::now()));
    };
    for (int round = 0; round < 3; ++round) {
        std::filesystem::remove_all(cRoot + "/DstApi");
        std::filesystem::remove_all(cRoot + "/DstCp");
        if (round % 2) {
            runApi();
            runCp();
        } else {
            runCp();
            runApi();
        }
    }
    std::printf("copy tree %zu files, %zu MB: CopyFileW %.3f s, cp -a %.3f s, ratio %.2fx (target < 1.3x)\n",
                files, total >> 20, apiCopy, cpCopy, apiCopy / cpCopy);
    kav::ShutdownMachine(machine);
    std::filesystem::remove_all(dir);
    return 0;
}
