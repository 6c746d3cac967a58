// Machine facts (names, DNS domain, default profile, version, language), resource strings,
// the message pump, system parameters, and the UTF-16 INI helpers.
#pragma once

#include "kavplatform.h"

DWORD GetComputerNameAPIWrapper(CString* psName, BOOL bLogFailure);
DWORD GetDomainNameAPIWrapper(CString* psName, BOOL bLogFailure);
DWORD GetComputerADDomainNameDNS(CString* psName);
DWORD GetDefaultUserProfileDirectoryAPIWrapper(CString* psPath, BOOL bLogFailure, BOOL bLogSuccess);
DWORD GetOSVersionInfo(OSVERSIONINFOEXW* pInfo);
BOOL IsWindowsXPOrLater();
DWORD GetSystemLanguageName(CString* psName);
// The ISO 639 name of the system default locale's language, user overrides left out ("en");
// 87 without an output, else 0 or the locale call's error with the name empty.
DWORD GetSystemLanguageISO639(CString* psName);
BOOL LoadStringResourceWrapper(HMODULE hModule, UINT nId, CString* psText, LPCWSTR pszDefault,
                               BOOL bLogFailure);
// True when it stopped at a quit message (not dispatched).
BOOL PumpMessages();
// The low byte of bLogFailure decides the failure line.
DWORD SetSystemParametersInfo(UINT nAction, UINT nParam, PVOID pParam, UINT nUpdateFlags, BOOL bLogFailure);
// Creates or empties the file as UTF-16LE with a byte-order mark and a marker line, so the
// profile API keeps writing it in UTF-16.
void CreateUnicodeIniFile(CString sPath);
DWORD BuildConfigFilePath(CString* psPath);
DWORD WriteINIValue(const CString& sFile, const CString& sSection, const CString& sKey, const CString& sValue,
                    BOOL bLogFailure);
DWORD WriteINIValue(const CString& sFile, const CString& sSection, const CString& sKey, INT nValue,
                    BOOL bLogFailure);
DWORD WriteINIValue(const CString& sFile, const CString& sSection, const CString& sKey, UINT nValue,
                    BOOL bLogFailure);
// Values of one INI file that one record sets together, written with one replacement of the
// file (as WriteINIValue each, in the order set; the same failure line, once).
class CIniValues {
public:
    void Set(const CString& sSection, const CString& sKey, const CString& sValue);
    void Set(const CString& sSection, const CString& sKey, INT nValue);
    void Set(const CString& sSection, const CString& sKey, UINT nValue);
    DWORD Write(const CString& sFile, BOOL bLogFailure) const;

private:
    struct Value {
        CString sSection, sKey, sValue;
    };
    CList<Value> m_values;
};
// Writes entry i under sKeyPrefix + i, holding the caller's lock for the whole list.
DWORD WriteINIValue(const CString& sFile, const CString& sSection, const CString& sKeyPrefix,
                    const CStringArray& values, CCriticalSection* pLock, BOOL bLogFailure);
