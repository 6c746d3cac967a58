// Path and text helpers: clean-up and sorting of configured paths, the wildcard match of the
// exclusion rules, splitting, list membership, parent folders, the two time-stamp formats and
// the reader of a zero-terminated UTF-16 string from a file.
#pragma once

#include <cstdio>

#include "kavplatform.h"

// Work buffer size FileReadString needs, in characters.
constexpr int FILE_READ_STRING_BUFFER = 32767;

void NormalizePath(CString& sPath, BOOL bKeepUNCStart);
void SortPathList(CStringArray& list, BOOL bDescending);
int CompareStringsAscending(const void* a, const void* b);
int CompareStringsDescending(const void* a, const void* b);
// 0 match, 2 no match, 87 when either is missing.
DWORD WildcardMatch(LPCWSTR pszPattern, LPCWSTR pszText);
BOOL SplitString(WCHAR cSeparator, CString sText, CStringArray* pParts);
DWORD IsStringInList(const CStringArray* pList, LPCWSTR pszText, BOOL bCaseSensitive, BOOL* pbFound);
CString GetParentDirectory(CString sPath);
CString FormatLogTimestamp(BOOL bUTC);
CString FormatFileTime(const FILETIME* pTime);
DWORD FileReadString(FILE* pStream, CString& sOut, WCHAR* pBuffer);
