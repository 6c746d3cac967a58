// Free helpers of the cross-platform settings engine and its object handlers: the hexadecimal
// text of registry data in a group's data file, the one path form in which change detection and
// the exclusion tests compare, the time-stamp markers, the time-stamp registry value, the
// mirrored-copy test and the absolute-path test. They keep no state and take no lock.
#pragma once

#include "kavplatform.h"

// Registry data as text: two lower-case hexadecimal digits a byte, separated by commas
// ("01,ab"); no bytes give the empty text. 87 without bytes or output; 14 when too large.
DWORD ByteArrayToHexString(const BYTE* pBytes, DWORD nCount, CString* psText);
// The bytes of such a text; callers take nCount = (length + 1) / 3. A text that is not exactly
// nCount pairs of digits separated by commas is refused with 13 and the buffer left as it was.
DWORD HexStringToByteArray(const CString& sText, BYTE* pBuffer, DWORD nCount);

// True for "\\..." and for "X:..." of at least four characters (a bare drive root is not).
BOOL IsAbsolutePath(const CString& sPath);

// Switches of the calls below.
inline constexpr BOOL kCPSExpand = TRUE, kCPSAsGiven = FALSE;                // CPSNormalisePath
inline constexpr BOOL kCPSMissingIsZero = TRUE, kCPSMissingIsError = FALSE;  // GetTimeStampFile

// A zero time is "never": no marker carries it.
inline bool IsZero(const FILETIME& time) { return time.dwLowDateTime == 0 && time.dwHighDateTime == 0; }

// The form every path of change detection is compared in: backslashes only, no long-path
// prefix, no doubled separator, "." and ".." resolved, no trailing backslash, and relative to
// the local profile folder when it lies at or below it (the profile itself gives ""). With
// bExpand the text is first expanded as definitions are ("%userprofile%" as the local profile,
// then ReplaceProfileVariables). 13 for a ".." that climbs above the path's start.
DWORD CPSNormalisePath(const CString& sPath, const CString& sLocalProfile, BOOL bExpand, CString* psOut);
// A key path relative to the user's hive root: no "HKEY_CURRENT_USER\", "HKCU\",
// "HKEY_USERS\<SID>\" or "<SID>\" before it (sSID: the user's), no doubled or trailing separator.
CString CPSNormaliseKeyPath(const CString& sKey, const CString& sSID);
// Whether a normalised path is the base or lies below it (case-insensitive, whole components).
BOOL CPSIsPathAtOrBelow(const CString& sPath, const CString& sBase);

// The exclusion tests. A path is excluded when it lies at or below an entry of the list, both
// compared in the normalised form above: list entries are expanded as definitions are, and both
// are made relative to the local profile folder of the thread's user context. Null or empty
// lists exclude nothing; an entry that does not normalise excludes nothing. With nLog exactly 1
// an exclusion is logged.
BOOL CPSIsFileExcluded(const CString& sPath, const CStringList* pList, int nLog);
BOOL CPSIsFolderExcluded(const CString& sPath, const CStringList* pList, int nLog);
// Key paths and entries relative to the user's hive root (CPSNormaliseKeyPath with the SID of the
// thread's user context, when there is one).
BOOL CPSIsRegistryKeyExcluded(const CString& sKey, const CStringList* pList, int nLog);
// A changed path of the session's file change list: excluded when it lies at or below a folder
// exclusion, or, for a file, at or below a file exclusion.
BOOL CPSIsChangedPathExcluded(const CString& sPath, BOOL bIsFolder, const CStringList* pFolderList,
                              const CStringList* pFileList, int nLog);

// Whether a path of the session's file change list (relative to the local profile) is a monitored
// object's target or lies below it, by whole components. The target is given as the definition
// spells it (path, "\" and name) and expanded here; both sides are related to the local profile
// folder of the thread's user context.
BOOL CPSIsChangeAtOrBelowTarget(const CString& sChangedPath, const CString& sTarget);

// Opens an existing key below hRoot for reading with backup semantics (the key's access list is
// not in the way of the service); never creates it. Without the backup privilege, a plain
// read open. 2 when the key does not exist.
DWORD CPSOpenKeyNoCreate(HKEY hRoot, const CString& sKey, HKEY* phKey);

// The last-write time of the marker sFolder\sName. A marker is an empty file; a folder, a link
// or a file with content in its place is logged and treated as missing. With bMissingIsZero a
// missing marker gives the time zero and 0, otherwise 2. Other failures are logged and returned,
// the time left as it was. 123 for a wildcard in the path.
DWORD GetTimeStampFile(const CString& sFolder, const CString& sName, FILETIME* pTime, BOOL bMissingIsZero);
// The last-write times of the markers sFolder\ppszNames[i] into pTimes[i], from one listing of
// the folder, each read as GetTimeStampFile with bMissingIsZero reads it; a missing folder gives
// zeros and 0. Another failure of the listing is logged and returned with zeros.
DWORD GetTimeStampFiles(const CString& sFolder, const LPCWSTR* ppszNames, FILETIME* pTimes, int nCount);
// Writes the marker with the given last-write time, replacing it whole: an empty sibling gets the
// time and is renamed over the marker, so a reader sees the old marker or the new one. The folder
// is made with its parents when missing; an empty folder in the marker's place is removed, any
// other entry that cannot be replaced fails the write (logged). 87 for a zero time.
DWORD SetTimeStampFile(const CString& sFolder, const CString& sName, const FILETIME& time);
// Puts a written sibling (ReplacementPathOf the target) in the target's place by one rename
// (MoveFileReplacing): a reader sees the old file or the new one, never a part. A read-only
// target loses that attribute first; a folder in its place refuses the rename.
DWORD CPSReplaceWithSibling(const CString& sSibling, const CString& sTarget);
// Writes the time (null: now) as REG_QWORD to the value below hRoot\sKey, creating the key.
// Returns the write's code (logged by the writer).
DWORD SetTimestampRegistryKey(HKEY hRoot, const CString& sKey, const CString& sValue, const FILETIME* pTime);

// Whether the mirrored copy sDestination must be refreshed from sSource: out of sync when it is
// missing or older. pnCompare, when given, receives the time comparison (-1, 0, 1) of the two.
DWORD CPCheckIfMirroredFilesOutOfSync(const CString& sSource, const CString& sDestination, BOOL* pbOutOfSync,
                                      LONG* pnCompare, BOOL bLogAccessFailure, BOOL bLogResult);
