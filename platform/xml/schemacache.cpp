// The XML schema cache 6.0 and the area's boot step, which makes it and the DOM 6.0 document
// built-in classes.
#include <mutex>

#include "core/text.h"
#include "xml/boot.h"
#include "xml/schemacache.h"

extern "C" const CLSID CLSID_XMLSchemaCache60 = {
    0x88D96A07, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
extern "C" const IID IID_IXMLDOMSchemaCollection = {
    0x373984C8, 0xB845, 0x449B, {0x91, 0xE7, 0x45, 0xAC, 0x83, 0x03, 0x6A, 0xDE}};
extern "C" const IID IID_IXMLDOMSchemaCollection2 = {
    0x50EA08B0, 0xDD1B, 0x4664, {0x9A, 0x50, 0xC2, 0xF4, 0x0F, 0x4B, 0xD7, 0x9A}};

namespace kav::xml {
namespace {

HRESULT Refuse(HRESULT hr, const std::u16string& why) {
    return RaiseError(hr, kSchemaCacheSource, why);
}

std::u16string Where(const ParseFailure& f) {
    return f.line ? u" (line " + Utf8ToUtf16(std::to_string(f.line)) + u", position " +
                        Utf8ToUtf16(std::to_string(f.linepos)) + u")"
                  : std::u16string();
}

// The schema document itself: a copy of a loaded document's tree, or a file read and parsed
// with the same rules as any document.
xmlDocPtr SchemaDocument(const VARIANT& var, ParseFailure& f) {
    if (var.vt == VT_BSTR) {
        std::string bytes;
        HRESULT hr = ReadDocumentFile(BstrText(var.bstrVal), bytes);
        if (FAILED(hr)) {
            f.code = hr;
            f.reason = u"The schema file <" + BstrText(var.bstrVal) + u"> could not be read.";
            return nullptr;
        }
        return ParseDocument(bytes, ParseOptions{}, f);
    }
    CXmlObject* obj = ObjectOfVariant(var);
    if (!obj || !obj->AsDocument()) {
        f.code = E_INVALIDARG;
        f.reason = u"add takes a schema document or a schema file's path.";
        return nullptr;
    }
    xmlDocPtr source = obj->XmlState()->Tree();
    if (!source || !xmlDocGetRootElement(source)) {
        f.code = E_FAIL;
        f.reason = u"The schema document is empty.";
        return nullptr;
    }
    xmlDocPtr copy = xmlCopyDoc(source, 1);
    if (!copy) f.code = E_OUTOFMEMORY;
    return copy;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CSchemaCache::add(BSTR namespaceURI, VARIANT var) {
    std::string ns = ToUtf8(BstrText(namespaceURI));
    bool replaces = false;
    for (const auto& s : m_schemas) replaces = replaces || s->targetNamespace == ns;
    if (!replaces && m_schemas.size() >= kMaxSchemas)
        return Refuse(E_FAIL, u"The schema cache holds as many schemas as it takes.");
    ParseFailure f;
    xmlDocPtr doc = SchemaDocument(var, f);
    std::shared_ptr<CompiledSchema> schema = doc ? CompileSchema(doc, f) : nullptr;
    if (!schema) return Refuse(f.code, u"The schema could not be added: " + f.reason + Where(f));
    if (schema->targetNamespace != ns)
        return Refuse(E_FAIL, u"The namespace <" + Utf8ToUtf16(ns) + u"> is not the schema's target namespace <" +
                                  Utf8ToUtf16(schema->targetNamespace) + u">.");
    std::erase_if(m_schemas, [&](const std::shared_ptr<CompiledSchema>& s) { return s->targetNamespace == ns; });
    m_schemas.push_back(std::move(schema));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSchemaCache::get_length(long* length) {
    if (!length) return E_POINTER;
    *length = static_cast<long>(m_schemas.size());
    return S_OK;
}

HRESULT CreateSchemaCache(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    auto* cache = new CSchemaCache();
    HRESULT hr = cache->QueryInterface(riid, ppv);
    cache->Release();
    return hr;
}

DWORD OnBoot(core::CMachine&) {
    static std::once_flag once;
    std::call_once(once, [] {
        EnsureLibraryPolicy();
        com::RegisterBuiltinClass(CLSID_DOMDocument60, CreateDocument);
        com::RegisterBuiltinClass(CLSID_XMLSchemaCache60, CreateSchemaCache);
    });
    return ERROR_SUCCESS;
}

}  // namespace kav::xml
