// The element, attribute and value-type names of the cross-platform definition files and of the
// per-object data file "Data.xml", as process-wide COM strings allocated before the entry point.
#pragma once

#include "kavplatform.h"

struct CpsDefinitionNames {
    BSTR SchemaLocation;  // "xsi:noNamespaceSchemaLocation"
    BSTR GlobalSettings;
    BSTR Virtualization;
    BSTR DoNotVirtualize;
    BSTR Variable;
    BSTR Group;
    BSTR GUID_;  // "GUID" attribute of groups and objects
    BSTR Name;   // "Name" attribute
    BSTR Object;
    BSTR Platform;
    BSTR OSVersionNumber;
    BSTR OSLanguage;
    BSTR OSBitness;
    BSTR OSType;
    BSTR EnvironmentVariable;
    BSTR ADComputerOU;
    BSTR ADComputerOUTree;
    BSTR Exclude;
    BSTR Default;
    BSTR Key;
};

struct CpsDataFileNames {
    BSTR Object;
    BSTR Guid;
    BSTR Key;
    BSTR Value;
    BSTR Name;  // element
    BSTR Data;
    BSTR Type;
    BSTR Delete;
};

extern const CpsDefinitionNames g_cpsDefinition;
extern const CpsDataFileNames g_cpsDataFile;

// The "Type" word of a value-type code; false for codes without one (8, 9, 10, above 11).
BOOL GetCpsValueTypeWord(DWORD nType, CString& sWord);
