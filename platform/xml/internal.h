// xml-private declarations: the hardened libxml2 parse of outside bytes into a tree, the schema
// set compiled from schema documents, validation, the facade's whitespace rule and the
// serialisation the document's save writes. No COM here, so the fuzz target links it alone.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/wintypes.h"

namespace kav::xml {

// Largest document or schema file read, in bytes: definition and data files are kilobytes to a
// few megabytes; the cap keeps a hostile file's tree (tens of bytes of nodes per input byte)
// within a few hundred megabytes.
constexpr size_t kMaxDocumentBytes = 16u << 20;
// Most elements one document may hold: about 1.3 M bytes of tree per 10,000, so the cap bounds a
// tree of tiny elements that the byte cap alone would let grow to gigabytes.
constexpr size_t kMaxElements = 1'000'000;
// Most schema documents one schema cache holds (one per namespace; the system adds one).
constexpr size_t kMaxSchemas = 64;

// Documented parse error codes for the failures libxml2 reports in the same terms; every other
// failure is E_FAIL with its reason.
constexpr HRESULT kXmlMissingEquals = static_cast<HRESULT>(0xC00CE501L);
constexpr HRESULT kXmlMissingQuote = static_cast<HRESULT>(0xC00CE502L);
constexpr HRESULT kXmlCommentSyntax = static_cast<HRESULT>(0xC00CE503L);
constexpr HRESULT kXmlBadStartNameChar = static_cast<HRESULT>(0xC00CE504L);
constexpr HRESULT kXmlBadNameChar = static_cast<HRESULT>(0xC00CE505L);
constexpr HRESULT kXmlBadCharInString = static_cast<HRESULT>(0xC00CE506L);
constexpr HRESULT kXmlDeclSyntax = static_cast<HRESULT>(0xC00CE507L);
constexpr HRESULT kXmlBadCharData = static_cast<HRESULT>(0xC00CE508L);
constexpr HRESULT kXmlMissingWhitespace = static_cast<HRESULT>(0xC00CE509L);
constexpr HRESULT kXmlExpectingTagEnd = static_cast<HRESULT>(0xC00CE50AL);
constexpr HRESULT kXmlMissingSemicolon = static_cast<HRESULT>(0xC00CE50DL);

// What a failed load or validation reports through the parse error object.
struct ParseFailure {
    HRESULT code = S_OK;
    long line = 0;
    long linepos = 0;
    std::u16string reason;
    bool Failed() const { return code != S_OK; }
};

// A compiled schema and the document it was compiled from (the schema points into it).
struct CompiledSchema {
    xmlDocPtr doc = nullptr;
    xmlSchemaPtr schema = nullptr;
    std::string targetNamespace;  // empty: the schema has none
    ~CompiledSchema();
};
using SchemaList = std::vector<std::shared_ptr<CompiledSchema>>;

// Reads a file the caller names (a Windows path) into bytes; the document area reads through the
// files area with the caller's identity. An HRESULT on failure.
using FileReader = std::function<HRESULT(const std::u16string& path, std::string& bytes)>;

struct ParseOptions {
    // Validate while loading: against `schemas` when set, else against the document's own
    // xsi:noNamespaceSchemaLocation when resolveExternals is on too.
    bool validate = false;
    bool resolveExternals = false;
    const SchemaList* schemas = nullptr;
    // Folder a relative schema location is taken against; empty: relative names are refused.
    std::u16string baseFolder;
    FileReader readFile;
};

// Installs libxml2's process-wide policy once: no external resource is ever loaded (entities,
// DTDs, XInclude, schema includes). Every parse calls it first.
void EnsureLibraryPolicy();
// How many outside loads libxml2 has asked for and been refused, process-wide.
size_t RefusedExternalLoads();

// Parses outside bytes (UTF-8 or UTF-16, with or without a byte-order mark) into a tree with
// whitespace-only text dropped; null and `failure` filled when the bytes are refused.
xmlDocPtr ParseDocument(std::string_view bytes, const ParseOptions& options, ParseFailure& failure);
// The same for text that is already UTF-16 (loadXML).
xmlDocPtr ParseText(std::u16string_view text, const ParseOptions& options, ParseFailure& failure);

// Compiles a parsed schema document; takes ownership of `doc` on success and on failure.
std::shared_ptr<CompiledSchema> CompileSchema(xmlDocPtr doc, ParseFailure& failure);
// Validates a tree against every schema of the list; the first violation fills `failure`.
bool ValidateTree(xmlDocPtr doc, const SchemaList& schemas, ParseFailure& failure);

// Removes whitespace-only text below `root` unless xml:space="preserve" is in force there.
void DropWhitespaceText(xmlNodePtr root);

// The style sheet is the identity transform (one template copying "@* | node()"); `indent`
// receives its xsl:output indent switch.
bool IsIdentityStylesheet(xmlDocPtr sheet, bool& indent);

// The document as UTF-8 text with an XML declaration, indented when asked, handed to `sink`
// piece by piece (a whole document in memory costs its pages twice over); false when the sink
// refuses a piece.
using TextSink = std::function<bool(const char* text, size_t length)>;
bool SerializeDocument(xmlDocPtr doc, bool indent, const TextSink& sink);
bool SerializeDocument(xmlDocPtr doc, bool indent, std::string& out);

// A node's text: its own for text-like nodes, the text of every text and CDATA descendant for
// elements and documents (comments and processing instructions left out).
std::u16string NodeText(xmlNodePtr node);
// Qualified name as the DOM reports it ("#text", "#comment", "prefix:local", ...).
std::u16string NodeName(xmlNodePtr node);

std::u16string FromXmlChars(const xmlChar* s);
std::string ToUtf8(std::u16string_view s);

}  // namespace kav::xml
