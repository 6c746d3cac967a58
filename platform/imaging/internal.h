// Private declarations of the imaging area: the decoded image, the codecs over memory, pixel
// conversion, the limits every outside file is held to, and the COM objects' constructors.
// Never included outside platform/imaging (its tests, fuzz target and benchmark apart).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imaging/wincodec.h"

namespace kav::imaging {

// Largest image any decoder or frame accepts: 2^28 pixels (16384 x 16384) is four times a
// 8K screen, far above any wallpaper, and keeps the 32 bpp buffer at 1 GiB.
constexpr uint64_t kMaxImagePixels = uint64_t{1} << 28;
// Largest file a decoder reads into memory: the biggest uncompressed image above plus headers.
constexpr uint64_t kMaxImageFileBytes = kMaxImagePixels * 4 + (uint64_t{1} << 20);
// A progressive JPEG may carry any number of scans, each a full pass over the image; real
// encoders write about ten. The bound keeps a hostile file from looping the decoder.
constexpr int kMaxJpegScans = 256;
// Memory libjpeg may take for its own tables and coefficient buffers (progressive images keep
// every coefficient): 2 bytes per sample of the largest colour image, no backing store.
constexpr uint64_t kMaxJpegWorkBytes = kMaxImagePixels * 3 * 2;
// Ancillary PNG chunks (text, profiles) are skipped, but libpng still buffers each one.
constexpr uint32_t kMaxPngChunkBytes = 8u << 20;

// Pixel and file buffers are written whole right after they are sized: growing one leaves its
// bytes uninitialised instead of zeroing megabytes that are overwritten at once.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using PixelBuffer = std::vector<BYTE, DefaultInitAllocator<BYTE>>;

enum class PixelFormat { kUnknown, kIndexed1, kIndexed4, kIndexed8, kGray8, kBgr24, kBgra32 };

UINT BitsPerPixel(PixelFormat f);
bool IsIndexed(PixelFormat f);
// Bytes of one packed row, as a source hands rows out (no padding).
uint64_t RowBytes(PixelFormat f, UINT width);
PixelFormat FormatFromGuid(const GUID& g);
const GUID& GuidOfFormat(PixelFormat f);

// One decoded frame: rows top-down, `stride` bytes apart (a BMP's rows keep their file's padding,
// as they are read straight into place; every other decoder packs them).
struct Image {
    UINT width = 0;
    UINT height = 0;
    double dpiX = 96.0;
    double dpiY = 96.0;
    PixelFormat format = PixelFormat::kUnknown;
    std::vector<WICColor> palette;  // indexed formats only
    size_t stride = 0;
    PixelBuffer pixels;
};

struct DecodeLimits {
    uint64_t maxPixels = kMaxImagePixels;
};

enum class Container { kUnknown, kBmp, kJpeg, kPng };
Container SniffContainer(const BYTE* data, size_t size);

// Where a decoder reads its file from: the whole file in memory, or a stream read as needed, so
// a BMP's pixel block goes from the file straight into the image.
class CByteSource {
public:
    virtual ~CByteSource() = default;
    virtual uint64_t Size() const = 0;
    // Exactly `n` bytes at `offset`, which the caller has checked against Size().
    virtual HRESULT ReadAt(uint64_t offset, BYTE* out, size_t n) = 0;
};

// Where an encoder writes: the stream it was given, in chunks, or a buffer.
class CByteSink {
public:
    virtual ~CByteSink() = default;
    virtual HRESULT Write(const BYTE* data, size_t n) = 0;
};

class CMemorySource final : public CByteSource {
public:
    CMemorySource(const BYTE* data, size_t size) : m_data(data), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    HRESULT ReadAt(uint64_t offset, BYTE* out, size_t n) override {
        if (offset > m_size || n > m_size - offset) return WINCODEC_ERR_BADSTREAMDATA;
        if (n) std::memcpy(out, m_data + offset, n);
        return S_OK;
    }

private:
    const BYTE* m_data;
    size_t m_size;
};

// Appends to a buffer it empties first.
class CBufferSink final : public CByteSink {
public:
    explicit CBufferSink(PixelBuffer& out) : m_out(out) { m_out.clear(); }
    HRESULT Write(const BYTE* data, size_t n) override {
        m_out.insert(m_out.end(), data, data + n);
        return S_OK;
    }

private:
    PixelBuffer& m_out;
};

// Decoders. Each checks every size against the limits before it allocates; on failure the
// HRESULT says what kind of fault and LastCodecError() where. Those over memory take a whole file.
HRESULT DecodeBmp(CByteSource& file, const DecodeLimits& limits, Image& out);
HRESULT DecodeBmp(const BYTE* data, size_t size, const DecodeLimits& limits, Image& out);
HRESULT DecodeJpeg(const BYTE* data, size_t size, const DecodeLimits& limits, Image& out);
HRESULT DecodePng(const BYTE* data, size_t size, const DecodeLimits& limits, Image& out);
HRESULT DecodeContainer(Container c, const BYTE* data, size_t size, const DecodeLimits& limits, Image& out);

// Encoders: JPEG takes 24 bpp BGR and 8 bpp grey, BMP 24 bpp BGR, 32 bpp BGRA and 1/4/8 bpp
// indexed with its palette. Quality is libjpeg's 1-100.
constexpr int kJpegQuality = 90;  // the component's default image quality, 0.9
// `pixels` holds the rows (`image.stride` apart): the image's own or a source's it shares. A
// sink's failure ends the encode with its HRESULT; the buffer forms replace `out` whole.
HRESULT EncodeJpeg(const Image& image, const BYTE* pixels, int quality, CByteSink& out);
HRESULT EncodeBmp(const Image& image, const BYTE* pixels, CByteSink& out);
HRESULT EncodeJpeg(const Image& image, const BYTE* pixels, int quality, PixelBuffer& out);
HRESULT EncodeBmp(const Image& image, const BYTE* pixels, PixelBuffer& out);

// Converts `src` into `dst` (format, palette and size set by the caller, pixels filled here).
// Indexed targets map grey through `dst.palette`; colour into indexed is not offered.
HRESULT ConvertPixels(const Image& src, Image& dst);

// Where the last failed decode or encode of this thread stopped ("bmp: palette of 300 entries
// at offset 54 exceeds 256"), for tests and diagnostics.
const std::string& LastCodecError();
void SetCodecError(std::string where);
// Sets where `codec` ("bmp", "jpeg", "png") refused, as "codec: where", and returns hr.
HRESULT CodecFailure(const char* codec, HRESULT hr, const std::string& where);

// COM objects of the area.
HRESULT CreateImagingFactory(REFIID riid, void** ppv);
// The decoded image behind one of our own frames, shared instead of copied; null for any other source.
std::shared_ptr<const Image> SharedImageOf(IWICBitmapSource* source);
HRESULT CreateDecoderObject(Container c, REFIID riid, void** ppv);
HRESULT CreateEncoderObject(Container c, REFIID riid, void** ppv);
HRESULT CreateStreamObject(REFIID riid, void** ppv);
HRESULT CreatePaletteObject(REFIID riid, void** ppv);

}  // namespace kav::imaging
