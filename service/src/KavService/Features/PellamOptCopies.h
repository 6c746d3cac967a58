// The application-server optimisation's copies of the listed items: registry keys and values
// between the user's hive (HKU\<SID>) and the stored hive's copy (HKU\<SID>_tmp_pellam), folders
// and files between the local profile and the store's "KAV_Profile". The registry copies run as
// the service; the file copies as the user, through the caller's impersonator.
#pragma once

#include <vector>

#include "kavplatform.h"

class CImpersonator;
class CTlsUserData;
struct KavJitContext;
struct PellamOptItem;

// Copies the key's values (the destination emptied of values first unless bMerge) and, with
// bRecurse, its subkeys the same way; names equal to an exclusion are left out at every level.
// FALSE when the key itself could not be read or its destination made; a value or subkey that
// fails is logged and passed over.
BOOL PellamCopyRegistryKey(HKEY hSourceRoot, const CString& sSource, HKEY hDestinationRoot,
                           const CString& sDestination, CImpersonator* pImpersonator, CTlsUserData* pTls,
                           BOOL bRecurse, BOOL bMerge, const CStringArray& exclusions);
// Copies one value with its type and data; FALSE after a log line on any failure.
BOOL PellamCopyRegistryValue(HKEY hSourceRoot, const CString& sSource, HKEY hDestinationRoot,
                             const CString& sDestination, const CString& sValue);
// Creates every missing level of the key path below hRoot.
BOOL PellamCreateSubKey(HKEY hRoot, const CString& sPath);
// A value's type and data whole, whatever its size. 0 or the registry's code.
DWORD PellamReadRegistryValue(HKEY hKey, const CString& sValue, DWORD* pnType, std::vector<BYTE>* pData);

// Copies the folder's files (stubs for files of the store's own copy when pContext is given),
// and with bRecurse its subfolders; entries named as an exclusion are passed over at every level,
// mount points and directory links are not entered. 0, or the code of the last failure; a missing
// source copies nothing and answers 2 without a log line.
DWORD CopyDirectoryWithExlucsions(CTlsUserData* pTls, const CString& sSource, const CString& sDestination,
                                  BOOL bRecurse, BOOL bMerge, const CStringArray& exclusions,
                                  KavJitContext* pContext);

// The item handlers: store to local profile at logon, local profile to store at logoff.
BOOL PellamOptLogonItemCallback(CTlsUserData* pTls, CImpersonator* pImpersonator, KavJitContext* pContext,
                                const PellamOptItem& item);
BOOL PellamOptLogoffItemCallback(CTlsUserData* pTls, CImpersonator* pImpersonator, KavJitContext* pContext,
                                 const PellamOptItem& item);
