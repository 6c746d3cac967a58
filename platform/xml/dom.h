// xml-private: the COM side of the area. The tree a document and its nodes share, the base every
// node object is built on, and the factories and helpers of dom.cpp. Included by the area only.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com/unknownimpl.h"
#include "xml/internal.h"
#include "xml/xml.h"

namespace kav::xml {

// Deepest tree appendChild builds: libxml2's own parse depth limit, so copies and saves of any
// tree the area holds stay within what a parsed one needs.
constexpr size_t kMaxTreeDepth = 256;

// One libxml2 tree and the nodes cut out of it. Shared by the document object and every node,
// list and copy handed out from it; freed with the last of them.
//
// A transform's result is a lazy copy: it reads its source's tree until either side needs a tree
// of its own (the result is read or changed, the source is changed), and only then copies it.
// The identity transform followed by save, the store data file's use, so never copies the
// tree (measured: the copy of a 1.3 MB document cost more than libxml2's whole save).
struct CDocState {
    explicit CDocState(xmlDocPtr d);
    // A lazy copy of `node` (the document node or an element) of `source`.
    CDocState(std::shared_ptr<CDocState> source, xmlNodePtr node);
    ~CDocState();
    CDocState(const CDocState&) = delete;
    CDocState& operator=(const CDocState&) = delete;
    // An unlinked node of this tree: kept until the tree goes, freed then unless relinked.
    void Orphan(xmlNodePtr n);
    static std::shared_ptr<CDocState> Empty();

    // This state's own tree, copied from the source first when still lazy; null when out of memory.
    xmlDocPtr Tree();
    // Every change of the tree calls this first: lazy copies of it take their copy now.
    void BeforeChange();
    // The whole tree save writes: the source's while still a lazy copy of a whole document.
    xmlDocPtr TreeToWrite();

    bool indentOnSave = false;  // set by the identity transform's indent="yes"

private:
    xmlDocPtr m_doc = nullptr;
    std::vector<xmlNodePtr> m_orphans;
    std::shared_ptr<CDocState> m_source;  // set while a lazy copy
    xmlNodePtr m_sourceNode = nullptr;
    std::vector<std::weak_ptr<CDocState>> m_lazyCopies;  // lazy copies reading this tree
    std::weak_ptr<CDocState> m_self;

    friend std::shared_ptr<CDocState> MakeLazyCopy(const std::shared_ptr<CDocState>& source, xmlNodePtr node);
};

std::shared_ptr<CDocState> MakeLazyCopy(const std::shared_ptr<CDocState>& source, xmlNodePtr node);

class CDocument;
class CSchemaCache;

// What the area reads behind its own COM objects (QueryInterface with kIID_XmlObject).
struct CXmlObject {
    virtual void ReleaseObject() = 0;
    virtual xmlNodePtr XmlNode() { return nullptr; }
    virtual std::shared_ptr<CDocState> XmlState() { return nullptr; }
    virtual CDocument* AsDocument() { return nullptr; }
    virtual CSchemaCache* AsSchemaCache() { return nullptr; }

protected:
    ~CXmlObject() = default;
};

extern const IID kIID_XmlObject;

// The area's object behind an interface pointer or a VARIANT holding one; null for others.
// No reference is added: the caller's pointer keeps it alive.
CXmlObject* ObjectOf(IUnknown* unk);
CXmlObject* ObjectOfVariant(const VARIANT& v);

// Sets the thread's error object (source, description) and returns hr.
HRESULT RaiseError(HRESULT hr, const char16_t* source, const std::u16string& description);
HRESULT PutBstr(const std::u16string& s, BSTR* out);
// A node's name and text straight into a BSTR: the walk of a data file asks for both on every
// node, and most are ASCII in one piece.
HRESULT PutNodeName(xmlNodePtr node, BSTR* out);
HRESULT PutNodeText(xmlNodePtr node, BSTR* out);
std::u16string BstrText(BSTR b);
// The BSTR's characters where they lie: for a text converted at once, no copy of its own.
std::u16string_view BstrView(BSTR b);

HRESULT ReadDocumentFile(const std::u16string& path, std::string& bytes);
// Size of each write of a saved document.
constexpr size_t kWriteChunkBytes = 256u << 10;
// Writes what `produce` hands its sink to a new file, then renames it over `path`.
HRESULT WriteDocumentFile(const std::u16string& path, const std::function<bool(const TextSink&)>& produce);
std::u16string FolderOf(const std::u16string& path);

IXMLDOMNode* MakeNode(const std::shared_ptr<CDocState>& state, xmlNodePtr node);
IXMLDOMNodeList* MakeNodeList(const std::shared_ptr<CDocState>& state, std::vector<xmlNodePtr> nodes);
IXMLDOMParseError* MakeParseError(const ParseFailure& failure);

std::vector<xmlNodePtr> ElementsByTagName(xmlNodePtr under, const std::u16string& name);
std::vector<xmlNodePtr> ChildrenOf(xmlNodePtr parent);
HRESULT SetText(CDocState& state, xmlNodePtr node, std::u16string_view text);
HRESULT AppendChild(CDocState& state, xmlNodePtr parent, xmlNodePtr child);
// The identity transform of `node` (of `source`'s tree) into the document `output` holds.
HRESULT TransformIdentity(CXmlObject* source, xmlNodePtr node, IXMLDOMNode* stylesheet, const VARIANT& output);
DOMNodeType NodeTypeOf(xmlNodePtr n);

constexpr const char16_t* kDocumentSource = u"XML document";
constexpr const char16_t* kSchemaCacheSource = u"XML schema cache";

#define KAV_XML_NO_DISPATCH                                                                            \
    STDMETHOD(GetTypeInfoCount)(UINT * n) override {                                                   \
        if (n) *n = 0;                                                                                 \
        return S_OK;                                                                                   \
    }                                                                                                  \
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }                     \
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }    \
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { \
        return E_NOTIMPL; }

// The IXMLDOMNode half of the element and document objects. Base is the most derived interface
// (IXMLDOMElement or IXMLDOMDocument2), kMore the ids between IXMLDOMNode and Base; the object
// answers for them, IXMLDOMNode, IDispatch, ISupportErrorInfo and the area's own id.
template <class Base, const IID&... kMore>
class NodeBase : public com::CUnknownImpl<com::Exposes<Base, IID_IDispatch, IID_IXMLDOMNode, kMore...>,
                                          com::Exposes<ISupportErrorInfo, IID_ISupportErrorInfo>,
                                          com::Exposes<CXmlObject, kIID_XmlObject>> {
public:
    void ReleaseObject() override { this->Release(); }
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID) override { return S_OK; }
    KAV_XML_NO_DISPATCH

    STDMETHOD(get_nodeName)(BSTR* name) override { return PutNodeName(this->XmlNode(), name); }
    STDMETHOD(get_nodeType)(DOMNodeType* type) override {
        if (!type) return E_POINTER;
        *type = NodeTypeOf(this->XmlNode());
        return S_OK;
    }
    STDMETHOD(get_childNodes)(IXMLDOMNodeList** list) override {
        if (!list) return E_POINTER;
        *list = MakeNodeList(this->XmlState(), ChildrenOf(this->XmlNode()));
        return S_OK;
    }
    STDMETHOD(get_firstChild)(IXMLDOMNode** child) override {
        if (!child) return E_POINTER;
        xmlNodePtr first = this->XmlNode()->children;
        *child = first ? MakeNode(this->XmlState(), first) : nullptr;
        return first ? S_OK : S_FALSE;
    }
    // A walk of a node's children without a list: the list holds every child's pointer at once.
    STDMETHOD(get_nextSibling)(IXMLDOMNode** sibling) override {
        if (!sibling) return E_POINTER;
        xmlNodePtr self = this->XmlNode();
        xmlNodePtr next = self->type == XML_DOCUMENT_NODE ? nullptr : self->next;
        *sibling = next ? MakeNode(this->XmlState(), next) : nullptr;
        return next ? S_OK : S_FALSE;
    }
    STDMETHOD(removeChild)(IXMLDOMNode* child, IXMLDOMNode** oldChild) override {
        if (oldChild) *oldChild = nullptr;
        CXmlObject* obj = ObjectOf(child);
        if (!obj || obj->XmlState() != this->XmlState() || !obj->XmlNode() ||
            obj->XmlNode()->parent != this->XmlNode())
            return RaiseError(E_INVALIDARG, kDocumentSource, u"The node passed to removeChild is not a child of this node.");
        xmlNodePtr c = obj->XmlNode();
        this->XmlState()->BeforeChange();
        xmlUnlinkNode(c);
        this->XmlState()->Orphan(c);
        if (oldChild) {
            child->AddRef();
            *oldChild = child;
        }
        return S_OK;
    }
    STDMETHOD(appendChild)(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) override {
        if (outNewChild) *outNewChild = nullptr;
        CXmlObject* obj = ObjectOf(newChild);
        if (!obj || obj->XmlState() != this->XmlState() || !obj->XmlNode())
            return RaiseError(E_INVALIDARG, kDocumentSource, u"The node to append does not belong to this document.");
        HRESULT hr = AppendChild(*this->XmlState(), this->XmlNode(), obj->XmlNode());
        if (FAILED(hr)) return hr;
        if (outNewChild) {
            newChild->AddRef();
            *outNewChild = newChild;
        }
        return S_OK;
    }
    STDMETHOD(get_text)(BSTR* text) override { return PutNodeText(this->XmlNode(), text); }
    STDMETHOD(put_text)(BSTR text) override {
        HRESULT hr = SetText(*this->XmlState(), this->XmlNode(), BstrView(text));
        return FAILED(hr) ? RaiseError(hr, kDocumentSource, u"The text of this node cannot be set.") : hr;
    }
    STDMETHOD(transformNodeToObject)(IXMLDOMNode* stylesheet, VARIANT outputObject) override {
        return TransformIdentity(this, this->XmlNode(), stylesheet, outputObject);
    }

protected:
    ~NodeBase() override = default;
};

}  // namespace kav::xml
