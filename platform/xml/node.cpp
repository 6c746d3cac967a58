// The node object: any node of a document's tree, answering IXMLDOMElement as well when it is an
// element (tag name, attributes by qualified name, elements below it by tag name).
#include "core/text.h"
#include "xml/dom.h"

namespace kav::xml {
namespace {

// Matches without building a joined string. For prefix "p" and name "id", "p:id" must have size 1
// + 1 + 2 = 4 before its parts are compared; that size test also keeps qname[plen] in range. An
// attribute without a prefix is compared by its name alone.
bool QualifiedNameIs(xmlAttrPtr a, const std::string& qname) {
    const char* name = reinterpret_cast<const char*>(a->name);
    if (!a->ns || !a->ns->prefix) return qname == name;
    const char* prefix = reinterpret_cast<const char*>(a->ns->prefix);
    size_t plen = std::strlen(prefix);
    return qname.size() == plen + 1 + std::strlen(name) && qname.compare(0, plen, prefix) == 0 &&
           qname[plen] == ':' && qname.compare(plen + 1, std::string::npos, name) == 0;
}

// Namespace declarations are attributes to the DOM ("xmlns", "xmlns:p"), nsDef entries to libxml2.
bool FindNamespaceDeclaration(xmlNodePtr element, const std::string& qname, std::string& value) {
    std::string prefix;
    if (qname == "xmlns")
        prefix.clear();
    else if (qname.rfind("xmlns:", 0) == 0)
        prefix = qname.substr(6);
    else
        return false;
    // Only declarations written on this element are searched, not those inherited from ancestors.
    // The default declaration has a null prefix, read as "" so that "xmlns" finds it.
    for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
        const char* p = ns->prefix ? reinterpret_cast<const char*>(ns->prefix) : "";
        if (prefix == p) {
            value = ns->href ? reinterpret_cast<const char*>(ns->href) : "";
            return true;
        }
    }
    return false;
}

bool FindAttribute(xmlNodePtr element, const std::string& qname, std::string& value) {
    for (xmlAttrPtr a = element->properties; a; a = a->next) {
        if (!QualifiedNameIs(a, qname)) continue;
        // The string is a fresh allocation, freed below once copied. A null result becomes "", so
        // an attribute with an empty value still counts as found.
        xmlChar* v = xmlNodeListGetString(element->doc, a->children, 1);
        value = v ? reinterpret_cast<const char*>(v) : "";
        xmlFree(v);
        return true;
    }
    return FindNamespaceDeclaration(element, qname, value);
}

// Attribute values arrive as text; numbers and booleans are written as their text.
bool VariantText(const VARIANT& v, std::u16string& out) {
    switch (v.vt) {
        case VT_BSTR:
            out = BstrText(v.bstrVal);
            return true;
        case VT_I4:
            out = Utf8ToUtf16(std::to_string(v.lVal));
            return true;
        case VT_I2:
            out = Utf8ToUtf16(std::to_string(v.iVal));
            return true;
        case VT_BOOL:
            // Any non-zero value is true, which covers VARIANT_TRUE, whose value is -1.
            out = v.boolVal ? u"true" : u"false";
            return true;
        default:
            return false;
    }
}

class CNode final : public NodeBase<IXMLDOMElement, IID_IXMLDOMElement> {
public:
    CNode(std::shared_ptr<CDocState> state, xmlNodePtr node) : m_state(std::move(state)), m_node(node) {}

    // Text and the other nodes that are no element are plain IXMLDOMNode.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        // One class serves every node type, so this test keeps callers from getting the element
        // interface on, say, an attribute, whose libxml2 struct has no properties or nsDef for
        // FindAttribute to read.
        if (riid == IID_IXMLDOMElement && m_node->type != XML_ELEMENT_NODE) return NoInterface(ppv);
        return NodeBase::QueryInterface(riid, ppv);
    }
    xmlNodePtr XmlNode() override { return m_node; }
    std::shared_ptr<CDocState> XmlState() override { return m_state; }

    STDMETHOD(get_tagName)(BSTR* tagName) override { return PutBstr(NodeName(m_node), tagName); }

    STDMETHOD(getAttribute)(BSTR name, VARIANT* value) override {
        if (!value) return E_POINTER;
        // This overwrites the variant without releasing what it held, so the caller must not pass
        // one that still owns a value.
        VariantInit(value);
        std::string v;
        if (!FindAttribute(m_node, ToUtf8(BstrText(name)), v)) {
            // S_FALSE passes a SUCCEEDED test, so callers tell a missing attribute by VT_NULL; an
            // empty one gives S_OK and a zero-length string.
            value->vt = VT_NULL;
            return S_FALSE;
        }
        std::u16string text = Utf8ToUtf16(v);
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return value->bstrVal ? S_OK : E_OUTOFMEMORY;
    }

    STDMETHOD(setAttribute)(BSTR name, VARIANT value) override {
        std::string qname = ToUtf8(BstrText(name));
        std::u16string text;
        if (qname.empty() || xmlValidateQName(reinterpret_cast<const xmlChar*>(qname.c_str()), 0) != 0)
            return RaiseError(E_INVALIDARG, kDocumentSource, u"The attribute name is not a valid XML name.");
        if (!VariantText(value, text))
            return RaiseError(E_INVALIDARG, kDocumentSource, u"The attribute value is not text.");
        std::string v = ToUtf8(text);
        // Runs after both argument checks and before the tree is touched, so a refused name or
        // value changes nothing.
        m_state->BeforeChange();
        // Replaces an existing value. If the prefix of "p:id" is not in scope, libxml2 stores
        // "p:id" as the plain name, which QualifiedNameIs still matches.
        if (!xmlSetProp(m_node, reinterpret_cast<const xmlChar*>(qname.c_str()),
                        reinterpret_cast<const xmlChar*>(v.c_str())))
            return RaiseError(E_OUTOFMEMORY, kDocumentSource, u"The attribute could not be set.");
        return S_OK;
    }

    STDMETHOD(getElementsByTagName)(BSTR tagName, IXMLDOMNodeList** list) override {
        if (!list) return E_POINTER;
        *list = MakeNodeList(m_state, ElementsByTagName(m_node, BstrText(tagName)));
        return S_OK;
    }

private:
    std::shared_ptr<CDocState> m_state;
    xmlNodePtr m_node;
};

}  // namespace

// Each call makes a new object, so two pointers to the same tree node can differ.
IXMLDOMNode* MakeNode(const std::shared_ptr<CDocState>& state, xmlNodePtr node) {
    auto* n = new CNode(state, node);
    return static_cast<IXMLDOMNode*>(static_cast<IXMLDOMElement*>(n));
}

}  // namespace kav::xml
