// Imaging benchmark: a 1920x1080 wallpaper JPEG converted to BMP and back to JPEG through the
// imaging factory, as the wallpaper handler runs it (streams from file names, decoder, encoder,
// frame, WriteSource, Commit), against libjpeg-turbo decoding the same file and encoding it
// again (file read and file write included on both sides). Both sides run in one process on a
// booted machine, alternating which goes first each round; min and median of each and the
// ratio of medians are printed. Goal: the factory within 1.3x of the library. Apart, each
// round also times the write stream's Commit alone (flush, close, rename of the 6 MB BMP
// written through it untimed): the cost of putting the file in place whole.
// Usage: bench_imaging [--rounds R] [--dir D]
#include <chrono>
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
#include "../common/sidebyside.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "files/files.h"
#include "imaging/comobject.h"
#include "imaging/wincodec.h"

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
using kav::imaging::CRef;

constexpr int kWidth = 1920, kHeight = 1080, kQuality = 90;

[[noreturn]] void Die(const char* what, long code) {
    std::fprintf(stderr, "%s failed: 0x%lx\n", what, code);
    std::exit(1);
}

// The handler's conversion, every step in its order.
void Convert(IWICImagingFactory* factory, const std::u16string& from, const std::u16string& to,
             const CLSID& encoderClass) {
    CRef<IWICStream> in, out;
    CRef<IWICBitmapDecoder> decoder;
    CRef<IWICBitmapEncoder> encoder;
    CRef<IWICBitmapFrameDecode> source;
    CRef<IWICBitmapFrameEncode> frame;
    HRESULT hr = factory->CreateStream(in.Out());
    if (SUCCEEDED(hr)) hr = in->InitializeFromFilename(from.c_str(), GENERIC_READ);
    if (SUCCEEDED(hr)) hr = factory->CreateStream(out.Out());
    if (SUCCEEDED(hr)) hr = out->InitializeFromFilename(to.c_str(), GENERIC_WRITE);
    if (SUCCEEDED(hr))
        hr = factory->CreateDecoderFromStream(in.Get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                              decoder.Out());
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(encoderClass, nullptr, CLSCTX_ALL, IID_IWICBitmapEncoder,
                              reinterpret_cast<void**>(encoder.Out()));
    if (SUCCEEDED(hr)) hr = encoder->Initialize(out.Get(), WICBitmapEncoderNoCache);
    if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, source.Out());
    UINT w = 0, h = 0;
    double dx = 0, dy = 0;
    WICPixelFormatGUID format{};
    if (SUCCEEDED(hr)) hr = source->GetSize(&w, &h);
    if (SUCCEEDED(hr)) hr = source->GetResolution(&dx, &dy);
    if (SUCCEEDED(hr)) hr = source->GetPixelFormat(&format);
    if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(frame.Out(), nullptr);
    if (SUCCEEDED(hr)) hr = frame->Initialize(nullptr);
    if (SUCCEEDED(hr)) hr = frame->SetSize(w, h);
    if (SUCCEEDED(hr)) hr = frame->SetResolution(dx, dy);
    if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
    if (SUCCEEDED(hr)) hr = frame->WriteSource(source.Get(), nullptr);
    if (SUCCEEDED(hr)) hr = frame->Commit();
    if (SUCCEEDED(hr)) hr = encoder->Commit();
    if (FAILED(hr)) Die("conversion", hr);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20;
    fs::path dir = fs::temp_directory_path() / "bench_imaging";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    }
    fs::remove_all(dir);
    fs::create_directories(dir);
    DWORD err = 0;
    auto machine = kav::BootMachine(dir / "PC1", &err);
    if (!machine) Die("boot", long(err));
    kav::core::CThreadScope scope(machine->SystemProcess());
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) Die("CoInitializeEx", 0);
    CRef<IWICImagingFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory,
                                  reinterpret_cast<void**>(factory.Out()));
    if (FAILED(hr)) Die("CoCreateInstance", hr);
    if (!CreateDirectoryW(u"C:\\Wallpaper", nullptr)) Die("CreateDirectoryW", long(GetLastError()));
    const fs::path host = dir / "PC1" / "drives" / "C" / "Wallpaper";
    const std::vector<unsigned char> picture = PhotoLikePicture(kWidth, kHeight);
    const std::vector<unsigned char> jpeg = JpegEncode(picture.data(), kWidth, kHeight, kQuality, 96);
    WriteHostFile(host / "KAV_Wallpaper.jpg", jpeg.data(), jpeg.size());
    WriteHostFile(dir / "library-in.jpg", jpeg.data(), jpeg.size());

    auto factorySide = [&] {
        Convert(factory.Get(), u"C:\\Wallpaper\\KAV_Wallpaper.jpg", u"C:\\Wallpaper\\KAV_Wallpaper.bmp",
                CLSID_WICBmpEncoder);
        Convert(factory.Get(), u"C:\\Wallpaper\\KAV_Wallpaper.bmp", u"C:\\Wallpaper\\again.jpg",
                CLSID_WICJpegEncoder);
    };
    auto librarySide = [&] {
        int w = 0, h = 0;
        const std::vector<unsigned char> pixels = JpegDecode(ReadHostFile(dir / "library-in.jpg"), w, h);
        const std::vector<unsigned char> out = JpegEncode(pixels.data(), w, h, kQuality, 96);
        WriteHostFile(dir / "library-out.jpg", out.data(), out.size());
    };
    // Wall and CPU time (user + system of the process: the steadier figure on a busy host).
    auto timed = [](auto&& body, Stats& wall, Stats& cpu) {
        const auto start = Clock::now();
        const double cpuStart = kav::bench::CpuSeconds();
        body();
        cpu.Add(kav::bench::CpuSeconds() - cpuStart);
        wall.Add(Seconds(start, Clock::now()));
    };
    factorySide(), librarySide();  // warm-up: page cache, allocator, code
    const std::vector<unsigned char> bmp = ReadHostFile(host / "KAV_Wallpaper.bmp");
    auto commitAlone = [&](Stats& wall, Stats& cpu) {
        CRef<IWICStream> stream;
        HRESULT hr = factory->CreateStream(stream.Out());
        if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(u"C:\\Wallpaper\\commit.bmp", GENERIC_WRITE);
        ULONG put = 0;
        if (SUCCEEDED(hr)) hr = stream->Write(bmp.data(), ULONG(bmp.size()), &put);
        if (SUCCEEDED(hr)) timed([&] { hr = stream->Commit(STGC_DEFAULT); }, wall, cpu);
        if (FAILED(hr)) Die("commit", hr);
    };
    Stats ours, library, oursCpu, libraryCpu, commit, commitCpu;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            timed(factorySide, ours, oursCpu);
            timed(librarySide, library, libraryCpu);
        } else {
            timed(librarySide, library, libraryCpu);
            timed(factorySide, ours, oursCpu);
        }
        commitAlone(commit, commitCpu);
    }
    std::printf("JPEG %dx%d -> BMP -> JPEG, %d rounds, order alternating\n", kWidth, kHeight, rounds);
    std::printf("  wall  factory       %s\n", ours.Text().c_str());
    std::printf("  wall  libjpeg-turbo %s\n", library.Text().c_str());
    std::printf("  cpu   factory       %s\n", oursCpu.Text().c_str());
    std::printf("  cpu   libjpeg-turbo %s\n", libraryCpu.Text().c_str());
    std::printf("  wall  commit alone  %s\n", commit.Text().c_str());
    std::printf("  cpu   commit alone  %s\n", commitCpu.Text().c_str());
    std::printf("  without the commit's median: wall ratio %.2fx, cpu ratio %.2fx\n",
                (ours.At(0.5) - commit.At(0.5)) / library.At(0.5),
                (oursCpu.At(0.5) - commitCpu.At(0.5)) / libraryCpu.At(0.5));
    std::printf(
        "  wall ratio: medians %.2fx, minima %.2fx; cpu ratio: medians %.2fx, minima %.2fx (goal: within "
        "1.3x)\n",
        ours.At(0.5) / library.At(0.5), ours.At(0) / library.At(0), oursCpu.At(0.5) / libraryCpu.At(0.5),
        oursCpu.At(0) / libraryCpu.At(0));
    factory.Reset();
    CoUninitialize();
    kav::ShutdownMachine(machine);
    fs::remove_all(dir);
    return 0;
}
