// The wallpaper handler's export of a 1920x1080 photograph-like JPEG, as a logoff runs it: the
// image decoded once to be sure it is one, copied into the local folder, converted to BMP through
// the imaging component, both forms copied to the object's store folder and stamped with one
// time. Against it: libjpeg-turbo decoding the same file and encoding it again, plus two copies
// of the file (the floor of "convert once, store twice"). Each round starts from an empty local
// and store folder (untimed); the two sides alternate which goes first. Min and median of each
// and the ratio of medians, wall and CPU. Goal: the handler within 1.5x.
// Usage: bench_cpswallpaper [--rounds R] [--dir D]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../common/jpeg_reference.h"
#include "../common/cps_bench_user.h"
#include "../common/sidebyside.h"
#include "Common/DirectoryOps.h"
#include "Common/RegistryValues.h"
#include "Configuration/KavConfig.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsWallpaperProperties.h"
#include "boot/boot.h"
#include "core/kernel.h"

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::JpegDecode;
using kav::bench::JpegEncode;
using kav::bench::PhotoLikePicture;
using kav::bench::ReadHostFile;
using kav::bench::Seconds;
using kav::bench::Stats;
using kav::bench::WriteHostFile;

constexpr int kWidth = 1920, kHeight = 1080, kQuality = 90;

// Leaves through std::exit, which doesn't unwind main, so the work folder stays on disk after a
// failure.
[[noreturn]] void Die(const char* what, long code) {
    std::fprintf(stderr, "bench_cpswallpaper: %s failed: %ld\n", what, code);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20;
    std::string dir = "/tmp";
    // Arguments are taken in pairs: an unknown flag is skipped with its value, and a last flag
    // without a value is ignored. A round count that isn't a number reads as 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--dir"))
            dir = argv[i + 1];
    }
    // The process id keeps runs that share a --dir apart.
    const fs::path root = fs::path(dir) / ("kav_bench_cpswallpaper_" + std::to_string(getpid()));
    fs::remove_all(root);
    const fs::path drive = root / "drives" / "C";
    for (const char* folder : {"Kav", "Pictures", "Users/bench/AppData/Roaming", "Store/G1"})
        fs::create_directories(drive / folder);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // boot below.
    std::ofstream(root / "machine.ini") << "[machine]\nComputerName=BENCH\nClock=virtual\n";
    const std::vector<unsigned char> jpeg =
        JpegEncode(PhotoLikePicture(kWidth, kHeight).data(), kWidth, kHeight, kQuality);
    WriteHostFile(drive / "Pictures" / "wall.jpg", jpeg.data(), jpeg.size());
    WriteHostFile(root / "library-in.jpg", jpeg.data(), jpeg.size());
    std::ofstream(drive / "Store" / "G1" / "Data.xml") << "<Data/>\n";  // the group holds data

    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) Die("boot", long(err));
    Stats handlerWall, handlerCpu, libraryWall, libraryCpu;
    {
        // The scope lives in this inner block so that it ends before the machine is released.
        kav::core::CThreadScope scope(
            machine->CreateProcessObject(kav::core::ProcessParams{u"C:\\bench.exe"}));
        KavConfig::GetInstance().SetInstallationDirectory(u"C:\\Kav");
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) Die("CoInitializeEx", 0);
        kav::bench::CBenchCpsUser user;
        user.m_sProfile = u"C:\\Users\\bench";
        user.m_sStore = u"C:\\Store";
        // This key serves as the root of the user's registry: the AppData folder and the wallpaper
        // path are both written beneath it.
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Bench\\User", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &user.m_hKey, nullptr) != ERROR_SUCCESS)
            Die("RegCreateKeyExW", 0);
        SetRegExpStringData(user.m_hKey,
                            u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                            u"AppData", u"%USERPROFILE%\\AppData\\Roaming", FALSE, FALSE);
        // The object and handler are passed on to the group and object, and only pGroup is deleted
        // here, after the last round.
        auto* pGroup = new CCPSCompartment(u"Desktop", u"G1", u"C:\\Defs\\desktop.xml");
        auto* pObject = new CCPSObject(u"Wallpaper", u"O1", pGroup);
        pGroup->AddCPSObject(pObject);
        auto* pHandler = new CCPSWallpaperProperties(pObject, CString());
        AddCurrentPlatformProperties(pObject, pHandler);

        // G1 and O1 repeat the ids given to the constructors above; change them together, or reset
        // clears the wrong folder and the export check fails.
        const fs::path local = drive / "Users" / "bench" / "AppData" / "Roaming" / "Varnel";
        const fs::path store = drive / "Store" / "G1" / "O1";
        // Removing a folder that doesn't exist is no error, so the first call works too. The
        // wallpaper value is written again so that each round starts from the JPEG, whatever the
        // last one left there.
        auto reset = [&] {
            fs::remove_all(local), fs::remove_all(store);
            SetRegStringData(user.m_hKey, u"Control Panel\\Desktop", u"WallPaper", u"C:\\Pictures\\wall.jpg",
                             FALSE, FALSE);
        };
        auto handlerSide = [&] {
            if (DWORD rc = pHandler->DoLogOff(user)) Die("DoLogOff", long(rc));
        };
        // Its output files outlast a round, hence overwrite_existing: without it copy_file would
        // throw from the second run on.
        auto librarySide = [&] {
            int w = 0, h = 0;
            const std::vector<unsigned char> pixels = JpegDecode(ReadHostFile(root / "library-in.jpg"), w, h);
            const std::vector<unsigned char> out = JpegEncode(pixels.data(), w, h, kQuality);
            WriteHostFile(root / "library-out.jpg", out.data(), out.size());
            fs::copy_file(root / "library-in.jpg", root / "copy1.jpg", fs::copy_options::overwrite_existing);
            fs::copy_file(root / "library-out.jpg", root / "copy2.jpg", fs::copy_options::overwrite_existing);
        };
        // The CPU readings sit inside the wall readings, so both cover the whole body.
        auto timed = [](auto&& body, Stats& wall, Stats& cpu) {
            const auto start = Clock::now();
            const double cpuStart = kav::bench::CpuSeconds();
            body();
            cpu.Add(kav::bench::CpuSeconds() - cpuStart);
            wall.Add(Seconds(start, Clock::now()));
        };
        reset(), handlerSide(), librarySide();  // warm-up
        // A zero return from DoLogOff doesn't show that files were written, so the warm-up's
        // result is checked once before anything is timed.
        if (!fs::exists(store / "KAV_Wallpaper.jpg") || !fs::exists(store / "KAV_Wallpaper.bmp"))
            Die("export (store images missing)", 0);
        for (int r = 0; r < rounds; ++r) {
            reset();
            // Even rounds start with the library and odd ones with the handler; with the default
            // 20, each goes first ten times.
            if (r % 2) {
                timed(handlerSide, handlerWall, handlerCpu);
                timed(librarySide, libraryWall, libraryCpu);
            } else {
                timed(librarySide, libraryWall, libraryCpu);
                timed(handlerSide, handlerWall, handlerCpu);
            }
        }
        // Teardown runs while the thread is still in the machine's process; the machine goes next,
        // and its folder last.
        delete pGroup;
        RegCloseKey(user.m_hKey);
        CoUninitialize();
        KavConfig::ReleaseInstance();
    }
    machine.reset();
    fs::remove_all(root);
    std::printf("wallpaper export of a %dx%d JPEG, %d rounds\n", kWidth, kHeight, rounds);
    std::printf(
        "  handler (copy, BMP conversion, two store copies)  wall min %.1f ms  median %.1f ms  cpu median "
        "%.1f ms\n",
        handlerWall.At(0) * 1e3, handlerWall.At(0.5) * 1e3, handlerCpu.At(0.5) * 1e3);
    std::printf(
        "  libjpeg-turbo decode + encode + two copies        wall min %.1f ms  median %.1f ms  cpu median "
        "%.1f ms\n",
        libraryWall.At(0) * 1e3, libraryWall.At(0.5) * 1e3, libraryCpu.At(0.5) * 1e3);
    // Divides one median by the other rather than taking a median of per-round ratios: 90 ms
    // against 60 ms prints 1.50x. The goal is only printed; missing it doesn't change the exit
    // code.
    std::printf("  ratio of medians: wall %.2fx  cpu %.2fx  (goal <= 1.5x)\n",
                handlerWall.At(0.5) / libraryWall.At(0.5), handlerCpu.At(0.5) / libraryCpu.At(0.5));
    return 0;
}
