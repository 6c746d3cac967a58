// The JPEG codec over libjpeg-turbo: baseline and progressive, grey and YCbCr/RGB decoded
// straight to 8 bpp grey or 24 bpp BGR; written with a JFIF header carrying the resolution.
// libjpeg reports errors by longjmp: every setjmp sits in a function that holds only plain data
// (the job structs below), so no C++ object is skipped when a corrupt file jumps out.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// jmorecfg.h declares INT32 as long unless the Windows headers already did; ours have.
#define _BASETSD_H_
#include <jpeglib.h>
#include <jerror.h>

#include "imaging/internal.h"

namespace kav::imaging {

namespace {

struct JpegError {
    jpeg_error_mgr pub;  // first: libjpeg casts the manager to this
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int badWarnings;
};

void JpegErrorExit(j_common_ptr c) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    (*c->err->format_message)(c, e->message);
    longjmp(e->jump, 1);
}

// Corrupt-data warnings (a truncated file, a bad Huffman code) leave grey where data was
// missing; the decoder refuses such an image. Stray bytes between markers are harmless.
void JpegEmitMessage(j_common_ptr c, int level) {
    if (level >= 0 || c->err->msg_code == JWRN_EXTRANEOUS_DATA) return;
    auto* e = reinterpret_cast<JpegError*>(c->err);
    if (e->badWarnings++ == 0) (*c->err->format_message)(c, e->message);
}

void JpegProgress(j_common_ptr c) {
    if (!c->is_decompressor) return;
    auto* d = reinterpret_cast<j_decompress_ptr>(c);
    if (d->input_scan_number > kMaxJpegScans) {
        auto* e = reinterpret_cast<JpegError*>(c->err);
        std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxJpegScans);
        longjmp(e->jump, 1);
    }
}

void InitError(JpegError& e) {
    jpeg_std_error(&e.pub);
    e.pub.error_exit = JpegErrorExit;
    e.pub.emit_message = JpegEmitMessage;
    e.message[0] = 0;
    e.badWarnings = 0;
}

struct DecodeJob {
    jpeg_decompress_struct cinfo;
    JpegError err;
    jpeg_progress_mgr progress;
    const BYTE* data;
    size_t size;
    bool created;
};

int ReadHeader(DecodeJob* job) {
    if (setjmp(job->err.jump)) return 1;
    jpeg_create_decompress(&job->cinfo);
    job->created = true;
    job->cinfo.mem->max_memory_to_use = static_cast<long>(kMaxJpegWorkBytes);
    job->progress.progress_monitor = JpegProgress;
    job->cinfo.progress = &job->progress;
    jpeg_mem_src(&job->cinfo, job->data, static_cast<unsigned long>(job->size));
    jpeg_read_header(&job->cinfo, TRUE);
    return 0;
}

int ReadPixels(DecodeJob* job, BYTE* pixels, size_t stride) {
    if (setjmp(job->err.jump)) return 1;
    jpeg_start_decompress(&job->cinfo);
    while (job->cinfo.output_scanline < job->cinfo.output_height) {
        JSAMPROW rows[4];
        for (int i = 0; i < 4; ++i) rows[i] = pixels + (job->cinfo.output_scanline + i) * stride;
        const JDIMENSION left = job->cinfo.output_height - job->cinfo.output_scanline;
        jpeg_read_scanlines(&job->cinfo, rows, left < 4 ? left : 4);
    }
    jpeg_finish_decompress(&job->cinfo);
    return 0;
}

// Compressed bytes go to the sink through this much room: no whole-file output buffer.
constexpr size_t kJpegOutChunkBytes = 64 * 1024;

struct EncodeJob {
    jpeg_compress_struct cinfo;  // first: the destination's callbacks find the job from it
    JpegError err;
    jpeg_destination_mgr dest;
    CByteSink* sink;
    HRESULT sinkResult;  // the sink's failure, when it ended the encode
    bool created;
    // the image
    const BYTE* pixels;
    size_t stride;
    UINT width, height;
    int components;
    J_COLOR_SPACE space;
    int quality;
    UINT8 densityUnit;
    UINT16 xDensity, yDensity;
    BYTE chunk[kJpegOutChunkBytes];  // last: left as it is until filled
};

EncodeJob* JobOf(j_compress_ptr c) {
    return reinterpret_cast<EncodeJob*>(c);
}

// Hands `n` bytes of the chunk to the sink; a refusal ends the encode through the error exit.
void Flush(j_compress_ptr c, size_t n) {
    EncodeJob* job = JobOf(c);
    if (n == 0) return;
    const HRESULT hr = job->sink->Write(job->chunk, n);
    if (FAILED(hr)) {
        job->sinkResult = hr;
        ERREXIT(c, JERR_FILE_WRITE);
    }
}
void DestInit(j_compress_ptr c) {
    EncodeJob* job = JobOf(c);
    job->dest.next_output_byte = job->chunk;
    job->dest.free_in_buffer = sizeof job->chunk;
}
boolean DestEmpty(j_compress_ptr c) {
    Flush(c, sizeof JobOf(c)->chunk);  // libjpeg calls this only with the chunk full
    DestInit(c);
    return TRUE;
}
void DestTerm(j_compress_ptr c) {
    EncodeJob* job = JobOf(c);
    Flush(c, sizeof job->chunk - job->dest.free_in_buffer);
}

int WriteJpeg(EncodeJob* job) {
    if (setjmp(job->err.jump)) return 1;
    jpeg_create_compress(&job->cinfo);
    job->created = true;
    job->dest.init_destination = DestInit;
    job->dest.empty_output_buffer = DestEmpty;
    job->dest.term_destination = DestTerm;
    job->cinfo.dest = &job->dest;
    job->cinfo.image_width = job->width;
    job->cinfo.image_height = job->height;
    job->cinfo.input_components = job->components;
    job->cinfo.in_color_space = job->space;
    jpeg_set_defaults(&job->cinfo);
    jpeg_set_quality(&job->cinfo, job->quality, TRUE);
    job->cinfo.write_JFIF_header = TRUE;
    job->cinfo.density_unit = job->densityUnit;
    job->cinfo.X_density = job->xDensity;
    job->cinfo.Y_density = job->yDensity;
    jpeg_start_compress(&job->cinfo, TRUE);
    while (job->cinfo.next_scanline < job->cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(job->pixels + job->cinfo.next_scanline * job->stride);
        jpeg_write_scanlines(&job->cinfo, &row, 1);
    }
    jpeg_finish_compress(&job->cinfo);
    return 0;
}

constexpr char kCodec[] = "jpeg";

double DpiOf(const jpeg_decompress_struct& c, UINT16 density) {
    if (!c.saw_JFIF_marker || density == 0) return 96.0;
    if (c.density_unit == 1) return density;
    if (c.density_unit == 2) return density * 2.54;
    return 96.0;  // unit 0: an aspect ratio only
}

// JFIF keeps whole numbers: dots per inch when the resolution is one, else dots per cm when
// that is (a 28 dots/cm image goes through BMP and back unchanged), else rounded inches.
void DensityOf(double dpiX, double dpiY, UINT8& unit, UINT16& x, UINT16& y) {
    auto whole = [](double v) { return std::fabs(v - std::round(v)) < 0.01; };
    auto clamp = [](double v) { return UINT16(std::lround(std::min(65535.0, std::max(1.0, v)))); };
    if (!(whole(dpiX) && whole(dpiY)) && whole(dpiX / 2.54) && whole(dpiY / 2.54)) {
        unit = 2, x = clamp(dpiX / 2.54), y = clamp(dpiY / 2.54);
        return;
    }
    unit = 1, x = clamp(dpiX), y = clamp(dpiY);
}

}  // namespace

HRESULT DecodeJpeg(const BYTE* data, size_t size, const DecodeLimits& limits, Image& out) {
    auto job = std::make_unique<DecodeJob>();
    std::memset(job.get(), 0, sizeof(DecodeJob));
    InitError(job->err);
    job->cinfo.err = &job->err.pub;
    job->data = data, job->size = size;
    struct Destroy {
        DecodeJob* j;
        ~Destroy() {
            if (j->created) jpeg_destroy_decompress(&j->cinfo);
        }
    } destroy{job.get()};
    if (ReadHeader(job.get()) != 0) return CodecFailure(kCodec, WINCODEC_ERR_BADHEADER, std::string("header: ") + job->err.message);
    jpeg_decompress_struct& c = job->cinfo;
    if (uint64_t{c.image_width} * c.image_height > limits.maxPixels)
        return CodecFailure(kCodec, WINCODEC_ERR_IMAGESIZEOUTOFRANGE,
                            std::to_string(c.image_width) + " x " + std::to_string(c.image_height) + " pixels exceed the limit");
    Image img;
    if (c.jpeg_color_space == JCS_GRAYSCALE) {
        c.out_color_space = JCS_GRAYSCALE, img.format = PixelFormat::kGray8;
    } else if (c.jpeg_color_space == JCS_YCbCr || c.jpeg_color_space == JCS_RGB) {
        c.out_color_space = JCS_EXT_BGR, img.format = PixelFormat::kBgr24;
    } else {
        return CodecFailure(kCodec, WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, "colour space " + std::to_string(int(c.jpeg_color_space)));
    }
    img.width = c.image_width, img.height = c.image_height;
    img.dpiX = DpiOf(c, c.X_density), img.dpiY = DpiOf(c, c.Y_density);
    img.stride = size_t(RowBytes(img.format, img.width));
    img.pixels.resize(img.stride * img.height);
    if (ReadPixels(job.get(), img.pixels.data(), img.stride) != 0)
        return CodecFailure(kCodec, WINCODEC_ERR_BADSTREAMDATA, std::string("scan data: ") + job->err.message);
    if (job->err.badWarnings)
        return CodecFailure(kCodec, WINCODEC_ERR_BADSTREAMDATA, std::string("scan data: ") + job->err.message);
    out = std::move(img);
    return S_OK;
}

HRESULT EncodeJpeg(const Image& image, const BYTE* pixels, int quality, CByteSink& out) {
    if (image.format != PixelFormat::kBgr24 && image.format != PixelFormat::kGray8)
        return CodecFailure(kCodec, WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, "no JPEG form for this pixel format");
    auto job = std::make_unique_for_overwrite<EncodeJob>();
    std::memset(static_cast<void*>(job.get()), 0, offsetof(EncodeJob, chunk));
    InitError(job->err);
    job->cinfo.err = &job->err.pub;
    job->sink = &out;
    job->sinkResult = S_OK;
    job->pixels = pixels, job->stride = image.stride;
    job->width = image.width, job->height = image.height;
    const bool grey = image.format == PixelFormat::kGray8;
    job->components = grey ? 1 : 3;
    job->space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    job->quality = quality;
    DensityOf(image.dpiX, image.dpiY, job->densityUnit, job->xDensity, job->yDensity);
    struct Destroy {
        EncodeJob* j;
        ~Destroy() {
            if (j->created) jpeg_destroy_compress(&j->cinfo);
        }
    } destroy{job.get()};
    if (WriteJpeg(job.get()) != 0) {
        if (FAILED(job->sinkResult)) return CodecFailure(kCodec, job->sinkResult, "output refused");
        return CodecFailure(kCodec, WINCODEC_ERR_STREAMWRITE, job->err.message);
    }
    return S_OK;
}

HRESULT EncodeJpeg(const Image& image, const BYTE* pixels, int quality, PixelBuffer& out) {
    CBufferSink sink(out);
    return EncodeJpeg(image, pixels, quality, sink);
}

}  // namespace kav::imaging
