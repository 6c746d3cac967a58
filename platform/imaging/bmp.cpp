// The BMP codec: BITMAPFILEHEADER, then a core (12-byte) or info (40-byte and later) header, the
// colour table and the rows, bottom-up unless the height is negative. Read: 1/4/8 bpp indexed,
// 24 bpp, 32 bpp (plain or with the standard bit-field masks). Written: an info header, or a
// V4 header with an alpha mask for 32 bpp BGRA, resolution in pixels per metre.
#include <algorithm>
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
// The file's first bytes that can hold headers: file header, the largest info header, three or
// four bit-field masks after a 40-byte one, and a full 256-entry palette.
constexpr size_t kHeadBytes = kFileHeaderBytes + kMaxHeaderBytes + 16 + 256 * 4;
// Rows move between file and image in chunks of about this size: small enough to stay in the
// cache while they are turned over, large enough that the calls per image stay few.
constexpr size_t kRowChunkBytes = 256 * 1024;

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

// Swaps rows end for end, through one row of scratch.
void TurnOver(BYTE* rows, size_t count, size_t stride, BYTE* scratch) {
    for (size_t top = 0, bottom = count - 1; top < bottom; ++top, --bottom) {
        BYTE* a = rows + top * stride;
        BYTE* b = rows + bottom * stride;
        std::memcpy(scratch, a, stride), std::memcpy(a, b, stride), std::memcpy(b, scratch, stride);
    }
}

// Reads the pixel block straight into `img` (its stride the file's). A bottom-up file is read a
// chunk of rows at a time into the place those rows take in the image, and the chunk turned
// over while it is still in the cache. The last row in the file may lack its padding.
HRESULT ReadRows(CByteSource& file, uint64_t at, bool topDown, size_t rowBytes, Image& img) {
    const size_t stride = img.stride, height = img.height;
    BYTE* const pixels = img.pixels.data();
    const size_t lastPad = stride - rowBytes;
    if (topDown) {
        if (HRESULT hr = file.ReadAt(at, pixels, stride * height - lastPad); FAILED(hr)) return CodecFailure(kCodec, hr, "pixel rows unreadable");
        std::memset(pixels + stride * height - lastPad, 0, lastPad);
        return S_OK;
    }
    const size_t rowsPerChunk = std::max<size_t>(1, kRowChunkBytes / stride);
    PixelBuffer scratch(stride);
    for (size_t first = 0; first < height;) {  // `first`: the chunk's first row in file order
        const size_t n = std::min(rowsPerChunk, height - first);
        BYTE* region = pixels + (height - first - n) * stride;
        const size_t pad = first + n == height ? lastPad : 0;
        if (HRESULT hr = file.ReadAt(at + first * stride, region, n * stride - pad); FAILED(hr))
            return CodecFailure(kCodec, hr, "pixel rows unreadable at row " + std::to_string(first));
        std::memset(region + n * stride - pad, 0, pad);
        TurnOver(region, n, stride, scratch.data());
        first += n;
    }
    return S_OK;
}

}  // namespace

HRESULT DecodeBmp(CByteSource& file, const DecodeLimits& limits, Image& out) {
    const uint64_t size = file.Size();
    // Headers, masks and palette all lie in the file's first bytes; the pixel block is read apart.
    BYTE head[kHeadBytes];
    const size_t headSize = size_t(std::min<uint64_t>(size, kHeadBytes));
    if (HRESULT hr = file.ReadAt(0, head, headSize); FAILED(hr)) return CodecFailure(kCodec, hr, "header unreadable");
    BmpHeader h;
    if (HRESULT hr = ParseHeader(head, headSize, h); FAILED(hr)) return hr;
    const bool topDown = h.height < 0;
    const uint64_t height = uint64_t(topDown ? -h.height : h.height);
    if (h.width <= 0 || height == 0)
        return CodecFailure(kCodec, WINCODEC_ERR_BADHEADER, "size " + std::to_string(h.width) + " x " + std::to_string(h.height));
    if (uint64_t(h.width) * height > limits.maxPixels)
        return CodecFailure(kCodec, WINCODEC_ERR_IMAGESIZEOUTOFRANGE, std::to_string(h.width) + " x " + std::to_string(height) + " pixels exceed the limit");
    PixelFormat f;
    bool keepAlpha;
    if (HRESULT hr = FormatOf(h, headSize, head, f, keepAlpha); FAILED(hr)) return hr;
    Image img;
    img.width = UINT(h.width), img.height = UINT(height), img.format = f;
    img.dpiX = DpiOf(h.xPelsPerMetre), img.dpiY = DpiOf(h.yPelsPerMetre);
    if (IsIndexed(f))
        if (HRESULT hr = ReadPalette(h, head, headSize, f, img); FAILED(hr)) return hr;
    const uint64_t fileStride = (uint64_t(h.width) * h.bits + 31) / 32 * 4;
    const uint64_t rowBytes = RowBytes(f, img.width);
    // The last row needs only its pixels, not its padding: some writers drop the final pad.
    if (h.pixelOffset < kFileHeaderBytes + h.headerBytes || h.pixelOffset > size ||
        fileStride * (height - 1) + rowBytes > size - h.pixelOffset)
        return CodecFailure(kCodec, WINCODEC_ERR_BADSTREAMDATA, std::to_string(height) + " rows of " + std::to_string(fileStride) +
                                                    " bytes at offset " + std::to_string(h.pixelOffset) + " run past the end at " +
                                                    std::to_string(size));
    img.stride = size_t(fileStride);
    img.pixels.resize(img.stride * img.height);
    if (HRESULT hr = ReadRows(file, h.pixelOffset, topDown, size_t(rowBytes), img); FAILED(hr)) return hr;
    if (f == PixelFormat::kBgra32 && !keepAlpha)
        for (UINT y = 0; y < img.height; ++y) {
            BYTE* row = &img.pixels[y * img.stride];
            for (UINT x = 0; x < img.width; ++x) row[x * 4 + 3] = 0xFF;
        }
    out = std::move(img);
    return S_OK;
}

HRESULT DecodeBmp(const BYTE* data, size_t size, const DecodeLimits& limits, Image& out) {
    CMemorySource file(data, size);
    return DecodeBmp(file, limits, out);
}

HRESULT EncodeBmp(const Image& image, const BYTE* pixels, CByteSink& out) {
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
    PixelBuffer head;
    head.reserve(size_t(offset));
    head.push_back('B'), head.push_back('M');
    Put32(head, uint32_t(total)), Put32(head, 0), Put32(head, uint32_t(offset));
    Put32(head, headerBytes), Put32(head, image.width), Put32(head, image.height);
    Put16(head, 1), Put16(head, uint16_t(bits));
    Put32(head, v4 ? kBiBitfields : kBiRgb);
    Put32(head, uint32_t(fileStride * image.height));
    Put32(head, uint32_t(std::lround(image.dpiX / kMetresPerInch)));
    Put32(head, uint32_t(std::lround(image.dpiY / kMetresPerInch)));
    Put32(head, uint32_t(image.palette.size())), Put32(head, 0);
    if (v4) {
        Put32(head, 0x00FF0000), Put32(head, 0x0000FF00), Put32(head, 0x000000FF), Put32(head, 0xFF000000);
        Put32(head, 0x73524742);  // 'sRGB'
        head.resize(head.size() + 36 + 12, 0);  // endpoints and gamma, unused for sRGB
    }
    for (WICColor c : image.palette) Put32(head, c & 0x00FFFFFF);
    if (HRESULT hr = out.Write(head.data(), head.size()); FAILED(hr)) return hr;
    // Rows go out bottom-up through a chunk that stays in the cache, never a whole-file buffer.
    const size_t rowBytes = size_t(RowBytes(f, image.width));
    const size_t stride = size_t(fileStride);
    const UINT rowsPerChunk = UINT(std::max<size_t>(1, kRowChunkBytes / stride));
    PixelBuffer chunk(stride * std::min<UINT>(rowsPerChunk, image.height));
    for (UINT done = 0; done < image.height;) {
        const UINT n = std::min(rowsPerChunk, image.height - done);
        for (UINT i = 0; i < n; ++i) {
            BYTE* row = &chunk[size_t(i) * stride];
            std::memcpy(row, pixels + size_t(image.height - 1 - done - i) * image.stride, rowBytes);
            std::memset(row + rowBytes, 0, stride - rowBytes);
        }
        if (HRESULT hr = out.Write(chunk.data(), size_t(n) * stride); FAILED(hr)) return hr;
        done += n;
    }
    return S_OK;
}

HRESULT EncodeBmp(const Image& image, const BYTE* pixels, PixelBuffer& out) {
    CBufferSink sink(out);
    return EncodeBmp(image, pixels, sink);
}

}  // namespace kav::imaging
