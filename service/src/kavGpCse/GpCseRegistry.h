// The extension's registry and account utilities: value readers and writers that trace in place
// of logging, the policy-setting readers that apply defaults, and the user-name wrapper.
#pragma once

#include "kavplatform.h"

// Trailing backslashes of a string setting, named at each call site.
constexpr BOOL kKeepTrailingBackslashes = FALSE;
constexpr BOOL kRemoveTrailingBackslashes = TRUE;

// REG_SZ or REG_EXPAND_SZ data as stored (nothing expanded); 1629 for another type.
DWORD GetRegStringData(HKEY hRoot, const CString& sKey, const CString& sValue, CString* psData);
// REG_DWORD data; 1629 for another type or another size.
DWORD GetRegDWORDData(HKEY hRoot, const CString& sKey, const CString& sValue, DWORD* pnData);
// Both create the key when it is missing.
DWORD SetRegDWORDData(HKEY hRoot, const CString& sKey, const CString& sValue, DWORD nData);
DWORD SetRegStringData(HKEY hRoot, const CString& sKey, const CString& sValue, const CString& sData);

// The setting readers: the out value holds the default unless the read succeeds; the read's code
// is returned unchanged (2 when missing, 1629 for another type).
DWORD ReadPolicySettingDWORD(HKEY hRoot, DWORD* pnData, const CString& sKey, const CString& sValue, DWORD nDefault);
DWORD ReadPolicySettingSZ(HKEY hRoot, CString* psData, const CString& sKey, const CString& sValue,
                          const CString& sDefault, BOOL bRemoveTrailingBackslashes);
DWORD ReadUserPolicySettingDWORD(DWORD* pnData, const CString& sKey, const CString& sValue, DWORD nDefault);
DWORD ReadUserPolicySettingSZ(CString* psData, const CString& sKey, const CString& sValue, const CString& sDefault,
                              BOOL bRemoveTrailingBackslashes);

// The calling thread's user name in the format asked for. Slashes of a distinguished name are
// written "\/", each one, so that the name keeps its structure inside a directory path.
DWORD GetUserNameExAPIWrapper(EXTENDED_NAME_FORMAT nFormat, CString* psName);
