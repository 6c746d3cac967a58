// Pure path and text helpers and the zero-terminated string reader.
#include "Common/PathHelpers.h"

#include <cstdlib>
#include <new>

#include "Common/Log.h"

namespace {

bool IsSeparator(WCHAR c) {
    return c == TEXT('\\') || c == TEXT('/');
}

}  // namespace

// Turns every '/' into '\\' and each run of separators into one. "//srv//share/a" becomes
// "\\\\srv\\share\\a" with bKeepUNCStart and "\\srv\\share\\a" without it.
void NormalizePath(CString& sPath, BOOL bKeepUNCStart) {
    if (sPath.IsEmpty()) return;
    CString sStart;
    int nPos = 0;
    const int nLength = sPath.GetLength();
    if (bKeepUNCStart && nLength >= 2 && IsSeparator(sPath[0]) && IsSeparator(sPath[1])) {
        // The two leading separators go into sStart and any further ones are skipped; sRest starts
        // empty, so its run check would let a third one in.
        sStart = TEXT("\\\\");
        nPos = 2;
        while (nPos < nLength && IsSeparator(sPath[nPos])) ++nPos;
    }
    CString sRest;
    sRest.Preallocate(nLength);
    for (; nPos < nLength; ++nPos) {
        WCHAR c = sPath[nPos];
        if (IsSeparator(c)) {
            if (!sRest.IsEmpty() && sRest[sRest.GetLength() - 1] == TEXT('\\')) continue;
            c = TEXT('\\');
        }
        sRest.AppendChar(c);
    }
    CString sResult = sStart + sRest;
    int nEnd = sResult.GetLength();
    // A run of bars at the end shrinks to a single bar: "a||" becomes "a|". Bars elsewhere stay.
    if (nEnd > 0 && sResult[nEnd - 1] == TEXT('|')) {
        while (nEnd > 1 && sResult[nEnd - 2] == TEXT('|')) --nEnd;
        sResult = sResult.Left(nEnd);
    }
    sPath = sResult;
}

// The order ignores case. The pointers qsort passes are to the CString objects in the array, not
// to their characters.
int CompareStringsAscending(const void* a, const void* b) {
    return _wcsicmp(static_cast<const CString*>(a)->GetString(), static_cast<const CString*>(b)->GetString());
}

int CompareStringsDescending(const void* a, const void* b) {
    return -CompareStringsAscending(a, b);
}

// Rewrites the caller's entries as well as their order: each is normalized first, and a leading
// double separator becomes a single one.
void SortPathList(CStringArray& list, BOOL bDescending) {
    if (list.GetSize() == 0) return;
    for (INT_PTR i = 0; i < list.GetSize(); ++i) NormalizePath(list.ElementAt(i), FALSE);
    std::qsort(list.GetData(), static_cast<size_t>(list.GetSize()), sizeof(CString),
               bDescending ? CompareStringsDescending : CompareStringsAscending);
}

// Case-sensitive match of the whole text, where '*' stands for a run of characters, even an empty
// one, and '?' for exactly one. Only the latest star is retried. "a*bc" on "abbc": after the star,
// 'b' fits but 'c' meets the second 'b', so the match restarts one character later and succeeds.
DWORD WildcardMatch(LPCWSTR pszPattern, LPCWSTR pszText) {
    if (!pszPattern || !pszText) return ERROR_INVALID_PARAMETER;
    const WCHAR* p = pszPattern;
    const WCHAR* t = pszText;
    // Up to the first star there is nothing to retry, so one difference settles the answer.
    while (*t && *p != TEXT('*')) {
        if (*p != *t && *p != TEXT('?')) return ERROR_FILE_NOT_FOUND;
        ++p;
        ++t;
    }
    const WCHAR* pRestart = nullptr;
    const WCHAR* tRestart = nullptr;
    while (*t) {
        if (*p == TEXT('*')) {
            if (!*++p) return ERROR_SUCCESS;
            // A later star replaces the restart point; what stood before it has matched and need
            // not be tried again.
            pRestart = p;
            tRestart = t + 1;
        } else if (*p == *t || *p == TEXT('?')) {
            ++p;
            ++t;
        } else {
            if (!pRestart) return ERROR_FILE_NOT_FOUND;
            p = pRestart;
            t = tRestart++;
        }
    }
    while (*p == TEXT('*')) ++p;
    // With the text used up, only stars may remain in the pattern: "ab*" matches "ab", "ab?" does
    // not.
    return *p ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

// Empty parts are kept except a final one: "a;;b;" gives "a", "" and "b". Only the text as a whole
// is trimmed, not each part.
BOOL SplitString(WCHAR cSeparator, CString sText, CStringArray* pParts) {
    if (!pParts) return FALSE;
    try {
        pParts->RemoveAll();
        sText.Trim();
        int nCut = 0;
        for (int i = 0; i < sText.GetLength(); ++i) {
            if (sText[i] != cSeparator) continue;
            pParts->Add(sText.Mid(nCut, i - nCut));
            nCut = i + 1;
        }
        if (nCut < sText.GetLength()) pParts->Add(sText.Mid(nCut));
    } catch (const std::bad_alloc&) {
        return FALSE;
    }
    return TRUE;
}

// A text that is not in the list is no error: the code is ERROR_SUCCESS and *pbFound is FALSE.
DWORD IsStringInList(const CStringArray* pList, LPCWSTR pszText, BOOL bCaseSensitive, BOOL* pbFound) {
    if (!pList || !pszText || !pbFound) return ERROR_INVALID_PARAMETER;
    *pbFound = FALSE;
    for (INT_PTR i = 0; i < pList->GetSize(); ++i) {
        const CString& entry = pList->GetAt(i);
        if (bCaseSensitive ? entry.Compare(pszText) == 0 : entry.CompareNoCase(pszText) == 0) {
            *pbFound = TRUE;
            break;
        }
    }
    return ERROR_SUCCESS;
}

// "C:\\a\\b\\" gives "C:\\a", and "C:\\a" gives "C:" without a backslash. "C:\\" has no parent and
// gives an empty string.
CString GetParentDirectory(CString sPath) {
    sPath.TrimRight(TEXT('\\'));
    int nSlash = sPath.ReverseFind(TEXT('\\'));
    return nSlash < 0 ? CString() : sPath.Left(nSlash);
}

// The text ends in a semicolon because the log line appends its severity field directly behind it.
CString FormatLogTimestamp(BOOL bUTC) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    SYSTEMTIME shown = now;
    if (!bUTC) SystemTimeToTzSpecificLocalTime(nullptr, &now, &shown);
    CString sText;
    sText.Format(TEXT("%04d-%02d-%02d;%02d:%02d:%02d.%03d;"), shown.wYear, shown.wMonth, shown.wDay,
                 shown.wHour, shown.wMinute, shown.wSecond, shown.wMilliseconds);
    return sText;
}

CString FormatFileTime(const FILETIME* pTime) {
    if (!pTime) return CString();
    SYSTEMTIME utc{}, local{};
    if (!FileTimeToSystemTime(pTime, &utc)) return CString();
    // If the conversion to local time fails, the UTC time is shown instead.
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    CString sText;
    sText.Format(TEXT("%04d-%02d-%02d  %02d:%02d:%02d.%03d"), local.wYear, local.wMonth, local.wDay,
                 local.wHour, local.wMinute, local.wSecond, local.wMilliseconds);
    return sText;
}

// Reads one character at a time, so that after a success the stream stands just behind the
// terminator, ready for the next field. sOut is changed only on success. pBuffer must hold
// FILE_READ_STRING_BUFFER characters; the longest text accepted has 32 765, with its zero at index
// 32 765.
DWORD FileReadString(FILE* pStream, CString& sOut, WCHAR* pBuffer) {
    if (!pStream || !pBuffer) return ERROR_INVALID_PARAMETER;
    for (int i = 0;; ++i) {
        // The 32 767th character ends the read whatever it is.
        if (i == FILE_READ_STRING_BUFFER - 1) {
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       TEXT("FileReadString: Read string failed: too many bytes read."));
            return ERROR_FILE_CORRUPT;
        }
        if (std::fread(&pBuffer[i], sizeof(WCHAR), 1, pStream) != 1) {
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, TEXT("FileReadString: Could not read file."));
            return ERROR_INVALID_DATA;
        }
        if (pBuffer[i] == 0) {
            sOut = CString(pBuffer, i);
            return ERROR_SUCCESS;
        }
    }
}
