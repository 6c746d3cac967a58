// One object's entry of a group's data file "Data.xml" in memory: a registry value, or a key with
// its values and sub-keys; the type words of the file and the Data text of each registry type.
// Entries live for one handler call and belong to whoever made them.
#pragma once

#include <vector>

#include "kavplatform.h"

// Kinds of entries (CCPSStoreData::GetKind), also the kind a reader expects.
enum : int {
    CPS_STORE_DATA_BASE = 0,
    CPS_STORE_DATA_VALUE = 1,
    CPS_STORE_DATA_KEY = 2,
};

// Type codes of a stored value: the registry's numbers where it has them.
enum : int {
    CPS_VALUE_NONE = 0,
    CPS_VALUE_STRING = 1,
    CPS_VALUE_EXPANDABLE_STRING = 2,
    CPS_VALUE_BINARY = 3,
    CPS_VALUE_INTEGER = 4,
    CPS_VALUE_FLOAT = 5,  // a word of the file; no handler carries it
    CPS_VALUE_PATH = 6,   // a word of the file; no handler carries it
    CPS_VALUE_MULTILINE_STRING = 7,
    CPS_VALUE_LARGE_INTEGER = 11,
    CPS_VALUE_UNKNOWN = 9999,  // read only: a type word the file should not hold
};

class CCPSStoreData {
public:
    CCPSStoreData() = default;
    CCPSStoreData(const CCPSStoreData&) = delete;
    CCPSStoreData& operator=(const CCPSStoreData&) = delete;
    virtual int GetKind() const { return CPS_STORE_DATA_BASE; }
    virtual ~CCPSStoreData() = default;

    DWORD m_nDelete = 0;  // 1: the item did not exist where it was exported
};

class CCPSStoreDataValue : public CCPSStoreData {
public:
    int GetKind() const override { return CPS_STORE_DATA_VALUE; }

    CString m_sName;  // empty for a key's default value
    CString m_sData;  // the Data text of the type
    int m_nType = CPS_VALUE_UNKNOWN;
};

class CCPSStoreDataKey : public CCPSStoreData {
public:
    CCPSStoreDataKey() = default;
    // Sub-keys first, then values.
    ~CCPSStoreDataKey() override;
    int GetKind() const override { return CPS_STORE_DATA_KEY; }

    CString m_sName;                           // the key's own name; never empty in a valid entry
    CList<CCPSStoreDataKey*> m_lSubKeys;       // owned, in document order
    CList<CCPSStoreDataValue*> m_lValues;      // owned, in document order
};

// The word of a type code; null for a code outside the file's table.
LPCWSTR CpsTypeWordOf(int nType);
// The code of a word, compared exactly; CPS_VALUE_UNKNOWN for any other word.
int CpsTypeCodeOf(const CString& sWord);

// Registry data as the Data text of its type: the bytes in hexadecimal for None, Binary and
// MultilineString, the text (up to its terminating null) for the two strings, decimal for the
// two integers. 50 for a registry type the file does not carry; 13 for an integer whose size is
// not its type's. Strings are given as read: path variables are the caller's.
DWORD CpsStoreValueFromRegistry(DWORD nRegType, const BYTE* pData, DWORD cbData, CCPSStoreDataValue* pValue);
// The registry type and bytes of a stored value: strings get their terminating null. 13, logged
// with the value's name, for a type the file does not carry (an unknown word included) or Data
// text that is not its type's form (hexadecimal, decimal and range checked whole).
DWORD CpsStoreValueToRegistry(const CCPSStoreDataValue& value, DWORD* pnRegType, std::vector<BYTE>* pData);
