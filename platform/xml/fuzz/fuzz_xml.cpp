// libFuzzer target for the xml area's parse of outside bytes: whatever parses must survive the
// facade's whitespace rule, the text walk, the identity-sheet check, use as a schema, validation
// against itself, and save; and what save writes must parse again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xml/internal.h"

using namespace kav::xml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ParseFailure failure;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    xmlDocPtr doc = ParseDocument(bytes, ParseOptions{}, failure);
    if (!doc) return 0;
    NodeText(reinterpret_cast<xmlNodePtr>(doc));
    bool indent = false;
    IsIdentityStylesheet(doc, indent);

    ParseFailure schemaFailure;
    if (auto schema = CompileSchema(xmlCopyDoc(doc, 1), schemaFailure)) {
        ParseFailure validation;
        ValidateTree(doc, SchemaList{schema}, validation);
    }

    std::string saved;
    if (SerializeDocument(doc, true, saved)) {
        ParseFailure again;
        xmlDocPtr reloaded = ParseDocument(saved, ParseOptions{}, again);
        if (!reloaded) __builtin_trap();  // save wrote something the parser refuses
        xmlFreeDoc(reloaded);
    }
    xmlFreeDoc(doc);
    return 0;
}
