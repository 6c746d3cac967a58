// The application-server optimisation's definition files: the "*.XML" files of the definitions
// folder, validated as the settings engine validates its own, and the loose reader that takes
// one item from the first platform block of each object and hands it to an item handler.
// Everything runs on the calling thread, which the reader initialises for COM around each file.
#pragma once

#include "kavplatform.h"

class CImpersonator;
class CTlsUserData;
struct KavJitContext;

// One item as the loose reader finds it: the element name, the "Path" or "Key" text, the
// "FileName" or "ValueName" text, the presence of "Recurse" and "Merge", and the texts of the
// children of every child whose name begins with "Exclude".
struct PellamOptItem {
    CString sType;
    CString sPath;
    CString sName;
    BOOL bRecurse = FALSE;
    BOOL bMerge = FALSE;
    CStringArray exclusions;
};

// Called once per item; its result is not read.
using PFN_PELLAM_ITEM_HANDLER = BOOL (*)(CTlsUserData* pTls, CImpersonator* pImpersonator,
                                         KavJitContext* pContext, const PellamOptItem& item);

// Switches of the listing and validation.
inline constexpr BOOL kLogValidation = TRUE, kQuietValidation = FALSE;

// The definition files of sPath ("*.XML", folders left out) in listing order, those that fail
// validation removed. FALSE without a list.
BOOL PellamOptListDefinitionFiles(const CString& sPath, CStringArray* pFiles, BOOL bLogValidation);
// Removes every file that fails LoadAndValidateDefinitionFile; TRUE whenever a list is given.
BOOL PellamOptValidateDefinitionFiles(CStringArray* pFiles, BOOL bLogValidation);
// Parses the file and validates it against the schema it names (beside it or on this machine
// only) or, naming none, the installed CPSValidationSchema.xsd.
BOOL LoadAndValidateDefinitionFile(const CString& sFile, BOOL bLog);
// Reads the file loosely and calls pfnHandler for each object's item; FALSE when it does not load.
BOOL PellamOptProcessDefinitionFile(const CString& sFile, CTlsUserData* pTls, CImpersonator* pImpersonator,
                                    KavJitContext* pContext, PFN_PELLAM_ITEM_HANDLER pfnHandler);

// The reader's steps.
// Appends, depth first, every "Object" element below pNode that lies in no other "Object"
// (each with a reference the caller releases).
void CollectObjectElements(IXMLDOMNode* pNode, CArray<IXMLDOMNode*>& objects);
// The item of one "Object": the first non-comment child of its first non-comment child. FALSE
// when it has none.
BOOL PellamOptWalkDefinition(IXMLDOMNode* pObject, PellamOptItem* pItem);
// Reads the item's parts; FALSE when its children cannot be listed.
BOOL PellamOptParseItem(IXMLDOMNode* pItem, PellamOptItem* pOut);
// The value of the element's first child when that child is text; otherwise empty.
CString GetXmlNodeText(IXMLDOMNode* pElement);
// Removes from the list every name that equals an exclusion exactly.
void RemoveExcludedNames(CStringArray& names, const CStringArray& exclusions);
