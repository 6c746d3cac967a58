// The BMP codec: BITMAPFILEHEADER, then a core (12-byte) or info (40-byte and later) header, the
// colour table and the rows, bottom-up unless the height is negative. Read: 1/4/8 bpp indexed,
// 24 bpp, 32 bpp (plain or with the standard bit-field masks). Written: an info header, or a
// V4 header with an alpha mask for 32 bpp BGRA, resolution in pixels per metre.
#include <cmath>
#include <cstring>
#include <string>

#include "imaging/internal.h"

namespace kav::imaging {

namespace {

constexpr size_t kFileHeaderBytes = 14;
constexpr uint32_t kCoreHeaderBytes = 12;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kV4HeaderBytes = 108;
constexpr uint32_t kMaxHeaderBytes = 124;  // V5, the largest header defined
constexpr uint32_t kBiRgb = 0, kBiBitfields = 3, kBiAlphaBitfields = 6;
constexpr double kMetresPerInch = 0.0254;

uint16_t U16(const BYTE* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t U32(const BYTE* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void Put16(PixelBuffer& o, uint16_t v) {
    o.push_back(BYTE(v)), o.push_back(BYTE(v >> 8));
}
void Put32(PixelBuffer& o, uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(BYTE(v >> (8 * i)));
}

constexpr char kCodec[] = "bmp";

struct BmpHeader {
    uint32_t headerBytes = 0, compression = kBiRgb, colours = 0, pixelOffset = 0;
    int64_t width = 0, height = 0;
    uint16_t bits = 0;
    int32_t xPelsPerMetre = 0, yPelsPerMetre = 0;
    uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
};

HRESULT ParseHeader(const BYTE* data, size_t size, BmpHeader& h) {
    if (size < kFileHeaderBytes + 4) return CodecFailure(kCodec, WINCODEC_ERR_BADHEADER, "file of " + std::to_string(size) + " bytes has no header");
    if (data[0] != 'B' || data[1] != 'M') return CodecFailure(kCodec, WINCODEC_ERR_UNKNOWNIMAGEFORMAT, "no BM signature");
    h.pixelOffset = U32(data + 10);
    const BYTE* dib = data + kFileHeaderBytes;
    h.headerBytes = U32(dib);
    if (h.headerBytes != kCoreHeaderBytes && (h.headerBytes < kInfoHeaderBytes || h.headerBytes > kMaxHeaderBytes))
        return CodecFailure(kCodec, WINCODEC_ERR_BADHEADER, "header size " + std::to_string(h.headerBytes) + " at offset 14");
    if (size < kFileHeaderBytes + h.headerBytes)
        return CodecFailure(kCodec, WINCODEC_ERR_BADHEADER, "header of " + std::to_string(h.headerBytes) + " bytes cut at " + std::to_string(size));
    if (h.headerBytes == kCoreHeaderBytes) {
        h.width = U16(dib + 4), h.height = U16(dib + 6), h.bits = U16(dib + 10);
        if (U16(dib + 8) != 1) return CodecFailure(kCodec, WINCODEC_ERR_BADHEADER, "planes not 1 at offset 22");
        return S_OK;
    }
    h.width = int32_t(U32(dib + 4)), h.height = int32_t(U32(dib + 8));
    if (U16(dib + 12) != 1) return CodecFailure(kCodec, WINCODEC_ERR_BADHEADER, "planes not 1 at offset 26");
    h.bits = U16(dib + 14);
    h.compression = U32(dib + 16);
    h.xPelsPerMetre = int32_t(U32(dib + 24)), h.yPelsPerMetre = int32_t(U32(dib + 28));
    h.colours = U32(dib + 32);
    if (h.headerBytes >= 52) h.masks[0] = U32(dib + 40), h.masks[1] = U32(dib + 44), h.masks[2] = U32(dib + 48);
    if (h.headerBytes >= 56) h.masks[3] = U32(dib + 52);
    return S_OK;
}

// The pixel format a header describes, or why it is refused.
HRESULT FormatOf(BmpHeader& h, size_t size, const BYTE* data, PixelFormat& f, bool& keepAlpha) {
    keepAlpha = false;
    const bool bitfields = h.compression == kBiBitfields || h.compression == kBiAlphaBitfields;
    if (h.compression != kBiRgb && !(bitfields && h.bits == 32))
        return CodecFailure(kCodec, WINCODEC_ERR_UNSUPPORTEDOPERATION, "compression " + std::to_string(h.compression) + " at offset 30");
    if (bitfields && h.headerBytes == kInfoHeaderBytes) {
        // Masks follow a 40-byte header as three (or four) separate words.
        const size_t at = kFileHeaderBytes + kInfoHeaderBytes;
        const size_t words = h.compression == kBiAlphaBitfields ? 4 : 3;
        if (size < at + words * 4) return CodecFailure(kCodec, WINCODEC_ERR_BADHEADER, "bit-field masks cut at offset 54");
        for (size_t i = 0; i < words; ++i) h.masks[i] = U32(data + at + i * 4);
    }
    switch (h.bits) {
        case 1: f = PixelFormat::kIndexed1; return S_OK;
        case 4: f = PixelFormat::kIndexed4; return S_OK;
        case 8: f = PixelFormat::kIndexed8; return S_OK;
        case 24: f = PixelFormat::kBgr24; return S_OK;
        case 32:
            f = PixelFormat::kBgra32;
            if (!bitfields) return S_OK;
            if (h.masks[0] != 0x00FF0000 || h.masks[1] != 0x0000FF00 || h.masks[2] != 0x000000FF ||
                (h.masks[3] != 0 && h.masks[3] != 0xFF000000))
                return CodecFailure(kCodec, WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, "32 bpp with masks other than 8-8-8-8");
            keepAlpha = h.masks[3] == 0xFF000000;
            return S_OK;
        default: return CodecFailure(kCodec, WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, std::to_string(h.bits) + " bits per pixel at offset 28");
    }
}

HRESULT ReadPalette(const BmpHeader& h, const BYTE* data, size_t size, PixelFormat f, Image& out) {
    const uint32_t capacity = 1u << BitsPerPixel(f);
    const uint32_t count = h.colours ? h.colours : capacity;
    if (count > capacity)
        return CodecFailure(kCodec, WINCODEC_ERR_BADHEADER, "palette of " + std::to_string(count) + " entries exceeds " + std::to_string(capacity));
    const size_t entryBytes = h.headerBytes == kCoreHeaderBytes ? 3 : 4;
    const size_t at = kFileHeaderBytes + h.headerBytes;
    const size_t end = at + size_t{count} * entryBytes;
    if (end > size || end > h.pixelOffset)
        return CodecFailure(kCodec, WINCODEC_ERR_BADHEADER, "palette of " + std::to_string(count) + " entries at offset " + std::to_string(at) +
                                                                " runs past " + std::to_string(std::min<size_t>(size, h.pixelOffset)));
    out.palette.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const BYTE* e = data + at + i * entryBytes;
        out.palette[i] = 0xFF000000u | (WICColor(e[2]) << 16) | (WICColor(e[1]) << 8) | e[0];
    }
    return S_OK;
}

double DpiOf(int32_t pelsPerMetre) {
    return pelsPerMetre > 0 ? pelsPerMetre * kMetresPerInch : 96.0;
}

}  // namespace

HRESULT DecodeBmp(const BYTE* data, size_t size, const DecodeLimits& limits, Image& out) {
    BmpHeader h;
    if (HRESULT hr = ParseHeader(data, size, h); FAILED(hr)) return hr;
    const bool topDown = h.height < 0;
    const uint64_t height = uint64_t(topDown ? -h.height : h.height);
    if (h.width <= 0 || height == 0)
        return CodecFailure(kCodec, WINCODEC_ERR_BADHEADER, "size " + std::to_string(h.width) + " x " + std::to_string(h.height));
    if (uint64_t(h.width) * height > limits.maxPixels)
        return CodecFailure(kCodec, WINCODEC_ERR_IMAGESIZEOUTOFRANGE, std::to_string(h.width) + " x " + std::to_string(height) + " pixels exceed the limit");
    PixelFormat f;
    bool keepAlpha;
    if (HRESULT hr = FormatOf(h, size, data, f, keepAlpha); FAILED(hr)) return hr;
    Image img;
    img.width = UINT(h.width), img.height = UINT(height), img.format = f;
    img.dpiX = DpiOf(h.xPelsPerMetre), img.dpiY = DpiOf(h.yPelsPerMetre);
    if (IsIndexed(f))
        if (HRESULT hr = ReadPalette(h, data, size, f, img); FAILED(hr)) return hr;
    const uint64_t fileStride = (uint64_t(h.width) * h.bits + 31) / 32 * 4;
    const uint64_t rowBytes = RowBytes(f, img.width);
    // The last row needs only its pixels, not its padding: some writers drop the final pad.
    if (h.pixelOffset < kFileHeaderBytes + h.headerBytes || h.pixelOffset > size ||
        fileStride * (height - 1) + rowBytes > size - h.pixelOffset)
        return CodecFailure(kCodec, WINCODEC_ERR_BADSTREAMDATA, std::to_string(height) + " rows of " + std::to_string(fileStride) +
                                                                    " bytes at offset " + std::to_string(h.pixelOffset) + " run past the end at " +
                                                                    std::to_string(size));
    img.stride = size_t(rowBytes);
    img.pixels.resize(img.stride * img.height);
    for (uint64_t y = 0; y < height; ++y) {
        const BYTE* row = data + h.pixelOffset + (topDown ? y : height - 1 - y) * fileStride;
        BYTE* dst = &img.pixels[y * img.stride];
        std::memcpy(dst, row, img.stride);
        if (f == PixelFormat::kBgra32 && !keepAlpha)
            for (UINT x = 0; x < img.width; ++x) dst[x * 4 + 3] = 0xFF;
    }
    out = std::move(img);
    return S_OK;
}

HRESULT EncodeBmp(const Image& image, const BYTE* pixels, PixelBuffer& out) {
    const PixelFormat f = image.format;
    if (f != PixelFormat::kBgr24 && f != PixelFormat::kBgra32 && !IsIndexed(f))
        return CodecFailure(kCodec, WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, "no BMP form for this pixel format");
    const UINT bits = BitsPerPixel(f);
    if (IsIndexed(f) && (image.palette.empty() || image.palette.size() > (1u << bits)))
        return CodecFailure(kCodec, WINCODEC_ERR_PALETTEUNAVAILABLE, "indexed frame without a fitting palette");
    const bool v4 = f == PixelFormat::kBgra32;
    const uint32_t headerBytes = v4 ? kV4HeaderBytes : kInfoHeaderBytes;
    const uint64_t fileStride = (uint64_t{image.width} * bits + 31) / 32 * 4;
    const uint64_t paletteBytes = image.palette.size() * 4;
    const uint64_t offset = kFileHeaderBytes + headerBytes + paletteBytes;
    const uint64_t total = offset + fileStride * image.height;
    if (total > UINT32_MAX) return CodecFailure(kCodec, WINCODEC_ERR_IMAGESIZEOUTOFRANGE, "BMP of " + std::to_string(total) + " bytes");
    out.clear();
    out.reserve(size_t(total));
    out.push_back('B'), out.push_back('M');
    Put32(out, uint32_t(total)), Put32(out, 0), Put32(out, uint32_t(offset));
    Put32(out, headerBytes), Put32(out, image.width), Put32(out, image.height);
    Put16(out, 1), Put16(out, uint16_t(bits));
    Put32(out, v4 ? kBiBitfields : kBiRgb);
    Put32(out, uint32_t(fileStride * image.height));
    Put32(out, uint32_t(std::lround(image.dpiX / kMetresPerInch)));
    Put32(out, uint32_t(std::lround(image.dpiY / kMetresPerInch)));
    Put32(out, uint32_t(image.palette.size())), Put32(out, 0);
    if (v4) {
        Put32(out, 0x00FF0000), Put32(out, 0x0000FF00), Put32(out, 0x000000FF), Put32(out, 0xFF000000);
        Put32(out, 0x73524742);  // 'sRGB'
        out.resize(out.size() + 36 + 12, 0);  // endpoints and gamma, unused for sRGB
    }
    for (WICColor c : image.palette) Put32(out, c & 0x00FFFFFF);
    const size_t rowBytes = size_t(RowBytes(f, image.width));
    out.resize(size_t(total));
    for (UINT y = 0; y < image.height; ++y) {
        BYTE* row = &out[size_t(offset + (image.height - 1 - y) * fileStride)];
        std::memcpy(row, pixels + size_t(y) * image.stride, rowBytes);
        std::memset(row + rowBytes, 0, size_t(fileStride) - rowBytes);
    }
    return S_OK;
}

}  // namespace kav::imaging
