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

#include "../common/sidebyside.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "files/files.h"
#include "imaging/comobject.h"
#include "imaging/wincodec.h"

// jmorecfg.h declares INT32 as long unless the Windows headers already did; ours have.
#define _BASETSD_H_
#include <jpeglib.h>

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::Seconds;
using kav::bench::Stats;
using kav::imaging::CRef;

constexpr int kWidth = 1920, kHeight = 1080, kQuality = 90;

[[noreturn]] void Die(const char* what, long code) {
    std::fprintf(stderr, "%s failed: 0x%lx\n", what, code);
    std::exit(1);
}

std::vector<unsigned char> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteFileHost(const fs::path& p, const unsigned char* data, size_t n) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(n));
}

std::vector<unsigned char> Encode(const unsigned char* bgr, int w, int h) {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = JDIMENSION(w), c.image_height = JDIMENSION(h);
    c.input_components = 3, c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, kQuality, TRUE);
    c.density_unit = 1, c.X_density = 96, c.Y_density = 96;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(bgr + size_t(c.next_scanline) * w * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<unsigned char> out(buf, buf + size);
    std::free(buf);
    return out;
}

std::vector<unsigned char> Decode(const std::vector<unsigned char>& jpeg, int& w, int& h) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr e{};
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&d);
    w = int(d.output_width), h = int(d.output_height);
    std::vector<unsigned char> pixels(size_t(w) * h * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = pixels.data() + size_t(d.output_scanline) * w * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return pixels;
}

// A photograph-like test image: smooth gradients with fine noise, so the codec works as hard
// as on a real wallpaper (a flat image would flatter both sides).
std::vector<unsigned char> MakePicture() {
    std::vector<unsigned char> bgr(size_t(kWidth) * kHeight * 3);
    std::mt19937 rng(42);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            unsigned char* p = &bgr[(size_t(y) * kWidth + x) * 3];
            const int n = int(rng() % 24);
            p[0] = static_cast<unsigned char>((x * 255 / kWidth + n) & 0xFF);
            p[1] = static_cast<unsigned char>((y * 255 / kHeight + n) & 0xFF);
            p[2] = static_cast<unsigned char>(((x + y) / 12 + n) & 0xFF);
        }
    return bgr;
}

// The handler's conversion, every step in its order.
void Convert(IWICImagingFactory* factory, const std::u16string& from, const std::u16string& to, const CLSID& encoderClass) {
    CRef<IWICStream> in, out;
    CRef<IWICBitmapDecoder> decoder;
    CRef<IWICBitmapEncoder> encoder;
    CRef<IWICBitmapFrameDecode> source;
    CRef<IWICBitmapFrameEncode> frame;
    HRESULT hr = factory->CreateStream(in.Out());
    if (SUCCEEDED(hr)) hr = in->InitializeFromFilename(from.c_str(), GENERIC_READ);
    if (SUCCEEDED(hr)) hr = factory->CreateStream(out.Out());
    if (SUCCEEDED(hr)) hr = out->InitializeFromFilename(to.c_str(), GENERIC_WRITE);
    if (SUCCEEDED(hr)) hr = factory->CreateDecoderFromStream(in.Get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.Out());
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(encoderClass, nullptr, CLSCTX_ALL, IID_IWICBitmapEncoder, reinterpret_cast<void**>(encoder.Out()));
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
    const std::vector<unsigned char> picture = MakePicture();
    const std::vector<unsigned char> jpeg = Encode(picture.data(), kWidth, kHeight);
    WriteFileHost(host / "KAV_Wallpaper.jpg", jpeg.data(), jpeg.size());
    WriteFileHost(dir / "library-in.jpg", jpeg.data(), jpeg.size());

    auto factorySide = [&] {
        Convert(factory.Get(), u"C:\\Wallpaper\\KAV_Wallpaper.jpg", u"C:\\Wallpaper\\KAV_Wallpaper.bmp", CLSID_WICBmpEncoder);
        Convert(factory.Get(), u"C:\\Wallpaper\\KAV_Wallpaper.bmp", u"C:\\Wallpaper\\again.jpg", CLSID_WICJpegEncoder);
    };
    auto librarySide = [&] {
        int w = 0, h = 0;
        const std::vector<unsigned char> pixels = Decode(ReadFile(dir / "library-in.jpg"), w, h);
        const std::vector<unsigned char> out = Encode(pixels.data(), w, h);
        WriteFileHost(dir / "library-out.jpg", out.data(), out.size());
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
    const std::vector<unsigned char> bmp = ReadFile(host / "KAV_Wallpaper.bmp");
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
                (ours.At(0.5) - commit.At(0.5)) / library.At(0.5), (oursCpu.At(0.5) - commitCpu.At(0.5)) / libraryCpu.At(0.5));
    std::printf("  wall ratio: medians %.2fx, minima %.2fx; cpu ratio: medians %.2fx, minima %.2fx (goal: within 1.3x)\n",
                ours.At(0.5) / library.At(0.5), ours.At(0) / library.At(0), oursCpu.At(0.5) / libraryCpu.At(0.5),
                oursCpu.At(0) / libraryCpu.At(0));
    factory.Reset();
    CoUninitialize();
    kav::ShutdownMachine(machine);
    fs::remove_all(dir);
    return 0;
}
