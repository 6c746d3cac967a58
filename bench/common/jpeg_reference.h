// The reference side of the image benchmarks: libjpeg-turbo's own encode and decode of BGR
// pixels in memory, a photograph-like test picture, and host file reads and writes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// jmorecfg.h declares INT32 as long unless the Windows headers already did; ours have.
#define _BASETSD_H_
#include <jpeglib.h>

namespace kav::bench {

inline std::vector<unsigned char> ReadHostFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteHostFile(const std::filesystem::path& p, const unsigned char* data, size_t n) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(n));
}

// dpi 0 leaves the library's default density in the header.
inline std::vector<unsigned char> JpegEncode(const unsigned char* bgr, int w, int h, int quality, int dpi = 0) {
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
    jpeg_set_quality(&c, quality, TRUE);
    if (dpi) c.density_unit = 1, c.X_density = UINT16(dpi), c.Y_density = UINT16(dpi);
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

inline std::vector<unsigned char> JpegDecode(const std::vector<unsigned char>& jpeg, int& w, int& h) {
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

// Smooth gradients with fine noise, so a codec works as hard as on a real photograph (a flat
// image would flatter both sides). BGR, w x h.
inline std::vector<unsigned char> PhotoLikePicture(int w, int h) {
    std::vector<unsigned char> bgr(size_t(w) * h * 3);
    std::mt19937 rng(42);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &bgr[(size_t(y) * w + x) * 3];
            const int n = int(rng() % 24);
            p[0] = static_cast<unsigned char>((x * 255 / w + n) & 0xFF);
            p[1] = static_cast<unsigned char>((y * 255 / h + n) & 0xFF);
            p[2] = static_cast<unsigned char>(((x + y) / 12 + n) & 0xFF);
        }
    return bgr;
}

}  // namespace kav::bench
