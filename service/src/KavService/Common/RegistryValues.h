// The registry value operations: every registry value the service reads or writes goes
// through them. Each opens or creates its key and closes it before returning, returns a Win32
// code, and logs fixed texts by the caller's switches.
#pragma once

#include <vector>

#include "kavplatform.h"
#include "Common/CallSwitches.h"

// Owns one registry key handle and closes it when released or replaced.
class CRegKeyHolder {
public:
    CRegKeyHolder() = default;
    ~CRegKeyHolder() { Close(); }
    CRegKeyHolder(const CRegKeyHolder&) = delete;
    CRegKeyHolder& operator=(const CRegKeyHolder&) = delete;

    HKEY Get() const { return m_hKey; }
    // Closes what was held and hands out the slot for a call that opens a key.
    HKEY* Receive() {
        Close();
        return &m_hKey;
    }
    void Close() {
        if (m_hKey) RegCloseKey(m_hKey);
        m_hKey = nullptr;
    }

private:
    HKEY m_hKey = nullptr;
};

// Kinds of the mapped multi-value reader: folder rows and registry rows of the default exclusions.
enum : int {
    DEFAULT_EXCLUSION_DIRECTORIES = 1,
    DEFAULT_EXCLUSION_REGISTRY = 2,
};

// A value of any type and size, whole: read again at the size the registry reports when it grew
// between the size and the read, a few times only (ERROR_MORE_DATA then).
DWORD GetRegValueWhole(HKEY hKey, const CString& sValue, DWORD* pnType, std::vector<BYTE>* pData);
DWORD GetRegDWORDData(HKEY hRoot, CString sKey, CString sValue, DWORD* pData, BOOL bLogFailure,
                      BOOL bLogSuccess);
DWORD GetRegQWORDData(HKEY hRoot, CString sKey, CString sValue, ULONGLONG* pData, BOOL bLogFailure,
                      BOOL bLogSuccess);
// REG_SZ or REG_EXPAND_SZ (expanded); hOpenKey, when given, is used instead of opening root\key.
DWORD GetRegStringData(HKEY hRoot, CString sKey, CString sValue, CString* psData, HKEY hOpenKey,
                       BOOL bLogFailure, BOOL bLogSuccess);
DWORD GetRegStringRawData(HKEY hRoot, CString sKey, CString sValue, CString* psData, HKEY hOpenKey,
                          BOOL bLogFailure, BOOL bLogSuccess);
// Two-step readers: a null buffer asks for the size.
DWORD GetRegMultiStringDataByte(HKEY hRoot, CString sKey, CString sValue, BYTE* pBuffer, DWORD* pnSize,
                                BOOL bLogSuccess, DWORD* pnType);
DWORD GetBinaryValue(HKEY hRoot, CString sKey, CString sValue, BYTE* pBuffer, DWORD* pnSize);
DWORD GetRegMultipleStringsData(HKEY hRoot, CString sKey, CStringArray* pArray, BOOL bLogFailure,
                                BOOL bLogSuccess);
DWORD GetRegMultipleStringsData(HKEY hRoot, CString sKey, CStringArray* pArray, BOOL bLogFailure,
                                BOOL bLogSuccess, int nKind);
BOOL RegKeyExists(HKEY hRoot, CString sKey);
DWORD SetRegDWORDData(HKEY hRoot, CString sKey, CString sValue, DWORD nData, BOOL bLogFailure,
                      BOOL bLogSuccess);
DWORD SetRegQWORDData(HKEY hRoot, CString sKey, CString sValue, ULONGLONG nData, BOOL bLogFailure,
                      BOOL bLogSuccess);
DWORD SetRegStringData(HKEY hRoot, CString sKey, CString sValue, CString sData, BOOL bLogFailure,
                       BOOL bLogSuccess);
DWORD SetRegExpStringData(HKEY hRoot, CString sKey, CString sValue, CString sData, BOOL bLogFailure,
                          BOOL bLogSuccess);
DWORD SetRegMultiStringData(HKEY hRoot, CString sKey, CString sValue, const void* pBuffer, DWORD nBytes,
                            BOOL bLogFailure, BOOL bLogSuccess);
DWORD SetRegBinaryData(HKEY hRoot, CString sKey, CString sValue, const void* pBuffer, DWORD nBytes,
                       BOOL bLogFailure, BOOL bLogSuccess);
DWORD SetRegNoneData(HKEY hRoot, CString sKey, CString sValue, const void* pBuffer, DWORD nBytes,
                     BOOL bLogFailure, BOOL bLogSuccess);
DWORD DeleteRegKey(HKEY hRoot, CString sKey, BOOL bIgnoreMissing, BOOL bLogFailure, BOOL bLogSuccess);
DWORD DeleteRegValue(HKEY hRoot, CString sKey, CString sValue, BOOL bIgnoreMissing, BOOL bLogFailure,
                     BOOL bLogSuccess);
void MultiStringToArray(const WCHAR* pBuffer, DWORD nBytes, CStringArray& array);
// The buffer is local memory (LocalFree); *pnLength is in characters, final zero included.
void ArrayToMultiString(const CStringArray& array, WCHAR** ppBuffer, DWORD* pnLength);
