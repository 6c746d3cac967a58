// The imaging factory as the wallpaper conversion drives it: JPEG to BMP and back keeps size and
// resolution; grey images take the palette path and come back refused from JPEG; indexed BMP and
// PNG files decode with their palettes; hostile files give a codec HRESULT and change nothing.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "imaging/comobject.h"
#include "imaging/internal.h"
#include "kavplatform.h"
#include "testing/machinetest.h"

using kav::imaging::CRef;

namespace {

using Bytes = std::vector<BYTE>;

void PutLe(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(BYTE(v >> (8 * i)));
}

// A BMP written by hand: info header, `palette` entries, rows bottom-up (top-down with a
// negative height), each padded to four bytes.
Bytes HandMadeBmp(int width, int height, int bits, const std::vector<uint32_t>& palette,
                  const std::function<BYTE(int x, int y)>& index, uint32_t coloursUsed, int32_t pelsPerMetre) {
    const int rows = std::abs(height);
    const uint32_t stride = uint32_t((width * bits + 31) / 32 * 4);
    const uint32_t offset = 14 + 40 + uint32_t(palette.size()) * 4;
    Bytes b = {'B', 'M'};
    PutLe(b, offset + stride * rows, 4), PutLe(b, 0, 4), PutLe(b, offset, 4);
    PutLe(b, 40, 4), PutLe(b, uint32_t(width), 4), PutLe(b, uint32_t(height), 4);
    PutLe(b, 1, 2), PutLe(b, uint32_t(bits), 2), PutLe(b, 0, 4), PutLe(b, stride * rows, 4);
    PutLe(b, uint32_t(pelsPerMetre), 4), PutLe(b, uint32_t(pelsPerMetre), 4), PutLe(b, coloursUsed, 4), PutLe(b, 0, 4);
    for (uint32_t c : palette) PutLe(b, c & 0xFFFFFF, 4);
    for (int fileRow = 0; fileRow < rows; ++fileRow) {
        const int y = height > 0 ? rows - 1 - fileRow : fileRow;
        Bytes row(stride, 0);
        for (int x = 0; x < width; ++x) {
            const int bit = x * bits;
            row[bit / 8] |= BYTE(index(x, y) << (8 - bits - bit % 8));
        }
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

// An 8 bpp palette PNG, written by libpng's own simplified writer.
Bytes HandMadePalettePng(int width, int height, const std::vector<uint32_t>& palette,
                         const std::function<BYTE(int x, int y)>& index) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width), image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGB_COLORMAP;
    image.colormap_entries = png_uint_32(palette.size());
    Bytes colormap;
    for (uint32_t c : palette) colormap.push_back(BYTE(c >> 16)), colormap.push_back(BYTE(c >> 8)), colormap.push_back(BYTE(c));
    Bytes pixels(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixels[size_t(y) * width + x] = index(x, y);
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, colormap.data()));
    Bytes out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, colormap.data()));
    out.resize(size);
    return out;
}

struct Decoded {
    HRESULT hr = E_FAIL;
    UINT width = 0, height = 0;
    double dpiX = 0, dpiY = 0;
    GUID format{};
    std::vector<WICColor> palette;
    Bytes pixels;
};

class ImagingTest : public kav::testing::KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_TRUE(CreateDirectoryW(kFolder, nullptr));
        ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory,
                                   reinterpret_cast<void**>(m_factory.Out())),
                  S_OK);
    }
    void TearDown() override {
        m_factory.Reset();
        CoUninitialize();
        KavMachineTest::TearDown();
    }

    static std::u16string PathOf(const char16_t* name) { return std::u16string(kFolder) + u"\\" + name; }

    void WriteBytes(const std::u16string& path, const Bytes& data) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD put = 0;
        EXPECT_TRUE(WriteFile(h, data.data(), DWORD(data.size()), &put, nullptr));
        CloseHandle(h);
    }
    std::set<std::string> FolderListing() {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(HostPath(kFolder))) names.insert(e.path().filename().string());
        return names;
    }

    // An image made through the factory's own encoder from rows the test computes.
    HRESULT MakeImage(const std::u16string& path, const GUID& container, GUID format, UINT w, UINT h, double dpiX,
                      double dpiY, IWICPalette* palette = nullptr) {
        CRef<IWICStream> stream;
        CRef<IWICBitmapEncoder> encoder;
        CRef<IWICBitmapFrameEncode> frame;
        HRESULT hr = m_factory->CreateStream(stream.Out());
        if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE);
        if (SUCCEEDED(hr)) hr = m_factory->CreateEncoder(container, nullptr, encoder.Out());
        if (SUCCEEDED(hr)) hr = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache);
        if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(frame.Out(), nullptr);
        if (SUCCEEDED(hr)) hr = frame->Initialize(nullptr);
        if (SUCCEEDED(hr)) hr = frame->SetSize(w, h);
        if (SUCCEEDED(hr)) hr = frame->SetResolution(dpiX, dpiY);
        if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
        if (SUCCEEDED(hr) && palette) hr = frame->SetPalette(palette);
        const UINT bpp = kav::imaging::BitsPerPixel(kav::imaging::FormatFromGuid(format));
        const UINT stride = (w * bpp + 7) / 8;
        Bytes rows(size_t(stride) * h);
        for (UINT y = 0; y < h; ++y)
            for (UINT i = 0; i < stride; ++i) rows[y * stride + i] = BYTE((i * 7 + y * 5) & 0xFF);
        if (SUCCEEDED(hr)) hr = frame->WritePixels(h, stride, UINT(rows.size()), rows.data());
        if (SUCCEEDED(hr)) hr = frame->Commit();
        if (SUCCEEDED(hr)) hr = encoder->Commit();
        return hr;
    }

    Decoded Decode(const std::u16string& path) {
        Decoded d;
        CRef<IWICBitmapDecoder> decoder;
        CRef<IWICBitmapFrameDecode> frame;
        d.hr = m_factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                    decoder.Out());
        if (FAILED(d.hr)) return d;
        EXPECT_EQ(decoder->GetFrame(0, frame.Out()), S_OK);
        EXPECT_EQ(frame->GetSize(&d.width, &d.height), S_OK);
        EXPECT_EQ(frame->GetResolution(&d.dpiX, &d.dpiY), S_OK);
        EXPECT_EQ(frame->GetPixelFormat(&d.format), S_OK);
        CRef<IWICPalette> palette;
        EXPECT_EQ(m_factory->CreatePalette(palette.Out()), S_OK);
        if (SUCCEEDED(frame->CopyPalette(palette.Get()))) {
            UINT count = 0, got = 0;
            palette->GetColorCount(&count);
            d.palette.resize(count);
            palette->GetColors(count, d.palette.data(), &got);
        }
        const UINT stride = UINT(kav::imaging::RowBytes(kav::imaging::FormatFromGuid(d.format), d.width));
        d.pixels.resize(size_t(stride) * d.height);
        EXPECT_EQ(frame->CopyPixels(nullptr, stride, UINT(d.pixels.size()), d.pixels.data()), S_OK);
        return d;
    }

    // The wallpaper conversion's sequence: every step in its order, the palette retry on a
    // missing palette. Returns the first failing HRESULT; `paletteRetried` tells the path.
    HRESULT Convert(const std::u16string& source, const std::u16string& target, const CLSID& encoderClass,
                    bool* paletteRetried = nullptr) {
        if (paletteRetried) *paletteRetried = false;
        CRef<IWICImagingFactory> factory;
        CRef<IWICStream> in, out;
        CRef<IWICBitmapDecoder> decoder;
        CRef<IWICBitmapEncoder> encoder;
        CRef<IWICBitmapFrameDecode> sourceFrame;
        CRef<IWICBitmapFrameEncode> targetFrame;
        HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory,
                                      reinterpret_cast<void**>(factory.Out()));
        if (SUCCEEDED(hr)) hr = factory->CreateStream(in.Out());
        if (SUCCEEDED(hr)) hr = in->InitializeFromFilename(source.c_str(), GENERIC_READ);
        if (SUCCEEDED(hr)) hr = factory->CreateStream(out.Out());
        if (SUCCEEDED(hr)) hr = out->InitializeFromFilename(target.c_str(), GENERIC_WRITE);
        if (SUCCEEDED(hr))
            hr = factory->CreateDecoderFromStream(in.Get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.Out());
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(encoderClass, nullptr, CLSCTX_ALL, IID_IWICBitmapEncoder,
                                  reinterpret_cast<void**>(encoder.Out()));
        if (SUCCEEDED(hr)) hr = encoder->Initialize(out.Get(), WICBitmapEncoderNoCache);
        if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, sourceFrame.Out());
        UINT w = 0, h = 0;
        double dpiX = 0, dpiY = 0;
        WICPixelFormatGUID format{};
        if (SUCCEEDED(hr)) hr = sourceFrame->GetSize(&w, &h);
        if (SUCCEEDED(hr)) hr = sourceFrame->GetResolution(&dpiX, &dpiY);
        if (SUCCEEDED(hr)) hr = sourceFrame->GetPixelFormat(&format);
        if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(targetFrame.Out(), nullptr);
        if (SUCCEEDED(hr)) hr = targetFrame->Initialize(nullptr);
        if (SUCCEEDED(hr)) hr = targetFrame->SetSize(w, h);
        if (SUCCEEDED(hr)) hr = targetFrame->SetResolution(dpiX, dpiY);
        if (SUCCEEDED(hr)) hr = targetFrame->SetPixelFormat(&format);
        if (SUCCEEDED(hr)) hr = targetFrame->WriteSource(sourceFrame.Get(), nullptr);
        if (hr == WINCODEC_ERR_PALETTEUNAVAILABLE) {
            if (paletteRetried) *paletteRetried = true;
            CRef<IWICPalette> palette;
            hr = factory->CreatePalette(palette.Out());
            if (SUCCEEDED(hr)) hr = palette->InitializePredefined(WICBitmapPaletteTypeFixedGray256, FALSE);
            if (SUCCEEDED(hr)) hr = targetFrame->SetPalette(palette.Get());
            if (SUCCEEDED(hr)) hr = targetFrame->WriteSource(sourceFrame.Get(), nullptr);
        }
        if (SUCCEEDED(hr)) hr = targetFrame->Commit();
        if (SUCCEEDED(hr)) hr = encoder->Commit();
        return hr;
    }

    static constexpr const char16_t* kFolder = u"C:\\Images";
    CRef<IWICImagingFactory> m_factory;
};

// ---- JPEG <-> BMP, as the wallpaper conversion runs it ----------------------------------------

struct RoundTripCase {
    const char* name;
    bool grey;
    UINT width, height;
    double dpi;            // of the first JPEG
    double dpiAfterBmp;    // as the BMP (whole pixels per metre) gives it back
    HRESULT backToJpeg;    // BMP -> JPEG
};

class JpegBmpRoundTrip : public ImagingTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(JpegBmpRoundTrip, KeepsSizeAndResolution) {
    const RoundTripCase& c = GetParam();
    const std::u16string jpg = PathOf(u"KAV_Wallpaper.jpg"), bmp = PathOf(u"KAV_Wallpaper.bmp"),
                         again = PathOf(u"again.jpg");
    const GUID format = c.grey ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat24bppBGR;
    ASSERT_EQ(MakeImage(jpg, GUID_ContainerFormatJpeg, format, c.width, c.height, c.dpi, c.dpi), S_OK);
    const Decoded first = Decode(jpg);
    ASSERT_EQ(first.hr, S_OK);

    bool paletteRetried = false;
    ASSERT_EQ(Convert(jpg, bmp, CLSID_WICBmpEncoder, &paletteRetried), S_OK);
    EXPECT_EQ(paletteRetried, c.grey) << "grey takes the palette path, colour does not";
    const Decoded asBmp = Decode(bmp);
    ASSERT_EQ(asBmp.hr, S_OK);
    EXPECT_EQ(asBmp.width, c.width);
    EXPECT_EQ(asBmp.height, c.height);
    EXPECT_NEAR(asBmp.dpiX, c.dpiAfterBmp, 0.005);
    EXPECT_NEAR(asBmp.dpiY, c.dpiAfterBmp, 0.005);
    // JPEG to BMP is lossless: the BMP holds the decoded JPEG's pixels (grey as palette indices).
    EXPECT_EQ(asBmp.pixels, first.pixels);
    if (c.grey) {
        EXPECT_TRUE(asBmp.format == GUID_WICPixelFormat8bppIndexed);
        EXPECT_EQ(asBmp.palette.size(), 256u);
    }

    EXPECT_EQ(Convert(bmp, again, CLSID_WICJpegEncoder), c.backToJpeg);
    if (FAILED(c.backToJpeg)) {
        EXPECT_EQ(FolderListing().count("again.jpg"), 0u) << "a refused conversion leaves no target";
        return;
    }
    const Decoded back = Decode(again);
    ASSERT_EQ(back.hr, S_OK);
    EXPECT_EQ(back.width, c.width);
    EXPECT_EQ(back.height, c.height);
    EXPECT_NEAR(back.dpiX, c.dpi, 1e-9);
    EXPECT_NEAR(back.dpiY, c.dpi, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Imaging, JpegBmpRoundTrip,
    ::testing::Values(RoundTripCase{"Colour72Dpi", false, 64, 48, 72.0, 2835 * 0.0254, S_OK},
                      RoundTripCase{"ColourOddSize96Dpi", false, 37, 23, 96.0, 3780 * 0.0254, S_OK},
                      RoundTripCase{"Colour28DotsPerCm", false, 16, 16, 71.12, 2800 * 0.0254, S_OK},
                      RoundTripCase{"GreyIsRefusedBackToJpeg", true, 40, 30, 300.0, 11811 * 0.0254,
                                    WINCODEC_ERR_STREAMWRITE}),
    [](const ::testing::TestParamInfo<RoundTripCase>& i) { return std::string(i.param.name); });

TEST_F(ImagingTest, IndexedBmpFrameWithoutPaletteRefusesAGreySource) {
    ASSERT_EQ(MakeImage(PathOf(u"grey.jpg"), GUID_ContainerFormatJpeg, GUID_WICPixelFormat8bppGray, 8, 8, 96, 96), S_OK);
    CRef<IWICBitmapDecoder> decoder;
    CRef<IWICBitmapFrameDecode> source;
    ASSERT_EQ(m_factory->CreateDecoderFromFilename(PathOf(u"grey.jpg").c_str(), nullptr, GENERIC_READ,
                                                   WICDecodeMetadataCacheOnDemand, decoder.Out()),
              S_OK);
    ASSERT_EQ(decoder->GetFrame(0, source.Out()), S_OK);
    CRef<IWICStream> stream;
    CRef<IWICBitmapEncoder> encoder;
    CRef<IWICBitmapFrameEncode> frame;
    ASSERT_EQ(m_factory->CreateStream(stream.Out()), S_OK);
    ASSERT_EQ(stream->InitializeFromFilename(PathOf(u"grey.bmp").c_str(), GENERIC_WRITE), S_OK);
    ASSERT_EQ(m_factory->CreateEncoder(GUID_ContainerFormatBmp, nullptr, encoder.Out()), S_OK);
    ASSERT_EQ(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), S_OK);
    ASSERT_EQ(encoder->CreateNewFrame(frame.Out(), nullptr), S_OK);
    ASSERT_EQ(frame->Initialize(nullptr), S_OK);
    WICPixelFormatGUID format = GUID_WICPixelFormat8bppGray;
    ASSERT_EQ(frame->SetPixelFormat(&format), S_OK);
    EXPECT_TRUE(format == GUID_WICPixelFormat8bppIndexed) << "BMP keeps grey as an 8 bpp palette image";
    EXPECT_EQ(frame->WriteSource(source.Get(), nullptr), WINCODEC_ERR_PALETTEUNAVAILABLE);
    // Abandoned before Commit: nothing appears under either name.
    frame.Reset(), encoder.Reset(), stream.Reset();
    EXPECT_EQ(FolderListing(), (std::set<std::string>{"grey.jpg"}));
}

// ---- Indexed images decode with their palettes --------------------------------------------------

struct IndexedCase {
    const char* name;
    int bits;
    int height;  // negative: top-down rows
    bool png;
    bool dropLastPad = false;  // the file ends with the last row's pixels, as some writers leave it
};

class IndexedDecode : public ImagingTest, public ::testing::WithParamInterface<IndexedCase> {};

TEST_P(IndexedDecode, GivesIndicesAndPalette) {
    const IndexedCase& c = GetParam();
    const int width = 13, rows = std::abs(c.height);
    const int colours = 1 << c.bits;
    std::vector<uint32_t> palette;
    for (int i = 0; i < colours; ++i) palette.push_back(0xFF000000u | uint32_t(i * 0x010203 * 3 % 0xFFFFFF));
    auto index = [&](int x, int y) { return BYTE((x * 3 + y) % colours); };
    Bytes file = c.png ? HandMadePalettePng(width, rows, palette, index)
                       : HandMadeBmp(width, c.height, c.bits, palette, index, 0, 3780);
    const size_t lastPad = size_t((width * c.bits + 31) / 32 * 4) - (size_t(width) * c.bits + 7) / 8;
    if (c.dropLastPad) file.resize(file.size() - lastPad);
    const std::u16string path = PathOf(c.png ? u"indexed.png" : u"indexed.bmp");
    WriteBytes(path, file);
    const Decoded d = Decode(path);
    ASSERT_EQ(d.hr, S_OK) << kav::imaging::LastCodecError();
    EXPECT_EQ(d.width, UINT(width));
    EXPECT_EQ(d.height, UINT(rows));
    const GUID expected = c.bits == 1 ? GUID_WICPixelFormat1bppIndexed
                          : c.bits == 4 ? GUID_WICPixelFormat4bppIndexed
                                        : GUID_WICPixelFormat8bppIndexed;
    EXPECT_TRUE(d.format == expected);
    EXPECT_EQ(d.palette, palette);
    const size_t stride = (size_t(width) * c.bits + 7) / 8;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < width; ++x) {
            const int bit = x * c.bits;
            const BYTE got = BYTE((d.pixels[y * stride + bit / 8] >> (8 - c.bits - bit % 8)) & (colours - 1));
            ASSERT_EQ(got, index(x, y)) << "pixel " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Imaging, IndexedDecode,
                         ::testing::Values(IndexedCase{"Bmp1Bpp", 1, 9, false}, IndexedCase{"Bmp4Bpp", 4, 9, false},
                                           IndexedCase{"Bmp8Bpp", 8, 9, false},
                                           IndexedCase{"Bmp8BppTopDown", 8, -9, false},
                                           // rows read in chunks of many rows: the chunks' seams
                                           IndexedCase{"Bmp8BppTall", 8, 40001, false},
                                           IndexedCase{"Bmp4BppTallNoLastPad", 4, 40001, false, true},
                                           IndexedCase{"Bmp8BppTopDownTallNoLastPad", 8, -40001, false, true},
                                           IndexedCase{"Png8Bpp", 8, 9, true}),
                         [](const ::testing::TestParamInfo<IndexedCase>& i) { return std::string(i.param.name); });

// An indexed BMP goes back to BMP with its own palette (copied from the source).
TEST_F(ImagingTest, IndexedBmpToBmpCopiesTheSourcePalette) {
    const std::vector<uint32_t> palette = {0xFF102030, 0xFF405060, 0xFF708090, 0xFFA0B0C0};
    auto index = [](int x, int y) { return BYTE((x + y) % 4); };
    WriteBytes(PathOf(u"four.bmp"), HandMadeBmp(10, 6, 8, palette, index, 4, 0));
    bool retried = true;
    ASSERT_EQ(Convert(PathOf(u"four.bmp"), PathOf(u"copy.bmp"), CLSID_WICBmpEncoder, &retried), S_OK);
    EXPECT_FALSE(retried);
    const Decoded d = Decode(PathOf(u"copy.bmp"));
    ASSERT_EQ(d.hr, S_OK);
    EXPECT_EQ(d.palette, palette);
    EXPECT_NEAR(d.dpiX, 96.0, 0.02) << "no resolution in the file: the default, in whole pixels per metre";
}

// ---- Hostile files ------------------------------------------------------------------------------

Bytes Truncated(Bytes b, size_t keep) {
    b.resize(keep);
    return b;
}

Bytes WithU32(Bytes b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = BYTE(v >> (8 * i));
    return b;
}

// The SOF0 marker's height and width fields, big-endian.
Bytes WithJpegSize(Bytes b, uint16_t w, uint16_t h) {
    for (size_t i = 0; i + 8 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xC0) {
            b[i + 5] = BYTE(h >> 8), b[i + 6] = BYTE(h), b[i + 7] = BYTE(w >> 8), b[i + 8] = BYTE(w);
            return b;
        }
    ADD_FAILURE() << "no SOF0";
    return b;
}

// The IHDR's width and height with the chunk's CRC made good, so libpng reads them.
Bytes WithPngSize(Bytes b, uint32_t w, uint32_t h) {
    auto be = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = BYTE(v >> (24 - 8 * i));
    };
    be(16, w), be(20, h);
    be(29, uint32_t(crc32(0, b.data() + 12, 17)));
    return b;
}

TEST_F(ImagingTest, HostileFilesGiveCodecErrorsAndChangeNothing) {
    const std::vector<uint32_t> grey = {0xFF000000, 0xFF555555, 0xFFAAAAAA, 0xFFFFFFFF};
    auto index = [](int x, int y) { return BYTE((x ^ y) & 3); };
    const Bytes bmp = HandMadeBmp(16, 16, 8, grey, index, 4, 2835);
    ASSERT_EQ(MakeImage(PathOf(u"seed.jpg"), GUID_ContainerFormatJpeg, GUID_WICPixelFormat24bppBGR, 32, 32, 72, 72), S_OK);
    std::ifstream in(HostPath(PathOf(u"seed.jpg")), std::ios::binary);
    const Bytes jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Bytes png = HandMadePalettePng(16, 16, grey, index);
    DeleteFileW(PathOf(u"seed.jpg").c_str());

    struct Case {
        const char* name;
        Bytes data;
        HRESULT expected;
    };
    const Case cases[] = {
        {"bmp.huge", WithU32(WithU32(bmp, 18, 16385), 22, 16384), WINCODEC_ERR_IMAGESIZEOUTOFRANGE},
        {"bmp.truncated", Truncated(bmp, bmp.size() - 20), WINCODEC_ERR_BADSTREAMDATA},
        {"bmp.badpalette", WithU32(bmp, 46, 300), WINCODEC_ERR_BADHEADER},
        {"bmp.palettepastdata", WithU32(bmp, 46, 200), WINCODEC_ERR_BADHEADER},
        {"bmp.header", Truncated(bmp, 20), WINCODEC_ERR_BADHEADER},
        {"jpg.huge", WithJpegSize(jpeg, 65000, 65000), WINCODEC_ERR_IMAGESIZEOUTOFRANGE},
        {"jpg.truncated", Truncated(jpeg, jpeg.size() / 2), WINCODEC_ERR_BADSTREAMDATA},
        {"jpg.header", Truncated(jpeg, 30), WINCODEC_ERR_BADHEADER},
        {"png.huge", WithPngSize(png, 20000, 20000), WINCODEC_ERR_IMAGESIZEOUTOFRANGE},
        {"png.truncated", Truncated(png, png.size() - 30), WINCODEC_ERR_BADSTREAMDATA},
        {"unknown", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}, WINCODEC_ERR_COMPONENTNOTFOUND},
        {"empty", Bytes{}, WINCODEC_ERR_COMPONENTNOTFOUND},
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        const std::u16string path = PathOf(std::u16string(name.begin(), name.end()).c_str());
        WriteBytes(path, c.data);
    }
    const auto before = FolderListing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const std::u16string path = PathOf(std::u16string(name.begin(), name.end()).c_str());
        EXPECT_EQ(Decode(path).hr, c.expected) << kav::imaging::LastCodecError();
        EXPECT_FALSE(kav::imaging::LastCodecError().empty()) << "says where it failed";
        // The conversion stops at the decoder and leaves no target behind.
        EXPECT_EQ(Convert(path, PathOf(u"out.bmp"), CLSID_WICBmpEncoder), c.expected);
        std::ifstream file(HostPath(path), std::ios::binary);
        const Bytes now((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(now, c.data) << "the source is unchanged";
    }
    EXPECT_EQ(FolderListing(), before);
}

TEST_F(ImagingTest, FrameRefusesMoreThanTheLimit) {
    CRef<IWICStream> stream;
    CRef<IWICBitmapEncoder> encoder;
    CRef<IWICBitmapFrameEncode> frame;
    ASSERT_EQ(m_factory->CreateStream(stream.Out()), S_OK);
    ASSERT_EQ(stream->InitializeFromFilename(PathOf(u"big.bmp").c_str(), GENERIC_WRITE), S_OK);
    ASSERT_EQ(m_factory->CreateEncoder(GUID_ContainerFormatBmp, nullptr, encoder.Out()), S_OK);
    ASSERT_EQ(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), S_OK);
    ASSERT_EQ(encoder->CreateNewFrame(frame.Out(), nullptr), S_OK);
    ASSERT_EQ(frame->Initialize(nullptr), S_OK);
    EXPECT_EQ(frame->SetSize(16385, 16384), WINCODEC_ERR_IMAGESIZEOUTOFRANGE);
    EXPECT_EQ(frame->SetSize(16384, 16384), S_OK);
}

}  // namespace
