// Decoders and their frame: the whole file is read from the stream (bounded), checked and
// decoded when the decoder is initialised, so a bad file fails there, before any frame exists.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "imaging/comobject.h"
#include "imaging/internal.h"

namespace kav::imaging {

namespace {

using SharedImage = std::shared_ptr<const Image>;

// The stream's length; refuses one longer than any image the decoders take.
HRESULT SizeOf(IStream* stream, uint64_t& size) {
    STATSTG st{};
    if (HRESULT hr = stream->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
    if (st.cbSize.QuadPart > kMaxImageFileBytes) {
        SetCodecError("stream of " + std::to_string(st.cbSize.QuadPart) + " bytes exceeds the file limit");
        return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
    }
    size = st.cbSize.QuadPart;
    return S_OK;
}

// A stream read where the decoder asks; the length is the one Stat gave at the start, and a
// stream that ends sooner is a truncated file.
class CStreamSource final : public CByteSource {
public:
    CStreamSource(IStream* stream, uint64_t size) : m_stream(stream), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    HRESULT ReadAt(uint64_t offset, BYTE* out, size_t n) override {
        if (offset != m_pos) {
            LARGE_INTEGER to{};
            to.QuadPart = LONGLONG(offset);
            if (HRESULT hr = m_stream->Seek(to, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
            m_pos = offset;
        }
        for (size_t done = 0; done < n;) {
            ULONG got = 0;
            const ULONG want = ULONG(std::min<size_t>(n - done, 1u << 30));
            if (HRESULT hr = m_stream->Read(out + done, want, &got); FAILED(hr)) return hr;
            if (got == 0) return WINCODEC_ERR_BADSTREAMDATA;
            done += got, m_pos += got;
        }
        return S_OK;
    }

private:
    IStream* m_stream;
    uint64_t m_size;
    uint64_t m_pos = UINT64_MAX;  // unknown until the first seek
};

// Reads the stream from its start.
HRESULT ReadWhole(IStream* stream, PixelBuffer& out) {
    uint64_t size = 0;
    if (HRESULT hr = SizeOf(stream, size); FAILED(hr)) return hr;
    LARGE_INTEGER zero{};
    if (HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
    out.resize(size_t(size));
    size_t done = 0;
    while (done < out.size()) {
        ULONG got = 0;
        const ULONG want = ULONG(std::min<size_t>(out.size() - done, 1u << 30));
        if (HRESULT hr = stream->Read(out.data() + done, want, &got); FAILED(hr)) return hr;
        if (got == 0) break;
        done += got;
    }
    out.resize(done);
    return S_OK;
}

// Our own live frames by address, so an encoder given one shares its rows. A lookup by address
// (not a cast or a private interface) never mistakes a proxy or a foreign source for ours.
std::mutex g_framesLock;
std::unordered_map<const IWICBitmapSource*, SharedImage> g_frames;  // guarded by g_framesLock

class CFrameDecode
    : public com::CUnknownImpl<
          com::Exposes<IWICBitmapFrameDecode, IID_IWICBitmapSource, IID_IWICBitmapFrameDecode>> {
public:
    explicit CFrameDecode(SharedImage image) : m_image(std::move(image)) {
        std::lock_guard<std::mutex> g(g_framesLock);
        g_frames[this] = m_image;
    }
    ~CFrameDecode() override {
        std::lock_guard<std::mutex> g(g_framesLock);
        g_frames.erase(this);
    }

    STDMETHOD(GetSize)(UINT* w, UINT* h) override {
        if (!w || !h) return E_INVALIDARG;
        *w = m_image->width, *h = m_image->height;
        return S_OK;
    }
    STDMETHOD(GetPixelFormat)(WICPixelFormatGUID* f) override {
        if (!f) return E_INVALIDARG;
        *f = GuidOfFormat(m_image->format);
        return S_OK;
    }
    STDMETHOD(GetResolution)(double* x, double* y) override {
        if (!x || !y) return E_INVALIDARG;
        *x = m_image->dpiX, *y = m_image->dpiY;
        return S_OK;
    }
    STDMETHOD(CopyPalette)(IWICPalette* palette) override {
        if (!palette) return E_INVALIDARG;
        if (!IsIndexed(m_image->format)) return WINCODEC_ERR_PALETTEUNAVAILABLE;
        std::vector<WICColor> colours = m_image->palette;
        return palette->InitializeCustom(colours.data(), UINT(colours.size()));
    }
    STDMETHOD(CopyPixels)(const WICRect* prc, UINT stride, UINT bufferSize, BYTE* buffer) override {
        const Image& img = *m_image;
        const WICRect r = prc ? *prc : WICRect{0, 0, INT(img.width), INT(img.height)};
        if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 || uint64_t(r.X) + uint64_t(r.Width) > img.width ||
            uint64_t(r.Y) + uint64_t(r.Height) > img.height)
            return E_INVALIDARG;
        if (r.Width == 0 || r.Height == 0) return S_OK;
        if (!buffer) return E_INVALIDARG;
        const uint64_t rowBytes = RowBytes(img.format, UINT(r.Width));
        if (stride < rowBytes) return E_INVALIDARG;
        if (uint64_t{stride} * (UINT(r.Height) - 1) + rowBytes > bufferSize) return WINCODEC_ERR_INSUFFICIENTBUFFER;
        const uint64_t bitOffset = uint64_t(r.X) * BitsPerPixel(img.format);
        const unsigned shift = unsigned(bitOffset % 8);
        for (INT y = 0; y < r.Height; ++y) {
            const BYTE* src = img.pixels.data() + size_t(r.Y + y) * img.stride + bitOffset / 8;
            BYTE* dst = buffer + size_t(y) * stride;
            if (shift == 0) {
                std::memcpy(dst, src, size_t(rowBytes));
                continue;
            }
            // A packed row starting inside a byte: each output byte joins two input bytes.
            const size_t available = img.stride - size_t(bitOffset / 8);
            for (size_t i = 0; i < rowBytes; ++i)
                dst[i] = BYTE((src[i] << shift) | (i + 1 < available ? src[i + 1] >> (8 - shift) : 0));
        }
        return S_OK;
    }
    STDMETHOD(GetMetadataQueryReader)(IWICMetadataQueryReader**) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    STDMETHOD(GetColorContexts)(UINT, IWICColorContext**, UINT* actual) override {
        if (!actual) return E_INVALIDARG;
        *actual = 0;
        return S_OK;
    }
    STDMETHOD(GetThumbnail)(IWICBitmapSource**) override { return WINCODEC_ERR_CODECNOTHUMBNAIL; }

private:
    SharedImage m_image;
};

class CDecoder : public com::CUnknownImpl<com::Exposes<IWICBitmapDecoder, IID_IWICBitmapDecoder>> {
public:
    explicit CDecoder(Container c) : m_container(c) {}

    STDMETHOD(QueryCapability)(IStream*, DWORD*) override { return E_NOTIMPL; }
    STDMETHOD(Initialize)(IStream* stream, WICDecodeOptions) override {
        if (!stream) return E_INVALIDARG;
        if (m_image) return WINCODEC_ERR_WRONGSTATE;
        SetCodecError({});
        auto image = std::make_shared<Image>();
        const HRESULT hr = m_container == Container::kBmp ? DecodeBmpStream(stream, *image) : DecodeInMemory(stream, *image);
        if (FAILED(hr)) return hr;
        m_image = std::move(image);
        return S_OK;
    }
    STDMETHOD(GetContainerFormat)(GUID* g) override {
        if (!g) return E_INVALIDARG;
        *g = m_container == Container::kBmp    ? GUID_ContainerFormatBmp
             : m_container == Container::kJpeg ? GUID_ContainerFormatJpeg
                                               : GUID_ContainerFormatPng;
        return S_OK;
    }
    STDMETHOD(GetDecoderInfo)(IWICBitmapDecoderInfo**) override { return E_NOTIMPL; }
    STDMETHOD(CopyPalette)(IWICPalette*) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
    STDMETHOD(GetMetadataQueryReader)(IWICMetadataQueryReader**) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    STDMETHOD(GetPreview)(IWICBitmapSource**) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    STDMETHOD(GetColorContexts)(UINT, IWICColorContext**, UINT* actual) override {
        if (!actual) return E_INVALIDARG;
        *actual = 0;
        return S_OK;
    }
    STDMETHOD(GetThumbnail)(IWICBitmapSource**) override { return WINCODEC_ERR_CODECNOTHUMBNAIL; }
    STDMETHOD(GetFrameCount)(UINT* count) override {
        if (!count) return E_INVALIDARG;
        if (!m_image) return WINCODEC_ERR_NOTINITIALIZED;
        *count = 1;
        return S_OK;
    }
    STDMETHOD(GetFrame)(UINT index, IWICBitmapFrameDecode** frame) override {
        if (!frame) return E_INVALIDARG;
        *frame = nullptr;
        if (!m_image) return WINCODEC_ERR_NOTINITIALIZED;
        if (index != 0) return E_INVALIDARG;
        return HandOut(new CFrameDecode(m_image), IID_IWICBitmapFrameDecode, reinterpret_cast<void**>(frame));
    }

private:
    HRESULT WrongSignature() const {
        SetCodecError("signature does not match the decoder");
        return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
    }
    // A BMP's pixel block is most of its file: it goes from the stream into the image unbuffered.
    HRESULT DecodeBmpStream(IStream* stream, Image& image) const {
        uint64_t size = 0;
        if (HRESULT hr = SizeOf(stream, size); FAILED(hr)) return hr;
        CStreamSource file(stream, size);
        BYTE head[2] = {};
        const size_t headSize = size_t(std::min<uint64_t>(size, sizeof head));
        if (HRESULT hr = file.ReadAt(0, head, headSize); FAILED(hr)) return hr;
        if (SniffContainer(head, headSize) != m_container) return WrongSignature();
        return DecodeBmp(file, DecodeLimits{}, image);
    }
    // Compressed files are read whole: their codecs take memory.
    HRESULT DecodeInMemory(IStream* stream, Image& image) const {
        PixelBuffer data;
        if (HRESULT hr = ReadWhole(stream, data); FAILED(hr)) return hr;
        if (SniffContainer(data.data(), data.size()) != m_container) return WrongSignature();
        return DecodeContainer(m_container, data.data(), data.size(), DecodeLimits{}, image);
    }

    const Container m_container;
    SharedImage m_image;
};

}  // namespace

std::shared_ptr<const Image> SharedImageOf(IWICBitmapSource* source) {
    std::lock_guard<std::mutex> g(g_framesLock);
    auto it = g_frames.find(source);
    return it == g_frames.end() ? nullptr : it->second;
}

HRESULT CreateDecoderObject(Container c, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (c == Container::kUnknown) return WINCODEC_ERR_COMPONENTNOTFOUND;
    return HandOut(new CDecoder(c), riid, ppv);
}

}  // namespace kav::imaging
