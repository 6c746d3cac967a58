// The XML DOM 6.0 subset on a booted machine: a table of documents (well-formed, broken, DTDs,
// external entities, schema locations as URL, relative and absolute file, schema violations,
// encodings) through load, with what each must and must not read; whitespace and comments as
// children; absent against empty attributes; identity-transform save reloading equal; nodes
// outliving their removal; raised errors with source and description.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "com/com.h"
#include "core/text.h"
#include "files/files.h"
#include "testing/machinetest.h"
#include "xml/internal.h"
#include "xml/xml.h"

using kav::testing::Narrow;

namespace {

template <class T>
struct ComPtr {
    T* p = nullptr;
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& o) noexcept : p(o.p) { o.p = nullptr; }
    ~ComPtr() { Reset(); }
    void Reset() {
        if (p) p->Release();
        p = nullptr;
    }
    T** operator&() {
        Reset();
        return &p;
    }
    void** Out() {
        Reset();
        return reinterpret_cast<void**>(&p);
    }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

struct Bstr {
    BSTR b;
    explicit Bstr(const std::u16string& s) : b(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
    ~Bstr() { SysFreeString(b); }
    operator BSTR() const { return b; }
};

std::string Take(BSTR b) {
    std::string s = b ? Narrow(std::u16string(b, SysStringLen(b))) : "<null>";
    SysFreeString(b);
    return s;
}

VARIANT PathVariant(const Bstr& path) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = path.b;
    return v;
}

VARIANT ObjectVariant(IUnknown* unk) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UNKNOWN;
    v.punkVal = unk;
    return v;
}

const char kSecret[] = "SECRET-CONTENT-4711";

const char kSchema[] = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="Defs">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="Group" maxOccurs="unbounded">
          <xs:complexType>
            <xs:attribute name="GUID" type="xs:string" use="required"/>
          </xs:complexType>
        </xs:element>
      </xs:sequence>
      <xs:anyAttribute processContents="skip" namespace="##other"/>
    </xs:complexType>
  </xs:element>
</xs:schema>
)";

std::string DefsWithLocation(const std::string& location, const std::string& body = "  <Group GUID=\"g1\"/>\n") {
    return "<?xml version=\"1.0\"?>\n<Defs xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:noNamespaceSchemaLocation=\"" +
           location + "\">\n" + body + "</Defs>\n";
}

std::string Utf16Le(const std::string& utf8, bool bom) {
    std::u16string w = kav::Utf8ToUtf16(utf8);
    std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
    for (char16_t c : w) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

// One document through load: the files the case lays down, the switches, and the verdict.
struct LoadCase {
    const char* name;
    std::string document;                    // written to C:\defs\doc.xml
    std::map<std::string, std::string> files;  // other files of the machine, by Windows path
    bool validate = false;
    bool resolveExternals = false;
    bool ok = true;
    HRESULT code = S_OK;        // expected parse error code when not ok; S_OK: any non-zero
    long line = 0;              // expected line when not ok (0: not checked)
    bool position = false;      // a position in the line is expected
    std::string reasonHas;      // part of the reason when not ok
    std::string rootText;       // the document element's text when ok
};

std::vector<LoadCase> LoadCases() {
    const std::map<std::string, std::string> schemaBeside = {{"C:\\defs\\defs.xsd", kSchema}};
    return {
        {"WellFormed", "<?xml version=\"1.0\"?>\n<Group>\n  <Object Guid=\"a\">text</Object>\n</Group>\n", {}, false,
         false, true, S_OK, 0, false, "", "text"},
        {"TagMismatch", "<Group>\n  <Object>\n</Group>\n", {}, false, false, false, E_FAIL, 3, true, "mismatch"},
        {"MissingSemicolon", "<a>\n x &amp b\n</a>", {}, false, false, false, kav::xml::kXmlMissingSemicolon, 2, true,
         ""},
        {"NoTopLevelElement", "<?xml version=\"1.0\"?>\n", {}, false, false, false, S_OK, 0, false, ""},
        {"InternalDtd", "<!DOCTYPE Group [<!ENTITY x \"y\">]>\n<Group>&x;</Group>", {}, false, false, false, E_FAIL,
         1, true, "DTD is prohibited"},
        {"ExternalEntityMachinePath",
         "<!DOCTYPE g [<!ENTITY s SYSTEM \"C:\\secret\\passwd.txt\">]>\n<g>&s;</g>",
         {{"C:\\secret\\passwd.txt", kSecret}}, true, true, false, E_FAIL, 1, true, "DTD is prohibited"},
        {"ExternalEntityFileUrl", "<!DOCTYPE g SYSTEM \"file:///C:/secret/passwd.txt\">\n<g/>",
         {{"C:\\secret\\passwd.txt", kSecret}}, true, true, false, E_FAIL, 1, true, "DTD is prohibited"},
        {"UndeclaredEntity", "<g>&s;</g>", {}, false, false, false, S_OK, 1, true, "s"},
        {"SchemaLocationUrl", DefsWithLocation("http://schemas.example.invalid/defs.xsd"), {}, true, true, false,
         E_ACCESSDENIED, 2, true, "http://schemas.example.invalid/defs.xsd"},
        {"SchemaLocationFileUrl", DefsWithLocation("file:///C:/defs/defs.xsd"), schemaBeside, true, true, false,
         E_ACCESSDENIED, 2, true, "file:///C:/defs/defs.xsd"},
        {"SchemaLocationRelative", DefsWithLocation("defs.xsd"), schemaBeside, true, true},
        {"SchemaLocationAbsolute", DefsWithLocation("C:\\schemas\\defs.xsd"), {{"C:\\schemas\\defs.xsd", kSchema}},
         true, true},
        {"SchemaLocationMissingFile", DefsWithLocation("absent.xsd"), {}, true, true, false, HRESULT_FROM_WIN32(2), 2,
         true, "C:\\defs\\absent.xsd"},
        {"SchemaViolation", DefsWithLocation("defs.xsd", "  <Group GUID=\"g1\"/>\n  <Group/>\n"), schemaBeside, true,
         true, false, E_FAIL, 4, true, "GUID"},
        {"SchemaLocationNotReadWithoutResolve", DefsWithLocation("absent.xsd"), {}, true, false},
        {"SchemaLocationNotReadWithoutValidate", DefsWithLocation("http://schemas.example.invalid/x.xsd"), {}, false,
         true},
        {"SchemaIncludingSecretFile", DefsWithLocation("evil.xsd"),
         {{"C:\\defs\\evil.xsd",
           "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:include "
           "schemaLocation=\"@HOSTSECRET@\"/></xs:schema>"},
          {"C:\\secret\\passwd.txt", kSecret}},
         true, true, false, E_ACCESSDENIED, 2, false, "xs:include"},
        {"SchemaImportingSecretFile", DefsWithLocation("evil.xsd"),
         {{"C:\\defs\\evil.xsd",
           "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:import namespace=\"urn:x\" "
           "schemaLocation=\"@HOSTSECRET@\"/></xs:schema>"},
          {"C:\\secret\\passwd.txt", kSecret}},
         true, true, false, E_ACCESSDENIED, 2, false, "xs:import"},
        {"ExternalEntityHostPath", "<!DOCTYPE g [<!ENTITY s SYSTEM \"@HOSTSECRET@\">]>\n<g>&s;</g>",
         {{"C:\\secret\\passwd.txt", kSecret}}, true, true, false, E_FAIL, 1, true, "DTD is prohibited"},
        {"SchemaLocationHostPath", DefsWithLocation("@HOSTSECRET@"), {{"C:\\secret\\passwd.txt", kSecret}}, true,
         true, false, S_OK, 2, false, ""},
        {"SchemaWithDtd", DefsWithLocation("dtd.xsd"),
         {{"C:\\defs\\dtd.xsd", "<!DOCTYPE xs:schema [<!ENTITY s SYSTEM \"C:\\secret\\passwd.txt\">]>\n" +
                                    std::string(kSchema).substr(std::string(kSchema).find("<xs:schema"))},
          {"C:\\secret\\passwd.txt", kSecret}},
         true, true, false, S_OK, 2, false, "DTD is prohibited"},
        {"Utf16LeWithBom", Utf16Le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\xC3\xA9t\xC3\xA9</a>", true), {},
         false, false, true, S_OK, 0, false, "", "\xC3\xA9t\xC3\xA9"},
        {"Utf16LeWithoutBom", Utf16Le("<a>\xC3\xA9</a>", false), {}, false, false, true, S_OK, 0, false, "",
         "\xC3\xA9"},
        {"Utf8WithBom", "\xEF\xBB\xBF<a>\xE2\x82\xAC</a>", {}, false, false, true, S_OK, 0, false, "", "\xE2\x82\xAC"},
        {"OddUtf16", std::string("\xFF\xFE<\0a\0/\0>\0x", 11), {}, false, false, false, S_OK, 0, false, "UTF-16"},
    };
}

class XmlTest : public kav::testing::KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    }
    void TearDown() override {
        CoUninitialize();
        KavMachineTest::TearDown();
    }

    void WriteFile(const std::string& path, const std::string& bytes) {
        std::u16string w = kav::Utf8ToUtf16(path);
        size_t slash = w.find_last_of(u'\\');
        std::u16string folder = w.substr(0, slash);
        CreateDirectoryW(folder.c_str(), nullptr);
        HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
        DWORD wrote = 0;
        ASSERT_TRUE(::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr));
        CloseHandle(h);
    }

    std::string ReadFile(const std::u16string& path) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return "<missing>";
        std::string out(1 << 20, '\0');
        DWORD got = 0;
        ::ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &got, nullptr);
        CloseHandle(h);
        out.resize(got);
        return out;
    }

    ComPtr<IXMLDOMDocument2> NewDocument() {
        ComPtr<IXMLDOMDocument2> doc;
        EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument2,
                                   doc.Out()),
                  S_OK);
        if (doc) {
            doc->put_async(VARIANT_FALSE);
            doc->put_validateOnParse(VARIANT_FALSE);
        }
        return doc;
    }

    ComPtr<IXMLDOMDocument2> FromText(const std::u16string& text) {
        ComPtr<IXMLDOMDocument2> doc = NewDocument();
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(doc->loadXML(Bstr(text), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        return doc;
    }

    ComPtr<IXMLDOMElement> Root(IXMLDOMDocument2* doc) {
        ComPtr<IXMLDOMElement> root;
        EXPECT_EQ(doc->get_documentElement(&root), S_OK);
        return root;
    }
};

class XmlLoadTable : public XmlTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(XmlLoadTable, LoadsOrRefusesAsTheCaseSays) {
    const LoadCase& c = GetParam();
    // "@HOSTSECRET@" is the Linux path of the secret file: a parser that opened host paths
    // itself would find it there.
    std::string hostSecret = HostPath(u"C:\\secret\\passwd.txt");
    auto withHostPath = [&](std::string text) {
        for (size_t at; (at = text.find("@HOSTSECRET@")) != std::string::npos;) text.replace(at, 12, hostSecret);
        return text;
    };
    for (const auto& [path, bytes] : c.files) WriteFile(path, withHostPath(bytes));
    WriteFile("C:\\defs\\doc.xml", withHostPath(c.document));
    size_t refusedBefore = kav::xml::RefusedExternalLoads();

    ComPtr<IXMLDOMDocument2> doc = NewDocument();
    doc->put_validateOnParse(c.validate ? VARIANT_TRUE : VARIANT_FALSE);
    doc->put_resolveExternals(c.resolveExternals ? VARIANT_TRUE : VARIANT_FALSE);
    Bstr path(u"C:\\defs\\doc.xml");
    VARIANT_BOOL ok = VARIANT_TRUE;
    HRESULT hr = doc->load(PathVariant(path), &ok);

    ComPtr<IXMLDOMParseError> error;
    ASSERT_EQ(doc->get_parseError(&error), S_OK);
    long code = 0, line = 0, pos = 0;
    error->get_errorCode(&code);
    error->get_line(&line);
    error->get_linepos(&pos);
    BSTR reasonB = nullptr;
    error->get_reason(&reasonB);
    std::string reason = Take(reasonB);
    EXPECT_EQ(reason.find(kSecret), std::string::npos) << reason;

    if (c.ok) {
        EXPECT_EQ(hr, S_OK) << reason;
        EXPECT_EQ(ok, VARIANT_TRUE);
        EXPECT_EQ(code, 0) << reason;
        ComPtr<IXMLDOMElement> root = Root(doc.p);
        ASSERT_TRUE(root);
        BSTR text = nullptr;
        root->get_text(&text);
        std::string t = Take(text);
        EXPECT_EQ(t.find(kSecret), std::string::npos);
        if (!c.rootText.empty()) {
            EXPECT_EQ(t, c.rootText);
        }
    } else {
        EXPECT_EQ(hr, S_FALSE);
        EXPECT_EQ(ok, VARIANT_FALSE);
        EXPECT_NE(code, 0);
        if (c.code != S_OK) {
            EXPECT_EQ(static_cast<HRESULT>(code), c.code) << reason;
        }
        if (c.line) {
            EXPECT_EQ(line, c.line) << reason;
        }
        if (c.position) {
            EXPECT_GT(pos, 0) << reason;
        }
        EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << reason;
        ComPtr<IXMLDOMElement> root;
        EXPECT_EQ(doc->get_documentElement(&root), S_FALSE) << "a failed load leaves the document empty";
    }
    // A DTD stops the parse at its declaration and a schema naming other schema files is refused
    // before compiling, so libxml2 never even asks for an outside file.
    EXPECT_EQ(kav::xml::RefusedExternalLoads(), refusedBefore);
}

INSTANTIATE_TEST_SUITE_P(Documents, XmlLoadTable, ::testing::ValuesIn(LoadCases()),
                         [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

std::vector<std::string> ChildNames(IXMLDOMNode* node) {
    ComPtr<IXMLDOMNodeList> list;
    EXPECT_EQ(node->get_childNodes(&list), S_OK);
    long n = 0;
    list->get_length(&n);
    std::vector<std::string> names;
    for (long i = 0; i < n; ++i) {
        ComPtr<IXMLDOMNode> child;
        list->get_item(i, &child);
        BSTR name = nullptr;
        child->get_nodeName(&name);
        names.push_back(Take(name));
    }
    return names;
}

TEST_F(XmlTest, WhitespaceOnlyTextIsNotAChildButCommentsAndPreservedSpaceAre) {
    auto doc = FromText(u"<a>\n  <!-- note -->\n  <b> x </b>\n  <c xml:space=\"preserve\"> </c>\n  <d>\t</d>\n</a>");
    auto root = Root(doc.p);
    EXPECT_EQ(ChildNames(root.p), (std::vector<std::string>{"#comment", "b", "c", "d"}));
    ComPtr<IXMLDOMNodeList> cs;
    root->getElementsByTagName(Bstr(u"c"), &cs);
    ComPtr<IXMLDOMNode> c;
    cs->get_item(0, &c);
    EXPECT_EQ(ChildNames(c.p), (std::vector<std::string>{"#text"}));
    ComPtr<IXMLDOMNodeList> ds;
    root->getElementsByTagName(Bstr(u"d"), &ds);
    ComPtr<IXMLDOMNode> d;
    ds->get_item(0, &d);
    EXPECT_TRUE(ChildNames(d.p).empty());
    BSTR text = nullptr;
    root->get_text(&text);
    EXPECT_EQ(Take(text), " x  ") << "text of descendants, comments left out";
    ComPtr<IXMLDOMNode> first;
    ASSERT_EQ(root->get_firstChild(&first), S_OK);
    DOMNodeType type = NODE_INVALID;
    first->get_nodeType(&type);
    EXPECT_EQ(type, NODE_COMMENT);
}

// The children by firstChild and nextSibling, as a reader walks them without a list.
std::vector<std::string> SiblingNames(IXMLDOMNode* node) {
    std::vector<std::string> names;
    ComPtr<IXMLDOMNode> child;
    HRESULT hr = node->get_firstChild(&child);
    while (hr == S_OK) {
        BSTR name = nullptr;
        child->get_nodeName(&name);
        names.push_back(Take(name));
        ComPtr<IXMLDOMNode> next;
        hr = child->get_nextSibling(&next);
        std::swap(child.p, next.p);
    }
    EXPECT_EQ(hr, S_FALSE) << "the walk ends on the last child";
    EXPECT_EQ(child.p, nullptr);
    return names;
}

// A walk by siblings meets what the child list holds, in its order, blanks dropped alike; a node
// taken out of its parent, and the document, have no sibling.
TEST_F(XmlTest, ASiblingWalkMeetsTheChildListInOrder) {
    for (const char16_t* text :
         {u"<a/>", u"<a>one</a>", u"<a>\n  <!-- note -->\n  <b> x </b>\n  <c xml:space=\"preserve\"> </c>\n</a>",
          u"<Key><Name>k</Name><Value><Name>v</Name><Type>String</Type></Value><Value/><Delete/></Key>"}) {
        auto doc = FromText(text);
        auto root = Root(doc.p);
        EXPECT_EQ(SiblingNames(root.p), ChildNames(root.p)) << Narrow(text);
        EXPECT_EQ(SiblingNames(doc.p), ChildNames(doc.p)) << Narrow(text);
    }
    auto doc = FromText(u"<a><b/><c/></a>");
    auto root = Root(doc.p);
    ComPtr<IXMLDOMNode> b, none;
    root->get_firstChild(&b);
    ASSERT_EQ(root->removeChild(b.p, nullptr), S_OK);
    EXPECT_EQ(b->get_nextSibling(&none), S_FALSE);
    EXPECT_EQ(doc->get_nextSibling(&none), S_FALSE);
    EXPECT_EQ(none.p, nullptr);
    EXPECT_EQ(root->get_nextSibling(nullptr), E_POINTER);
}

// Whitespace-only text goes as each element ends: xml:space scopes nest and end with their
// element, and a text whose first part is blank is kept whole. A run is all the text between two
// other nodes, whatever pieces the parser hands it over in (its buffer's size, references): only
// a run that is whitespace to its end goes, and what went never reaches another run.
TEST_F(XmlTest, WhitespaceDecisionsFollowXmlSpaceScopes) {
    const std::u16string longBlank(700, u' ');
    const std::string longBlank8(700, ' ');
    struct Case {
        const char* name;
        std::u16string text;
        std::vector<std::string> rootChildren, innerChildren;  // inner: the root's first element
        std::string rootText, innerText;
    } cases[] = {
        {"default inside preserve", u"<a xml:space=\"preserve\"> <b xml:space=\"default\"> <c/> </b> </a>",
         {"#text", "b", "#text"}, {"c"}, "  ", ""},
        {"preserve ends with its element", u"<a> <b xml:space=\"preserve\"> <c/> </b> <d> </d> </a>", {"b", "d"},
         {"#text", "c", "#text"}, "  ", "  "},
        {"inherited below preserve", u"<a xml:space=\"preserve\"><b> <c/> </b></a>", {"b"}, {"#text", "c", "#text"},
         "  ", "  "},
        {"blank start of a long text", u"<a><b>" + longBlank + u"x</b> </a>", {"b"}, {"#text"}, longBlank8 + "x",
         longBlank8 + "x"},
        {"blank start before a reference", u"<a><b>  &amp;x</b></a>", {"b"}, {"#text"}, "  &x", "  &x"},
        {"long blank start before a character reference", u"<a><b>" + longBlank + u"&#65;</b></a>", {"b"},
         {"#text"}, longBlank8 + "A", longBlank8 + "A"},
        {"blank start after an element", u"<a><b><c/>   y</b></a>", {"b"}, {"c", "#text"}, "   y", "   y"},
        {"blank run ended by a comment", u"<a><b>  <!--n-->z</b></a>", {"b"}, {"#comment", "#text"}, "z", "z"},
        {"blank runs around CDATA", u"<a><b>  <![CDATA[ ]]>  </b></a>", {"b"}, {"#cdata-section"}, " ", " "},
        {"blank run after text and a comment", u"<a><b>x<!--n-->  </b></a>", {"b"}, {"#text", "#comment"}, "x",
         "x"},
        {"blank run ends with its element", u"<a><b>  </b>t</a>", {"b", "#text"}, {}, "t", ""},
        {"blank run ends at a start tag", u"<a>  <b>t</b></a>", {"b"}, {"#text"}, "t", "t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = FromText(c.text);
        auto root = Root(doc.p);
        EXPECT_EQ(ChildNames(root.p), c.rootChildren);
        BSTR text = nullptr;
        root->get_text(&text);
        EXPECT_EQ(Take(text), c.rootText);
        ComPtr<IXMLDOMNode> inner;
        ComPtr<IXMLDOMNodeList> all;
        root->getElementsByTagName(Bstr(u"b"), &all);
        ASSERT_EQ(all->get_item(0, &inner), S_OK);
        EXPECT_EQ(ChildNames(inner.p), c.innerChildren);
        text = nullptr;
        inner->get_text(&text);
        EXPECT_EQ(Take(text), c.innerText);
    }
}

TEST_F(XmlTest, AbsentAndEmptyAttributesDiffer) {
    auto doc = FromText(u"<a empty=\"\" full=\"v\" xmlns:p=\"urn:p\" p:q=\"pq\"/>");
    auto root = Root(doc.p);
    struct Case {
        const char16_t* name;
        HRESULT hr;
        VARTYPE vt;
        const char* value;
    } cases[] = {
        {u"empty", S_OK, VT_BSTR, ""},       {u"full", S_OK, VT_BSTR, "v"},  {u"absent", S_FALSE, VT_NULL, nullptr},
        {u"p:q", S_OK, VT_BSTR, "pq"},       {u"q", S_FALSE, VT_NULL, nullptr},
        {u"xmlns:p", S_OK, VT_BSTR, "urn:p"}, {u"Full", S_FALSE, VT_NULL, nullptr},
    };
    for (const auto& c : cases) {
        VARIANT v;
        EXPECT_EQ(root->getAttribute(Bstr(c.name), &v), c.hr) << Narrow(c.name);
        EXPECT_EQ(v.vt, c.vt) << Narrow(c.name);
        if (c.value) {
            EXPECT_EQ(Take(v.bstrVal), c.value);
        }
    }
}

TEST_F(XmlTest, ElementsByTagNameAreAllDescendantsByExactNameInDocumentOrder) {
    auto doc = FromText(u"<r><Object n=\"1\"><Object n=\"2\"/></Object><x><Object n=\"3\"/><object n=\"no\"/></x></r>");
    ComPtr<IXMLDOMNodeList> list;
    ASSERT_EQ(doc->getElementsByTagName(Bstr(u"Object"), &list), S_OK);
    std::vector<std::string> order;
    ComPtr<IXMLDOMNode> n;
    while (list->nextNode(&n) == S_OK) {
        ComPtr<IXMLDOMElement> e;
        ASSERT_EQ(n->QueryInterface(IID_IXMLDOMElement, e.Out()), S_OK);
        VARIANT v;
        e->getAttribute(Bstr(u"n"), &v);
        order.push_back(Take(v.bstrVal));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3"}));
}

// The canonical content of a document: every element with its attributes and its own text.
std::string Dump(IXMLDOMNode* node) {
    BSTR name = nullptr;
    node->get_nodeName(&name);
    std::string out = Take(name);
    DOMNodeType type = NODE_INVALID;
    node->get_nodeType(&type);
    if (type != NODE_ELEMENT) {
        BSTR text = nullptr;
        node->get_text(&text);
        return out + "=" + Take(text) + ";";
    }
    ComPtr<IXMLDOMElement> e;
    node->QueryInterface(IID_IXMLDOMElement, e.Out());
    for (const char16_t* a : {u"Guid", u"n"}) {
        VARIANT v;
        if (e->getAttribute(Bstr(a), &v) == S_OK) out += "[" + Narrow(a) + "=" + Take(v.bstrVal) + "]";
    }
    out += "{";
    ComPtr<IXMLDOMNodeList> list;
    node->get_childNodes(&list);
    ComPtr<IXMLDOMNode> child;
    while (list->nextNode(&child) == S_OK) out += Dump(child.p);
    return out + "}";
}

const char16_t kIdentitySheet[] =
    u"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    u"<xsl:output method=\"xml\" indent=\"yes\"/>"
    u"<xsl:template match=\"@* | node()\"><xsl:copy><xsl:apply-templates select=\"@* | node()\"/></xsl:copy>"
    u"</xsl:template></xsl:stylesheet>";

TEST_F(XmlTest, IdentityTransformSaveReloadsEqual) {
    auto doc = FromText(u"<Group><Object Guid=\"{A}\"><Value><Name>n</Name><Data>a &amp; b</Data>"
                        u"<Type>String</Type></Value></Object><!-- kept --><Object Guid=\"{B}\"><Key><Name>k</Name>"
                        u"<Delete/></Key></Object></Group>");
    // Edit it the way the store data file is edited: new elements, attributes and text, a removal.
    auto root = Root(doc.p);
    ComPtr<IXMLDOMElement> object, value, name;
    ASSERT_EQ(doc->createElement(Bstr(u"Object"), &object), S_OK);
    VARIANT guid;
    VariantInit(&guid);
    guid.vt = VT_BSTR;
    guid.bstrVal = SysAllocString(u"{C}");
    ASSERT_EQ(object->setAttribute(Bstr(u"Guid"), guid), S_OK);
    VariantClear(&guid);
    ASSERT_EQ(doc->createElement(Bstr(u"Value"), &value), S_OK);
    ASSERT_EQ(doc->createElement(Bstr(u"Name"), &name), S_OK);
    ASSERT_EQ(name->put_text(Bstr(u"\u00e9 <&>")), S_OK);
    ASSERT_EQ(value->appendChild(name.p, nullptr), S_OK);
    ASSERT_EQ(object->appendChild(value.p, nullptr), S_OK);
    ASSERT_EQ(root->appendChild(object.p, nullptr), S_OK);
    ComPtr<IXMLDOMNodeList> objects;
    doc->getElementsByTagName(Bstr(u"Object"), &objects);
    ComPtr<IXMLDOMNode> second;
    objects->get_item(1, &second);
    ASSERT_EQ(root->removeChild(second.p, nullptr), S_OK);

    auto sheet = FromText(kIdentitySheet);
    auto result = NewDocument();
    VARIANT out = ObjectVariant(result.p);
    ASSERT_EQ(doc->transformNodeToObject(sheet.p, out), S_OK);
    std::string transformed = Dump(root.p);
    // The result is a copy: changing the source afterwards leaves it as it was transformed.
    ComPtr<IXMLDOMElement> late;
    ASSERT_EQ(doc->createElement(Bstr(u"Late"), &late), S_OK);
    ASSERT_EQ(root->appendChild(late.p, nullptr), S_OK);
    CreateDirectoryW(u"C:\\store", nullptr);
    WriteFile("C:\\store\\Data.xml", "old content");
    Bstr dataPath(u"C:\\store\\Data.xml");
    ASSERT_EQ(result->save(PathVariant(dataPath)), S_OK);

    std::string saved = ReadFile(u"C:\\store\\Data.xml");
    EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << saved;
    EXPECT_NE(saved.find("\n  <Object Guid=\"{A}\">"), std::string::npos) << "indented:\n" << saved;
    EXPECT_NE(saved.find("\xC3\xA9 &lt;&amp;&gt;"), std::string::npos) << "UTF-8 and escaped:\n" << saved;

    auto reloaded = NewDocument();
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(reloaded->load(PathVariant(dataPath), &ok), S_OK);
    auto again = Root(reloaded.p);
    EXPECT_EQ(Dump(again.p), transformed);
    EXPECT_EQ(Dump(again.p),
              "Group{Object[Guid={A}]{Value{Name{#text=n;}Data{#text=a & b;}Type{#text=String;}}}#comment= kept ;"
              "Object[Guid={C}]{Value{Name{#text=\xC3\xA9 <&>;}}}}");

    // And changing the result leaves the source alone.
    auto resultRoot = Root(result.p);
    ASSERT_EQ(resultRoot->put_text(Bstr(u"flat")), S_OK);
    EXPECT_NE(Dump(root.p).find("Late{}"), std::string::npos);
    EXPECT_EQ(Dump(resultRoot.p), "Group{#text=flat;}");

    // Only the saved file is left in the folder: the new file was renamed over the old one.
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(u"C:\\store\\*", &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::vector<std::string> names;
    do {
        std::string n = Narrow(found.cFileName);
        if (n != "." && n != "..") names.push_back(n);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    EXPECT_EQ(names, (std::vector<std::string>{"Data.xml"}));
}

TEST_F(XmlTest, OnlyTheIdentitySheetTransformsAndRefusalsCarrySourceAndDescription) {
    auto doc = FromText(u"<a/>");
    auto result = NewDocument();
    const char16_t* sheets[] = {
        u"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        u"<xsl:template match=\"/\"><xsl:copy-of select=\"document('C:/secret/passwd.txt')\"/></xsl:template>"
        u"</xsl:stylesheet>",
        u"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        u"<xsl:include href=\"other.xsl\"/>"
        u"<xsl:template match=\"@* | node()\"><xsl:copy><xsl:apply-templates select=\"@* | node()\"/></xsl:copy>"
        u"</xsl:template></xsl:stylesheet>",
        u"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        u"<xsl:output method=\"text\"/>"
        u"<xsl:template match=\"@* | node()\"><xsl:copy><xsl:apply-templates select=\"@* | node()\"/></xsl:copy>"
        u"</xsl:template></xsl:stylesheet>",
    };
    for (const char16_t* text : sheets) {
        auto sheet = FromText(text);
        EXPECT_EQ(doc->transformNodeToObject(sheet.p, ObjectVariant(result.p)), E_NOTIMPL) << Narrow(text);
        ComPtr<ISupportErrorInfo> support;
        ASSERT_EQ(doc->QueryInterface(IID_ISupportErrorInfo, support.Out()), S_OK);
        EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IXMLDOMDocument2), S_OK);
        ComPtr<IErrorInfo> info;
        ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
        BSTR source = nullptr, description = nullptr;
        info->GetSource(&source);
        info->GetDescription(&description);
        EXPECT_EQ(Take(source), "XML document");
        EXPECT_EQ(Take(description), "Only the identity style sheet is supported.");
        EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE) << "taken once";
    }
}

TEST_F(XmlTest, NodesOutliveTheirRemovalAndTheirDocument) {
    ComPtr<IXMLDOMNode> removed, replacedText, detached;
    {
        auto doc = FromText(u"<a><b>one</b><c>two</c></a>");
        auto root = Root(doc.p);
        ComPtr<IXMLDOMNode> b;
        root->get_firstChild(&b);
        ASSERT_EQ(root->removeChild(b.p, &removed), S_OK);
        EXPECT_EQ(root->removeChild(b.p, nullptr), E_INVALIDARG) << "no longer a child";
        ComPtr<IXMLDOMNodeList> cs;
        root->getElementsByTagName(Bstr(u"c"), &cs);
        ComPtr<IXMLDOMNode> c;
        cs->get_item(0, &c);
        c->get_firstChild(&replacedText);
        ASSERT_EQ(c->put_text(Bstr(u"three")), S_OK);
        ComPtr<IXMLDOMElement> fresh;
        doc->createElement(Bstr(u"never-appended"), &fresh);
        fresh->QueryInterface(IID_IXMLDOMNode, detached.Out());
        BSTR t = nullptr;
        root->get_text(&t);
        EXPECT_EQ(Take(t), "three");
        EXPECT_EQ(root->appendChild(root.p, nullptr), E_INVALIDARG) << "not below itself";
    }
    // The document is gone; the nodes taken from it still answer (the sanitizer build checks).
    BSTR t = nullptr;
    removed->get_text(&t);
    EXPECT_EQ(Take(t), "one");
    replacedText->get_text(&t);
    EXPECT_EQ(Take(t), "two");
    detached->get_nodeName(&t);
    EXPECT_EQ(Take(t), "never-appended");
}

// A created element appended below another created one, and that one removed: both go once,
// with the removed subtree (the sanitizer build checks).
TEST_F(XmlTest, CreatedNodesRemovedWithTheirParent) {
    auto doc = FromText(u"<a/>");
    auto root = Root(doc.p);
    // Children made before and after their parent, so some lie above it in memory and some below.
    std::vector<ComPtr<IXMLDOMElement>> children(6);
    ComPtr<IXMLDOMElement> outer;
    for (size_t i = 0; i < children.size(); ++i) {
        if (i == children.size() / 2) {
            ASSERT_EQ(doc->createElement(Bstr(u"outer"), &outer), S_OK);
        }
        ASSERT_EQ(doc->createElement(Bstr(u"inner"), &children[i]), S_OK);
        ASSERT_EQ(children[i]->put_text(Bstr(u"x")), S_OK);
    }
    for (auto& child : children) ASSERT_EQ(outer->appendChild(child.p, nullptr), S_OK);
    ASSERT_EQ(root->appendChild(outer.p, nullptr), S_OK);
    ASSERT_EQ(root->removeChild(outer.p, nullptr), S_OK);
    children.clear();
    outer.Reset();
    BSTR t = nullptr;
    root->get_text(&t);
    EXPECT_EQ(Take(t), "");
}

TEST_F(XmlTest, SchemaCacheValidatesTheDocumentItIsAttachedTo) {
    WriteFile("C:\\app\\CPSValidationSchema.xsd", kSchema);
    auto schemaDoc = NewDocument();
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr schemaPath(u"C:\\app\\CPSValidationSchema.xsd");
    ASSERT_EQ(schemaDoc->load(PathVariant(schemaPath), &ok), S_OK);
    ComPtr<IXMLDOMSchemaCollection2> cache;
    ASSERT_EQ(CoCreateInstance(CLSID_XMLSchemaCache60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMSchemaCollection2,
                               cache.Out()),
              S_OK);
    ASSERT_EQ(cache->add(Bstr(u""), ObjectVariant(schemaDoc.p)), S_OK);
    EXPECT_EQ(cache->add(Bstr(u"urn:other"), ObjectVariant(schemaDoc.p)), E_FAIL) << "not its namespace";
    long length = 0;
    cache->get_length(&length);
    EXPECT_EQ(length, 1);

    struct Case {
        const char16_t* text;
        bool valid;
        long line;
    } cases[] = {
        {u"<Defs>\n  <Group GUID=\"a\"/>\n</Defs>", true, 0},
        {u"<Defs>\n  <Group GUID=\"a\"/>\n  <Group/>\n</Defs>", false, 3},
        {u"<Defs>\n  <Other/>\n</Defs>", false, 2},
    };
    for (const auto& c : cases) {
        auto doc = FromText(c.text);
        ASSERT_EQ(doc->putref_schemas(ObjectVariant(cache.p)), S_OK);
        ComPtr<IXMLDOMParseError> error;
        EXPECT_EQ(doc->validate(&error), c.valid ? S_OK : S_FALSE) << Narrow(c.text);
        long code = 0, line = 0, pos = 0;
        error->get_errorCode(&code);
        error->get_line(&line);
        error->get_linepos(&pos);
        EXPECT_EQ(code != 0, !c.valid);
        if (!c.valid) {
            EXPECT_EQ(line, c.line) << Narrow(c.text);
            EXPECT_GT(pos, 0);
        }
    }
}

}  // namespace
