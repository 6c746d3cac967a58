// The imaging factory (CLSID_WICImagingFactory and the second version's class id): streams,
// palettes, decoders chosen by the stream's signature, encoders by container format. The
// encoder and decoder classes are also created directly by their class ids.
#include <mutex>

#include "files/files.h"
#include "imaging/boot.h"
#include "imaging/comobject.h"
#include "imaging/internal.h"

namespace kav::imaging {

namespace {

Container ContainerOf(REFGUID g) {
    if (g == GUID_ContainerFormatBmp) return Container::kBmp;
    if (g == GUID_ContainerFormatJpeg) return Container::kJpeg;
    if (g == GUID_ContainerFormatPng) return Container::kPng;
    return Container::kUnknown;
}

// The container the stream's first bytes announce; the stream is left at its start.
HRESULT SniffStream(IStream* stream, Container& c) {
    LARGE_INTEGER zero{};
    if (HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
    BYTE head[8] = {};
    ULONG got = 0;
    if (HRESULT hr = stream->Read(head, sizeof head, &got); FAILED(hr)) return hr;
    c = SniffContainer(head, got);
    return stream->Seek(zero, STREAM_SEEK_SET, nullptr);
}

class CFactory : public com::CUnknownImpl<com::Exposes<IWICImagingFactory, IID_IWICImagingFactory>> {
public:
    STDMETHOD(CreateDecoderFromFilename)
    (LPCWSTR name, const GUID* vendor, DWORD access, WICDecodeOptions options, IWICBitmapDecoder** decoder) override {
        if (!decoder) return E_INVALIDARG;
        *decoder = nullptr;
        if (access != GENERIC_READ) return E_INVALIDARG;  // a decoder never writes its file
        CRef<IWICStream> stream;
        if (HRESULT hr = CreateStream(stream.Out()); FAILED(hr)) return hr;
        if (HRESULT hr = stream->InitializeFromFilename(name, GENERIC_READ); FAILED(hr)) return hr;
        return CreateDecoderFromStream(stream.Get(), vendor, options, decoder);
    }
    STDMETHOD(CreateDecoderFromStream)
    (IStream* stream, const GUID*, WICDecodeOptions options, IWICBitmapDecoder** decoder) override {
        if (!stream || !decoder) return E_INVALIDARG;
        *decoder = nullptr;
        SetCodecError({});
        Container c = Container::kUnknown;
        if (HRESULT hr = SniffStream(stream, c); FAILED(hr)) return hr;
        if (c == Container::kUnknown) {
            SetCodecError("no decoder for this signature");
            return WINCODEC_ERR_COMPONENTNOTFOUND;
        }
        CRef<IWICBitmapDecoder> made;
        if (HRESULT hr = CreateDecoderObject(c, IID_IWICBitmapDecoder, reinterpret_cast<void**>(made.Out())); FAILED(hr))
            return hr;
        if (HRESULT hr = made->Initialize(stream, options); FAILED(hr)) return hr;
        *decoder = made.Detach();
        return S_OK;
    }
    STDMETHOD(CreateDecoderFromFileHandle)(ULONG_PTR, const GUID*, WICDecodeOptions, IWICBitmapDecoder**) override {
        return E_NOTIMPL;
    }
    STDMETHOD(CreateComponentInfo)(REFCLSID, IWICComponentInfo**) override { return E_NOTIMPL; }
    STDMETHOD(CreateDecoder)(REFGUID container, const GUID*, IWICBitmapDecoder** decoder) override {
        if (!decoder) return E_INVALIDARG;
        *decoder = nullptr;
        return CreateDecoderObject(ContainerOf(container), IID_IWICBitmapDecoder, reinterpret_cast<void**>(decoder));
    }
    STDMETHOD(CreateEncoder)(REFGUID container, const GUID*, IWICBitmapEncoder** encoder) override {
        if (!encoder) return E_INVALIDARG;
        *encoder = nullptr;
        return CreateEncoderObject(ContainerOf(container), IID_IWICBitmapEncoder, reinterpret_cast<void**>(encoder));
    }
    STDMETHOD(CreatePalette)(IWICPalette** palette) override {
        if (!palette) return E_INVALIDARG;
        return CreatePaletteObject(IID_IWICPalette, reinterpret_cast<void**>(palette));
    }
    STDMETHOD(CreateFormatConverter)(IWICFormatConverter**) override { return E_NOTIMPL; }
    STDMETHOD(CreateBitmapScaler)(IWICBitmapScaler**) override { return E_NOTIMPL; }
    STDMETHOD(CreateBitmapClipper)(IWICBitmapClipper**) override { return E_NOTIMPL; }
    STDMETHOD(CreateBitmapFlipRotator)(IWICBitmapFlipRotator**) override { return E_NOTIMPL; }
    STDMETHOD(CreateStream)(IWICStream** stream) override {
        if (!stream) return E_INVALIDARG;
        return CreateStreamObject(IID_IWICStream, reinterpret_cast<void**>(stream));
    }
    STDMETHOD(CreateColorContext)(IWICColorContext**) override { return E_NOTIMPL; }
    STDMETHOD(CreateColorTransformer)(IWICColorTransform**) override { return E_NOTIMPL; }
    STDMETHOD(CreateBitmap)(UINT, UINT, REFWICPixelFormatGUID, WICBitmapCreateCacheOption, IWICBitmap**) override {
        return E_NOTIMPL;
    }
    STDMETHOD(CreateBitmapFromSource)(IWICBitmapSource*, WICBitmapCreateCacheOption, IWICBitmap**) override {
        return E_NOTIMPL;
    }
    STDMETHOD(CreateBitmapFromSourceRect)(IWICBitmapSource*, UINT, UINT, UINT, UINT, IWICBitmap**) override {
        return E_NOTIMPL;
    }
    STDMETHOD(CreateBitmapFromMemory)(UINT, UINT, REFWICPixelFormatGUID, UINT, UINT, BYTE*, IWICBitmap**) override {
        return E_NOTIMPL;
    }
    STDMETHOD(CreateBitmapFromHBITMAP)(HBITMAP, HPALETTE, int, IWICBitmap**) override { return E_NOTIMPL; }
    STDMETHOD(CreateBitmapFromHICON)(HICON, IWICBitmap**) override { return E_NOTIMPL; }
    STDMETHOD(CreateComponentEnumerator)(DWORD, DWORD, IEnumUnknown**) override { return E_NOTIMPL; }
    STDMETHOD(CreateFastMetadataEncoderFromDecoder)(IWICBitmapDecoder*, IWICFastMetadataEncoder**) override {
        return E_NOTIMPL;
    }
    STDMETHOD(CreateFastMetadataEncoderFromFrameDecode)(IWICBitmapFrameDecode*, IWICFastMetadataEncoder**) override {
        return E_NOTIMPL;
    }
    STDMETHOD(CreateQueryWriter)(REFGUID, const GUID*, IWICMetadataQueryWriter**) override { return E_NOTIMPL; }
    STDMETHOD(CreateQueryWriterFromReader)(IWICMetadataQueryReader*, const GUID*, IWICMetadataQueryWriter**) override {
        return E_NOTIMPL;
    }
};

}  // namespace

HRESULT CreateImagingFactory(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    return HandOut(new CFactory(), riid, ppv);
}

DWORD OnBoot(core::CMachine&) {
    static std::once_flag once;
    std::call_once(once, [] {
        com::RegisterBuiltinClass(CLSID_WICImagingFactory, CreateImagingFactory);
        com::RegisterBuiltinClass(CLSID_WICImagingFactory2, CreateImagingFactory);
        com::RegisterBuiltinClass(CLSID_WICBmpEncoder,
                                  [](REFIID riid, void** ppv) { return CreateEncoderObject(Container::kBmp, riid, ppv); });
        com::RegisterBuiltinClass(CLSID_WICJpegEncoder,
                                  [](REFIID riid, void** ppv) { return CreateEncoderObject(Container::kJpeg, riid, ppv); });
        com::RegisterBuiltinClass(CLSID_WICBmpDecoder,
                                  [](REFIID riid, void** ppv) { return CreateDecoderObject(Container::kBmp, riid, ppv); });
        com::RegisterBuiltinClass(CLSID_WICJpegDecoder,
                                  [](REFIID riid, void** ppv) { return CreateDecoderObject(Container::kJpeg, riid, ppv); });
        com::RegisterBuiltinClass(CLSID_WICPngDecoder,
                                  [](REFIID riid, void** ppv) { return CreateDecoderObject(Container::kPng, riid, ppv); });
    });
    return ERROR_SUCCESS;
}

}  // namespace kav::imaging
