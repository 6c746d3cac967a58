// Encoders (JPEG, BMP) and their single frame. The frame gathers the image (size, resolution,
// pixel format, palette, rows written or copied from a source); the encoder's Commit encodes it
// and hands the bytes to the stream, whose own Commit puts the file in place.
//
// Formats each encoder takes, and what it does with the others (the wallpaper conversion reacts
// to both refusals): SetPixelFormat answers the nearest format taken, as the component does;
// the JPEG frame takes no palette image, so writing an indexed source fails with
// WINCODEC_ERR_STREAMWRITE; a BMP frame in an indexed format needs a palette, set on the frame
// or copied from an indexed source, else the write fails with WINCODEC_ERR_PALETTEUNAVAILABLE.
#include <algorithm>
#include <memory>
#include <vector>

#include "imaging/comobject.h"
#include "imaging/internal.h"

namespace kav::imaging {

namespace {

// The frame's state, shared by the encoder that commits it.
struct FrameState {
    Image image;
    bool initialized = false;
    bool sizeSet = false;
    bool formatSet = false;
    UINT linesWritten = 0;
    bool committed = false;
    std::shared_ptr<const Image> shared;  // a source's rows taken whole instead of `image.pixels`
    const BYTE* Rows() const { return shared ? shared->pixels.data() : image.pixels.data(); }
};

PixelFormat NearestFormat(Container c, PixelFormat wanted) {
    if (c == Container::kJpeg) return wanted == PixelFormat::kGray8 ? PixelFormat::kGray8 : PixelFormat::kBgr24;
    switch (wanted) {
        case PixelFormat::kIndexed1:
        case PixelFormat::kIndexed4:
        case PixelFormat::kIndexed8:
        case PixelFormat::kBgra32: return wanted;
        case PixelFormat::kGray8: return PixelFormat::kIndexed8;  // BMP keeps grey as an 8 bpp palette image
        default: return PixelFormat::kBgr24;
    }
}

HRESULT ReadColours(IWICPalette* palette, std::vector<WICColor>& out) {
    UINT count = 0;
    if (HRESULT hr = palette->GetColorCount(&count); FAILED(hr)) return hr;
    if (count == 0 || count > 256) return E_INVALIDARG;
    out.resize(count);
    UINT got = 0;
    if (HRESULT hr = palette->GetColors(count, out.data(), &got); FAILED(hr)) return hr;
    out.resize(got);
    return S_OK;
}

// The source's palette, when it has one.
bool CopySourcePalette(IWICBitmapSource* source, std::vector<WICColor>& out) {
    CRef<IWICPalette> palette;
    if (FAILED(CreatePaletteObject(IID_IWICPalette, reinterpret_cast<void**>(palette.Out())))) return false;
    if (FAILED(source->CopyPalette(palette.Get()))) return false;
    return SUCCEEDED(ReadColours(palette.Get(), out)) && !out.empty();
}

class CFrameEncode
    : public com::CUnknownImpl<com::Exposes<IWICBitmapFrameEncode, IID_IWICBitmapFrameEncode>> {
public:
    CFrameEncode(Container c, std::shared_ptr<FrameState> state) : m_container(c), m_state(std::move(state)) {}

    STDMETHOD(Initialize)(IPropertyBag2*) override {
        if (m_state->initialized) return WINCODEC_ERR_WRONGSTATE;
        m_state->initialized = true;
        return S_OK;
    }
    STDMETHOD(SetSize)(UINT width, UINT height) override {
        if (HRESULT hr = Writable(); FAILED(hr)) return hr;
        if (m_state->linesWritten) return WINCODEC_ERR_WRONGSTATE;
        if (width == 0 || height == 0) return E_INVALIDARG;
        if (uint64_t{width} * height > kMaxImagePixels) return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
        m_state->image.width = width, m_state->image.height = height;
        m_state->sizeSet = true;
        return S_OK;
    }
    STDMETHOD(SetResolution)(double dpiX, double dpiY) override {
        if (HRESULT hr = Writable(); FAILED(hr)) return hr;
        if (!(dpiX > 0 && dpiY > 0 && dpiX < 1e6 && dpiY < 1e6)) return E_INVALIDARG;
        m_state->image.dpiX = dpiX, m_state->image.dpiY = dpiY;
        return S_OK;
    }
    STDMETHOD(SetPixelFormat)(WICPixelFormatGUID* format) override {
        if (!format) return E_INVALIDARG;
        if (HRESULT hr = Writable(); FAILED(hr)) return hr;
        if (m_state->linesWritten) return WINCODEC_ERR_WRONGSTATE;
        m_state->image.format = NearestFormat(m_container, FormatFromGuid(*format));
        m_state->formatSet = true;
        *format = GuidOfFormat(m_state->image.format);
        return S_OK;
    }
    STDMETHOD(SetColorContexts)(UINT, IWICColorContext**) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    STDMETHOD(SetPalette)(IWICPalette* palette) override {
        if (!palette) return E_INVALIDARG;
        if (HRESULT hr = Writable(); FAILED(hr)) return hr;
        if (m_container == Container::kJpeg) return WINCODEC_ERR_UNSUPPORTEDOPERATION;
        return ReadColours(palette, m_state->image.palette);
    }
    STDMETHOD(SetThumbnail)(IWICBitmapSource*) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    STDMETHOD(WritePixels)(UINT lines, UINT stride, UINT bufferSize, BYTE* pixels) override {
        if (HRESULT hr = Writable(); FAILED(hr)) return hr;
        if (!m_state->sizeSet) return WINCODEC_ERR_WRONGSTATE;
        if (!pixels && lines) return E_INVALIDARG;
        DefaultFormat();
        Image& img = m_state->image;
        if (IsIndexed(img.format) && img.palette.empty()) return WINCODEC_ERR_PALETTEUNAVAILABLE;
        if (lines > img.height - m_state->linesWritten) return WINCODEC_ERR_CODECTOOMANYSCANLINES;
        const uint64_t rowBytes = RowBytes(img.format, img.width);
        if (lines == 0) return S_OK;
        if (stride < rowBytes || uint64_t{stride} * (lines - 1) + rowBytes > bufferSize) return E_INVALIDARG;
        PixelBuffer rows(size_t(rowBytes) * lines);
        for (UINT y = 0; y < lines; ++y)
            std::copy(pixels + size_t(y) * stride, pixels + size_t(y) * stride + rowBytes, rows.begin() + ptrdiff_t(y * rowBytes));
        return Append(std::move(rows), lines);
    }
    STDMETHOD(WriteSource)(IWICBitmapSource* source, WICRect* prc) override {
        if (!source) return E_INVALIDARG;
        if (HRESULT hr = Writable(); FAILED(hr)) return hr;
        Image src;
        if (HRESULT hr = Describe(source, prc, src); FAILED(hr)) return hr;
        Image& img = m_state->image;
        if (!m_state->sizeSet) {
            if (HRESULT hr = SetSize(src.width, src.height); FAILED(hr)) return hr;
        }
        if (src.width != img.width || src.height > img.height - m_state->linesWritten)
            return WINCODEC_ERR_SOURCERECTDOESNOTMATCHDIMENSIONS;
        if (!m_state->formatSet) img.format = NearestFormat(m_container, src.format), m_state->formatSet = true;
        if (m_container == Container::kJpeg && IsIndexed(src.format)) {
            SetCodecError("jpeg: a palette image cannot be written");
            return WINCODEC_ERR_STREAMWRITE;
        }
        if (IsIndexed(src.format) && !CopySourcePalette(source, src.palette) && !IsIndexed(img.format))
            return WINCODEC_ERR_PALETTEUNAVAILABLE;  // nothing to expand the indices with
        if (IsIndexed(img.format) && img.palette.empty()) {
            if (!IsIndexed(src.format) || src.palette.empty()) return WINCODEC_ERR_PALETTEUNAVAILABLE;
            img.palette = src.palette;
        }
        if (!prc && m_state->linesWritten == 0 && src.format == img.format && src.height == img.height) {
            // Our own decoded frame in the frame's format: its rows are encoded where they are.
            if (auto shared = SharedImageOf(source)) {
                img.stride = shared->stride;
                m_state->shared = std::move(shared);
                m_state->linesWritten = img.height;
                return S_OK;
            }
        }
        if (HRESULT hr = ReadPixels(source, prc, src); FAILED(hr)) return hr;
        if (src.format == img.format) return Append(std::move(src.pixels), src.height);
        Image converted;
        converted.width = src.width, converted.height = src.height;
        converted.format = img.format, converted.palette = img.palette;
        if (HRESULT hr = ConvertPixels(src, converted); FAILED(hr)) return hr;
        return Append(std::move(converted.pixels), src.height);
    }
    STDMETHOD(Commit)() override {
        if (HRESULT hr = Writable(); FAILED(hr)) return hr;
        if (!m_state->sizeSet || m_state->linesWritten != m_state->image.height) return WINCODEC_ERR_WRONGSTATE;
        m_state->committed = true;
        return S_OK;
    }
    STDMETHOD(GetMetadataQueryWriter)(IWICMetadataQueryWriter**) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }

private:
    HRESULT Writable() const {
        if (!m_state->initialized) return WINCODEC_ERR_NOTINITIALIZED;
        if (m_state->committed) return WINCODEC_ERR_WRONGSTATE;
        return S_OK;
    }
    void DefaultFormat() {
        if (m_state->formatSet) return;
        m_state->image.format = PixelFormat::kBgr24;
        m_state->formatSet = true;
    }
    // Size and format of the source (or its rectangle).
    static HRESULT Describe(IWICBitmapSource* source, const WICRect* prc, Image& src) {
        UINT w = 0, h = 0;
        if (HRESULT hr = source->GetSize(&w, &h); FAILED(hr)) return hr;
        WICPixelFormatGUID guid{};
        if (HRESULT hr = source->GetPixelFormat(&guid); FAILED(hr)) return hr;
        src.format = FormatFromGuid(guid);
        if (src.format == PixelFormat::kUnknown) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        if (prc) {
            if (prc->X < 0 || prc->Y < 0 || prc->Width <= 0 || prc->Height <= 0 ||
                uint64_t(prc->X) + uint64_t(prc->Width) > w || uint64_t(prc->Y) + uint64_t(prc->Height) > h)
                return E_INVALIDARG;
            w = UINT(prc->Width), h = UINT(prc->Height);
        }
        if (uint64_t{w} * h > kMaxImagePixels) return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
        src.width = w, src.height = h;
        return S_OK;
    }
    static HRESULT ReadPixels(IWICBitmapSource* source, const WICRect* prc, Image& src) {
        src.stride = size_t(RowBytes(src.format, src.width));
        const uint64_t total = uint64_t{src.stride} * src.height;
        if (src.stride > UINT32_MAX || total > UINT32_MAX) return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
        src.pixels.resize(size_t(total));
        return source->CopyPixels(prc, UINT(src.stride), UINT(total), src.pixels.data());
    }
    // Takes `lines` packed rows of the frame's format.
    HRESULT Append(PixelBuffer&& rows, UINT lines) {
        Image& img = m_state->image;
        img.stride = size_t(RowBytes(img.format, img.width));
        if (m_state->linesWritten == 0 && lines == img.height) {
            img.pixels = std::move(rows);
        } else {
            img.pixels.resize(img.stride * img.height);
            std::copy(rows.begin(), rows.end(), img.pixels.begin() + ptrdiff_t(m_state->linesWritten * img.stride));
        }
        m_state->linesWritten += lines;
        return S_OK;
    }

    const Container m_container;
    std::shared_ptr<FrameState> m_state;
};

// An encoder's output: the stream, in the pieces the codec hands over (one call takes at most 1 GiB).
class CStreamSink final : public CByteSink {
public:
    explicit CStreamSink(IStream* stream) : m_stream(stream) {}
    HRESULT Write(const BYTE* data, size_t n) override {
        for (size_t done = 0; done < n;) {
            const ULONG chunk = ULONG(std::min<size_t>(n - done, 1u << 30));
            ULONG put = 0;
            if (HRESULT hr = m_stream->Write(data + done, chunk, &put); FAILED(hr)) return hr;
            if (put == 0) return WINCODEC_ERR_STREAMWRITE;
            done += put;
            m_written += put;
        }
        return S_OK;
    }
    uint64_t Written() const { return m_written; }

private:
    IStream* m_stream;
    uint64_t m_written = 0;
};

class CEncoder : public com::CUnknownImpl<com::Exposes<IWICBitmapEncoder, IID_IWICBitmapEncoder>> {
public:
    explicit CEncoder(Container c) : m_container(c) {}

    STDMETHOD(Initialize)(IStream* stream, WICBitmapEncoderCacheOption) override {
        if (!stream) return E_INVALIDARG;
        if (m_stream.Get()) return WINCODEC_ERR_WRONGSTATE;
        stream->AddRef();
        m_stream.Reset(stream);
        return S_OK;
    }
    STDMETHOD(GetContainerFormat)(GUID* g) override {
        if (!g) return E_INVALIDARG;
        *g = m_container == Container::kJpeg ? GUID_ContainerFormatJpeg : GUID_ContainerFormatBmp;
        return S_OK;
    }
    STDMETHOD(GetEncoderInfo)(IWICBitmapEncoderInfo**) override { return E_NOTIMPL; }
    STDMETHOD(SetColorContexts)(UINT, IWICColorContext**) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    STDMETHOD(SetPalette)(IWICPalette*) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    STDMETHOD(SetThumbnail)(IWICBitmapSource*) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    STDMETHOD(SetPreview)(IWICBitmapSource*) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
    // Both formats hold one frame. No encoder options are offered: the bag comes back empty.
    STDMETHOD(CreateNewFrame)(IWICBitmapFrameEncode** frame, IPropertyBag2** options) override {
        if (!frame) return E_INVALIDARG;
        *frame = nullptr;
        if (options) *options = nullptr;
        if (!m_stream.Get()) return WINCODEC_ERR_NOTINITIALIZED;
        if (m_frame || m_committed) return WINCODEC_ERR_WRONGSTATE;
        m_frame = std::make_shared<FrameState>();
        return HandOut(new CFrameEncode(m_container, m_frame), IID_IWICBitmapFrameEncode, reinterpret_cast<void**>(frame));
    }
    STDMETHOD(Commit)() override {
        if (!m_stream.Get()) return WINCODEC_ERR_NOTINITIALIZED;
        if (m_committed || !m_frame || !m_frame->committed) return WINCODEC_ERR_WRONGSTATE;
        // The encoders write straight to the stream. One that refused the frame before writing
        // leaves the encoder as it was; once bytes went out, the encoder is spent either way.
        CStreamSink sink(m_stream.Get());
        const BYTE* rows = m_frame->Rows();
        const HRESULT encoded = m_container == Container::kJpeg ? EncodeJpeg(m_frame->image, rows, kJpegQuality, sink)
                                                                : EncodeBmp(m_frame->image, rows, sink);
        if (FAILED(encoded) && sink.Written() == 0) return encoded;
        m_committed = true;
        m_frame->image.pixels = PixelBuffer();
        m_frame->shared.reset();
        if (FAILED(encoded)) return encoded;
        return m_stream->Commit(STGC_DEFAULT);
    }
    STDMETHOD(GetMetadataQueryWriter)(IWICMetadataQueryWriter**) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }

private:
    const Container m_container;
    CRef<IStream> m_stream;
    std::shared_ptr<FrameState> m_frame;
    bool m_committed = false;
};

}  // namespace

HRESULT CreateEncoderObject(Container c, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (c != Container::kBmp && c != Container::kJpeg) return WINCODEC_ERR_COMPONENTNOTFOUND;
    return HandOut(new CEncoder(c), riid, ppv);
}

}  // namespace kav::imaging
