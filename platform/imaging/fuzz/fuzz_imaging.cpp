// libFuzzer target for the imaging decoders: whatever decodes must survive the encoders and the
// conversions the wallpaper path uses, and the BMP written must decode to the same size. The
// pixel limit is lowered so a hostile header costs megabytes, not a gigabyte, per run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/internal.h"

using namespace kav::imaging;

namespace {

constexpr uint64_t kFuzzMaxPixels = uint64_t{1} << 22;
constexpr uint64_t kFuzzEncodePixels = uint64_t{1} << 16;  // encode only small images: speed

void Reencode(const Image& image) {
    PixelBuffer bytes;
    Image target;
    target.width = image.width, target.height = image.height;
    target.dpiX = image.dpiX, target.dpiY = image.dpiY;
    target.format = IsIndexed(image.format) || image.format == PixelFormat::kBgra32 ? image.format : PixelFormat::kBgr24;
    target.palette = image.palette;
    if (FAILED(ConvertPixels(image, target))) return;
    if (SUCCEEDED(EncodeBmp(target, target.pixels.data(), bytes))) {
        Image back;
        if (FAILED(DecodeBmp(bytes.data(), bytes.size(), DecodeLimits{kFuzzMaxPixels}, back)) ||
            back.width != image.width || back.height != image.height)
            __builtin_trap();
    }
    if (image.format == PixelFormat::kGray8 || image.format == PixelFormat::kBgr24) {
        EncodeJpeg(image, image.pixels.data(), kJpegQuality, bytes);
        Image grey;
        grey.width = image.width, grey.height = image.height, grey.format = PixelFormat::kIndexed8;
        for (UINT i = 0; i < 256; ++i) grey.palette.push_back(0xFF000000u | i * 0x010101u);
        if (image.format == PixelFormat::kGray8) ConvertPixels(image, grey);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Image image;
    const Container c = SniffContainer(data, size);
    if (FAILED(DecodeContainer(c, data, size, DecodeLimits{kFuzzMaxPixels}, image))) return 0;
    if (uint64_t{image.width} * image.height <= kFuzzEncodePixels) Reencode(image);
    return 0;
}
