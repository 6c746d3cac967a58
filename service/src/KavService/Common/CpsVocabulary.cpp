// The definition and data-file names, allocated during static initialisation.
#include "Common/CpsVocabulary.h"

#include <cstdlib>

namespace {

// A name that cannot be allocated ends the process before its entry point runs.
BSTR Name(const WCHAR* psz) {
    BSTR b = SysAllocString(psz);
    if (!b) std::exit(static_cast<int>(E_OUTOFMEMORY));
    return b;
}

struct TypeWord {
    DWORD code;
    const WCHAR* word;
};

// Codes 5 and 6 carry "Float" and "Path", not the registry's meanings of those numbers.
const TypeWord kTypeWords[] = {
    {0, TEXT("None")},   {1, TEXT("String")},          {2, TEXT("ExpandableString")},
    {3, TEXT("Binary")}, {4, TEXT("Integer")},         {5, TEXT("Float")},
    {6, TEXT("Path")},   {7, TEXT("MultilineString")}, {11, TEXT("LargeInteger")},
};

}  // namespace

const CpsDefinitionNames g_cpsDefinition = {
    Name(TEXT("xsi:noNamespaceSchemaLocation")),
    Name(TEXT("GlobalSettings")),
    Name(TEXT("Virtualization")),
    Name(TEXT("DoNotVirtualize")),
    Name(TEXT("Variable")),
    Name(TEXT("Group")),
    Name(TEXT("GUID")),
    Name(TEXT("Name")),
    Name(TEXT("Object")),
    Name(TEXT("Platform")),
    Name(TEXT("OSVersionNumber")),
    Name(TEXT("OSLanguage")),
    Name(TEXT("OSBitness")),
    Name(TEXT("OSType")),
    Name(TEXT("EnvironmentVariable")),
    Name(TEXT("ADComputerOU")),
    Name(TEXT("ADComputerOUTree")),
    Name(TEXT("Exclude")),
    Name(TEXT("Default")),
    Name(TEXT("Key")),
};

const CpsDataFileNames g_cpsDataFile = {
    Name(TEXT("Object")), Name(TEXT("Guid")), Name(TEXT("Key")),  Name(TEXT("Value")),
    Name(TEXT("Name")),   Name(TEXT("Data")), Name(TEXT("Type")), Name(TEXT("Delete")),
};

BOOL GetCpsValueTypeWord(DWORD nType, CString& sWord) {
    for (const TypeWord& row : kTypeWords) {
        if (row.code == nType) {
            sWord = row.word;
            return TRUE;
        }
    }
    return FALSE;
}
