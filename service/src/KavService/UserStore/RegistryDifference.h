// The registry difference: which keys of a source hive were written after the logon time, and
// which of their subkeys the reference hive (the copy taken at logon) holds that are gone now.
#pragma once

#include "kavplatform.h"

// Key paths are relative to a hive's top key, components joined by "\", no trailing backslash;
// full paths below HKEY_USERS are prefix + SID + suffix + "\" + key path. Changed keys come in
// walk order (a parent before its children); a deleted key is its parent's path, "\" and the
// subkey's name. Every string must be present (empty allowed) and pLogonTime given, else 87;
// the extra exclusion list is used only when its lock is given too (121 when it cannot be
// taken). All work buffers come from hHeap. With pRecord, values are compared and readable
// lines appended to it for the keys whose content the session changed: a key whose values and
// subkeys are those of the logon copy (only its time moved), or that was last written no later
// than pRecordFrom (the logon's own writes), is still a changed key but gets no line.
DWORD GetRegistryChanges(LPCWSTR pszSid, LPCWSTR pszSourcePrefix, LPCWSTR pszSourceSuffix,
                         LPCWSTR pszReferencePrefix, LPCWSTR pszReferenceSuffix, CString sKeyPath,
                         const FILETIME* pLogonTime, const CStringArray* pExtraExclusions,
                         CCriticalSection* pExtraExclusionsLock, HANDLE hHeap, CList<CString>* pChangedKeys,
                         CList<CString>* pDeletedKeys, CList<CString>* pRecord,
                         const FILETIME* pRecordFrom = nullptr);
