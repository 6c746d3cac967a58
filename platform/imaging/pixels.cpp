// Pixel formats of the subset, the conversions the encoders offer between them, recognising a
// container by its signature, and the per-thread note of where a codec stopped.
#include <cstring>

#include "imaging/internal.h"

namespace kav::imaging {

namespace {

struct FormatRow {
    PixelFormat format;
    const GUID* guid;
    UINT bits;
};
const FormatRow kFormats[] = {
    {PixelFormat::kIndexed1, &GUID_WICPixelFormat1bppIndexed, 1},
    {PixelFormat::kIndexed4, &GUID_WICPixelFormat4bppIndexed, 4},
    {PixelFormat::kIndexed8, &GUID_WICPixelFormat8bppIndexed, 8},
    {PixelFormat::kGray8, &GUID_WICPixelFormat8bppGray, 8},
    {PixelFormat::kBgr24, &GUID_WICPixelFormat24bppBGR, 24},
    {PixelFormat::kBgra32, &GUID_WICPixelFormat32bppBGRA, 32},
};

thread_local std::string t_codecError;

BYTE GreyOf(WICColor c) {
    const unsigned r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
    return static_cast<BYTE>((r * 77 + g * 150 + b * 29 + 128) >> 8);
}

// Index of the palette entry nearest to each grey level: one table per conversion, so a
// 1080p frame costs 256 searches, not two million.
void BuildGreyMap(const std::vector<WICColor>& palette, BYTE map[256]) {
    for (int level = 0; level < 256; ++level) {
        int best = 0, bestDistance = 1 << 30;
        for (size_t i = 0; i < palette.size(); ++i) {
            const WICColor c = palette[i];
            const int dr = int((c >> 16) & 0xFF) - level, dg = int((c >> 8) & 0xFF) - level, db = int(c & 0xFF) - level;
            const int d = dr * dr + dg * dg + db * db;
            if (d < bestDistance) bestDistance = d, best = int(i);
        }
        map[level] = static_cast<BYTE>(best);
    }
}

// Index `x` of a packed row.
unsigned IndexAt(const BYTE* row, UINT x, UINT bits) {
    if (bits == 8) return row[x];
    const UINT bit = x * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

WICColor ColourOf(const std::vector<WICColor>& palette, unsigned index) {
    return index < palette.size() ? palette[index] : 0xFF000000u;  // outside the table: black
}

void ExpandRow(const Image& src, const BYTE* in, BYTE* out, UINT outBytesPerPixel) {
    for (UINT x = 0; x < src.width; ++x, out += outBytesPerPixel) {
        BYTE b, g, r, a = 0xFF;
        switch (src.format) {
            case PixelFormat::kGray8: b = g = r = in[x]; break;
            case PixelFormat::kBgr24: b = in[x * 3], g = in[x * 3 + 1], r = in[x * 3 + 2]; break;
            case PixelFormat::kBgra32: b = in[x * 4], g = in[x * 4 + 1], r = in[x * 4 + 2], a = in[x * 4 + 3]; break;
            default: {
                const WICColor c = ColourOf(src.palette, IndexAt(in, x, BitsPerPixel(src.format)));
                b = BYTE(c), g = BYTE(c >> 8), r = BYTE(c >> 16), a = BYTE(c >> 24);
            }
        }
        out[0] = b, out[1] = g, out[2] = r;
        if (outBytesPerPixel == 4) out[3] = a;
    }
}

}  // namespace

UINT BitsPerPixel(PixelFormat f) {
    for (const auto& row : kFormats)
        if (row.format == f) return row.bits;
    return 0;
}
bool IsIndexed(PixelFormat f) {
    return f == PixelFormat::kIndexed1 || f == PixelFormat::kIndexed4 || f == PixelFormat::kIndexed8;
}
uint64_t RowBytes(PixelFormat f, UINT width) {
    return (uint64_t{width} * BitsPerPixel(f) + 7) / 8;
}
PixelFormat FormatFromGuid(const GUID& g) {
    for (const auto& row : kFormats)
        if (*row.guid == g) return row.format;
    return PixelFormat::kUnknown;
}
const GUID& GuidOfFormat(PixelFormat f) {
    for (const auto& row : kFormats)
        if (row.format == f) return *row.guid;
    return GUID_WICPixelFormatDontCare;
}

const std::string& LastCodecError() {
    return t_codecError;
}
void SetCodecError(std::string where) {
    t_codecError = std::move(where);
}
HRESULT CodecFailure(const char* codec, HRESULT hr, const std::string& where) {
    SetCodecError(std::string(codec) + ": " + where);
    return hr;
}

Container SniffContainer(const BYTE* data, size_t size) {
    static const BYTE kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= 8 && std::memcmp(data, kPng, 8) == 0) return Container::kPng;
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return Container::kJpeg;
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') return Container::kBmp;
    return Container::kUnknown;
}

HRESULT DecodeContainer(Container c, const BYTE* data, size_t size, const DecodeLimits& limits, Image& out) {
    switch (c) {
        case Container::kBmp: return DecodeBmp(data, size, limits, out);
        case Container::kJpeg: return DecodeJpeg(data, size, limits, out);
        case Container::kPng: return DecodePng(data, size, limits, out);
        default: SetCodecError("no decoder for this signature"); return WINCODEC_ERR_COMPONENTNOTFOUND;
    }
}

HRESULT ConvertPixels(const Image& src, Image& dst) {
    if (src.width != dst.width || src.height != dst.height) return WINCODEC_ERR_SOURCERECTDOESNOTMATCHDIMENSIONS;
    dst.stride = static_cast<size_t>(RowBytes(dst.format, dst.width));
    const size_t total = dst.stride * dst.height;
    if (src.format == dst.format) {
        if (IsIndexed(dst.format) && dst.palette.empty()) dst.palette = src.palette;
        dst.pixels.resize(total);
        for (UINT y = 0; y < src.height; ++y)
            std::memcpy(&dst.pixels[y * dst.stride], &src.pixels[y * src.stride], dst.stride);
        return S_OK;
    }
    if (dst.format == PixelFormat::kBgr24 || dst.format == PixelFormat::kBgra32) {
        dst.pixels.resize(total);
        const UINT outBpp = dst.format == PixelFormat::kBgr24 ? 3 : 4;
        for (UINT y = 0; y < src.height; ++y)
            ExpandRow(src, &src.pixels[y * src.stride], &dst.pixels[y * dst.stride], outBpp);
        return S_OK;
    }
    if (dst.format == PixelFormat::kGray8 && src.format == PixelFormat::kBgr24) {
        dst.pixels.resize(total);
        for (UINT y = 0; y < src.height; ++y) {
            const BYTE* in = &src.pixels[y * src.stride];
            BYTE* out = &dst.pixels[y * dst.stride];
            for (UINT x = 0; x < src.width; ++x)
                out[x] = GreyOf(0xFF000000u | (WICColor(in[x * 3 + 2]) << 16) | (WICColor(in[x * 3 + 1]) << 8) | in[x * 3]);
        }
        return S_OK;
    }
    if (dst.format == PixelFormat::kIndexed8 && src.format == PixelFormat::kGray8 && !dst.palette.empty()) {
        BYTE map[256];
        BuildGreyMap(dst.palette, map);
        dst.pixels.resize(total);
        for (UINT y = 0; y < src.height; ++y) {
            const BYTE* in = &src.pixels[y * src.stride];
            BYTE* out = &dst.pixels[y * dst.stride];
            for (UINT x = 0; x < src.width; ++x) out[x] = map[in[x]];
        }
        return S_OK;
    }
    return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
}

}  // namespace kav::imaging
