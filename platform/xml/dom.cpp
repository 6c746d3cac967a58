// The DOM 6.0 document, its nodes, node lists and parse error objects over a libxml2 tree, and
// the files the document reads and writes through the files area with the caller's identity.
// Nodes handed out keep their document's tree alive; a node taken out of the tree (removeChild,
// an element not yet appended, children replaced by put_text) lives until the tree goes, so a
// pointer the caller still holds never dangles.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/text.h"
#include "files/files.h"
#include "xml/dom.h"
#include "xml/internal.h"
#include "xml/xml.h"

extern "C" const CLSID CLSID_DOMDocument60 = {
    0x88D96A05, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
extern "C" const IID IID_IXMLDOMNode = {0x2933BF80, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
extern "C" const IID IID_IXMLDOMDocument = {
    0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
extern "C" const IID IID_IXMLDOMNodeList = {
    0x2933BF82, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
extern "C" const IID IID_IXMLDOMElement = {
    0x2933BF86, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
extern "C" const IID IID_IXMLDOMDocument2 = {
    0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
extern "C" const IID IID_IXMLDOMParseError = {
    0x3EFAA426, 0x272F, 0x11D2, {0x83, 0x6F, 0x00, 0x00, 0xF8, 0x7A, 0x77, 0x82}};

namespace kav::xml {

// Private interface id: lets the area recognise its own objects behind an IUnknown.
const IID kIID_XmlObject = {0x6B1F3A52, 0x0C4D, 0x4E8A, {0x9A, 0x61, 0x3C, 0x52, 0x7E, 0x10, 0xD4, 0x29}};

CDocState::CDocState(xmlDocPtr d) : m_doc(d) {}

CDocState::CDocState(std::shared_ptr<CDocState> source, xmlNodePtr node)
    : m_source(std::move(source)), m_sourceNode(node) {}

CDocState::~CDocState() {
    // Orphans go first: their names may live in the document's dictionary.
    // An orphan appended below another that was removed later goes with that one's subtree, so
    // the roots are all found before the first is freed.
    std::sort(m_orphans.begin(), m_orphans.end());
    m_orphans.erase(std::unique(m_orphans.begin(), m_orphans.end()), m_orphans.end());
    std::erase_if(m_orphans, [](xmlNodePtr n) { return n->parent != nullptr; });
    for (xmlNodePtr n : m_orphans) xmlFreeNode(n);
    if (m_doc) xmlFreeDoc(m_doc);
}

void CDocState::Orphan(xmlNodePtr n) {
    m_orphans.push_back(n);
}

std::shared_ptr<CDocState> MakeLazyCopy(const std::shared_ptr<CDocState>& source, xmlNodePtr node) {
    auto copy = std::make_shared<CDocState>(source, node);
    copy->m_self = copy;
    std::erase_if(source->m_lazyCopies, [](const std::weak_ptr<CDocState>& w) { return w.expired(); });
    source->m_lazyCopies.push_back(copy);
    return copy;
}

xmlDocPtr CDocState::Tree() {
    if (m_doc || !m_source) return m_doc;
    xmlDocPtr copy = nullptr;
    if (m_sourceNode->type == XML_DOCUMENT_NODE) {
        copy = xmlCopyDoc(reinterpret_cast<xmlDocPtr>(m_sourceNode), 1);
    } else {
        copy = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
        xmlNodePtr root = copy ? xmlDocCopyNode(m_sourceNode, copy, 1) : nullptr;
        if (root) {
            xmlDocSetRootElement(copy, root);
        } else if (copy) {
            xmlFreeDoc(copy);
            copy = nullptr;
        }
    }
    if (!copy) return nullptr;
    m_doc = copy;
    m_source.reset();
    m_sourceNode = nullptr;
    return m_doc;
}

void CDocState::BeforeChange() {
    for (auto& weak : m_lazyCopies)
        if (auto copy = weak.lock()) copy->Tree();
    m_lazyCopies.clear();
}

xmlDocPtr CDocState::TreeToWrite() {
    if (!m_doc && m_source && m_sourceNode->type == XML_DOCUMENT_NODE)
        return reinterpret_cast<xmlDocPtr>(m_sourceNode);
    return Tree();
}

// A new document keeps its element names in a dictionary, as a parsed one does: a document built
// element by element (a data file of 10,000 values has 40,000) then holds each name once instead
// of a copy per element.
std::shared_ptr<CDocState> CDocState::Empty() {
    xmlDocPtr d = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    if (!d) return nullptr;
    d->dict = xmlDictCreate();
    if (!d->dict) {
        xmlFreeDoc(d);
        return nullptr;
    }
    return std::make_shared<CDocState>(d);
}

HRESULT RaiseError(HRESULT hr, const char16_t* source, const std::u16string& description) {
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&create))) {
        std::u16string src = source, desc = description;
        create->SetSource(src.data());
        create->SetDescription(desc.data());
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
            SetErrorInfo(0, info);
            info->Release();
        }
        create->Release();
    }
    return hr;
}

HRESULT PutBstr(const std::u16string& s, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

namespace {

// ASCII text widened into its BSTR at once; anything else through the UTF-16 conversion.
HRESULT PutUtf8(const xmlChar* text, BSTR* out) {
    if (!out) return E_POINTER;
    const char* s = text ? reinterpret_cast<const char*>(text) : "";
    size_t n = 0;
    bool ascii = true;
    for (; s[n]; ++n) ascii = ascii && static_cast<unsigned char>(s[n]) < 0x80;
    if (!ascii) return PutBstr(Utf8ToUtf16(std::string_view(s, n)), out);
    *out = SysAllocStringLen(nullptr, static_cast<UINT>(n));
    if (!*out) return E_OUTOFMEMORY;
    for (size_t i = 0; i < n; ++i) (*out)[i] = static_cast<char16_t>(s[i]);
    return S_OK;
}

}  // namespace

HRESULT PutNodeName(xmlNodePtr node, BSTR* out) {
    if (node->type == XML_ELEMENT_NODE && !(node->ns && node->ns->prefix)) return PutUtf8(node->name, out);
    return PutBstr(NodeName(node), out);
}

HRESULT PutNodeText(xmlNodePtr node, BSTR* out) {
    switch (node->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            return PutUtf8(node->content, out);
        case XML_ELEMENT_NODE: {
            xmlNodePtr only = node->children;
            if (!only) return PutUtf8(nullptr, out);
            if (only == node->last && (only->type == XML_TEXT_NODE || only->type == XML_CDATA_SECTION_NODE))
                return PutUtf8(only->content, out);
            break;
        }
        default:
            break;
    }
    return PutBstr(NodeText(node), out);
}

std::u16string BstrText(BSTR b) {
    return b ? std::u16string(b, SysStringLen(b)) : std::u16string();
}

std::u16string_view BstrView(BSTR b) {
    return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view();
}

CXmlObject* ObjectOf(IUnknown* unk) {
    CXmlObject* obj = nullptr;
    if (!unk || FAILED(unk->QueryInterface(kIID_XmlObject, reinterpret_cast<void**>(&obj)))) return nullptr;
    obj->ReleaseObject();  // the caller's own reference keeps it alive
    return obj;
}

CXmlObject* ObjectOfVariant(const VARIANT& v) {
    if ((v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) && v.punkVal) return ObjectOf(v.punkVal);
    return nullptr;
}

// ---- Files through the files area -----------------------------------------------------------------

namespace {

struct HandleCloser {
    HANDLE h;
    ~HandleCloser() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

HRESULT LastErrorResult() {
    DWORD e = GetLastError();
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

}  // namespace

HRESULT ReadDocumentFile(const std::u16string& path, std::string& bytes) {
    HandleCloser f{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return LastErrorResult();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f.h, &size)) return LastErrorResult();
    if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > kMaxDocumentBytes)
        return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    bytes.resize(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD got = 0;
        if (!ReadFile(f.h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got, nullptr))
            return LastErrorResult();
        if (got == 0) break;
        done += got;
    }
    bytes.resize(done);
    return S_OK;
}

std::u16string FolderOf(const std::u16string& path) {
    size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

namespace {

// Creates a new file beside `path` ("~xml<process>-<n>.tmp") for writing. A name another save
// holds is passed over; a folder that refuses the create fails at once.
HRESULT CreateSiblingFile(const std::u16string& path, std::u16string& temp, HANDLE& file) {
    static std::atomic<unsigned> counter{0};
    const std::u16string folder = FolderOf(path);
    const std::u16string prefix = (folder.empty() ? std::u16string() : folder + u"\\") + u"~xml";
    const std::string process = std::to_string(GetCurrentProcessId()) + "-";
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string tail = process + std::to_string(counter.fetch_add(1) + 1) + ".tmp";
        temp = prefix + std::u16string(tail.begin(), tail.end());
        file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return S_OK;
        if (GetLastError() != ERROR_FILE_EXISTS) return LastErrorResult();
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
}

}  // namespace

// A new file beside the target, written and flushed, then renamed over it: a reader never sees
// a half-written document, and a failure leaves the old one as it was. The new file is made
// under a name of its own with CREATE_NEW, not reserved first: a reservation is a create and a
// close more, and a third of the cost of saving a small document.
HRESULT WriteDocumentFile(const std::u16string& path, const std::function<bool(const TextSink&)>& produce) {
    std::u16string temp;
    HandleCloser f{INVALID_HANDLE_VALUE};
    if (HRESULT made = CreateSiblingFile(path, temp, f.h); FAILED(made)) return made;
    HRESULT hr = S_OK;
    // The text goes out in large writes as it is made, never whole in memory.
    std::vector<char> chunk;
    chunk.reserve(kWriteChunkBytes);
    auto flush = [&] {
        size_t done = 0;
        while (SUCCEEDED(hr) && done < chunk.size()) {
            DWORD wrote = 0;
            if (!WriteFile(f.h, chunk.data() + done, static_cast<DWORD>(chunk.size() - done), &wrote, nullptr))
                hr = LastErrorResult();
            done += wrote;
        }
        chunk.clear();
        return SUCCEEDED(hr);
    };
    TextSink sink = [&](const char* p, size_t n) {
        if (chunk.size() + n > kWriteChunkBytes && !flush()) return false;
        if (n >= kWriteChunkBytes) {
            chunk.assign(p, p + n);
            return flush();
        }
        chunk.insert(chunk.end(), p, p + n);
        return true;
    };
    if (SUCCEEDED(hr) && !produce(sink) && SUCCEEDED(hr)) hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) flush();
    if (SUCCEEDED(hr) && !FlushFileBuffers(f.h)) hr = LastErrorResult();
    CloseHandle(f.h);
    f.h = INVALID_HANDLE_VALUE;
    if (SUCCEEDED(hr) && !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        hr = LastErrorResult();
    if (FAILED(hr)) DeleteFileW(temp.c_str());
    return hr;
}

// ---- Node lists and parse errors ------------------------------------------------------------------

namespace {

class CNodeList final
    : public com::CUnknownImpl<com::Exposes<IXMLDOMNodeList, IID_IDispatch, IID_IXMLDOMNodeList>> {
public:
    CNodeList(std::shared_ptr<CDocState> state, std::vector<xmlNodePtr> nodes)
        : m_state(std::move(state)), m_nodes(std::move(nodes)) {}

    KAV_XML_NO_DISPATCH
    STDMETHOD(get_item)(long index, IXMLDOMNode** item) override {
        if (!item) return E_POINTER;
        *item = nullptr;
        if (index < 0 || static_cast<size_t>(index) >= m_nodes.size()) return S_FALSE;
        *item = MakeNode(m_state, m_nodes[static_cast<size_t>(index)]);
        return *item ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHOD(get_length)(long* length) override {
        if (!length) return E_POINTER;
        *length = static_cast<long>(m_nodes.size());
        return S_OK;
    }
    STDMETHOD(nextNode)(IXMLDOMNode** item) override {
        if (!item) return E_POINTER;
        if (m_next >= m_nodes.size()) {
            *item = nullptr;
            return S_FALSE;
        }
        *item = MakeNode(m_state, m_nodes[m_next++]);
        return *item ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHOD(reset)() override {
        m_next = 0;
        return S_OK;
    }

private:
    std::shared_ptr<CDocState> m_state;
    std::vector<xmlNodePtr> m_nodes;
    size_t m_next = 0;
};

class CParseError final
    : public com::CUnknownImpl<com::Exposes<IXMLDOMParseError, IID_IDispatch, IID_IXMLDOMParseError>> {
public:
    explicit CParseError(ParseFailure f) : m_failure(std::move(f)) {}

    KAV_XML_NO_DISPATCH
    STDMETHOD(get_errorCode)(long* code) override {
        if (!code) return E_POINTER;
        *code = static_cast<long>(m_failure.code);
        return m_failure.Failed() ? S_OK : S_FALSE;
    }
    STDMETHOD(get_reason)(BSTR* reason) override { return PutBstr(m_failure.reason, reason); }
    STDMETHOD(get_line)(long* line) override {
        if (!line) return E_POINTER;
        *line = m_failure.line;
        return S_OK;
    }
    STDMETHOD(get_linepos)(long* pos) override {
        if (!pos) return E_POINTER;
        *pos = m_failure.linepos;
        return S_OK;
    }

private:
    ParseFailure m_failure;
};

}  // namespace

IXMLDOMNodeList* MakeNodeList(const std::shared_ptr<CDocState>& state, std::vector<xmlNodePtr> nodes) {
    return new CNodeList(state, std::move(nodes));
}

IXMLDOMParseError* MakeParseError(const ParseFailure& failure) {
    return new CParseError(failure);
}

// ---- Tree operations shared by nodes and the document ------------------------------------------------

std::vector<xmlNodePtr> ElementsByTagName(xmlNodePtr under, const std::u16string& name) {
    std::vector<xmlNodePtr> found;
    bool all = name == u"*";
    std::string qname = ToUtf8(name);
    std::string prefix, local = qname;
    if (size_t colon = qname.find(':'); colon != std::string::npos) {
        prefix = qname.substr(0, colon);
        local = qname.substr(colon + 1);
    }
    auto matches = [&](xmlNodePtr n) {
        if (all) return true;
        if (std::strcmp(reinterpret_cast<const char*>(n->name), local.c_str()) != 0) return false;
        const char* p = n->ns && n->ns->prefix ? reinterpret_cast<const char*>(n->ns->prefix) : "";
        return prefix == p;
    };
    // Document order without recursion: down first, then along, then back up.
    xmlNodePtr n = under->children;
    while (n) {
        if (n->type == XML_ELEMENT_NODE) {
            if (matches(n)) found.push_back(n);
            if (n->children) {
                n = n->children;
                continue;
            }
        }
        while (n && !n->next && n != under) n = n->parent;
        if (!n || n == under) break;
        n = n->next;
    }
    return found;
}

// Counted first, so the list takes one allocation: a data file's walk asks for every element's.
std::vector<xmlNodePtr> ChildrenOf(xmlNodePtr parent) {
    size_t count = 0;
    for (xmlNodePtr c = parent->children; c; c = c->next) ++count;
    std::vector<xmlNodePtr> out;
    out.reserve(count);
    for (xmlNodePtr c = parent->children; c; c = c->next) out.push_back(c);
    return out;
}

bool IsAncestorOrSelf(xmlNodePtr candidate, xmlNodePtr of) {
    for (xmlNodePtr n = of; n; n = n->parent)
        if (n == candidate) return true;
    return false;
}

// Links `child` (already unlinked) as the last child of `parent` by hand: libxml2's own append
// merges adjacent text nodes and frees one, which would leave a caller's node dangling.
void LinkLast(xmlNodePtr parent, xmlNodePtr child) {
    child->parent = parent;
    child->next = nullptr;
    child->prev = parent->last;
    if (parent->last)
        parent->last->next = child;
    else
        parent->children = child;
    parent->last = child;
}

HRESULT SetText(CDocState& state, xmlNodePtr node, std::u16string_view text) {
    std::string utf8 = ToUtf8(text);
    state.BeforeChange();
    if (node->type == XML_ELEMENT_NODE) {
        for (xmlNodePtr c = node->children; c;) {
            xmlNodePtr next = c->next;
            xmlUnlinkNode(c);
            state.Orphan(c);
            c = next;
        }
        if (utf8.empty()) return S_OK;
        xmlNodePtr t = xmlNewDocTextLen(state.Tree(), reinterpret_cast<const xmlChar*>(utf8.data()),
                                        static_cast<int>(utf8.size()));
        if (!t) return E_OUTOFMEMORY;
        LinkLast(node, t);
        return S_OK;
    }
    if (node->type == XML_TEXT_NODE || node->type == XML_COMMENT_NODE || node->type == XML_CDATA_SECTION_NODE) {
        xmlNodeSetContentLen(node, reinterpret_cast<const xmlChar*>(utf8.data()), static_cast<int>(utf8.size()));
        return S_OK;
    }
    return E_FAIL;
}

}  // namespace kav::xml

namespace kav::xml {
namespace {

size_t DepthOf(xmlNodePtr n) {
    size_t depth = 0;
    for (; n && n->type != XML_DOCUMENT_NODE; n = n->parent) ++depth;
    return depth;
}

size_t HeightOf(xmlNodePtr top) {
    size_t height = 0, depth = 1;
    xmlNodePtr n = top;
    while (n) {
        height = std::max(height, depth);
        if (n->children && n->type == XML_ELEMENT_NODE) {
            n = n->children;
            ++depth;
            continue;
        }
        while (n && n != top && !n->next) {
            n = n->parent;
            --depth;
        }
        if (!n || n == top) break;
        n = n->next;
    }
    return height;
}

bool CanHoldChildren(xmlNodePtr n) {
    return n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE;
}

bool CanBeChild(xmlNodePtr parent, xmlNodePtr child) {
    switch (child->type) {
        case XML_ELEMENT_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            return true;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            return parent->type == XML_ELEMENT_NODE;
        default:
            return false;
    }
}

}  // namespace

HRESULT AppendChild(CDocState& state, xmlNodePtr parent, xmlNodePtr child) {
    if (!CanHoldChildren(parent) || !CanBeChild(parent, child))
        return RaiseError(E_INVALIDARG, kDocumentSource, u"This node cannot take the node to append as a child.");
    if (IsAncestorOrSelf(child, parent))
        return RaiseError(E_INVALIDARG, kDocumentSource, u"A node cannot be appended below itself.");
    if (parent->type == XML_DOCUMENT_NODE && child->type == XML_ELEMENT_NODE) {
        xmlNodePtr root = xmlDocGetRootElement(state.Tree());
        if (root && root != child)
            return RaiseError(E_FAIL, kDocumentSource, u"The document already has a top level element.");
    }
    if (DepthOf(parent) + HeightOf(child) > kMaxTreeDepth)
        return RaiseError(E_FAIL, kDocumentSource, u"The tree would be deeper than the document accepts.");
    state.BeforeChange();
    xmlUnlinkNode(child);
    LinkLast(parent, child);
    return S_OK;
}

DOMNodeType NodeTypeOf(xmlNodePtr n) {
    switch (n->type) {
        case XML_ELEMENT_NODE:
            return NODE_ELEMENT;
        case XML_ATTRIBUTE_NODE:
            return NODE_ATTRIBUTE;
        case XML_TEXT_NODE:
            return NODE_TEXT;
        case XML_CDATA_SECTION_NODE:
            return NODE_CDATA_SECTION;
        case XML_ENTITY_REF_NODE:
            return NODE_ENTITY_REFERENCE;
        case XML_ENTITY_NODE:
            return NODE_ENTITY;
        case XML_PI_NODE:
            return NODE_PROCESSING_INSTRUCTION;
        case XML_COMMENT_NODE:
            return NODE_COMMENT;
        case XML_DOCUMENT_NODE:
            return NODE_DOCUMENT;
        case XML_DOCUMENT_TYPE_NODE:
        case XML_DTD_NODE:
            return NODE_DOCUMENT_TYPE;
        case XML_DOCUMENT_FRAG_NODE:
            return NODE_DOCUMENT_FRAGMENT;
        case XML_NOTATION_NODE:
            return NODE_NOTATION;
        default:
            return NODE_INVALID;
    }
}

}  // namespace kav::xml
