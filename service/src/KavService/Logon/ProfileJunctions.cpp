// The profile junction set: the fixed table of rows, the decision whether a missing target is
// made or taken to be redirected, and the making of one junction folder.
#include "Logon/ProfileJunctions.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/SecurityHelpers.h"
#include "Common/SystemQueries.h"
#include "Configuration/KavConfig.h"
#include "Configuration/PathExclusion.h"
#include "Logon/FolderRedirectionRecord.h"

namespace {

// How a row treats a missing target.
enum class TargetCheck {
    Full,              // made only when excluded now or at the previous logon
    SimpleNoTemplate,  // always made, no attributes copied
    SimpleWithTemplate // always made, attributes from the template's folder
};

struct JunctionRow {
    UINT nStringId;
    LPCWSTR pszJunctionFolder;  // below the profile, where the junction is made ("" the profile itself)
    LPCWSTR pszTarget;          // below the profile
    TargetCheck check;
};

// The order is binding: the Documents junctions go into a target made by the first row, and the
// Start Menu's into one made by row 12.
const JunctionRow kRows[] = {
    {6, TEXT(""), TEXT("\\Documents"), TargetCheck::Full},
    {16, TEXT("\\Documents\\"), TEXT("\\Pictures"), TargetCheck::Full},
    {17, TEXT("\\Documents\\"), TEXT("\\Music"), TargetCheck::Full},
    {18, TEXT("\\Documents\\"), TEXT("\\Videos"), TargetCheck::Full},
    {3, TEXT(""), TEXT("\\AppData\\Roaming"), TargetCheck::Full},
    {4, TEXT(""), TEXT("\\AppData\\Roaming\\Microsoft\\Windows\\Cookies"), TargetCheck::Full},
    {5, TEXT(""), TEXT("\\AppData\\Roaming\\Microsoft\\Windows\\Printer Shortcuts"), TargetCheck::Full},
    {8, TEXT(""), TEXT("\\AppData\\Roaming\\Microsoft\\Windows\\Network Shortcuts"), TargetCheck::Full},
    {9, TEXT(""), TEXT("\\AppData\\Roaming\\Microsoft\\Windows\\Recent"), TargetCheck::Full},
    {10, TEXT(""), TEXT("\\AppData\\Roaming\\Microsoft\\Windows\\SendTo"), TargetCheck::Full},
    {12, TEXT(""), TEXT("\\AppData\\Roaming\\Microsoft\\Windows\\Templates"), TargetCheck::Full},
    {11, TEXT(""), TEXT("\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu"), TargetCheck::Full},
    {15, TEXT("\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\"),
     TEXT("\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"), TargetCheck::Full},
    {7, TEXT(""), TEXT("\\AppData\\Local"), TargetCheck::SimpleNoTemplate},
    {3, TEXT("\\AppData\\Local\\"), TEXT("\\AppData\\Local"), TargetCheck::SimpleNoTemplate},
    {13, TEXT("\\AppData\\Local\\"), TEXT("\\AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files"),
     TargetCheck::SimpleNoTemplate},
    {14, TEXT("\\AppData\\Local\\"), TEXT("\\AppData\\Local\\Microsoft\\Windows\\History"),
     TargetCheck::SimpleWithTemplate},
};

constexpr UINT HISTORY_STRING_ID = 14;
// Hidden, system, not content indexed: the junction word as a whole, so nothing else survives.
constexpr DWORD JUNCTION_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// Everyone may not list a junction: programs that walk the profile do not walk into a folder twice.
constexpr DWORD JUNCTION_DENIED_RIGHTS = FILE_LIST_DIRECTORY;
const WCHAR kEveryoneSid[] = TEXT("S-1-1-0");

bool StartsWithNoCase(const CString& sText, const CString& sPrefix) {
    return sText.GetLength() >= sPrefix.GetLength() &&
           sText.Left(sPrefix.GetLength()).CompareNoCase(sPrefix) == 0;
}

DWORD MakeTargetAndJunction(const CString& sJunction, const CString& sTarget, const CString& sTemplate) {
    if (!IsDirectoryExistent(sTarget, nullptr)) {
        DWORD rc = CreateDirectoryTreeWithAttributes(sTarget, sTemplate, TRUE, TRUE, nullptr);
        if (rc != ERROR_SUCCESS) {
            LogError(CString(TEXT("CreateV2ProfileTargetAndJunction: Creating directory tree for <")) + sTarget +
                     TEXT("> failed with: ") + GetErrorMessageText(rc));
            return rc;
        }
    }
    DWORD rc = CreateV2ProfileJunction(sJunction, sTarget, TRUE, TRUE);
    if (rc != ERROR_SUCCESS) {
        LogError(CString(TEXT("CreateV2ProfileJunction: for <")) + sTarget + TEXT("> failed with: ") +
                 GetErrorMessageText(rc));
        return rc;
    }
    return ERROR_SUCCESS;
}

// Adds the system attribute to the History folder; the result of the last call that failed.
DWORD MarkHistoryAsSystem(const CString& sHistory, BOOL bLogErrors, BOOL bLogInfo) {
    DWORD nAttributes = 0;
    DWORD rc = GetFileAttributesAPIWrapper(sHistory, &nAttributes, TRUE);
    if (rc != ERROR_SUCCESS) return rc;
    return SetFileAttributesAPIWrapper(sHistory, nAttributes | FILE_ATTRIBUTE_SYSTEM, bLogErrors, bLogInfo);
}

}  // namespace

DWORD CreateV2ProfileJunctions(HMODULE hResources, const CString& sProfile, const CString& sTemplate,
                               BOOL bLogErrors, BOOL bLogInfo, CImpersonator* pImpersonator,
                               const CTlsUserData* pTls) {
    if (bLogInfo)
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                   TEXT("CreateV2ProfileJunctions: Starting to create NTFS junctions..."));
    CStringArray savedExclusions, savedInclusions;
    DWORD rcResult = ERROR_SUCCESS;
    if (pImpersonator) {
        rcResult = ReadFolderRedirectionSettings(pImpersonator, pTls, savedExclusions, savedInclusions);
        if (rcResult != ERROR_SUCCESS)
            LogError(CString(TEXT("CreateV2ProfileJunctions: Reading Folder Redirection settings failed: ")) +
                     GetErrorMessageText(rcResult) +
                     TEXT(" If directory exclusion or inclusions have changed, some profile junctions might be "
                          "missing"));
    }
    bool bHistoryMade = false;
    for (const JunctionRow& row : kRows) {
        CString sName;
        if (!LoadStringResourceWrapper(hResources, row.nStringId, &sName, TEXT(""), FALSE) || sName.IsEmpty()) {
            if (bLogErrors)
                LogError(Formatted(TEXT("CreateV2ProfileJunctions: Loading the resource string with ID %d failed!"),
                                   row.nStringId));
            continue;
        }
        const CString sJunction = sProfile + row.pszJunctionFolder + (*row.pszJunctionFolder ? TEXT("") : TEXT("\\")) +
                                  sName;
        const CString sTarget = sProfile + row.pszTarget;
        // The profile is the user's to write and this runs with the service's rights: a junction
        // or link on the way to the junction's folder or to the target would take the folders,
        // the junction, its deny entry and attributes wherever it leads. A target that is itself
        // a link is only pointed at.
        const CString sTargetWay = CString(row.pszTarget).Left(CString(row.pszTarget).ReverseFind(TEXT('\\')));
        const bool bJunctionWayLinked = CrossesReparsePoint(sProfile, row.pszJunctionFolder) != FALSE;
        if (bJunctionWayLinked || CrossesReparsePoint(sProfile, sTargetWay)) {
            LogError(CString(TEXT("CreateV2ProfileJunctions: A step of <")) +
                     (bJunctionWayLinked ? sJunction : sTarget) +
                     TEXT("> is a junction or link; the junction is not made."));
            rcResult = ERROR_CANT_ACCESS_FILE;
            continue;
        }
        switch (row.check) {
        case TargetCheck::Full:
            rcResult = CreateV2ProfileTargetAndJunction(sJunction, sTarget, sTemplate + row.pszTarget,
                                                        savedExclusions, savedInclusions);
            break;
        case TargetCheck::SimpleNoTemplate:
            rcResult = CreateV2ProfileTargetAndJunction(sJunction, sTarget, CString());
            break;
        case TargetCheck::SimpleWithTemplate:
            rcResult = CreateV2ProfileTargetAndJunction(sJunction, sTarget, sTemplate + row.pszTarget);
            break;
        }
        if (row.nStringId == HISTORY_STRING_ID) bHistoryMade = true;
    }
    if (bHistoryMade) {
        DWORD rc = MarkHistoryAsSystem(sProfile + kRows[std::size(kRows) - 1].pszTarget, bLogErrors, bLogInfo);
        if (rc != ERROR_SUCCESS) rcResult = rc;
    }
    if (bLogInfo)
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                   TEXT("CreateV2ProfileJunctions: Finished creating NTFS junctions."));
    return rcResult;
}

DWORD CreateV2ProfileTargetAndJunction(const CString& sJunction, const CString& sTarget, const CString& sTemplate,
                                       const CStringArray& savedExclusions, const CStringArray& savedInclusions) {
    if (!IsDirectoryExistent(sTarget, nullptr)) {
        auto checkFailed = [&](DWORD rc) {
            LogError(CString(TEXT("CreateV2ProfileTargetAndJunction: Path exclusion check for <")) + sTarget +
                     TEXT("> failed with: ") + GetErrorMessageText(rc));
            return rc;
        };
        int bExcluded = 0;
        DWORD rc = IsFSPathExcluded(sTarget, TRUE, FILE_ATTRIBUTE_DIRECTORY, &bExcluded, nullptr, nullptr, nullptr,
                                    TRUE, TRUE);
        if (rc != ERROR_SUCCESS) return checkFailed(rc);
        if (!bExcluded) {
            BOOL bWasExcluded = FALSE;
            rc = WasFSDirExcluded(sTarget, savedExclusions, savedInclusions, &bWasExcluded);
            if (rc != ERROR_SUCCESS) return checkFailed(rc);
            if (!bWasExcluded) {
                LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
                           CString(TEXT("CreateV2ProfileTargetAndJunction: <")) + sTarget +
                               TEXT("> does not exists and is not excluded, assume redirected"));
                return ERROR_SUCCESS;
            }
        }
    }
    return MakeTargetAndJunction(sJunction, sTarget, sTemplate);
}

DWORD CreateV2ProfileTargetAndJunction(const CString& sJunction, const CString& sTarget, const CString& sTemplate) {
    return MakeTargetAndJunction(sJunction, sTarget, sTemplate);
}

DWORD CreateV2ProfileJunction(const CString& sJunction, const CString& sTarget, BOOL bLogErrors, BOOL bLogInfo) {
    // Where the legacy name is the folder's own name (English "Programs" inside the Start Menu),
    // the junction would be the target itself: an empty target would become a loop.
    if (sJunction.CompareNoCase(sTarget) == 0) {
        if (bLogInfo)
            LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                       CString(TEXT("CreateV2ProfileJunction: Directory <")) + sJunction +
                           TEXT("> is its own target. No action necessary."));
        return ERROR_SUCCESS;
    }
    BOOL bIsLink = FALSE;
    DWORD rc = IsDirectoryJunctionOrSymlink(sJunction, &bIsLink, kMissingIsSuccess, bLogErrors, kQuietInfo);
    if (rc != ERROR_SUCCESS) return rc;
    if (bIsLink) {
        if (bLogInfo)
            LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                       CString(TEXT("CreateV2ProfileJunction: Directory <")) + sJunction +
                           TEXT("> already is a junction. No action necessary."));
        return ERROR_SUCCESS;
    }
    if ((rc = CreateDirectoryTreeWithAttributes(sJunction, CString(), bLogErrors, FALSE, nullptr)) != ERROR_SUCCESS &&
        rc != ERROR_ALREADY_EXISTS)
        return rc;
    if ((rc = SetFileAttributesAPIWrapper(sJunction, JUNCTION_ATTRIBUTES, bLogErrors, FALSE)) != ERROR_SUCCESS)
        return rc;
    CStringArray trustees;
    trustees.Add(kEveryoneSid);
    if ((rc = AddACEs(sJunction, ACE_OBJECT_FILE, &trustees, kTrusteeSids, DENY_ACCESS,
                      JUNCTION_DENIED_RIGHTS, NO_INHERITANCE, kMergeDacl, kInheritingDacl, bLogErrors,
                      kQuietSuccess)) != ERROR_SUCCESS)
        return rc;
    return CreateJunctionPoint(sJunction, sTarget, bLogErrors, bLogInfo, kFolderExists);
}

DWORD WasFSDirExcluded(const CString& sPath, const CStringArray& exclusions, const CStringArray& inclusions,
                       BOOL* pbWasExcluded) {
    if (!pbWasExcluded) return ERROR_INVALID_PARAMETER;
    *pbWasExcluded = FALSE;
    if (!StartsWithNoCase(sPath, KavConfig::GetInstance().GetProfilesDirectory())) return ERROR_SUCCESS;
    unsigned nOffset = 0;
    DWORD rc = ExtractProfileInformationFromFSPath(sPath, nullptr, &nOffset, TRUE, FALSE);
    if (rc != ERROR_SUCCESS) return rc;
    if (nOffset == 0) return ERROR_SUCCESS;
    const CString sRelative = sPath.Mid(static_cast<int>(nOffset));
    for (INT_PTR i = 0; i < exclusions.GetSize(); ++i) {
        const CString& sExcluded = exclusions[i];
        // Absolute entries name no profile folder.
        if (sExcluded.GetLength() > 1 && sExcluded[1] == ':') continue;
        if (!StartsWithNoCase(sRelative, sExcluded)) continue;
        const int n = sExcluded.GetLength();
        if (sRelative.GetLength() == n) {
            *pbWasExcluded = TRUE;
            return ERROR_SUCCESS;
        }
        if (sRelative[n] != '\\') continue;
        // Below an excluded folder: a deeper inclusion that covers the path brought it back.
        for (INT_PTR j = 0; j < inclusions.GetSize(); ++j) {
            const CString& sIncluded = inclusions[j];
            const int m = sIncluded.GetLength();
            if (m <= n || !StartsWithNoCase(sRelative, sIncluded)) continue;
            if (sRelative.GetLength() == m || sRelative[m] == '\\') return ERROR_SUCCESS;
        }
        *pbWasExcluded = TRUE;
        return ERROR_SUCCESS;
    }
    LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
               CString(TEXT("WasFSDirExcluded: Directory <")) + sPath + TEXT("> was not previously excluded"));
    return ERROR_SUCCESS;
}
