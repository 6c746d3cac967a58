// IWICPalette: custom tables, the predefined black-and-white and grey tables, and tables copied
// from another palette or, through a source's CopyPalette, from an indexed image.
#include <algorithm>
#include <vector>

#include "imaging/comobject.h"
#include "imaging/internal.h"

namespace kav::imaging {

namespace {

constexpr UINT kMaxPaletteColours = 256;

class CPalette : public com::CUnknownImpl<com::Exposes<IWICPalette, IID_IWICPalette>> {
public:
    STDMETHOD(InitializePredefined)(WICBitmapPaletteType type, BOOL addTransparent) override {
        UINT levels = 0;
        switch (type) {
            case WICBitmapPaletteTypeFixedBW: levels = 2; break;
            case WICBitmapPaletteTypeFixedGray4: levels = 4; break;
            case WICBitmapPaletteTypeFixedGray16: levels = 16; break;
            case WICBitmapPaletteTypeFixedGray256: levels = 256; break;
            default: return E_NOTIMPL;  // the halftone tables are outside the subset
        }
        m_colours.clear();
        for (UINT i = 0; i < levels; ++i) {
            const WICColor v = WICColor(i * 255 / (levels - 1));
            m_colours.push_back(0xFF000000u | (v << 16) | (v << 8) | v);
        }
        // The transparent entry takes a free slot; a full table stays as it is.
        if (addTransparent && m_colours.size() < kMaxPaletteColours) m_colours.push_back(0);
        m_type = type;
        return S_OK;
    }
    STDMETHOD(InitializeCustom)(WICColor* colours, UINT count) override {
        if ((!colours && count) || count > kMaxPaletteColours) return E_INVALIDARG;
        m_colours.assign(colours, colours + count);
        m_type = WICBitmapPaletteTypeCustom;
        return S_OK;
    }
    STDMETHOD(InitializeFromBitmap)(IWICBitmapSource*, UINT, BOOL) override { return E_NOTIMPL; }
    STDMETHOD(InitializeFromPalette)(IWICPalette* other) override {
        if (!other) return E_INVALIDARG;
        UINT count = 0;
        if (HRESULT hr = other->GetColorCount(&count); FAILED(hr)) return hr;
        if (count > kMaxPaletteColours) return E_INVALIDARG;
        std::vector<WICColor> colours(count);
        UINT got = 0;
        if (HRESULT hr = other->GetColors(count, colours.data(), &got); FAILED(hr)) return hr;
        colours.resize(got);
        WICBitmapPaletteType type = WICBitmapPaletteTypeCustom;
        other->GetType(&type);
        m_colours = std::move(colours);
        m_type = type;
        return S_OK;
    }
    STDMETHOD(GetType)(WICBitmapPaletteType* type) override {
        if (!type) return E_INVALIDARG;
        *type = m_type;
        return S_OK;
    }
    STDMETHOD(GetColorCount)(UINT* count) override {
        if (!count) return E_INVALIDARG;
        *count = UINT(m_colours.size());
        return S_OK;
    }
    STDMETHOD(GetColors)(UINT count, WICColor* colours, UINT* actual) override {
        if (!colours || !actual) return E_INVALIDARG;
        const UINT n = std::min<UINT>(count, UINT(m_colours.size()));
        std::copy(m_colours.begin(), m_colours.begin() + n, colours);
        *actual = n;
        return S_OK;
    }
    STDMETHOD(IsBlackWhite)(BOOL* r) override {
        if (!r) return E_INVALIDARG;
        *r = m_type == WICBitmapPaletteTypeFixedBW;
        return S_OK;
    }
    STDMETHOD(IsGrayscale)(BOOL* r) override {
        if (!r) return E_INVALIDARG;
        bool grey = true;
        for (WICColor c : m_colours) grey = grey && ((c >> 16) & 0xFF) == ((c >> 8) & 0xFF) && ((c >> 8) & 0xFF) == (c & 0xFF);
        *r = grey;
        return S_OK;
    }
    STDMETHOD(HasAlpha)(BOOL* r) override {
        if (!r) return E_INVALIDARG;
        bool alpha = false;
        for (WICColor c : m_colours) alpha = alpha || (c >> 24) != 0xFF;
        *r = alpha;
        return S_OK;
    }

private:
    std::vector<WICColor> m_colours;
    WICBitmapPaletteType m_type = WICBitmapPaletteTypeCustom;
};

}  // namespace

HRESULT CreatePaletteObject(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    return HandOut(new CPalette(), riid, ppv);
}

}  // namespace kav::imaging
