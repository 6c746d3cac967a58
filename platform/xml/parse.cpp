// The hardened parse: outside bytes in UTF-8 or UTF-16 become a libxml2 tree with no DTD, no
// entity or file loaded from outside, libxml2's own size and depth limits kept, an element cap,
// the first error with its line and position, and whitespace-only text dropped (DOM 6.0's
// default); then, when asked, validation against a schema cache or the file the document names.
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/text.h"
#include "xml/internal.h"

namespace kav::xml {
namespace {

constexpr const char* kSchemaInstanceNs = "http://www.w3.org/2001/XMLSchema-instance";

std::atomic<size_t> g_refusedLoads{0};

// libxml2 asks this for every outside resource (external DTD subsets and entities, XInclude,
// schema includes and imports): nothing outside the bytes given is ever read.
xmlParserInputPtr RefuseExternalLoad(const char*, const char*, xmlParserCtxtPtr) {
    g_refusedLoads.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

void SilentGenericError(void*, const char*, ...) {}

std::u16string TrimmedMessage(const char* message) {
    std::string m = message ? message : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
    return Utf8ToUtf16(m);
}

// libxml2's error codes that have a documented DOM parse error code of the same meaning.
struct CodeMapping {
    int libxml;
    HRESULT code;
};
constexpr CodeMapping kCodeMap[] = {
    {XML_ERR_EQUAL_REQUIRED, kXmlMissingEquals},
    {XML_ERR_ATTRIBUTE_NOT_STARTED, kXmlMissingQuote},
    {XML_ERR_STRING_NOT_STARTED, kXmlMissingQuote},
    {XML_ERR_COMMENT_NOT_FINISHED, kXmlCommentSyntax},
    {XML_ERR_HYPHEN_IN_COMMENT, kXmlCommentSyntax},
    {XML_ERR_NAME_REQUIRED, kXmlBadStartNameChar},
    {XML_ERR_LT_IN_ATTRIBUTE, kXmlBadCharInString},
    {XML_ERR_XMLDECL_NOT_STARTED, kXmlDeclSyntax},
    {XML_ERR_XMLDECL_NOT_FINISHED, kXmlDeclSyntax},
    {XML_ERR_VERSION_MISSING, kXmlDeclSyntax},
    {XML_ERR_INVALID_CHAR, kXmlBadCharData},
    {XML_ERR_SPACE_REQUIRED, kXmlMissingWhitespace},
    {XML_ERR_GT_REQUIRED, kXmlExpectingTagEnd},
    {XML_ERR_ENTITYREF_SEMICOL_MISSING, kXmlMissingSemicolon},
};

HRESULT MapCode(int libxmlCode) {
    for (const auto& m : kCodeMap)
        if (m.libxml == libxmlCode) return m.code;
    return E_FAIL;
}

// The parse in progress: where its first error goes, how many elements it has made, and, when
// whitespace goes as the parse runs, the xml:space of each open element (innermost last) and
// the whitespace held back at the start of a text run (see OnCharacters).
struct ParseState {
    ParseFailure* failure = nullptr;
    size_t elements = 0;
    bool dropBlanks = false;
    std::vector<bool> preserve;
    std::string heldBlanks;
    xmlNodePtr heldParent = nullptr;  // the element the held whitespace arrived in
    xmlNodePtr heldAfter = nullptr;   // its last child then: any node made since ends the run
};

ParseState& StateOf(void* ctx) {
    return *static_cast<ParseState*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

void RecordFailure(ParseFailure& f, HRESULT code, long line, long linepos, std::u16string reason) {
    if (f.Failed()) return;  // the first error is the one reported
    f.code = code;
    f.line = line;
    f.linepos = linepos;
    f.reason = std::move(reason);
}

void StopWith(xmlParserCtxtPtr ctxt, HRESULT code, std::u16string reason) {
    long line = ctxt->input ? ctxt->input->line : 0;
    long col = ctxt->input ? ctxt->input->col : 0;
    RecordFailure(*StateOf(ctxt).failure, code, line, col, std::move(reason));
    xmlStopParser(ctxt);
}

void OnParserError(void* ctx, xmlErrorPtr err) {
    if (!err || err->level < XML_ERR_ERROR) return;
    RecordFailure(*StateOf(ctx).failure, MapCode(err->code), err->line, err->int2, TrimmedMessage(err->message));
}

// DOM 6.0 prohibits DTDs by default; stopping at the declaration means none of it is read.
void OnDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    StopWith(static_cast<xmlParserCtxtPtr>(ctx), E_FAIL, u"DTD is prohibited.");
}

bool IsBlank(const xmlChar* s) {
    if (!s) return true;
    for (; *s; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
    return true;
}

// xml:space on an element switches whitespace keeping on ("preserve") or back off ("default").
bool SpacePreserved(xmlNodePtr element, bool inherited) {
    for (xmlAttrPtr a = element->properties; a; a = a->next) {
        if (!a->ns || !a->ns->prefix || std::strcmp(reinterpret_cast<const char*>(a->ns->prefix), "xml") != 0 ||
            std::strcmp(reinterpret_cast<const char*>(a->name), "space") != 0)
            continue;
        const xmlChar* v = a->children ? a->children->content : nullptr;
        if (v && std::strcmp(reinterpret_cast<const char*>(v), "preserve") == 0) return true;
        if (v && std::strcmp(reinterpret_cast<const char*>(v), "default") == 0) return false;
    }
    return inherited;
}

// Each element keeps the column where its start tag ends, so validation errors of the finished
// tree report a position in the line as parse errors do.
void OnStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                    int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                    const xmlChar** attributes) {
    auto ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    ParseState& state = StateOf(ctx);
    if (++state.elements > kMaxElements) {
        StopWith(ctxt, E_FAIL, u"The document has more elements than the parser accepts.");
        return;
    }
    xmlNodePtr parent = ctxt->node;
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                          attributes);
    if (ctxt->node && ctxt->input)
        ctxt->node->extra = static_cast<unsigned short>(std::min(ctxt->input->col, 0xFFFF));
    if (state.dropBlanks) {
        const bool inherited = !state.preserve.empty() && state.preserve.back();
        xmlNodePtr made = ctxt->node != parent ? ctxt->node : nullptr;
        state.preserve.push_back(made && made->properties ? SpacePreserved(made, inherited) : inherited);
    }
}

// An element's children are complete at its end tag: its whitespace-only text goes then, while
// the element is still in the cache, instead of in a walk over the finished tree.
void OnEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    auto ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    ParseState& state = StateOf(ctx);
    if (state.dropBlanks && !state.preserve.empty()) {
        const bool preserve = state.preserve.back();
        state.preserve.pop_back();
        xmlNodePtr element = ctxt->node;
        for (xmlNodePtr c = element && !preserve ? element->children : nullptr; c;) {
            xmlNodePtr next = c->next;
            if (c->type == XML_TEXT_NODE && IsBlank(c->content)) {
                xmlUnlinkNode(c);
                xmlFreeNode(c);
            }
            c = next;
        }
    }
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
}

bool IsBlankRun(const xmlChar* s, int len) {
    for (int i = 0; i < len; ++i)
        if (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') return false;
    return true;
}

// Whitespace that begins a text run is held back instead of becoming a text node: a run that
// stays whitespace to its end would be dropped at its element's end tag, and an indented data
// file holds one such run between every two elements (measured: making and freeing them was a
// fifth of loading a 10,000-value data file). A run that goes on with other text gets the
// held whitespace first, so the tree is the one the end-tag sweep leaves. libxml2 may hand one
// run over in several pieces (its buffer's size, character and entity references).
void OnCharacters(void* ctx, const xmlChar* ch, int len) {
    auto ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    ParseState& state = StateOf(ctx);
    xmlNodePtr parent = ctxt->node;
    const bool dropping = state.dropBlanks && parent && !(!state.preserve.empty() && state.preserve.back());
    const bool held = !state.heldBlanks.empty() && state.heldParent == parent && parent &&
                      parent->last == state.heldAfter;
    if (!held) state.heldBlanks.clear();
    const bool runGoesOn = parent && parent->last && parent->last->type == XML_TEXT_NODE;
    if (dropping && !runGoesOn && IsBlankRun(ch, len)) {
        if (state.heldBlanks.empty()) {
            state.heldParent = parent;
            state.heldAfter = parent->last;
        }
        state.heldBlanks.append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
        return;
    }
    if (!state.heldBlanks.empty()) {
        xmlSAX2Characters(ctx, reinterpret_cast<const xmlChar*>(state.heldBlanks.data()),
                          static_cast<int>(state.heldBlanks.size()));
        state.heldBlanks.clear();
    }
    xmlSAX2Characters(ctx, ch, len);
}

// Which encoding the bytes are in: a byte-order mark decides, else a zero byte in the first two
// (UTF-16 without a mark starts with "<" and a zero byte).
enum class Encoding { kEightBit, kUtf8Bom, kUtf16Le, kUtf16Be };

Encoding Detect(std::string_view b, size_t& skip) {
    auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
    skip = 0;
    if (b.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
        skip = 3;
        return Encoding::kUtf8Bom;
    }
    if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
        skip = 2;
        return Encoding::kUtf16Le;
    }
    if (b.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
        skip = 2;
        return Encoding::kUtf16Be;
    }
    if (b.size() >= 2 && at(0) != 0 && at(1) == 0) return Encoding::kUtf16Le;
    if (b.size() >= 2 && at(0) == 0 && at(1) != 0) return Encoding::kUtf16Be;
    return Encoding::kEightBit;
}

std::u16string DecodeUtf16(std::string_view b, bool bigEndian) {
    std::u16string out(b.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i) {
        auto hi = static_cast<unsigned char>(b[2 * i + (bigEndian ? 0 : 1)]);
        auto lo = static_cast<unsigned char>(b[2 * i + (bigEndian ? 1 : 0)]);
        out[i] = static_cast<char16_t>((hi << 8) | lo);
    }
    return out;
}

// Parses UTF-8 (or, with ignoreDeclared off, whatever 8-bit encoding the declaration names).
// With dropBlanks, whitespace-only text is gone from the tree returned (as DropWhitespaceText).
xmlDocPtr ParseUtf8(std::string_view utf8, bool ignoreDeclared, bool dropBlanks, ParseFailure& failure) {
    EnsureLibraryPolicy();
    if (utf8.size() > kMaxDocumentBytes) {
        RecordFailure(failure, E_FAIL, 0, 0, u"The document is larger than the parser accepts.");
        return nullptr;
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
        RecordFailure(failure, E_OUTOFMEMORY, 0, 0, u"Out of memory.");
        return nullptr;
    }
    ParseState state;
    state.failure = &failure;
    state.dropBlanks = dropBlanks;
    ctxt->_private = &state;
    ctxt->sax->serror = OnParserError;
    ctxt->sax->internalSubset = OnDoctype;
    ctxt->sax->startElementNs = OnStartElement;
    ctxt->sax->endElementNs = OnEndElement;
    // Both: libxml2 guesses which whitespace is ignorable only when the two differ.
    ctxt->sax->characters = OnCharacters;
    ctxt->sax->ignorableWhitespace = OnCharacters;
    // No NOENT, DTDLOAD, DTDATTR, XINCLUDE or HUGE: entities stay unexpanded, nothing outside
    // loads, libxml2's size and depth limits hold. NOBLANKS is left off: whitespace is the
    // facade's decision (xml:space), not libxml2's guess.
    int options = XML_PARSE_NONET;
    if (ignoreDeclared) options |= XML_PARSE_IGNORE_ENC;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, utf8.data(), static_cast<int>(utf8.size()), nullptr,
                                      ignoreDeclared ? "UTF-8" : nullptr, options);
    bool wellFormed = ctxt->wellFormed && ctxt->nsWellFormed;
    xmlFreeParserCtxt(ctxt);
    if (!failure.Failed() && (!doc || !wellFormed))
        RecordFailure(failure, E_FAIL, 0, 0, u"The document is not well-formed.");
    if (!failure.Failed() && !xmlDocGetRootElement(doc))
        RecordFailure(failure, E_FAIL, 0, 0, u"The document has no top level element.");
    if (failure.Failed()) {
        if (doc) xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

std::u16string FolderPlusName(const std::u16string& folder, const std::u16string& name) {
    std::u16string p = folder;
    if (!p.empty() && p.back() != u'\\' && p.back() != u'/') p += u'\\';
    return p + name;
}

// A scheme ("http:", "file:", ...) of two letters or more, or a network-path reference ("//h");
// one letter and a colon is a drive.
bool IsUrl(const std::u16string& loc) {
    if (loc.size() >= 2 && loc[0] == u'/' && loc[1] == u'/') return true;
    size_t colon = loc.find(u':');
    if (colon == std::u16string::npos || colon < 2) return false;
    for (size_t i = 0; i < colon; ++i) {
        char16_t c = loc[i];
        bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                  (i > 0 && ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.'));
        if (!ok) return false;
    }
    return true;
}

bool IsAbsolutePath(const std::u16string& p) {
    if (p.size() >= 3 && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/')) return true;
    return !p.empty() && (p[0] == u'\\' || p[0] == u'/');
}

xmlAttrPtr SchemaLocationAttr(xmlNodePtr root) {
    for (xmlAttrPtr a = root->properties; a; a = a->next)
        if (a->ns && a->ns->href && std::strcmp(reinterpret_cast<const char*>(a->ns->href), kSchemaInstanceNs) == 0 &&
            std::strcmp(reinterpret_cast<const char*>(a->name), "noNamespaceSchemaLocation") == 0)
            return a;
    return nullptr;
}

// Loads the schema the document names for itself: a file path only, relative names against the
// document's folder; a URL is refused and named.
std::shared_ptr<CompiledSchema> LoadNamedSchema(xmlNodePtr root, const ParseOptions& options, ParseFailure& failure) {
    xmlAttrPtr attr = SchemaLocationAttr(root);
    long line = root->line, pos = root->extra;
    std::u16string loc = NodeText(reinterpret_cast<xmlNodePtr>(attr));
    while (!loc.empty() && (loc.back() == u' ' || loc.back() == u'\t')) loc.pop_back();
    while (!loc.empty() && (loc.front() == u' ' || loc.front() == u'\t')) loc.erase(0, 1);
    if (IsUrl(loc)) {
        RecordFailure(failure, E_ACCESSDENIED, line, pos,
                      u"The schema location <" + loc + u"> is a URL; a schema is read from a file path only.");
        return nullptr;
    }
    if (!IsAbsolutePath(loc) && options.baseFolder.empty()) {
        RecordFailure(failure, E_INVALIDARG, line, pos,
                      u"The relative schema location <" + loc + u"> has no document folder to be taken against.");
        return nullptr;
    }
    std::u16string path = IsAbsolutePath(loc) ? loc : FolderPlusName(options.baseFolder, loc);
    std::string bytes;
    HRESULT hr = options.readFile ? options.readFile(path, bytes) : E_ACCESSDENIED;
    if (FAILED(hr)) {
        RecordFailure(failure, hr, line, pos, u"The schema file <" + path + u"> could not be read.");
        return nullptr;
    }
    ParseFailure schemaFailure;
    xmlDocPtr schemaDoc = ParseDocument(bytes, ParseOptions{}, schemaFailure);
    std::shared_ptr<CompiledSchema> schema = schemaDoc ? CompileSchema(schemaDoc, schemaFailure) : nullptr;
    if (!schema)
        RecordFailure(failure, schemaFailure.code, line, pos, u"The schema file <" + path + u">: " + schemaFailure.reason);
    return schema;
}

// Validation while loading: the schema cache when one is attached, else the document's own
// schema location when external resolution is on; nothing otherwise.
bool ValidateOnLoad(xmlDocPtr doc, const ParseOptions& options, ParseFailure& failure) {
    if (!options.validate) return true;
    if (options.schemas && !options.schemas->empty()) return ValidateTree(doc, *options.schemas, failure);
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!options.resolveExternals || !SchemaLocationAttr(root)) return true;
    auto schema = LoadNamedSchema(root, options, failure);
    if (!schema) return false;
    return ValidateTree(doc, SchemaList{schema}, failure);
}

// A document validated on load keeps its whitespace through the parse, so the schema sees the
// text as written; it goes after. Any other drops it as it parses.
bool DropsBlanksWhileParsing(const ParseOptions& options) {
    return !options.validate;
}

xmlDocPtr Finish(xmlDocPtr doc, const ParseOptions& options, ParseFailure& failure) {
    if (!doc) return nullptr;
    if (!ValidateOnLoad(doc, options, failure)) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    if (!DropsBlanksWhileParsing(options)) DropWhitespaceText(reinterpret_cast<xmlNodePtr>(doc));
    return doc;
}

struct ErrorSink {
    ParseFailure* failure;
};

// Schema compile and validation errors; an element's position is where its start tag ended.
void OnSchemaError(void* ctx, xmlErrorPtr err) {
    if (!err || err->level < XML_ERR_ERROR) return;
    auto node = static_cast<xmlNodePtr>(err->node);
    if (node && node->type == XML_ATTRIBUTE_NODE) node = node->parent;
    long pos = node && node->type == XML_ELEMENT_NODE ? node->extra : err->int2;
    long line = node && node->type == XML_ELEMENT_NODE ? node->line : err->line;
    RecordFailure(*static_cast<ErrorSink*>(ctx)->failure, E_FAIL, line, pos, TrimmedMessage(err->message));
}

constexpr const char* kSchemaNs = "http://www.w3.org/2001/XMLSchema";

// A schema that pulls in other schema documents: libxml2 would look for each file on the host
// (a stat before its loader refuses), so the request is turned down before it gets there.
bool NamesOtherSchemaDocuments(xmlDocPtr schemaDoc, ParseFailure& failure) {
    xmlNodePtr root = xmlDocGetRootElement(schemaDoc);
    for (xmlNodePtr c = root ? root->children : nullptr; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE || !c->ns || !c->ns->href ||
            std::strcmp(reinterpret_cast<const char*>(c->ns->href), kSchemaNs) != 0)
            continue;
        const char* name = reinterpret_cast<const char*>(c->name);
        bool pulls = std::strcmp(name, "include") == 0 || std::strcmp(name, "redefine") == 0 ||
                     std::strcmp(name, "override") == 0 ||
                     (std::strcmp(name, "import") == 0 &&
                      xmlHasNsProp(c, reinterpret_cast<const xmlChar*>("schemaLocation"), nullptr));
        if (pulls) {
            RecordFailure(failure, E_ACCESSDENIED, c->line, c->extra,
                          u"The schema names another schema document (xs:" + Utf8ToUtf16(name) +
                              u"); schemas are read only as whole files given to the parser.");
            return true;
        }
    }
    return false;
}

std::string TargetNamespace(xmlDocPtr schemaDoc) {
    xmlNodePtr root = xmlDocGetRootElement(schemaDoc);
    xmlChar* ns = root ? xmlGetNoNsProp(root, reinterpret_cast<const xmlChar*>("targetNamespace")) : nullptr;
    std::string out = ns ? reinterpret_cast<const char*>(ns) : "";
    xmlFree(ns);
    return out;
}

}  // namespace

void EnsureLibraryPolicy() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(RefuseExternalLoad);
        xmlThrDefSetGenericErrorFunc(nullptr, SilentGenericError);
    });
    // libxml2's generic error sink is per thread: keep its messages off the process's stderr.
    xmlSetGenericErrorFunc(nullptr, SilentGenericError);
}

size_t RefusedExternalLoads() {
    return g_refusedLoads.load(std::memory_order_relaxed);
}

CompiledSchema::~CompiledSchema() {
    if (schema) xmlSchemaFree(schema);
    if (doc) xmlFreeDoc(doc);
}

xmlDocPtr ParseDocument(std::string_view bytes, const ParseOptions& options, ParseFailure& failure) {
    size_t skip = 0;
    Encoding enc = Detect(bytes, skip);
    std::string_view body = bytes.substr(skip);
    if (enc == Encoding::kUtf16Le || enc == Encoding::kUtf16Be) {
        if (body.size() > kMaxDocumentBytes) {
            RecordFailure(failure, E_FAIL, 0, 0, u"The document is larger than the parser accepts.");
            return nullptr;
        }
        if (body.size() % 2 != 0) {
            RecordFailure(failure, E_FAIL, 0, 0, u"The UTF-16 document ends in the middle of a character.");
            return nullptr;
        }
        std::string utf8 = Utf16ToUtf8(DecodeUtf16(body, enc == Encoding::kUtf16Be));
        return Finish(ParseUtf8(utf8, true, DropsBlanksWhileParsing(options), failure), options, failure);
    }
    return Finish(ParseUtf8(body, enc == Encoding::kUtf8Bom, DropsBlanksWhileParsing(options), failure), options, failure);
}

xmlDocPtr ParseText(std::u16string_view text, const ParseOptions& options, ParseFailure& failure) {
    if (text.size() > kMaxDocumentBytes / 2) {
        RecordFailure(failure, E_FAIL, 0, 0, u"The document is larger than the parser accepts.");
        return nullptr;
    }
    if (!text.empty() && text.front() == u'\xFEFF') text.remove_prefix(1);
    return Finish(ParseUtf8(Utf16ToUtf8(text), true, DropsBlanksWhileParsing(options), failure), options, failure);
}

std::shared_ptr<CompiledSchema> CompileSchema(xmlDocPtr doc, ParseFailure& failure) {
    EnsureLibraryPolicy();
    auto compiled = std::make_shared<CompiledSchema>();
    compiled->doc = doc;
    if (NamesOtherSchemaDocuments(doc, failure)) return nullptr;
    compiled->targetNamespace = TargetNamespace(doc);
    xmlSchemaParserCtxtPtr pctxt = xmlSchemaNewDocParserCtxt(doc);
    if (!pctxt) {
        RecordFailure(failure, E_OUTOFMEMORY, 0, 0, u"Out of memory.");
        return nullptr;
    }
    ErrorSink sink{&failure};
    xmlSchemaSetParserStructuredErrors(pctxt, OnSchemaError, &sink);
    compiled->schema = xmlSchemaParse(pctxt);
    xmlSchemaFreeParserCtxt(pctxt);
    if (!compiled->schema) {
        RecordFailure(failure, E_FAIL, 0, 0, u"The schema could not be compiled.");
        return nullptr;
    }
    return compiled;
}

bool ValidateTree(xmlDocPtr doc, const SchemaList& schemas, ParseFailure& failure) {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) {
        RecordFailure(failure, E_FAIL, 0, 0, u"The document has no top level element to validate.");
        return false;
    }
    std::string ns = root->ns && root->ns->href ? reinterpret_cast<const char*>(root->ns->href) : "";
    auto match = std::find_if(schemas.begin(), schemas.end(),
                              [&](const std::shared_ptr<CompiledSchema>& s) { return s->targetNamespace == ns; });
    if (match == schemas.end()) {
        RecordFailure(failure, E_FAIL, root->line, root->extra,
                      u"No schema is known for the namespace <" + Utf8ToUtf16(ns) + u"> of the top level element.");
        return false;
    }
    xmlSchemaValidCtxtPtr vctxt = xmlSchemaNewValidCtxt((*match)->schema);
    if (!vctxt) {
        RecordFailure(failure, E_OUTOFMEMORY, 0, 0, u"Out of memory.");
        return false;
    }
    ErrorSink sink{&failure};
    xmlSchemaSetValidStructuredErrors(vctxt, OnSchemaError, &sink);
    int result = xmlSchemaValidateDoc(vctxt, doc);
    xmlSchemaFreeValidCtxt(vctxt);
    if (result != 0) RecordFailure(failure, E_FAIL, root->line, root->extra, u"The document does not match its schema.");
    return result == 0;
}

void DropWhitespaceText(xmlNodePtr root) {
    struct Frame {
        xmlNodePtr node;
        bool preserve;
    };
    std::vector<Frame> pending{{root, false}};
    while (!pending.empty()) {
        Frame f = pending.back();
        pending.pop_back();
        for (xmlNodePtr c = f.node->children; c;) {
            xmlNodePtr next = c->next;
            if (c->type == XML_TEXT_NODE && !f.preserve && IsBlank(c->content)) {
                xmlUnlinkNode(c);
                xmlFreeNode(c);
            } else if (c->type == XML_ELEMENT_NODE && c->children) {
                pending.push_back({c, c->properties ? SpacePreserved(c, f.preserve) : f.preserve});
            }
            c = next;
        }
    }
}

std::u16string FromXmlChars(const xmlChar* s) {
    return s ? Utf8ToUtf16(reinterpret_cast<const char*>(s)) : std::u16string();
}

// ASCII, the whole of a data file's names, types and most of its values, is narrowed as it
// stands; anything else goes through the full encoder.
std::string ToUtf8(std::u16string_view s) {
    std::string out(s.size(), '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] >= 0x80) return Utf16ToUtf8(s);
        out[i] = static_cast<char>(s[i]);
    }
    return out;
}

std::u16string NodeText(xmlNodePtr node) {
    if (!node) return {};
    switch (node->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            return FromXmlChars(node->content);
        default:
            break;
    }
    // Elements, attributes and documents: every text and CDATA descendant in document order,
    // walked without recursion (a deep tree must not exhaust the stack).
    std::string text;
    xmlNodePtr n = node->children;
    while (n) {
        if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
            if (n->content) text += reinterpret_cast<const char*>(n->content);
        } else if (n->type == XML_ELEMENT_NODE && n->children) {
            n = n->children;
            continue;
        }
        while (n && !n->next && n != node) n = n->parent;
        if (!n || n == node) break;
        n = n->next;
    }
    return Utf8ToUtf16(text);
}

std::u16string NodeName(xmlNodePtr node) {
    switch (node->type) {
        case XML_TEXT_NODE:
            return u"#text";
        case XML_CDATA_SECTION_NODE:
            return u"#cdata-section";
        case XML_COMMENT_NODE:
            return u"#comment";
        case XML_DOCUMENT_NODE:
            return u"#document";
        case XML_DOCUMENT_FRAG_NODE:
            return u"#document-fragment";
        default:
            break;
    }
    std::u16string name = FromXmlChars(node->name);
    if ((node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE) && node->ns && node->ns->prefix)
        return FromXmlChars(node->ns->prefix) + u":" + name;
    return name;
}

}  // namespace kav::xml
