// Public imaging API of the platform: streams, the imaging factory, decoders (JPEG, BMP, PNG),
// encoders (JPEG, BMP), frames and palettes, with the class ids, interface ids, pixel formats and
// codec HRESULTs of the Windows imaging component. Methods outside the subset answer
// WINCODEC_ERR_UNSUPPORTEDOPERATION or E_NOTIMPL.
#pragma once

#include "com/com.h"

// Encoder options are a property bag; the subset takes none, so the bag is only declared.
interface IPropertyBag2;

// ---- Codec HRESULTs ----------------------------------------------------------------------------
#define WINCODEC_ERR_GENERIC_ERROR E_FAIL
#define WINCODEC_ERR_INVALIDPARAMETER E_INVALIDARG
#define WINCODEC_ERR_OUTOFMEMORY E_OUTOFMEMORY
#define WINCODEC_ERR_NOTIMPLEMENTED E_NOTIMPL
#define WINCODEC_ERR_WRONGSTATE ((HRESULT)0x88982F04L)
#define WINCODEC_ERR_VALUEOUTOFRANGE ((HRESULT)0x88982F05L)
#define WINCODEC_ERR_UNKNOWNIMAGEFORMAT ((HRESULT)0x88982F07L)
#define WINCODEC_ERR_UNSUPPORTEDVERSION ((HRESULT)0x88982F0BL)
#define WINCODEC_ERR_NOTINITIALIZED ((HRESULT)0x88982F0CL)
#define WINCODEC_ERR_ALREADYLOCKED ((HRESULT)0x88982F0DL)
#define WINCODEC_ERR_PROPERTYNOTFOUND ((HRESULT)0x88982F40L)
#define WINCODEC_ERR_CODECNOTHUMBNAIL ((HRESULT)0x88982F44L)
#define WINCODEC_ERR_PALETTEUNAVAILABLE ((HRESULT)0x88982F45L)
#define WINCODEC_ERR_CODECTOOMANYSCANLINES ((HRESULT)0x88982F46L)
#define WINCODEC_ERR_INTERNALERROR ((HRESULT)0x88982F48L)
#define WINCODEC_ERR_SOURCERECTDOESNOTMATCHDIMENSIONS ((HRESULT)0x88982F49L)
#define WINCODEC_ERR_COMPONENTNOTFOUND ((HRESULT)0x88982F50L)
#define WINCODEC_ERR_IMAGESIZEOUTOFRANGE ((HRESULT)0x88982F51L)
#define WINCODEC_ERR_BADIMAGE ((HRESULT)0x88982F60L)
#define WINCODEC_ERR_BADHEADER ((HRESULT)0x88982F61L)
#define WINCODEC_ERR_FRAMEMISSING ((HRESULT)0x88982F62L)
#define WINCODEC_ERR_BADSTREAMDATA ((HRESULT)0x88982F70L)
#define WINCODEC_ERR_STREAMWRITE ((HRESULT)0x88982F71L)
#define WINCODEC_ERR_STREAMREAD ((HRESULT)0x88982F72L)
#define WINCODEC_ERR_STREAMNOTAVAILABLE ((HRESULT)0x88982F73L)
#define WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT ((HRESULT)0x88982F80L)
#define WINCODEC_ERR_UNSUPPORTEDOPERATION ((HRESULT)0x88982F81L)
#define WINCODEC_ERR_INSUFFICIENTBUFFER ((HRESULT)0x88982F8CL)

// ---- Class ids, container formats, pixel formats ----------------------------------------------
extern "C" const CLSID CLSID_WICImagingFactory;
extern "C" const CLSID CLSID_WICImagingFactory1;
extern "C" const CLSID CLSID_WICImagingFactory2;
extern "C" const CLSID CLSID_WICBmpDecoder;
extern "C" const CLSID CLSID_WICPngDecoder;
extern "C" const CLSID CLSID_WICJpegDecoder;
extern "C" const CLSID CLSID_WICBmpEncoder;
extern "C" const CLSID CLSID_WICJpegEncoder;

extern "C" const GUID GUID_ContainerFormatBmp;
extern "C" const GUID GUID_ContainerFormatPng;
extern "C" const GUID GUID_ContainerFormatJpeg;

typedef GUID WICPixelFormatGUID;
typedef const GUID& REFWICPixelFormatGUID;
extern "C" const GUID GUID_WICPixelFormatDontCare;
extern "C" const GUID GUID_WICPixelFormat1bppIndexed;
extern "C" const GUID GUID_WICPixelFormat4bppIndexed;
extern "C" const GUID GUID_WICPixelFormat8bppIndexed;
extern "C" const GUID GUID_WICPixelFormat8bppGray;
extern "C" const GUID GUID_WICPixelFormat24bppBGR;
extern "C" const GUID GUID_WICPixelFormat32bppBGRA;

extern "C" const IID IID_IWICImagingFactory;
extern "C" const IID IID_IWICBitmapSource;
extern "C" const IID IID_IWICBitmapFrameDecode;
extern "C" const IID IID_IWICBitmapDecoder;
extern "C" const IID IID_IWICBitmapEncoder;
extern "C" const IID IID_IWICBitmapFrameEncode;
extern "C" const IID IID_IWICPalette;
extern "C" const IID IID_IWICStream;

// ---- Enumerations and plain types --------------------------------------------------------------
typedef UINT32 WICColor;  // 0xAARRGGBB
typedef BYTE* WICInProcPointer;

typedef struct WICRect {
    INT X;
    INT Y;
    INT Width;
    INT Height;
} WICRect;

typedef enum WICDecodeOptions {
    WICDecodeMetadataCacheOnDemand = 0,
    WICDecodeMetadataCacheOnLoad = 1,
} WICDecodeOptions;

typedef enum WICBitmapEncoderCacheOption {
    WICBitmapEncoderCacheInMemory = 0,
    WICBitmapEncoderCacheTempFile = 1,
    WICBitmapEncoderNoCache = 2,
} WICBitmapEncoderCacheOption;

typedef enum WICBitmapCreateCacheOption {
    WICBitmapNoCache = 0,
    WICBitmapCacheOnDemand = 1,
    WICBitmapCacheOnLoad = 2,
} WICBitmapCreateCacheOption;

typedef enum WICBitmapPaletteType {
    WICBitmapPaletteTypeCustom = 0,
    WICBitmapPaletteTypeMedianCut = 1,
    WICBitmapPaletteTypeFixedBW = 2,
    WICBitmapPaletteTypeFixedHalftone8 = 3,
    WICBitmapPaletteTypeFixedHalftone27 = 4,
    WICBitmapPaletteTypeFixedHalftone64 = 5,
    WICBitmapPaletteTypeFixedHalftone125 = 6,
    WICBitmapPaletteTypeFixedHalftone216 = 7,
    WICBitmapPaletteTypeFixedWebPalette = 7,
    WICBitmapPaletteTypeFixedHalftone252 = 8,
    WICBitmapPaletteTypeFixedHalftone256 = 9,
    WICBitmapPaletteTypeFixedGray4 = 10,
    WICBitmapPaletteTypeFixedGray16 = 11,
    WICBitmapPaletteTypeFixedGray256 = 12,
} WICBitmapPaletteType;

typedef enum WICDecodeCapabilities {
    WICBitmapDecoderCapabilitySameEncoder = 0x1,
    WICBitmapDecoderCapabilityCanDecodeAllImages = 0x2,
    WICBitmapDecoderCapabilityCanDecodeSomeImages = 0x4,
    WICBitmapDecoderCapabilityCanEnumerateMetadata = 0x8,
    WICBitmapDecoderCapabilityCanDecodeThumbnail = 0x10,
} WICDecodeCapabilities;

// Interfaces of the component outside the subset: declared so the method tables keep their order.
interface IWICComponentInfo;
interface IWICBitmapDecoderInfo;
interface IWICBitmapEncoderInfo;
interface IWICMetadataQueryReader;
interface IWICMetadataQueryWriter;
interface IWICColorContext;
interface IWICColorTransform;
interface IWICFormatConverter;
interface IWICBitmapScaler;
interface IWICBitmapClipper;
interface IWICBitmapFlipRotator;
interface IWICBitmap;
interface IWICFastMetadataEncoder;
interface IEnumUnknown;
typedef struct HBITMAP__* HBITMAP;
typedef struct HPALETTE__* HPALETTE;
typedef struct HICON__* HICON;

// ---- Interfaces ---------------------------------------------------------------------------------
interface IWICPalette;

interface IWICBitmapSource : public IUnknown {
    STDMETHOD(GetSize)(UINT* puiWidth, UINT* puiHeight) = 0;
    STDMETHOD(GetPixelFormat)(WICPixelFormatGUID* pPixelFormat) = 0;
    STDMETHOD(GetResolution)(double* pDpiX, double* pDpiY) = 0;
    STDMETHOD(CopyPalette)(IWICPalette* pIPalette) = 0;
    STDMETHOD(CopyPixels)(const WICRect* prc, UINT cbStride, UINT cbBufferSize, BYTE* pbBuffer) = 0;
};

interface IWICPalette : public IUnknown {
    STDMETHOD(InitializePredefined)(WICBitmapPaletteType ePaletteType, BOOL fAddTransparentColor) = 0;
    STDMETHOD(InitializeCustom)(WICColor* pColors, UINT cCount) = 0;
    STDMETHOD(InitializeFromBitmap)(IWICBitmapSource* pISurface, UINT cCount, BOOL fAddTransparentColor) = 0;
    STDMETHOD(InitializeFromPalette)(IWICPalette* pIPalette) = 0;
    STDMETHOD(GetType)(WICBitmapPaletteType* pePaletteType) = 0;
    STDMETHOD(GetColorCount)(UINT* pcCount) = 0;
    STDMETHOD(GetColors)(UINT cCount, WICColor* pColors, UINT* pcActualColors) = 0;
    STDMETHOD(IsBlackWhite)(BOOL* pfIsBlackWhite) = 0;
    STDMETHOD(IsGrayscale)(BOOL* pfIsGrayscale) = 0;
    STDMETHOD(HasAlpha)(BOOL* pfHasAlpha) = 0;
};

interface IWICBitmapFrameDecode : public IWICBitmapSource {
    STDMETHOD(GetMetadataQueryReader)(IWICMetadataQueryReader** ppIMetadataQueryReader) = 0;
    STDMETHOD(GetColorContexts)(UINT cCount, IWICColorContext** ppIColorContexts, UINT* pcActualCount) = 0;
    STDMETHOD(GetThumbnail)(IWICBitmapSource** ppIThumbnail) = 0;
};

interface IWICBitmapDecoder : public IUnknown {
    STDMETHOD(QueryCapability)(IStream* pIStream, DWORD* pdwCapability) = 0;
    STDMETHOD(Initialize)(IStream* pIStream, WICDecodeOptions cacheOptions) = 0;
    STDMETHOD(GetContainerFormat)(GUID* pguidContainerFormat) = 0;
    STDMETHOD(GetDecoderInfo)(IWICBitmapDecoderInfo** ppIDecoderInfo) = 0;
    STDMETHOD(CopyPalette)(IWICPalette* pIPalette) = 0;
    STDMETHOD(GetMetadataQueryReader)(IWICMetadataQueryReader** ppIMetadataQueryReader) = 0;
    STDMETHOD(GetPreview)(IWICBitmapSource** ppIBitmapSource) = 0;
    STDMETHOD(GetColorContexts)(UINT cCount, IWICColorContext** ppIColorContexts, UINT* pcActualCount) = 0;
    STDMETHOD(GetThumbnail)(IWICBitmapSource** ppIThumbnail) = 0;
    STDMETHOD(GetFrameCount)(UINT* pCount) = 0;
    STDMETHOD(GetFrame)(UINT index, IWICBitmapFrameDecode** ppIBitmapFrame) = 0;
};

interface IWICBitmapFrameEncode : public IUnknown {
    STDMETHOD(Initialize)(IPropertyBag2* pIEncoderOptions) = 0;
    STDMETHOD(SetSize)(UINT uiWidth, UINT uiHeight) = 0;
    STDMETHOD(SetResolution)(double dpiX, double dpiY) = 0;
    STDMETHOD(SetPixelFormat)(WICPixelFormatGUID* pPixelFormat) = 0;
    STDMETHOD(SetColorContexts)(UINT cCount, IWICColorContext** ppIColorContext) = 0;
    STDMETHOD(SetPalette)(IWICPalette* pIPalette) = 0;
    STDMETHOD(SetThumbnail)(IWICBitmapSource* pIThumbnail) = 0;
    STDMETHOD(WritePixels)(UINT lineCount, UINT cbStride, UINT cbBufferSize, BYTE* pbPixels) = 0;
    STDMETHOD(WriteSource)(IWICBitmapSource* pIBitmapSource, WICRect* prc) = 0;
    STDMETHOD(Commit)() = 0;
    STDMETHOD(GetMetadataQueryWriter)(IWICMetadataQueryWriter** ppIMetadataQueryWriter) = 0;
};

interface IWICBitmapEncoder : public IUnknown {
    STDMETHOD(Initialize)(IStream* pIStream, WICBitmapEncoderCacheOption cacheOption) = 0;
    STDMETHOD(GetContainerFormat)(GUID* pguidContainerFormat) = 0;
    STDMETHOD(GetEncoderInfo)(IWICBitmapEncoderInfo** ppIEncoderInfo) = 0;
    STDMETHOD(SetColorContexts)(UINT cCount, IWICColorContext** ppIColorContext) = 0;
    STDMETHOD(SetPalette)(IWICPalette* pIPalette) = 0;
    STDMETHOD(SetThumbnail)(IWICBitmapSource* pIThumbnail) = 0;
    STDMETHOD(SetPreview)(IWICBitmapSource* pIPreview) = 0;
    STDMETHOD(CreateNewFrame)(IWICBitmapFrameEncode** ppIFrameEncode, IPropertyBag2** ppIEncoderOptions) = 0;
    STDMETHOD(Commit)() = 0;
    STDMETHOD(GetMetadataQueryWriter)(IWICMetadataQueryWriter** ppIMetadataQueryWriter) = 0;
};

interface IWICStream : public IStream {
    STDMETHOD(InitializeFromIStream)(IStream* pIStream) = 0;
    STDMETHOD(InitializeFromFilename)(LPCWSTR wzFileName, DWORD dwDesiredAccess) = 0;
    STDMETHOD(InitializeFromMemory)(WICInProcPointer pbBuffer, DWORD cbBufferSize) = 0;
    STDMETHOD(InitializeFromIStreamRegion)(IStream* pIStream, ULARGE_INTEGER ulOffset, ULARGE_INTEGER ulMaxSize) = 0;
};

interface IWICImagingFactory : public IUnknown {
    STDMETHOD(CreateDecoderFromFilename)
    (LPCWSTR wzFilename, const GUID* pguidVendor, DWORD dwDesiredAccess, WICDecodeOptions metadataOptions,
     IWICBitmapDecoder** ppIDecoder) = 0;
    STDMETHOD(CreateDecoderFromStream)
    (IStream* pIStream, const GUID* pguidVendor, WICDecodeOptions metadataOptions, IWICBitmapDecoder** ppIDecoder) = 0;
    STDMETHOD(CreateDecoderFromFileHandle)
    (ULONG_PTR hFile, const GUID* pguidVendor, WICDecodeOptions metadataOptions, IWICBitmapDecoder** ppIDecoder) = 0;
    STDMETHOD(CreateComponentInfo)(REFCLSID clsidComponent, IWICComponentInfo** ppIInfo) = 0;
    STDMETHOD(CreateDecoder)(REFGUID guidContainerFormat, const GUID* pguidVendor, IWICBitmapDecoder** ppIDecoder) = 0;
    STDMETHOD(CreateEncoder)(REFGUID guidContainerFormat, const GUID* pguidVendor, IWICBitmapEncoder** ppIEncoder) = 0;
    STDMETHOD(CreatePalette)(IWICPalette** ppIPalette) = 0;
    STDMETHOD(CreateFormatConverter)(IWICFormatConverter** ppIFormatConverter) = 0;
    STDMETHOD(CreateBitmapScaler)(IWICBitmapScaler** ppIBitmapScaler) = 0;
    STDMETHOD(CreateBitmapClipper)(IWICBitmapClipper** ppIBitmapClipper) = 0;
    STDMETHOD(CreateBitmapFlipRotator)(IWICBitmapFlipRotator** ppIBitmapFlipRotator) = 0;
    STDMETHOD(CreateStream)(IWICStream** ppIWICStream) = 0;
    STDMETHOD(CreateColorContext)(IWICColorContext** ppIWICColorContext) = 0;
    STDMETHOD(CreateColorTransformer)(IWICColorTransform** ppIWICColorTransform) = 0;
    STDMETHOD(CreateBitmap)
    (UINT uiWidth, UINT uiHeight, REFWICPixelFormatGUID pixelFormat, WICBitmapCreateCacheOption option,
     IWICBitmap** ppIBitmap) = 0;
    STDMETHOD(CreateBitmapFromSource)
    (IWICBitmapSource* pIBitmapSource, WICBitmapCreateCacheOption option, IWICBitmap** ppIBitmap) = 0;
    STDMETHOD(CreateBitmapFromSourceRect)
    (IWICBitmapSource* pIBitmapSource, UINT x, UINT y, UINT width, UINT height, IWICBitmap** ppIBitmap) = 0;
    STDMETHOD(CreateBitmapFromMemory)
    (UINT uiWidth, UINT uiHeight, REFWICPixelFormatGUID pixelFormat, UINT cbStride, UINT cbBufferSize,
     BYTE* pbBuffer, IWICBitmap** ppIBitmap) = 0;
    STDMETHOD(CreateBitmapFromHBITMAP)
    (HBITMAP hBitmap, HPALETTE hPalette, int options, IWICBitmap** ppIBitmap) = 0;
    STDMETHOD(CreateBitmapFromHICON)(HICON hIcon, IWICBitmap** ppIBitmap) = 0;
    STDMETHOD(CreateComponentEnumerator)(DWORD componentTypes, DWORD options, IEnumUnknown** ppIEnumUnknown) = 0;
    STDMETHOD(CreateFastMetadataEncoderFromDecoder)
    (IWICBitmapDecoder* pIDecoder, IWICFastMetadataEncoder** ppIFastEncoder) = 0;
    STDMETHOD(CreateFastMetadataEncoderFromFrameDecode)
    (IWICBitmapFrameDecode* pIFrameDecoder, IWICFastMetadataEncoder** ppIFastEncoder) = 0;
    STDMETHOD(CreateQueryWriter)
    (REFGUID guidMetadataFormat, const GUID* pguidVendor, IWICMetadataQueryWriter** ppIQueryWriter) = 0;
    STDMETHOD(CreateQueryWriterFromReader)
    (IWICMetadataQueryReader* pIQueryReader, const GUID* pguidVendor, IWICMetadataQueryWriter** ppIQueryWriter) = 0;
};
