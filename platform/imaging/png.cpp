// The PNG decoder over libpng: every colour type and depth, interlaced or not, decoded to the
// subset's formats (palette images stay indexed, 2-bit ones widened to 8 bpp; grey to 8 bpp
// grey; colour to 24 bpp BGR, or 32 bpp BGRA with alpha or a transparent colour). pHYs in
// pixels per metre gives the resolution. libpng reports errors by longjmp: each setjmp sits in
// a function that holds only the plain job struct.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <png.h>

#include "imaging/internal.h"

namespace kav::imaging {

namespace {

struct PngJob {
    png_structp png;
    png_infop info;
    const BYTE* data;
    size_t size;
    size_t pos;
    char message[256];
    uint64_t maxPixels;
    // what the first pass found
    png_uint_32 width, height;
    int format;  // a PixelFormat
    png_size_t rowBytes;
    double dpiX, dpiY;
    WICColor palette[256];
    int paletteCount;
};

void PngError(png_structp png, png_const_charp msg) {
    auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
    std::snprintf(job->message, sizeof job->message, "%s at byte %zu", msg, job->pos);
    png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep out, png_size_t n) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    if (n > job->size - job->pos) png_error(png, "file truncated");
    std::memcpy(out, job->data + job->pos, n);
    job->pos += n;
}

void ReadPalette(PngJob* job, int bitDepth) {
    png_colorp plte = nullptr;
    int count = 0;
    if (!png_get_PLTE(job->png, job->info, &plte, &count) || count <= 0 || count > (1 << bitDepth))
        png_error(job->png, "palette missing or larger than the bit depth allows");
    png_bytep alpha = nullptr;
    int alphaCount = 0;
    if (!png_get_tRNS(job->png, job->info, &alpha, &alphaCount, nullptr)) alphaCount = 0;
    for (int i = 0; i < count; ++i) {
        const WICColor a = i < alphaCount && alpha ? alpha[i] : 0xFF;
        job->palette[i] = (a << 24) | (WICColor(plte[i].red) << 16) | (WICColor(plte[i].green) << 8) | plte[i].blue;
    }
    job->paletteCount = count;
}

// First pass: the header and the transforms to the subset's formats. 2 when the image is too
// large, before libpng allocates its row buffers.
int ReadInfo(PngJob* job) {
    if (setjmp(png_jmpbuf(job->png))) return 1;
    png_set_read_fn(job->png, job, PngRead);
    png_set_chunk_malloc_max(job->png, kMaxPngChunkBytes);
    png_read_info(job->png, job->info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, type = 0;
    png_get_IHDR(job->png, job->info, &w, &h, &depth, &type, nullptr, nullptr, nullptr);
    job->width = w, job->height = h;
    if (uint64_t{w} * h > job->maxPixels) return 2;
    png_uint_32 xppu = 0, yppu = 0;
    int unit = 0;
    if (png_get_pHYs(job->png, job->info, &xppu, &yppu, &unit) && unit == PNG_RESOLUTION_METER && xppu && yppu)
        job->dpiX = xppu * 0.0254, job->dpiY = yppu * 0.0254;
    const bool trns = png_get_valid(job->png, job->info, PNG_INFO_tRNS) != 0;
    if (type == PNG_COLOR_TYPE_PALETTE) {
        ReadPalette(job, depth);
        if (depth == 2) png_set_packing(job->png);
        job->format = int(depth == 1 ? PixelFormat::kIndexed1 : depth == 4 ? PixelFormat::kIndexed4 : PixelFormat::kIndexed8);
    } else {
        if (depth == 16) png_set_strip_16(job->png);
        if (type == PNG_COLOR_TYPE_GRAY && !trns) {
            if (depth < 8) png_set_expand_gray_1_2_4_to_8(job->png);
            job->format = int(PixelFormat::kGray8);
        } else {
            if (trns) png_set_tRNS_to_alpha(job->png);
            if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) {
                if (depth < 8) png_set_expand_gray_1_2_4_to_8(job->png);
                png_set_gray_to_rgb(job->png);
            }
            png_set_bgr(job->png);
            const bool alpha = trns || (type & PNG_COLOR_MASK_ALPHA);
            job->format = int(alpha ? PixelFormat::kBgra32 : PixelFormat::kBgr24);
        }
    }
    png_set_interlace_handling(job->png);
    png_read_update_info(job->png, job->info);
    job->rowBytes = png_get_rowbytes(job->png, job->info);
    return 0;
}

int ReadRows(PngJob* job, png_bytepp rows) {
    if (setjmp(png_jmpbuf(job->png))) return 1;
    png_read_image(job->png, rows);
    png_read_end(job->png, nullptr);
    return 0;
}

constexpr char kCodec[] = "png";

}  // namespace

HRESULT DecodePng(const BYTE* data, size_t size, const DecodeLimits& limits, Image& out) {
    auto job = std::make_unique<PngJob>();
    std::memset(job.get(), 0, sizeof(PngJob));
    job->data = data, job->size = size, job->maxPixels = limits.maxPixels;
    job->dpiX = job->dpiY = 96.0;
    job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job.get(), PngError, PngWarning);
    if (!job->png) return CodecFailure(kCodec, E_OUTOFMEMORY, "no read struct");
    job->info = png_create_info_struct(job->png);
    struct Destroy {
        PngJob* j;
        ~Destroy() { png_destroy_read_struct(&j->png, j->info ? &j->info : nullptr, nullptr); }
    } destroy{job.get()};
    if (!job->info) return CodecFailure(kCodec, E_OUTOFMEMORY, "no info struct");
    switch (ReadInfo(job.get())) {
        case 0: break;
        case 2:
            return CodecFailure(kCodec, WINCODEC_ERR_IMAGESIZEOUTOFRANGE,
                                std::to_string(job->width) + " x " + std::to_string(job->height) + " pixels exceed the limit");
        default: return CodecFailure(kCodec, WINCODEC_ERR_BADHEADER, job->message);
    }
    Image img;
    img.width = job->width, img.height = job->height;
    img.format = PixelFormat(job->format);
    img.dpiX = job->dpiX, img.dpiY = job->dpiY;
    img.palette.assign(job->palette, job->palette + job->paletteCount);
    img.stride = size_t(RowBytes(img.format, img.width));
    if (job->rowBytes != img.stride) return CodecFailure(kCodec, WINCODEC_ERR_INTERNALERROR, "row of " + std::to_string(job->rowBytes) + " bytes");
    img.pixels.resize(img.stride * img.height);
    std::vector<png_bytep> rows(img.height);
    for (UINT y = 0; y < img.height; ++y) rows[y] = &img.pixels[y * img.stride];
    if (ReadRows(job.get(), rows.data()) != 0) return CodecFailure(kCodec, WINCODEC_ERR_BADSTREAMDATA, job->message);
    out = std::move(img);
    return S_OK;
}

}  // namespace kav::imaging
