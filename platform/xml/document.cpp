// The DOM 6.0 document: loading a file or text through the hardened parse with the document's
// switches, the last parse error, the schema cache it validates against, building elements,
// the identity transform into another document and save.
#include "core/text.h"
#include "xml/dom.h"
#include "xml/schemacache.h"

namespace kav::xml {

class CDocument final : public NodeBase<IXMLDOMDocument2, IID_IXMLDOMDocument, IID_IXMLDOMDocument2> {
public:
    CDocument() : m_state(CDocState::Empty()) {}
    ~CDocument() override {
        if (m_schemas) m_schemas->Release();
    }
    bool Valid() const { return m_state != nullptr; }

    // The tree must be this document's own before any node of it is handed out or used.
    xmlNodePtr XmlNode() override { return reinterpret_cast<xmlNodePtr>(Tree()); }
    std::shared_ptr<CDocState> XmlState() override { return m_state; }
    CDocument* AsDocument() override { return this; }

    // The tree a transform made for this document; nodes handed out before keep the old one.
    void TakeTree(std::shared_ptr<CDocState> state, bool indent) {
        state->indentOnSave = indent;
        m_state = std::move(state);
        m_lastError = ParseFailure{};
    }

    STDMETHOD(get_documentElement)(IXMLDOMElement** element) override {
        if (!element) return E_POINTER;
        *element = nullptr;
        xmlDocPtr tree = Tree();
        if (!tree) return E_OUTOFMEMORY;
        xmlNodePtr root = xmlDocGetRootElement(tree);
        if (!root) return S_FALSE;
        IXMLDOMNode* node = MakeNode(m_state, root);
        HRESULT hr = node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(element));
        node->Release();
        return hr;
    }

    STDMETHOD(createElement)(BSTR tagName, IXMLDOMElement** element) override {
        if (!element) return E_POINTER;
        *element = nullptr;
        std::string name = ToUtf8(BstrView(tagName));
        if (name.empty() || xmlValidateQName(reinterpret_cast<const xmlChar*>(name.c_str()), 0) != 0)
            return RaiseError(E_INVALIDARG, kDocumentSource, u"The element name is not a valid XML name.");
        xmlDocPtr tree = Tree();
        if (!tree) return E_OUTOFMEMORY;
        xmlNodePtr n = xmlNewDocNode(tree, nullptr, reinterpret_cast<const xmlChar*>(name.c_str()), nullptr);
        if (!n) return E_OUTOFMEMORY;
        m_state->Orphan(n);
        IXMLDOMNode* node = MakeNode(m_state, n);
        HRESULT hr = node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(element));
        node->Release();
        return hr;
    }

    STDMETHOD(getElementsByTagName)(BSTR tagName, IXMLDOMNodeList** list) override {
        if (!list) return E_POINTER;
        *list = MakeNodeList(m_state, ElementsByTagName(XmlNode(), BstrText(tagName)));
        return S_OK;
    }

    STDMETHOD(load)(VARIANT source, VARIANT_BOOL* ok) override {
        if (ok) *ok = VARIANT_FALSE;
        if (source.vt != VT_BSTR)
            return RaiseError(E_INVALIDARG, kDocumentSource, u"load takes a file path.");
        std::u16string path = BstrText(source.bstrVal);
        std::string bytes;
        HRESULT hr = ReadDocumentFile(path, bytes);
        if (FAILED(hr)) {
            ParseFailure f;
            f.code = hr;
            f.reason = u"The file <" + path + u"> could not be read: " + SystemMessageText(static_cast<DWORD>(hr));
            return Loaded(nullptr, f, ok);
        }
        ParseFailure f;
        xmlDocPtr doc = ParseDocument(bytes, Options(FolderOf(path)), f);
        return Loaded(doc, f, ok);
    }

    STDMETHOD(loadXML)(BSTR text, VARIANT_BOOL* ok) override {
        if (ok) *ok = VARIANT_FALSE;
        ParseFailure f;
        xmlDocPtr doc = ParseText(BstrText(text), Options(std::u16string()), f);
        return Loaded(doc, f, ok);
    }

    STDMETHOD(get_parseError)(IXMLDOMParseError** error) override {
        if (!error) return E_POINTER;
        *error = MakeParseError(m_lastError);
        return S_OK;
    }

    STDMETHOD(get_async)(VARIANT_BOOL* v) override { return Get(m_async, v); }
    // Loads always complete before load returns; the switch is kept for callers that read it.
    STDMETHOD(put_async)(VARIANT_BOOL v) override { return Put(m_async, v); }
    STDMETHOD(get_validateOnParse)(VARIANT_BOOL* v) override { return Get(m_validateOnParse, v); }
    STDMETHOD(put_validateOnParse)(VARIANT_BOOL v) override { return Put(m_validateOnParse, v); }
    STDMETHOD(get_resolveExternals)(VARIANT_BOOL* v) override { return Get(m_resolveExternals, v); }
    // On: the document's own schema file is read. DTDs, entities and URLs stay refused either way.
    STDMETHOD(put_resolveExternals)(VARIANT_BOOL v) override { return Put(m_resolveExternals, v); }

    STDMETHOD(save)(VARIANT destination) override {
        if (destination.vt != VT_BSTR)
            return RaiseError(E_INVALIDARG, kDocumentSource, u"save takes a file path.");
        std::u16string path = BstrText(destination.bstrVal);
        xmlDocPtr doc = m_state->TreeToWrite();
        if (!doc) return RaiseError(E_OUTOFMEMORY, kDocumentSource, u"The document could not be written out.");
        bool indent = m_state->indentOnSave;
        HRESULT hr = WriteDocumentFile(path, [&](const TextSink& sink) { return SerializeDocument(doc, indent, sink); });
        if (FAILED(hr))
            return RaiseError(hr, kDocumentSource,
                              u"The document could not be saved to <" + path + u">: " +
                                  SystemMessageText(static_cast<DWORD>(hr)));
        return S_OK;
    }

    STDMETHOD(get_schemas)(VARIANT* schemas) override {
        if (!schemas) return E_POINTER;
        VariantInit(schemas);
        if (!m_schemas) {
            schemas->vt = VT_NULL;
            return S_OK;
        }
        schemas->vt = VT_DISPATCH;
        m_schemas->AddRef();
        schemas->pdispVal = m_schemas;
        return S_OK;
    }

    STDMETHOD(putref_schemas)(VARIANT schemas) override {
        IXMLDOMSchemaCollection* cache = nullptr;
        if (schemas.vt != VT_NULL && schemas.vt != VT_EMPTY) {
            CXmlObject* obj = ObjectOfVariant(schemas);
            if (!obj || !obj->AsSchemaCache())
                return RaiseError(E_INVALIDARG, kDocumentSource, u"schemas takes a schema cache.");
            cache = obj->AsSchemaCache()->Interface();
            cache->AddRef();
        }
        if (m_schemas) m_schemas->Release();
        m_schemas = cache;
        return S_OK;
    }

    STDMETHOD(validate)(IXMLDOMParseError** error) override {
        if (error) *error = nullptr;
        ParseFailure f;
        xmlDocPtr tree = Tree();
        if (!tree || !xmlDocGetRootElement(tree)) {
            f.code = E_FAIL;
            f.reason = u"The document has no top level element to validate.";
        } else if (!m_schemas) {
            f.code = E_FAIL;
            f.reason = u"No schema cache is attached to the document.";
        } else {
            ValidateTree(tree, SchemasOf(m_schemas), f);
        }
        if (error) *error = MakeParseError(f);
        return f.Failed() ? S_FALSE : S_OK;
    }

private:
    xmlDocPtr Tree() { return m_state->Tree(); }

    static HRESULT Get(bool flag, VARIANT_BOOL* out) {
        if (!out) return E_POINTER;
        *out = flag ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    static HRESULT Put(bool& flag, VARIANT_BOOL v) {
        flag = v != VARIANT_FALSE;
        return S_OK;
    }

    static const SchemaList& SchemasOf(IXMLDOMSchemaCollection* cache) {
        return ObjectOf(cache)->AsSchemaCache()->Schemas();
    }

    ParseOptions Options(std::u16string folder) const {
        ParseOptions o;
        o.validate = m_validateOnParse;
        o.resolveExternals = m_resolveExternals;
        o.schemas = m_schemas ? &SchemasOf(m_schemas) : nullptr;
        o.baseFolder = std::move(folder);
        o.readFile = ReadDocumentFile;
        return o;
    }

    // A failed load leaves the document empty, as DOM 6.0 does.
    HRESULT Loaded(xmlDocPtr doc, const ParseFailure& f, VARIANT_BOOL* ok) {
        m_lastError = f;
        m_state = doc ? std::make_shared<CDocState>(doc) : CDocState::Empty();
        if (!m_state) return E_OUTOFMEMORY;
        if (ok) *ok = doc ? VARIANT_TRUE : VARIANT_FALSE;
        return doc ? S_OK : S_FALSE;
    }

    std::shared_ptr<CDocState> m_state;
    ParseFailure m_lastError;
    // DOM 6.0's defaults.
    bool m_async = true;
    bool m_validateOnParse = true;
    bool m_resolveExternals = false;
    IXMLDOMSchemaCollection* m_schemas = nullptr;  // one reference held
};

HRESULT TransformIdentity(CXmlObject* source, xmlNodePtr node, IXMLDOMNode* stylesheet, const VARIANT& output) {
    CXmlObject* sheet = ObjectOf(stylesheet);
    bool indent = false;
    if (!sheet || !sheet->XmlState() || !IsIdentityStylesheet(sheet->XmlState()->Tree(), indent))
        return RaiseError(E_NOTIMPL, kDocumentSource, u"Only the identity style sheet is supported.");
    CXmlObject* out = ObjectOfVariant(output);
    if (!out || !out->AsDocument())
        return RaiseError(E_INVALIDARG, kDocumentSource, u"The transform's output must be a document.");
    if (node->type != XML_DOCUMENT_NODE && node->type != XML_ELEMENT_NODE)
        return RaiseError(E_INVALIDARG, kDocumentSource, u"Only a document or an element can be transformed.");
    out->AsDocument()->TakeTree(MakeLazyCopy(source->XmlState(), node), indent);
    return S_OK;
}

HRESULT CreateDocument(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto* doc = new CDocument();
    if (!doc->Valid()) {
        doc->Release();
        return E_OUTOFMEMORY;
    }
    HRESULT hr = doc->QueryInterface(riid, ppv);
    doc->Release();
    return hr;
}

}  // namespace kav::xml
