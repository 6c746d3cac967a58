// Path variables of stored registry text. The forward direction handles only the first
// occurrence of a folder in a text; the reverse direction resolves every variable and marker,
// looking marked levels up below the short names the levels before them received, so a path
// comes back with the importing machine's own 8.3 names.
#include "CpsEngine/CpsReplaceVars.h"

#include <vector>

#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Configuration/KavConfig.h"

namespace {

constexpr DWORD kShortPathChars = MAX_PATH;  // a folder id's short path
constexpr DWORD kLongPathChars = 32768;      // a level's long or short path during the walk
constexpr WCHAR kBackslash = TEXT('\\');

// Only A to Z are letters to the case-blind comparisons here, so a path's other characters keep
// their positions and values whatever the locale.
CString LowerAsciiLetters(const CString& s) {
    CString out = s;
    for (int i = 0; i < out.GetLength(); ++i)
        if (out[i] >= TEXT('A') && out[i] <= TEXT('Z')) out.SetAt(i, static_cast<WCHAR>(out[i] + (TEXT('a') - TEXT('A'))));
    return out;
}

bool EqualNoCaseAscii(const CString& a, const CString& b) {
    return LowerAsciiLetters(a) == LowerAsciiLetters(b);
}

CString WithoutTrailingSeparators(CString s, WCHAR chSeparator) {
    while (!s.IsEmpty() && s[s.GetLength() - 1] == chSeparator) s = s.Left(s.GetLength() - 1);
    return s;
}

CString LastComponent(const CString& sPath) {
    const int n = sPath.ReverseFind(kBackslash);
    return n < 0 ? sPath : sPath.Mid(n + 1);
}

void ReplaceSpan(CString& s, int nStart, int nCount, const CString& sWith) {
    s = s.Left(nStart) + sWith + s.Mid(nStart + nCount);
}

// The long path of an existing level; false when it cannot be had.
bool LongPathOf(const CString& sPath, CString* psLong) {
    std::vector<WCHAR> buffer(kLongPathChars);
    const DWORD n = GetLongPathNameW(sPath, buffer.data(), kLongPathChars);
    if (n == 0 || n >= kLongPathChars) return false;
    *psLong = CString(buffer.data(), static_cast<int>(n));
    return true;
}

bool ShortPathOf(const CString& sPath, CString* psShort) {
    std::vector<WCHAR> buffer(kLongPathChars);
    const DWORD n = GetShortPathNameW(sPath, buffer.data(), kLongPathChars);
    if (n == 0 || n >= kLongPathChars) return false;
    *psShort = CString(buffer.data(), static_cast<int>(n));
    return true;
}

struct Folder {
    CString sLong;
    CString sShort;
};


// Replaces every occurrence of sVariable in s by sPath; an anchor after an occurrence moves
// with the text. The position of the first occurrence, or -1.
int ReplaceEvery(CString& s, LPCWSTR pszVariable, const CString& sPath, int* pnAnchor) {
    const CString sVariable(pszVariable);
    int nFirst = -1;
    for (int nAt = s.Find(sVariable); nAt >= 0; nAt = s.Find(sVariable, nAt + sPath.GetLength())) {
        if (nFirst < 0) nFirst = nAt;
        ReplaceSpan(s, nAt, sVariable.GetLength(), sPath);
        if (pnAnchor && *pnAnchor > nAt) *pnAnchor += sPath.GetLength() - sVariable.GetLength();
    }
    return nFirst;
}

// The level after a variable found at nAt, markers removed: what decides between the two
// program folders.
CString LevelAfter(const CString& s, int nAt, int nVariableLength) {
    const int nStart = nAt + nVariableLength + 1;
    if (nStart > s.GetLength()) return CString();
    int nEnd = s.Find(kBackslash, nStart);
    if (nEnd < 0) nEnd = s.GetLength();
    CString sLevel = s.Mid(nStart, nEnd - nStart);
    sLevel.Replace(QVR_SHORT_BEGIN, TEXT(""));
    sLevel.Replace(QVR_SHORT_END, TEXT(""));
    return sLevel;
}

}  // namespace

void CQVRReplaceVars::FolderPaths(int nFolder, CString* psLong, CString* psShort, BOOL bLogErrors,
                                  BOOL bLogDetails) {
    if (m_bKeepFolders) {
        for (const CKeptFolder& kept : m_keptFolders) {
            if (kept.nFolder != nFolder) continue;
            *psLong = kept.sLong;
            *psShort = kept.sShort;
            return;
        }
    }
    GetCSIDLFolderShortLong(nFolder, psLong, psShort, bLogErrors, bLogDetails);
    if (m_bKeepFolders) m_keptFolders.push_back(CKeptFolder{nFolder, *psLong, *psShort});
}

DWORD GetCSIDLFolderShortLong(int nFolder, CString* psLong, CString* psShort, BOOL bLogErrors, BOOL bLogDetails) {
    if (nFolder == CPS_FOLDER_PROFILES_DIRECTORY) {
        *psLong = KavConfig::GetInstance().GetProfilesDirectory();
    } else {
        WCHAR szPath[MAX_PATH] = {};
        const HRESULT hr = SHGetFolderPathW(nullptr, nFolder, nullptr, 0, szPath);
        if (hr == E_INVALIDARG) {
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       Formatted(TEXT("GetCSIDLFolderShortLong: CSIDL is invalid. csidl: <%d>"), nFolder));
            return 1;
        }
        // A folder the shell cannot name is no folder to replace: an empty path matches nothing.
        *psLong = SUCCEEDED(hr) ? CString(szPath) : CString();
    }
    if (psLong->IsEmpty()) return ERROR_SUCCESS;
    WCHAR szShort[kShortPathChars] = {};
    const DWORD n = GetShortPathNameW(*psLong, szShort, kShortPathChars);
    if (n == 0 || n >= kShortPathChars) {
        const DWORD rc = GetLastError();
        psShort->Empty();
        if (bLogErrors)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       Formatted(TEXT("GetCSIDLFolderShortLong: Could not retrieve short path name of csidl: <%d>. "
                                      "Path long: <%s>. Reason: %s"),
                                 nFolder, (LPCWSTR)*psLong, (LPCWSTR)GetErrorMessageText(rc)));
    } else {
        *psShort = CString(szShort, static_cast<int>(n));
    }
    if (bLogDetails)
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("GetCSIDLFolderShortLong: Retrieved short path name: <%s>. Long path: %s"),
                             (LPCWSTR)*psShort, (LPCWSTR)*psLong));
    return ERROR_SUCCESS;
}

DWORD CQVRReplaceVars::ReplaceLocalDirToVirtual(const CString& sInput, CString& sOutput, BOOL bProgramFiles,
                                                BOOL bWinDir, BOOL bProfilesDirectory, BOOL bLogErrors,
                                                BOOL bLogDetails) {
    struct Row {
        int nFolder;
        LPCWSTR pszLong;
        LPCWSTR pszShort;
        BOOL bWalk;
        BOOL bEnabled;
    };
    // The 32-bit folder first: the 64-bit folder's path can be a prefix of it.
    const Row rows[] = {
        {CSIDL_PROGRAM_FILESX86, QVR_VAR_PROGRAMS32, QVR_VAR_PROGRAMS32_SHORT, kQVRComponentWalk, bProgramFiles},
        {CSIDL_PROGRAM_FILES, QVR_VAR_PROGRAMS, QVR_VAR_PROGRAMS_SHORT, kQVRComponentWalk, bProgramFiles},
        {CSIDL_WINDOWS, QVR_VAR_WINDIR, QVR_VAR_WINDIR_SHORT, kQVRNoComponentWalk, bWinDir},
        {CPS_FOLDER_PROFILES_DIRECTORY, QVR_VAR_PROFILESDIRECTORY, QVR_VAR_PROFILESDIRECTORY_SHORT,
         kQVRNoComponentWalk, bProfilesDirectory},
    };
    CString sText = sInput;
    for (const Row& row : rows) {
        if (!row.bEnabled) continue;
        CString sNext;
        const DWORD rc = ReplaceFolderWithVariable(row.nFolder, sText, row.pszLong, row.pszShort, kBackslash,
                                                   row.bWalk, sNext, bLogErrors, bLogDetails);
        if (rc != ERROR_SUCCESS) {
            sOutput = sText;
            return rc;
        }
        sText = sNext;
    }
    sOutput = sText;
    return ERROR_SUCCESS;
}

DWORD CQVRReplaceVars::ReplaceFolderWithVariable(int nFolder, const CString& sInput, LPCWSTR pszLongVariable,
                                                 LPCWSTR pszShortVariable, WCHAR chSeparator, BOOL bWalk,
                                                 CString& sOutput, BOOL bLogErrors, BOOL bLogDetails) {
    sOutput = sInput;
    Folder folder;
    FolderPaths(nFolder, &folder.sLong, &folder.sShort, bLogErrors, bLogDetails);
    const CString sLong = WithoutTrailingSeparators(LowerAsciiLetters(folder.sLong), chSeparator);
    const CString sShort = WithoutTrailingSeparators(LowerAsciiLetters(folder.sShort), chSeparator);
    // A folder without a path, or a drive root, would match at the start of any text.
    if (sLong.GetLength() < 3) return ERROR_SUCCESS;
    CString sCopy = LowerAsciiLetters(sInput);

    CString sFound = sLong;
    CString sVariable = pszLongVariable;
    int nAt = sCopy.Find(sLong);
    if (nAt < 0 && sShort.GetLength() >= 3) {
        nAt = sCopy.Find(sShort);
        sFound = sShort;
        sVariable = pszShortVariable;
    }
    if (nAt < 0) return ERROR_SUCCESS;
    const int nAfter = nAt + sFound.GetLength();
    if (nAfter < sCopy.GetLength() && sCopy[nAfter] != TEXT('\\') && sCopy[nAfter] != TEXT('/'))
        return ERROR_SUCCESS;
    ReplaceSpan(sOutput, nAt, sFound.GetLength(), sVariable);
    ReplaceSpan(sCopy, nAt, sFound.GetLength(), sVariable);
    if (!bWalk) return ERROR_SUCCESS;

    // Each existing level below the folder: one written with a short name is marked with its
    // long name, so the importing machine can give it the short name it has there.
    CString sBase = sLong;
    int nStart = nAt + sVariable.GetLength() + 1;
    for (int nCounter = 1; nStart <= sOutput.GetLength();) {
        ++nCounter;
        int nEnd = sOutput.Find(chSeparator, nStart);
        if (nEnd < 0) nEnd = sOutput.GetLength();
        const CString sLevel = sOutput.Mid(nStart, nEnd - nStart);
        const CString sFormed = sBase + TEXT("\\") + sLevel;
        // The long path first: it also finds a level written with its short name where a plain
        // lookup would not, and a level without one is no existing directory.
        CString sLevelLong;
        if (sLevel.IsEmpty() || !LongPathOf(sFormed, &sLevelLong) || !IsDirectoryExistent(sLevelLong, nullptr)) break;
        int nSeparator = nEnd;
        if (!EqualNoCaseAscii(sLevelLong, sFormed)) {
            const CString sMarked = CString(QVR_SHORT_BEGIN) + LastComponent(sLevelLong) + QVR_SHORT_END;
            ReplaceSpan(sOutput, nStart, sLevel.GetLength(), sMarked);
            ReplaceSpan(sCopy, nStart, sLevel.GetLength(), sMarked);
            nSeparator = nStart + sMarked.GetLength();
        }
        if (nSeparator >= sOutput.GetLength()) break;
        if (m_nComponentLimit >= 0 && nCounter >= m_nComponentLimit) break;
        nStart = nSeparator + 1;
        sBase = sLevelLong;
    }
    return ERROR_SUCCESS;
}

DWORD CQVRReplaceVars::ReplaceVirtualDirToLocal(const CString& sInput, CString& sOutput, BOOL bLogErrors,
                                                BOOL bLogDetails) {
    Folder programs, programs32, windir, profiles;
    FolderPaths(CSIDL_PROGRAM_FILES, &programs.sLong, &programs.sShort, bLogErrors, bLogDetails);
    FolderPaths(CSIDL_PROGRAM_FILESX86, &programs32.sLong, &programs32.sShort, bLogErrors, bLogDetails);
    FolderPaths(CSIDL_WINDOWS, &windir.sLong, &windir.sShort, bLogErrors, bLogDetails);
    FolderPaths(CPS_FOLDER_PROFILES_DIRECTORY, &profiles.sLong, &profiles.sShort, bLogErrors, bLogDetails);
    sOutput = sInput;

    // The markers are resolved below the last program folder variable found.
    int nAnchor = 0;
    auto note = [&nAnchor](int nAt) {
        if (nAt >= 0) nAnchor = nAt;
    };
    note(ReplaceEvery(sOutput, QVR_VAR_PROGRAMS32, programs32.sLong, &nAnchor));
    note(ReplaceEvery(sOutput, QVR_VAR_PROGRAMS32_SHORT, programs32.sShort, &nAnchor));
    // "!qvr_programs!" names the 64-bit folder only where the program it leads to is there.
    for (const auto& [pszVariable, bShort] :
         {std::pair<LPCWSTR, bool>{QVR_VAR_PROGRAMS, false}, std::pair<LPCWSTR, bool>{QVR_VAR_PROGRAMS_SHORT, true}}) {
        const int nAt = sOutput.Find(pszVariable);
        if (nAt < 0) continue;
        const CString sLevel = LevelAfter(sOutput, nAt, static_cast<int>(wcslen(pszVariable)));
        const bool b64 = IsDirectoryExistent(programs.sLong + TEXT("\\") + sLevel, nullptr) != FALSE;
        const Folder& chosen = b64 ? programs : programs32;
        note(ReplaceEvery(sOutput, pszVariable, bShort ? chosen.sShort : chosen.sLong, &nAnchor));
    }
    ReplaceEvery(sOutput, QVR_VAR_WINDIR, windir.sLong, &nAnchor);
    ReplaceEvery(sOutput, QVR_VAR_WINDIR_SHORT, windir.sShort, &nAnchor);
    ReplaceEvery(sOutput, QVR_VAR_PROFILESDIRECTORY, profiles.sLong, &nAnchor);
    ReplaceEvery(sOutput, QVR_VAR_PROFILESDIRECTORY_SHORT, profiles.sShort, &nAnchor);

    const CString sBegin(QVR_SHORT_BEGIN), sEnd(QVR_SHORT_END);
    for (int nBegin = sOutput.Find(sBegin); nBegin >= 0; nBegin = sOutput.Find(sBegin)) {
        const int nEnd = sOutput.Find(sEnd, nBegin + sBegin.GetLength());
        if (nEnd < 0) {
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       CString(TEXT("CQVRReplaceVars::ReplaceVirtualDirToLocal: Start seperator found, but no end "
                                    "seperator. Value: ")) +
                           sInput);
            return ERROR_INVALID_DATA;
        }
        const CString sLongName = sOutput.Mid(nBegin + sBegin.GetLength(), nEnd - nBegin - sBegin.GetLength());
        const int nPrefixEnd = nBegin - 1;
        const CString sPrefix = nPrefixEnd > nAnchor ? sOutput.Mid(nAnchor, nPrefixEnd - nAnchor) : CString();
        // The same folder by its long path: levels resolved before this one are short names.
        CString sLongPrefix;
        if (!LongPathOf(sPrefix, &sLongPrefix)) sLongPrefix = sPrefix;
        CString sShortPath;
        const CString sReplacement = ShortPathOf(sLongPrefix + TEXT("\\") + sLongName, &sShortPath)
                                         ? LastComponent(sShortPath)
                                         : sLongName;
        ReplaceSpan(sOutput, nBegin, nEnd + sEnd.GetLength() - nBegin, sReplacement);
    }
    return ERROR_SUCCESS;
}
