// The one style sheet the document transforms with, the identity sheet, recognised by its shape;
// the transform is then a copy of the tree, and its indent switch decides how save writes it.
// No XSLT engine runs: it would pay nothing over a copy, and an engine's document() and
// xsl:include would be more ways to read files.
#include <libxml/xmlsave.h>

#include <cstring>

#include "xml/internal.h"

namespace kav::xml {
namespace {

constexpr const char* kXsltNs = "http://www.w3.org/1999/XSL/Transform";

bool IsXslt(xmlNodePtr n, const char* local) {
    return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
           std::strcmp(reinterpret_cast<const char*>(n->ns->href), kXsltNs) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

// Child elements, comments passed over; any text makes the shape unknown.
bool ElementChildren(xmlNodePtr parent, std::vector<xmlNodePtr>& out) {
    for (xmlNodePtr c = parent->children; c; c = c->next) {
        if (c->type == XML_COMMENT_NODE) continue;
        if (c->type != XML_ELEMENT_NODE) return false;
        out.push_back(c);
    }
    return true;
}

std::string Attr(xmlNodePtr n, const char* name, bool& present) {
    xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
    present = v != nullptr;
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// Only the attributes named may be there.
bool OnlyAttributes(xmlNodePtr n, std::initializer_list<const char*> allowed) {
    for (xmlAttrPtr a = n->properties; a; a = a->next) {
        bool ok = false;
        for (const char* name : allowed) ok = ok || std::strcmp(reinterpret_cast<const char*>(a->name), name) == 0;
        if (!ok || a->ns) return false;
    }
    return true;
}

// "@* | node()" in either order, spaces anywhere.
bool IsAllNodesPattern(const std::string& pattern) {
    std::string compact;
    for (char c : pattern)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
    return compact == "@*|node()" || compact == "node()|@*";
}

bool IsOutputElement(xmlNodePtr n, bool& indent) {
    if (!OnlyAttributes(n, {"method", "indent", "encoding", "version"}) || n->children) return false;
    bool has = false;
    std::string method = Attr(n, "method", has);
    if (has && method != "xml") return false;
    std::string ind = Attr(n, "indent", has);
    if (has && ind != "yes" && ind != "no") return false;
    indent = has && ind == "yes";
    return true;
}

bool IsCopyTemplate(xmlNodePtr n) {
    bool has = false;
    if (!OnlyAttributes(n, {"match"}) || !IsAllNodesPattern(Attr(n, "match", has))) return false;
    std::vector<xmlNodePtr> body, inner;
    if (!ElementChildren(n, body) || body.size() != 1 || !IsXslt(body[0], "copy") || body[0]->properties)
        return false;
    if (!ElementChildren(body[0], inner) || inner.size() != 1 || !IsXslt(inner[0], "apply-templates")) return false;
    return OnlyAttributes(inner[0], {"select"}) && IsAllNodesPattern(Attr(inner[0], "select", has)) &&
           !inner[0]->children;
}

}  // namespace

bool IsIdentityStylesheet(xmlDocPtr sheet, bool& indent) {
    indent = false;
    xmlNodePtr root = sheet ? xmlDocGetRootElement(sheet) : nullptr;
    if (!IsXslt(root, "stylesheet") && !IsXslt(root, "transform")) return false;
    bool has = false;
    if (Attr(root, "version", has) != "1.0" || !OnlyAttributes(root, {"version"})) return false;
    std::vector<xmlNodePtr> top;
    if (!ElementChildren(root, top)) return false;
    int templates = 0;
    for (xmlNodePtr n : top) {
        if (IsXslt(n, "output")) {
            if (!IsOutputElement(n, indent)) return false;
        } else if (IsXslt(n, "template")) {
            if (!IsCopyTemplate(n)) return false;
            ++templates;
        } else {
            return false;
        }
    }
    return templates == 1;
}

namespace {

int WriteToSink(void* context, const char* buffer, int len) {
    auto& sink = *static_cast<const TextSink*>(context);
    return sink(buffer, static_cast<size_t>(len)) ? len : -1;
}

}  // namespace

bool SerializeDocument(xmlDocPtr doc, bool indent, const TextSink& sink) {
    xmlSaveCtxtPtr save =
        xmlSaveToIO(WriteToSink, nullptr, const_cast<TextSink*>(&sink), "UTF-8", indent ? XML_SAVE_FORMAT : 0);
    if (!save) return false;
    long written = xmlSaveDoc(save, doc);
    int closed = xmlSaveClose(save);
    return written >= 0 && closed >= 0;
}

bool SerializeDocument(xmlDocPtr doc, bool indent, std::string& out) {
    out.clear();
    return SerializeDocument(doc, indent, TextSink([&](const char* p, size_t n) {
                                 out.append(p, n);
                                 return true;
                             }));
}

}  // namespace kav::xml
