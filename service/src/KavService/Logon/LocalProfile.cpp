// The user's ProfileList entry and local profile folder, and the logon's set-up decision.
#include "Logon/LocalProfile.h"
#include "Common/KavConstants.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/ExpandEnvironment.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Common/SecurityHelpers.h"
#include "Common/SystemQueries.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/UserStorePath.h"
#include "CopyEngine/CopyEngine.h"
#include "Logon/LogonDispatcher.h"
#include "Logon/ProfileMigration.h"

namespace {

// The conflict setting's answers for a foreign local profile while the store holds the user's.
enum : DWORD {
    // Values outside these three get no refusal: ForeignLocalConflict then keeps the folder and
    // registers it as ours. ForeignLocalWithoutStoreProfile tests for CONFLICT_DELETE alone and
    // backs the profile up for every other value, CONFLICT_REFUSE included.
    CONFLICT_REFUSE = 1,
    CONFLICT_DELETE = 2,
    CONFLICT_BACK_UP = 3,
};

// Suffixes ".000" to ".999" are tried for a new folder name before giving up.
constexpr int MAX_FOLDER_SUFFIX = 1000;
constexpr DWORD PROFILE_STATE_NEW = 256;

// Set in the user's ProfileList entry while a new profile folder is being made. The entry, naming
// the folder, is on disk before the folder exists, and the value goes (on disk) once the profile
// is whole: a logon killed in between leaves a folder the next logon knows for this user's own
// unfinished profile and makes again under its name, instead of choosing a second name and
// stranding the first folder. The registry alone would write the entry only some seconds later.
constexpr WCHAR kIncompleteValue[] = TEXT("KAVProfileIncomplete");

// The stored hive's last-write time and size as this machine last copied or saved it: two
// little-endian 64-bit numbers in one value, so a record is never half written.
constexpr WCHAR kStoredHiveValue[] = TEXT("KAVStoredHiveStamp");

// A file counts as well as a directory, so a folder name taken by a file is not chosen for a new
// profile. A lookup that fails for whatever reason reads as absent.
BOOL Exists(const CString& sPath) {
    return GetFileAttributesW(sPath) != INVALID_FILE_ATTRIBUTES;
}

// The conversion allocates the SID, which has to go back through LocalFree. CreateLocalProfile
// uses this check to avoid marking an entry under a string that is no SID.
BOOL IsValidSidString(const CString& sSID) {
    PSID pSid = nullptr;
    if (!ConvertStringSidToSidW(sSID, &pSid)) return FALSE;
    const BOOL bValid = IsValidSid(pSid);
    LocalFree(pSid);
    return bValid;
}

// RegFlushKey returns once the changes are on disk, which is what lets the unfinished mark survive
// a sudden stop. The key has to exist already; a failed open is returned as it is.
DWORD FlushProfileListEntry(const CString& sSID) {
    HKEY hKey = nullptr;
    DWORD rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID), 0, KEY_READ, &hKey);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegFlushKey(hKey);
    RegCloseKey(hKey);
    return rc;
}

// The entry names sFolder and marks it unfinished.
BOOL IsMarkedUnfinished(const CString& sSID, const CString& sFolder) {
    CString sNamed;
    // The mark alone is not enough, since it could belong to another folder than the one asked
    // about. The path is compared as stored, without expansion and without regard to case, which
    // fits because MarkUnfinished writes the plain path.
    return IsLocalProfileIncomplete(sSID) &&
           GetRegStringRawData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID), TEXT("ProfileImagePath"), &sNamed,
                               nullptr, FALSE, FALSE) == ERROR_SUCCESS &&
           sNamed.CompareNoCase(sFolder) == 0;
}

// The folder name is written before the mark, so a marked entry names its folder, and the flush
// comes last, so both are on disk before CreateLocalProfile makes the folder. The first failure
// skips the remaining steps and is returned.
DWORD MarkUnfinished(const CString& sFolder, const CString& sSID) {
    const CString sKey = ProfileListEntryKey(sSID);
    DWORD rc = SetRegExpStringData(HKEY_LOCAL_MACHINE, sKey, TEXT("ProfileImagePath"), sFolder, FALSE, FALSE);
    if (rc == ERROR_SUCCESS) rc = SetRegDWORDData(HKEY_LOCAL_MACHINE, sKey, kIncompleteValue, 1, FALSE, FALSE);
    if (rc == ERROR_SUCCESS) rc = FlushProfileListEntry(sSID);
    if (rc != ERROR_SUCCESS)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("CreateLocalProfile: Marking the new profile directory <")) + sFolder +
                       TEXT("> as unfinished failed with: ") + GetErrorMessageText(rc));
    return rc;
}

// The entry's folder was being made for this user when its logon stopped. It is emptied and its
// name given to the new profile, whose creation keeps the mark until the profile is whole; a
// folder that cannot be emptied is made again in place all the same.
DWORD ReclaimUnfinishedFolder(const CString& sFolder, const CString& sSID, CString* psProfilePath) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
               Formatted(TEXT("QueryLocalProfile: The profile directory <%s> of user with SID <%s> was left "
                              "unfinished by an earlier logon. It is made again."),
                         (LPCWSTR)sFolder, (LPCWSTR)sSID));
    // The folder can be missing here: the earlier logon may have stopped after writing the entry
    // and before creating the directory. Then there is nothing to empty and the name is simply
    // used again.
    if (Exists(sFolder)) {
        DWORD rc = DeleteDirectory(sFolder, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess,
                                   kLiveHiveToo);
        if (rc != ERROR_SUCCESS)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       CString(TEXT("QueryLocalProfile: Emptying the unfinished profile directory <")) + sFolder +
                           TEXT("> failed with: ") + GetErrorMessageText(rc));
    }
    *psProfilePath = sFolder;
    // The caller's *pbExists is still FALSE, so SetupLocalProfile treats the profile as one to be
    // created. CreateLocalProfile then finds the mark under this same folder name and writes it
    // again before it goes on.
    return ERROR_SUCCESS;
}

// A stale ProfileList entry (also one under another name than the SID) with its subkeys.
DWORD DeleteProfileListEntry(const CString& sEntry) {
    return DeleteRegKey(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sEntry), kMissingIsSuccess, kQuietFailure,
                        kQuietSuccess);
}

// A failure is logged and not returned, so the query goes on. pszWhat is put directly in front of
// the word "entry" and therefore carries its own trailing space: "backup " gives "ProfileList
// backup entry", an empty string gives "ProfileList entry".
void DeleteStaleEntry(const CString& sEntry, const CString& sSID, LPCWSTR pszWhat) {
    DWORD rc = DeleteProfileListEntry(sEntry);
    if (rc != ERROR_SUCCESS)
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            Formatted(TEXT("QueryLocalProfile: Deleting stale ProfileList %sentry for user with SID <%s> "
                           "failed! Possible consequence: Windows will assign a temporary profile to this "
                           "user!"),
                      pszWhat, (LPCWSTR)sSID));
    else
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
            Formatted(TEXT("QueryLocalProfile: Deleted stale ProfileList %sentry for user with SID <%s>."),
                      pszWhat, (LPCWSTR)sSID));
}

// An entry whose folder or hive is gone: Windows would give the user a temporary profile, so
// folder and entry go and the user gets a new profile.
DWORD DeleteBrokenProfile(const CString& sFolder, const CString& sSID) {
    LogMessage(
        LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
        Formatted(TEXT("QueryLocalProfile: Deleting stale ProfileList entry for user with SID <%s> pointing "
                       "to <%s>."),
                  (LPCWSTR)sSID, (LPCWSTR)sFolder));
    LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
               Formatted(TEXT("%S: Deleting %s..."), "QueryLocalProfile", (LPCWSTR)sFolder));
    DWORD rc = DeleteLocalProfile(sFolder, sSID, kLogFailure, kQuietProgress, kInUseIsFailure);
    // A folder that is already gone counts as deleted, and its deferred deletion is then dropped
    // as well. Any other failure is logged and the work goes on with the registry entry.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND)
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%S: Delete of profile %s\\%s failed. Error 0x%x: %s"), "QueryLocalProfile",
                             (LPCWSTR)sFolder, (LPCWSTR)sSID, rc, (LPCWSTR)GetErrorMessageText(rc)));
    else
        RemoveFromProfileDeferredDeleteList(sFolder, sSID);
    // Only this step decides the result. If the folder could not be deleted but the entry could,
    // ChooseNewFolder finds the old name taken and picks another. If the entry stays, the query is
    // given up, because Windows would still follow it.
    rc = DeleteProfileRegistryEntries(sSID, TRUE);
    if (rc != ERROR_SUCCESS)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   TEXT("QueryLocalProfile: Deleting stale ProfileList entry failed! Aborting."));
    return rc;
}

// The profiles directory and the user name; then ".<domain>"; then ".000" to ".999".
DWORD ChooseNewFolder(const CString& sUser, const CString& sDomain, CString* psFolder) {
    // For the user "user1" of the domain "CORP" the names tried are "user1", "user1.CORP",
    // "user1.CORP.000", "user1.CORP.001" and so on. Nothing is created here, so the name is only
    // free at the moment of the test.
    CString sFolder = KavConfig::GetInstance().GetProfilesDirectory() + TEXT("\\") + sUser;
    if (Exists(sFolder)) {
        sFolder += TEXT(".") + sDomain;
        if (Exists(sFolder)) {
            const CString sBase = sFolder;
            int n = 0;
            // A free name leaves the loop with n at 999 or below; n reaches MAX_FOLDER_SUFFIX only
            // when all 1000 suffixes are taken. sBase is kept apart so that each try replaces the
            // suffix instead of adding another.
            for (; n < MAX_FOLDER_SUFFIX; ++n) {
                sFolder = sBase + Formatted(TEXT(".%03d"), n);
                if (!Exists(sFolder)) break;
            }
            if (n == MAX_FOLDER_SUFFIX) {
                LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                           TEXT("QueryLocalProfile: No free profile directory could not be found!"));
                return ERROR_BAD_USER_PROFILE;
            }
        }
    }
    LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
               CString(TEXT("QueryLocalProfile: Determined the name of a new profile directory: <")) +
                   sFolder + TEXT(">."));
    *psFolder = sFolder;
    return ERROR_SUCCESS;
}

// The entry's folder, environment strings expanded. The service's expansion lower-cases what it
// expands, so a plain path is taken as written: it is shown in logs and written back.
DWORD ReadProfileImagePath(const CString& sSID, CString* psFolder) {
    CString sRaw;
    DWORD rc = GetRegStringRawData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID), TEXT("ProfileImagePath"), &sRaw,
                                   nullptr, FALSE, FALSE);
    if (rc != ERROR_SUCCESS) return rc;
    if (sRaw.Find(TEXT('%')) < 0) {
        *psFolder = sRaw;
        return ERROR_SUCCESS;
    }
    return ExpandEnvironmentStringsAPIWrapper(sRaw, psFolder, TRUE);
}

// The entry's folder holds a hive: reads whether the profile is ours and was used offline.
DWORD ReadProfileKind(const CString& sSID, BOOL* pbIsOwn, BOOL* pbUsedOffline) {
    DWORD nVersion = 0;
    DWORD rc = GetRegDWORDData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID), TEXT("KAVProfileVersion"), &nVersion,
                               FALSE, FALSE);
    // No version value means that the profile is not ours, which is a valid answer: the caller has
    // already set *pbIsOwn to FALSE.
    if (rc == ERROR_FILE_NOT_FOUND) {
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                   TEXT("QueryLocalProfile: Local profile is not a KAV profile."));
        return ERROR_SUCCESS;
    }
    // Any other read error ends the query. Taking the profile for a foreign one here could let the
    // conflict setting delete or rename a profile that is ours.
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT(
                       "QueryLocalProfile: KAV profile version could not be read from registry because: ")) +
                       GetErrorMessageText(rc));
        return rc;
    }
    LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
               TEXT("QueryLocalProfile: Local profile is a KAV profile."));
    *pbIsOwn = TRUE;
    DWORD nOffline = 0;
    // The offline flag is optional on both sides: the caller may pass null, and a value that is
    // missing or cannot be read leaves the FALSE set by the caller without failing the query.
    if (pbUsedOffline &&
        GetRegDWORDData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID), TEXT("KAVProfileUsedOffline"), &nOffline,
                        FALSE, FALSE) == ERROR_SUCCESS)
        *pbUsedOffline = nOffline != 0;
    return ERROR_SUCCESS;
}

}  // namespace

// Finds the user's folder or names a new one, and clears away what would hinder a logon: a ".bak"
// entry, an entry without a path, or an entry whose folder or hive is gone. It therefore changes
// the registry and the disk. On success *psProfilePath holds a path in every case, and *pbExists
// tells whether a usable profile is there already or still has to be made. Only pbUsedOffline may
// be null.
DWORD QueryLocalProfile(CString sUser, CString sDomain, CString sSID, CString* psProfilePath, BOOL* pbExists,
                        BOOL* pbIsOwn, BOOL* pbUsedOffline) {
    if (sUser.IsEmpty() || sSID.IsEmpty() || !psProfilePath || !pbExists || !pbIsOwn)
        return ERROR_INVALID_PARAMETER;
    // An account without a domain gets the computer name, since ChooseNewFolder may need it as a
    // suffix.
    if (sDomain.IsEmpty()) sDomain = KavConfig::GetInstance().GetComputerName();
    psProfilePath->Empty();
    *pbExists = FALSE;
    *pbIsOwn = FALSE;
    if (pbUsedOffline) *pbUsedOffline = FALSE;

    // Windows renames an entry it could not use to "<SID>.bak" and then hands out temporary
    // profiles while it is there.
    if (RegKeyExists(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID + TEXT(".bak"))))
        DeleteStaleEntry(sSID + TEXT(".bak"), sSID, TEXT("backup "));

    CString sFolder;
    DWORD rc = ReadProfileImagePath(sSID, &sFolder);
    // ERROR_FILE_NOT_FOUND means that there is no path on record and leads to a new folder. Other
    // errors must stop here: the user may well have a profile, and going on would give a second
    // folder.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            Formatted(TEXT("QueryLocalProfile: Profile directory could not be read from registry for user "
                           "with SID <%s> because: "),
                      (LPCWSTR)sSID) +
                GetErrorMessageText(rc));
        return rc;
    }
    if (rc == ERROR_FILE_NOT_FOUND) {
        // An entry that exists without a ProfileImagePath points nowhere, so it is removed before
        // a new one is written under the same SID.
        if (RegKeyExists(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID))) DeleteStaleEntry(sSID, sSID, TEXT(""));
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                   TEXT("QueryLocalProfile: No profile directory found."));
    } else if (IsLocalProfileIncomplete(sSID)) {
        // The mark is tested before the hive, because an unfinished folder may already contain
        // NTUSER.DAT and would otherwise pass for a whole profile.
        return ReclaimUnfinishedFolder(sFolder, sSID, psProfilePath);
    } else if (IsDirectoryExistent(sFolder, nullptr) &&
               IsFileExistent(sFolder + TEXT("\\NTUSER.DAT"), nullptr)) {
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                   TEXT("QueryLocalProfile: Profile directory read from registry: ") + sFolder);
        *pbExists = TRUE;
        // The path is handed out only after this succeeds. On an error the flags are taken back
        // and *psProfilePath is still empty, so the caller does not see half an answer.
        rc = ReadProfileKind(sSID, pbIsOwn, pbUsedOffline);
        if (rc != ERROR_SUCCESS) {
            *pbExists = FALSE;
            *pbIsOwn = FALSE;
            return rc;
        }
        *psProfilePath = sFolder;
        return ERROR_SUCCESS;
    } else if ((rc = DeleteBrokenProfile(sFolder, sSID)) != ERROR_SUCCESS) {
        return rc;
    }
    // Reached when the user has no entry, or when a broken profile has just been removed. In the
    // second case the old folder name is free again if the folder could be deleted, and may be
    // chosen once more.
    return ChooseNewFolder(sUser, sDomain, psProfilePath);
}

namespace {

// Fills the ProfileList entry with its counters, the folder and the binary SID. It stops at the
// first failure and leaves the values already written; an unfinished mark on the entry is not
// touched, so a later logon still recognises the folder.
DWORD WriteProfileListValues(const CString& sFolder, const CString& sSID) {
    PSID pSid = nullptr;
    if (!ConvertStringSidToSidW(sSID, &pSid)) {
        DWORD rc = GetLastError();
        // A failed conversion must not be returned as success, so a last error of 0 becomes
        // ERROR_INVALID_SID.
        return rc == ERROR_SUCCESS ? ERROR_INVALID_SID : rc;
    }
    // Frees the SID on each of the returns below, including those inside the loop.
    struct SidHolder {
        PSID p;
        ~SidHolder() { LocalFree(p); }
    } holder{pSid};
    if (!IsValidSid(pSid)) return ERROR_INVALID_SID;
    const CString sKey = ProfileListEntryKey(sSID);
    const struct {
        LPCWSTR pszName;
        DWORD nValue;
    } kNumbers[] = {
        {TEXT("Flags"), 0},
        {TEXT("State"), PROFILE_STATE_NEW},
        {TEXT("ProfileLoadTimeLow"), 0},
        {TEXT("ProfileLoadTimeHigh"), 0},
        {TEXT("RefCount"), 0},
        {TEXT("RunLogonScriptSync"), 0},
    };
    for (const auto& v : kNumbers) {
        DWORD rc = SetRegDWORDData(HKEY_LOCAL_MACHINE, sKey, v.pszName, v.nValue, FALSE, FALSE);
        if (rc != ERROR_SUCCESS) return rc;
    }
    // MarkUnfinished has stored this path already for a folder made here. A folder that existed
    // before was not marked, so for that one this is where the path is written.
    DWORD rc = SetRegExpStringData(HKEY_LOCAL_MACHINE, sKey, TEXT("ProfileImagePath"), sFolder, FALSE, FALSE);
    if (rc != ERROR_SUCCESS) return rc;
    // The SID is stored in binary form at its exact length, which is 8 bytes plus 4 for each
    // sub-authority: a domain user's SID with five of them takes 28 bytes.
    return SetRegBinaryData(HKEY_LOCAL_MACHINE, sKey, TEXT("Sid"), pSid, GetLengthSid(pSid), FALSE, FALSE);
}

}  // namespace

// Makes an empty registered folder: mark, directory, permissions, ProfileList values, and last the
// type. The order matters at both ends, since the mark has to be on disk before the directory
// exists, and the content comes later from the caller. The mark is left in place on success;
// MarkLocalProfileComplete takes it away once the profile has been filled.
DWORD CreateLocalProfile(CString sProfilePath, CString sSID, BOOL bMarkAsOwn, const CTlsUserData* pTls) {
    // Only a folder made here is marked: an existing one holds someone's files and is never taken
    // for unfinished. An invalid SID names no entry; it fails below as before.
    if ((!Exists(sProfilePath) || IsMarkedUnfinished(sSID, sProfilePath)) && IsValidSidString(sSID)) {
        DWORD rc = MarkUnfinished(sProfilePath, sSID);
        // Without the mark a logon that stopped later would leave a folder nobody recognises, so
        // nothing is created.
        if (rc != ERROR_SUCCESS) return rc;
    }
    DWORD rc = CreateDirectoryAPIWrapper(sProfilePath, TRUE, FALSE);
    // A directory that is already there is accepted, which serves both a reclaimed folder and one
    // kept by ForeignLocalConflict. A file of that name still fails.
    if (rc == ERROR_ALREADY_EXISTS && IsDirectoryExistent(sProfilePath, nullptr)) rc = ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;

    // The access list is set before any content arrives, so files created in the folder afterwards
    // inherit it.
    rc = ProtectUserFolder(sProfilePath, sSID, TRUE);
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("CreateLocalProfile: Setting permissions on profile directory <")) +
                       sProfilePath + TEXT("> failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    rc = WriteProfileListValues(sProfilePath, sSID);
    // The profile is declared ours only after its entry was written; a failure above does not
    // leave a KAVProfileVersion for QueryLocalProfile to find.
    if (rc == ERROR_SUCCESS && bMarkAsOwn)
        rc = SetProfileTypeKAV(sSID, kNotUsedOffline, kLogFailure, kQuietSuccess, pTls);
    if (rc == ERROR_SUCCESS)
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("CreateLocalProfile: Profile directory initialized: <")) + sProfilePath +
                       TEXT(">."));
    else
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            CString(TEXT("CreateLocalProfile: Profile specific data could not be written to the registry "
                         "because: ")) +
                GetErrorMessageText(rc));
    return rc;
}

BOOL IsLocalProfileIncomplete(const CString& sSID) {
    DWORD nMark = 0;
    // A mark that is missing, zero or unreadable all read as complete, so profiles made without a
    // mark are not taken for unfinished ones.
    return !sSID.IsEmpty() &&
           GetRegDWORDData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID), kIncompleteValue, &nMark, FALSE, FALSE) ==
               ERROR_SUCCESS &&
           nMark != 0;
}

// Ends what CreateLocalProfile began, and must come after the last step that fills the profile:
// from here on the next logon keeps the folder instead of emptying it. For an entry without a mark
// it does nothing and returns success.
DWORD MarkLocalProfileComplete(const CString& sSID) {
    if (!IsLocalProfileIncomplete(sSID)) return ERROR_SUCCESS;
    DWORD rc = DeleteRegValue(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID), kIncompleteValue,
                              kMissingIsSuccess, kQuietFailure, kQuietSuccess);
    // The whole entry reaches the disk with it: a kill now keeps the profile.
    if (rc == ERROR_SUCCESS) rc = FlushProfileListEntry(sSID);
    if (rc != ERROR_SUCCESS)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("MarkLocalProfileComplete: Marking the profile of user with SID <")) + sSID +
                       TEXT("> as complete failed with: ") + GetErrorMessageText(rc));
    return rc;
}

StoredHiveStamp ReadStoredHiveStamp(const CString& sSID) {
    StoredHiveStamp stamp;
    ULONGLONG data[2] = {};
    DWORD nSize = sizeof(data);
    CAsService asService;
    // The record counts only at its full 16 bytes. A missing value, a failed read or another size
    // returns the stamp as it was constructed, without bKnown being set here.
    if (GetBinaryValue(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID), kStoredHiveValue,
                       reinterpret_cast<BYTE*>(data), &nSize) != ERROR_SUCCESS ||
        nSize != sizeof(data))
        return stamp;
    // The first number is the file time with its high half on top: 0x01DA000012345678 gives
    // 0x12345678 for the low part and 0x01DA0000 for the high part. WriteStoredHiveStamp packs it
    // the same way, and both must change together.
    stamp.ftLastWrite.dwLowDateTime = static_cast<DWORD>(data[0]);
    stamp.ftLastWrite.dwHighDateTime = static_cast<DWORD>(data[0] >> 32);
    stamp.nSize = data[1];
    stamp.bKnown = TRUE;
    return stamp;
}

DWORD WriteStoredHiveStamp(const CString& sSID, const StoredHiveStamp& stamp) {
    CAsService asService;
    DWORD rc;
    // An unknown stamp is recorded by removing the value. Leaving the old one would let a later
    // read return a stamp that no longer holds.
    if (stamp.bKnown) {
        const ULONGLONG data[2] = {
            (static_cast<ULONGLONG>(stamp.ftLastWrite.dwHighDateTime) << 32) | stamp.ftLastWrite.dwLowDateTime,
            stamp.nSize};
        rc = SetRegBinaryData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID), kStoredHiveValue, data, sizeof(data),
                              FALSE, FALSE);
    } else {
        rc = DeleteRegValue(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID), kStoredHiveValue,
                            kMissingIsSuccess, kQuietFailure, kQuietSuccess);
    }
    if (rc != ERROR_SUCCESS)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("WriteStoredHiveStamp: Recording the stored registry hive of user with SID <")) + sSID +
                       TEXT("> failed with: ") + GetErrorMessageText(rc));
    return rc;
}

// Each value is written only if the one before it succeeded. KAVProfileVersion is what
// QueryLocalProfile tests to call a profile ours, and KAVProfileUsedOffline is what it hands back
// as the offline state. The two log switches affect only the messages; the result is returned
// either way.
DWORD SetProfileTypeKAV(CString sSID, BOOL bUsedOffline, BOOL bLogFailure, BOOL bLogSuccess,
                        const CTlsUserData* pTls) {
    if (sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    const CString sKey = ProfileListEntryKey(sSID);
    DWORD rc = SetRegDWORDData(HKEY_LOCAL_MACHINE, sKey, TEXT("KAVProfileVersion"), KAV_PROFILE_VERSION,
                               FALSE, FALSE);
    if (rc == ERROR_SUCCESS)
        rc = SetRegDWORDData(HKEY_LOCAL_MACHINE, sKey, TEXT("KAVProfileUsedOffline"), bUsedOffline ? 1 : 0,
                             FALSE, FALSE);
    if (rc == ERROR_SUCCESS)
        rc = SetRegDWORDData(HKEY_LOCAL_MACHINE, sKey, TEXT("UserPreference"), 0, FALSE, FALSE);
    if (rc == ERROR_SUCCESS)
        rc = SetRegDWORDData(HKEY_LOCAL_MACHINE, sKey + TEXT("\\Preference"), TEXT("UserPreference"), 0,
                             FALSE, FALSE);
    // Without a user context or a store folder the location is left as it stands, so an earlier
    // value is not overwritten with an empty one.
    if (rc == ERROR_SUCCESS && pTls && !pTls->m_sUserStoreDir.IsEmpty())
        rc = SetRegExpStringData(HKEY_LOCAL_MACHINE, sKey, TEXT("KAVUserStoreLocation"),
                                 pTls->m_sUserStoreDir, FALSE, FALSE);
    if (rc == ERROR_SUCCESS && bLogSuccess)
        LogMessage(LOG_CLASS_REGISTRY_ACTIONS, LOG_SEVERITY_INFORMATION,
                   TEXT("SetProfileTypeKAV: Set the profile type to KAV."));
    if (rc != ERROR_SUCCESS && bLogFailure)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("SetProfileTypeKAV: Setting the profile type to KAV failed with: ")) +
                       GetErrorMessageText(rc));
    return rc;
}

// ---- Access to the profile ---------------------------------------------------------------------

namespace {

// The trustees of a user's folder, each with full control over it and everything below it.
CStringArray* FolderTrustees(CStringArray& trustees, const CString& sSID) {
    // These are the local system and the built-in administrators group, given as SIDs because
    // account names differ between Windows languages. The array belongs to the caller and is
    // returned only so that the call can stand inside an argument list; HoldsProtectedList takes
    // its size as the number of matches it needs.
    trustees.Add(TEXT("S-1-5-18"));
    trustees.Add(TEXT("S-1-5-32-544"));
    trustees.Add(sSID);
    return &trustees;
}

BOOL SameSid(const ACCESS_ALLOWED_ACE* pAce, const CString& sSID) {
    PSID pSid = nullptr;
    if (!ConvertStringSidToSidW(sSID, &pSid)) return FALSE;
    // An access entry carries its SID inline, beginning at SidStart, so the address of that field
    // serves as the SID. A string that cannot be converted matches no entry.
    const BOOL bSame = EqualSid(const_cast<DWORD*>(&pAce->SidStart), pSid);
    LocalFree(pSid);
    return bSame;
}

// The folder already holds the protected list: it inherits nothing and grants each of the three
// full control for itself and everything below. Other entries on it (the user's own grants,
// saved file security restored at an earlier logon) are its owner's business.
BOOL HoldsProtectedList(const CString& sFolder, const CString& sSID) {
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    // pDacl points into the descriptor returned in pSd. Only pSd is freed, and pDacl must not be
    // used after that.
    if (GetNamedSecurityInfoW(sFolder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl,
                              nullptr, &pSd) != ERROR_SUCCESS)
        return FALSE;
    SECURITY_DESCRIPTOR_CONTROL nControl = 0;
    DWORD nRevision = 0;
    GetSecurityDescriptorControl(pSd, &nControl, &nRevision);
    CStringArray trustees;
    FolderTrustees(trustees, sSID);
    INT_PTR nFound = 0;
    // A folder without a DACL, or one that still inherits, never enters the loop. Nothing is
    // counted then and the answer is FALSE, which makes SecureLocalProfile set the list.
    for (INT_PTR i = 0; pDacl && (nControl & SE_DACL_PROTECTED) && i < trustees.GetSize(); ++i) {
        for (DWORD n = 0; n < pDacl->AceCount; ++n) {
            LPVOID pAce = nullptr;
            if (!GetAce(pDacl, n, &pAce)) continue;
            const auto* pAllowed = static_cast<const ACCESS_ALLOWED_ACE*>(pAce);
            // Both inherit flags have to be set and inherit-only must not be: 0x03 passes, while
            // 0x0B would cover the content but not the folder itself. The inherited flag is
            // outside this mask and has no influence.
            const BYTE nFlags =
                pAllowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE);
            // The type is tested first because the mask and the SID are at these places only in a
            // plain allow entry. The full rights must be there bit for bit, so an entry that holds
            // just a generic right does not match and the list is set anew.
            if (pAllowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                (pAllowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS &&
                nFlags == (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) && SameSid(pAllowed, trustees[i])) {
                ++nFound;
                // Leaves at the first match, so a trustee with two fitting entries is counted once
                // and cannot make up for a missing one.
                break;
            }
        }
    }
    LocalFree(pSd);
    return nFound == trustees.GetSize();
}

// A hive file inherits the profile folder's list and has none of its own, as Windows keeps it: an
// access list of its own (made before the folder was protected, or carried over by a copy) could
// let others read the user's registry.
DWORD ResetHiveFileAccess(const CString& sFile) {
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(sFile, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &pDacl, nullptr, &pSd);
    if (rc != ERROR_SUCCESS) return rc;
    SECURITY_DESCRIPTOR_CONTROL nControl = 0;
    DWORD nRevision = 0;
    GetSecurityDescriptorControl(pSd, &nControl, &nRevision);
    // A missing DACL grants everyone access and a protected one shuts out the folder's entries, so
    // both need the reset without a look at single entries.
    BOOL bOwnEntries = !pDacl || (nControl & SE_DACL_PROTECTED);
    for (DWORD n = 0; !bOwnEntries && n < pDacl->AceCount; ++n) {
        LPVOID pAce = nullptr;
        // One entry without the inherited flag is enough to end the loop and ask for a reset. A
        // file whose entries are all inherited is left alone, so repeated logons do not rewrite
        // it.
        bOwnEntries = GetAce(pDacl, n, &pAce) && !(static_cast<ACE_HEADER*>(pAce)->AceFlags & INHERITED_ACE);
    }
    LocalFree(pSd);
    if (!bOwnEntries) return ERROR_SUCCESS;
    // The list has room for its header and no entries. Together with the unprotected flag in the
    // call below it removes the file's own entries and lets the folder's flow in; without that
    // flag an empty list would shut everybody out.
    ACL empty;
    if (!InitializeAcl(&empty, sizeof(empty), ACL_REVISION)) return GetLastError();
    // The API takes a writable string, so it gets the buffer of a copy.
    CString sTarget = sFile;
    return SetNamedSecurityInfoW(sTarget.GetBuffer(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                 nullptr, &empty, nullptr);
}

}  // namespace

// Replaces the folder's whole list with the three trustees and cuts it off from the parent folder,
// so grants made by others are lost. SecureLocalProfile therefore asks HoldsProtectedList first
// and calls this only when needed.
DWORD ProtectUserFolder(CString sFolder, CString sSID, BOOL bLogFailure) {
    if (sFolder.IsEmpty() || sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    CStringArray trustees;
    return AddACEs(sFolder, ACE_OBJECT_FILE, FolderTrustees(trustees, sSID), kTrusteeSids, GRANT_ACCESS,
                   FILE_ALL_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT, kReplaceDacl, kProtectDacl,
                   bLogFailure, kQuietSuccess);
}

// The folder is handled before its hive files, because a reset file takes its access from the
// folder; with the folder still open to others, the reset would open the hive too. If the folder
// cannot be protected, the files are not touched.
DWORD SecureLocalProfile(CString sProfilePath, CString sSID) {
    if (sProfilePath.IsEmpty() || sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    DWORD rc = ERROR_SUCCESS;
    if (!HoldsProtectedList(sProfilePath, sSID)) {
        rc = ProtectUserFolder(sProfilePath, sSID, TRUE);
        if (rc != ERROR_SUCCESS) {
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       CString(TEXT("SecureLocalProfile: Setting permissions on profile directory <")) +
                           sProfilePath + TEXT("> failed with: ") + GetErrorMessageText(rc));
            return rc;
        }
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("SecureLocalProfile: The profile directory <")) + sProfilePath +
                       TEXT("> now grants access to the system, the administrators and its user only."));
    }
    WIN32_FIND_DATAW data{};
    // The pattern takes in the hive and the files that share its name as a prefix, such as
    // NTUSER.DAT.LOG1.
    HANDLE hFind = FindFirstFileW(sProfilePath + TEXT("\\NTUSER.DAT*"), &data);
    // A profile without such files is no error: rc is still ERROR_SUCCESS at this point.
    if (hFind == INVALID_HANDLE_VALUE) return rc;
    do {
        // In this loop "continue" jumps to the FindNextFileW condition, so the search moves on.
        // Links are skipped because the new access list could otherwise land on a file outside the
        // profile.
        if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        const CString sFile = sProfilePath + TEXT("\\") + data.cFileName;
        const DWORD rcFile = ResetHiveFileAccess(sFile);
        if (rcFile == ERROR_SUCCESS) continue;
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("SecureLocalProfile: Resetting the permissions of <")) + sFile +
                       TEXT("> failed with: ") + GetErrorMessageText(rcFile));
        // The first failure is kept and the remaining files are still handled, so one locked file
        // does not leave the others open.
        if (rc == ERROR_SUCCESS) rc = rcFile;
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    return rc;
}

// ---- Set-up ------------------------------------------------------------------------------------

namespace {

constexpr LPCWSTR kOriginSection = TEXT("KAV profile origin");
constexpr LPCWSTR kOriginFile = TEXT("UserProfileOrigin.ini");
enum : DWORD {
    EVENT_ORIGIN_LOCAL = 33,
    EVENT_ORIGIN_ROAMING = 34,
    EVENT_ORIGIN_TEMPLATE = 35,
};

// One set-up call: the caller's in/out values and the thread's user.
class CLocalProfileSetup {
public:
    CLocalProfileSetup(KavConfig& settings, CImpersonator* pImpersonator, CTlsUserData& tls, BOOL bMandatory,
                       ILocalProfileReset* pReset, ACLController* pCollector)
        : m_settings(settings),
          m_pImpersonator(pImpersonator),
          m_tls(tls),
          m_bMandatory(bMandatory),
          m_pReset(pReset),
          m_pCollector(pCollector) {}

    // These point to the caller's variables and are set by SetupLocalProfile right after
    // construction. The cases write through them without a test, so none may be called before
    // that.
    BOOL* m_pbLocalExists = nullptr;
    BOOL* m_pbLocalIsOwn = nullptr;
    DWORD* m_pnStoreState = nullptr;

    // SetupLocalProfile picks one of the cases from what exists locally, in the store and as a
    // roaming profile. RoamingCase returns straight to the caller, while the result of each other
    // case passes through AfterLocalCases, which deals with a pending reset.
    DWORD RoamingCase(BOOL bTemplateValid, const CString& sRoamingPath, BOOL* pbRoamingImported);
    DWORD OwnLocalWithoutStoreProfile();
    DWORD ForeignLocalWithoutStoreProfile(BOOL bTemplateValid);
    DWORD ForeignLocalConflict();
    DWORD NoProfileAnywhere(BOOL bTemplateValid);
    DWORD AfterLocalCases(DWORD rc);

private:
    const CString& Local() const { return m_tls.m_sProfilePath; }
    // Bits are only added here; SetupLocalProfile clears them at the start, and
    // WriteOriginOfProfileToINIFile records what has gathered by then.
    void SetOrigin(DWORD nBit) { m_tls.m_nFlags |= nBit; }
    // *pbFoundedElsewhere: another logon founded (or is founding) the store profile meanwhile.
    DWORD FromTemplate(const CString& sTemplate, BOOL bMigrate, BOOL* pbFoundedElsewhere) {
        DWORD rc = CreateLocalProfileFromTemplate(m_settings, Local(), sTemplate, m_tls.m_sUserStoreDir,
                                                  m_tls.m_sSID, m_tls.m_sUser, m_pImpersonator, &m_tls,
                                                  kLogFailure, kLogProgress, kLocalOnly);
        // Without a migration *pbFoundedElsewhere is not written, so the callers set their
        // variable to FALSE beforehand.
        if (rc != ERROR_SUCCESS || !bMigrate) return rc;
        return KeepIfFoundedElsewhere(
            MigrateLocalProfileToUserStore(Local(), m_tls.m_sUserStoreDir, TRUE, FALSE, m_tls.m_sSID,
                                           m_pImpersonator, TRUE, TRUE, nullptr),
            pbFoundedElsewhere);
    }
    DWORD KeepIfFoundedElsewhere(DWORD rc, BOOL* pbFoundedElsewhere);
    // The template path is resolved as the user: its directory lookups ask who the caller is,
    // and the service's own account would be answered for the computer instead.
    DWORD TemplatePath(CString* psTemplate) {
        DWORD rc = m_pImpersonator->ImpersonateClientStart();
        if (rc != ERROR_SUCCESS) return rc;
        *psTemplate = GetTemplateStorePath(&m_tls);
        return m_pImpersonator->ImpersonateClientStop();
    }
    DWORD Migrate(BOOL bRoamingOrigin, BOOL bRemoveExcludedKeys, const CString& sSID) {
        return MigrateLocalProfileToUserStore(Local(), m_tls.m_sUserStoreDir, bRoamingOrigin,
                                              bRemoveExcludedKeys, sSID, m_pImpersonator, TRUE, TRUE,
                                              m_pCollector);
    }
    DWORD Delete() {
        // A profile in use is reported as a failure, so a case stops instead of building a new
        // profile over a folder somebody still has open.
        return DeleteLocalProfile(Local(), m_tls.m_sSID, kLogFailure, kLogProgress, kInUseIsFailure);
    }
    DWORD BackUp() {
        return BackupLocalProfile(Local(), Local() + TEXT(".kav.backup"), m_tls.m_sSID, TRUE, TRUE);
    }
    void LogNotMigrated() {
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("SetupLocalProfile: The local non-KAV profile was not migrated: <")) +
                       Local() + TEXT(">. Aborting."));
    }
    DWORD ImportRoaming(const CString& sRoamingPath, BOOL* pbRoamingImported);
    // Shared end of the three roaming outcomes, reached only after the new profile was made. The
    // store counts as holding a profile even if another logon founded it or the founding waits for
    // a reset.
    DWORD FinishRoamingCase() {
        *m_pbLocalExists = TRUE;
        *m_pbLocalIsOwn = TRUE;
        *m_pnStoreState = KAV_STORE_HAS_PROFILE;
        return ERROR_SUCCESS;
    }

    KavConfig& m_settings;
    CImpersonator* m_pImpersonator;
    CTlsUserData& m_tls;
    BOOL m_bMandatory;
    ILocalProfileReset* m_pReset;
    ACLController* m_pCollector;
};

// Two first logons of the user (on two machines) both found no store profile and made a local
// one; the first to found the store holds its migration lock (32) or has put its hive there
// (183) when the second migrates. The second's new local profile is whole and stays: it is
// registered like any profile founded in the store, and its logoff merges the session into the
// store profile the other founded (or founds it, should that one have failed). Failing here
// would leave the user a desktop on a profile of ours whose logoff saves nothing.
DWORD CLocalProfileSetup::KeepIfFoundedElsewhere(DWORD rc, BOOL* pbFoundedElsewhere) {
    *pbFoundedElsewhere = FALSE;
    // Success and unrelated errors pass through unchanged. The flag is TRUE only for these two
    // codes, and the callers then skip the origin file, which would otherwise overwrite the other
    // logon's record.
    if (rc != ERROR_ALREADY_EXISTS && rc != ERROR_SHARING_VIOLATION) return rc;
    *pbFoundedElsewhere = TRUE;
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
               CString(TEXT("SetupLocalProfile: Another logon is founding or has founded the user store profile <")) +
                   m_tls.m_sUserStoreDir + TEXT(">: ") + GetErrorMessageText(rc) + TEXT(" The new local profile <") +
                   Local() + TEXT("> is kept; the logoff saves this session into the user store."));
    return ERROR_SUCCESS;
}

// Used when the user has a roaming profile and neither the store nor the local machine holds one
// of ours. A foreign local profile is removed first, and the new one comes from the template if
// that overrides roaming profiles, else from the roaming profile if its migration is enabled, else
// from the default user profile.
DWORD CLocalProfileSetup::RoamingCase(BOOL bTemplateValid, const CString& sRoamingPath,
                                      BOOL* pbRoamingImported) {
    DWORD rc;
    if (*m_pbLocalExists) {
        SetOrigin(KAV_ORIGIN_LOCAL_DELETED);
        // The new profile is built at the same path, so the old folder has to be gone; a failed
        // deletion ends the case before anything is made.
        if ((rc = Delete()) != ERROR_SUCCESS) return rc;
        *m_pbLocalExists = FALSE;
    }
    if (bTemplateValid && m_settings.GetTemplateProfileOverridesRoamingProfile()) {
        SetOrigin(KAV_ORIGIN_TEMPLATE_OVERRODE);
        LogMessage(
            LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
            TEXT("SetupLocalProfile: Templates are configured to override roaming profiles -> a new KAV "
                 "profile will be created from the template. The roaming profile will not be migrated."));
        CString sTemplate;
        if ((rc = TemplatePath(&sTemplate)) != ERROR_SUCCESS) return rc;
        BOOL bElsewhere = FALSE;
        if ((rc = FromTemplate(sTemplate, !m_pReset, &bElsewhere)) != ERROR_SUCCESS) return rc;
        // The origin file describes the store profile, so it is written only when this logon was
        // the one to found it.
        if (!bElsewhere)
            WriteOriginOfProfileToINIFile(m_pImpersonator, &m_tls, KAV_ORIGIN_TEMPLATE, sTemplate);
        return FinishRoamingCase();
    }
    const DWORD nMigrate = m_settings.GetMigrateWindowsProfilesToUserStore();
    // Settings 1 and 3 import the roaming profile. Any other value, 0 or 2 for instance, falls
    // through to the default user profile below.
    if (nMigrate == 1 || nMigrate == 3) return ImportRoaming(sRoamingPath, pbRoamingImported);

    LogMessage(
        LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
        TEXT("SetupLocalProfile: Roaming profile migration is disabled -> a new KAV profile will be created "
             "from the local default profile."));
    SetOrigin(KAV_ORIGIN_ROAMING_NOT_MIGRATED);
    CString sDefault;
    if ((rc = GetDefaultUserProfileDirectoryAPIWrapper(&sDefault, TRUE, FALSE)) != ERROR_SUCCESS) return rc;
    BOOL bElsewhere = FALSE;
    if ((rc = FromTemplate(sDefault, !m_pReset, &bElsewhere)) != ERROR_SUCCESS) return rc;
    if (!bElsewhere)
        WriteOriginOfProfileToINIFile(m_pImpersonator, &m_tls, KAV_ORIGIN_DEFAULT_USER, sDefault);
    return FinishRoamingCase();
}

// Changes identity twice: the folder and its entry are made by the service, then the copy, the
// hives and the founding in the store run as the user, and the mark is cleared by the service
// again. Returning early from the middle part leaves the mark set, so the next logon makes the
// folder again.
DWORD CLocalProfileSetup::ImportRoaming(const CString& sRoamingPath, BOOL* pbRoamingImported) {
    LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
               TEXT("SetupLocalProfile: The roaming profile will be migrated to the user store."));
    DWORD rc = CreateLocalProfile(Local(), m_tls.m_sSID, TRUE, &m_tls);
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_ERROR,
                   CString(TEXT("SetupLocalProfile: Creating the new local profile <")) + Local() +
                       TEXT("> failed. Aborting."));
        return rc;
    }
    if ((rc = m_pImpersonator->ImpersonateClientStart()) != ERROR_SUCCESS) return rc;
    rc = ImportNetworkProfile(sRoamingPath, Local(), FALSE, m_tls.m_sUser, TRUE, TRUE, nullptr);
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("SetupLocalProfile: A roaming profile could not be imported from <")) +
                       sRoamingPath + TEXT("> to <") + Local() + TEXT(">. Aborting."));
        // The impersonation ends before the deletion, because removing the folder and its
        // ProfileList entry is the service's work. The result of Delete is not used: the import
        // error, or the failed stop, is what the caller needs to see.
        DWORD rcStop = m_pImpersonator->ImpersonateClientStop();
        Delete();
        return rcStop != ERROR_SUCCESS ? rcStop : rc;
    }
    // The folders kept by a reset go in before the migration, so the store profile founded below
    // contains them.
    if (m_pReset) m_pReset->RestoreResetKavProfileFolders(m_pImpersonator, &m_tls);
    // The roaming copy's hive carries its maker's security, not the user's: the logon's own steps
    // as the user, and the store profile founded from it, need the user's.
    rc = GiveHivesToUser(Local(), m_tls.m_sSID, m_pImpersonator, &m_tls, TRUE, TRUE);
    BOOL bElsewhere = FALSE;
    // Skipped when the hives could not be given to the user, since the store would then receive a
    // hive the user cannot use.
    if (rc == ERROR_SUCCESS) rc = KeepIfFoundedElsewhere(Migrate(TRUE, TRUE, m_tls.m_sSID), &bElsewhere);
    // Stops on the failure path as well, so the thread does not go on as the user. A migration
    // error is reported ahead of a failed stop.
    DWORD rcStop = m_pImpersonator->ImpersonateClientStop();
    if (rc != ERROR_SUCCESS) {
        LogNotMigrated();
        return rc;
    }
    if (rcStop != ERROR_SUCCESS) return rcStop;
    // As the service: the ProfileList entry is the machine's.
    if ((rc = MarkLocalProfileComplete(m_tls.m_sSID)) != ERROR_SUCCESS) return rc;
    if (!bElsewhere) WriteOriginOfProfileToINIFile(m_pImpersonator, &m_tls, KAV_ORIGIN_ROAMING, sRoamingPath);
    *pbRoamingImported = TRUE;
    return FinishRoamingCase();
}

// The local profile is ours and stays as it is; it is only copied to the store, which has none.
// Both local values were TRUE on entry and need no change.
DWORD CLocalProfileSetup::OwnLocalWithoutStoreProfile() {
    DWORD rc = m_pImpersonator->ImpersonateClientStart();
    if (rc != ERROR_SUCCESS) return rc;
    // A store profile that cannot be founded now is founded at the logoff's write-back.
    Migrate(TRUE, TRUE, m_tls.m_sSID);
    if ((rc = m_pImpersonator->ImpersonateClientStop()) != ERROR_SUCCESS) return rc;
    WriteOriginOfProfileToINIFile(m_pImpersonator, &m_tls, KAV_ORIGIN_LOCAL, Local());
    *m_pnStoreState = KAV_STORE_HAS_PROFILE;
    return ERROR_SUCCESS;
}

// Handles a foreign local profile when the store has none. If the template overrides local
// profiles, the old one is deleted or backed up and a new one is made from the template; otherwise
// the existing profile is copied to the store and then taken over in place.
DWORD CLocalProfileSetup::ForeignLocalWithoutStoreProfile(BOOL bTemplateValid) {
    DWORD rc;
    if (bTemplateValid && m_settings.GetTemplateProfileOverridesLocalProfile()) {
        SetOrigin(KAV_ORIGIN_TEMPLATE_OVERRODE);
        if (m_settings.GetLocalProfileConflictHandling() == CONFLICT_DELETE) {
            SetOrigin(KAV_ORIGIN_LOCAL_DELETED);
            rc = Delete();
        } else {
            SetOrigin(KAV_ORIGIN_LOCAL_BACKED_UP);
            rc = BackUp();
        }
        // The template is applied only once the old folder is out of the way, so the two do not
        // mix.
        if (rc != ERROR_SUCCESS) return rc;
        CString sTemplate;
        if ((rc = TemplatePath(&sTemplate)) != ERROR_SUCCESS) return rc;
        BOOL bElsewhere = FALSE;
        if ((rc = FromTemplate(sTemplate, !m_pReset, &bElsewhere)) != ERROR_SUCCESS) return rc;
        if (!bElsewhere)
            WriteOriginOfProfileToINIFile(m_pImpersonator, &m_tls, KAV_ORIGIN_TEMPLATE, sTemplate);
    } else {
        if ((rc = m_pImpersonator->ImpersonateClientStart()) != ERROR_SUCCESS) return rc;
        // Without the roaming origin the migration setting decides whether a local profile may go.
        rc = Migrate(FALSE, TRUE, m_tls.m_sSID);
        DWORD rcStop = m_pImpersonator->ImpersonateClientStop();
        if (rc != ERROR_SUCCESS) {
            LogNotMigrated();
            return rc;
        }
        if (rcStop != ERROR_SUCCESS) return rcStop;
        // The migration has succeeded here, so the store has a profile whose source can be
        // recorded.
        WriteOriginOfProfileToINIFile(m_pImpersonator, &m_tls, KAV_ORIGIN_LOCAL, Local());
        // The local profile becomes ours only after it has reached the store. Had the migration
        // failed, it would still be a foreign profile and the next logon would come to this same
        // decision.
        if ((rc = SetProfileTypeKAV(m_tls.m_sSID, kNotUsedOffline, kLogFailure, kQuietSuccess, &m_tls)) !=
            ERROR_SUCCESS)
            return rc;
    }
    *m_pbLocalIsOwn = TRUE;
    *m_pnStoreState = KAV_STORE_HAS_PROFILE;
    return ERROR_SUCCESS;
}

// The store holds the user's profile and a foreign one is in its place locally. The setting
// decides what happens to the foreign one, and then an empty folder of ours is registered at the
// same path; nothing is copied from the store here.
DWORD CLocalProfileSetup::ForeignLocalConflict() {
    DWORD rc = ERROR_SUCCESS;
    switch (m_settings.GetLocalProfileConflictHandling()) {
        case CONFLICT_REFUSE:
            LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                       CString(TEXT("SetupLocalProfile: The local profile is not a KAV profile: <")) +
                           Local() + TEXT(">. Aborting."));
            // Returns before anything is changed: the foreign profile and its entry stay as they
            // are.
            return ERROR_INVALID_STATE;
        case CONFLICT_DELETE:
            SetOrigin(KAV_ORIGIN_LOCAL_DELETED);
            rc = Delete();
            break;
        case CONFLICT_BACK_UP:
            SetOrigin(KAV_ORIGIN_LOCAL_BACKED_UP);
            rc = BackUp();
            break;
        default:
            // The folder stays and is registered afresh as ours.
            break;
    }
    // A failed deletion or backup ends the case with the old profile still reported as present. On
    // success both local values are left FALSE, as they also are after the first branch of
    // SetupLocalProfile, because the registered folder has no content yet.
    if (rc != ERROR_SUCCESS) return rc;
    *m_pbLocalExists = FALSE;
    *m_pbLocalIsOwn = FALSE;
    // After a deletion the folder is missing, so it is made and marked as unfinished. A folder
    // kept by the default branch exists and is registered and protected without the mark.
    if ((rc = CreateLocalProfile(Local(), m_tls.m_sSID, TRUE, &m_tls)) != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   TEXT("SetupLocalProfile: Creating the local profile after a delete/rename failed."));
        return rc;
    }
    return ERROR_SUCCESS;
}

// Builds the profile from the template when that is valid and from the Windows default user
// otherwise; nOrigin follows the choice so that the record names the right source.
DWORD CLocalProfileSetup::NoProfileAnywhere(BOOL bTemplateValid) {
    CString sSource;
    DWORD nOrigin = KAV_ORIGIN_TEMPLATE;
    DWORD rc = ERROR_SUCCESS;
    if (bTemplateValid) {
        if ((rc = TemplatePath(&sSource)) != ERROR_SUCCESS) return rc;
    } else {
        nOrigin = KAV_ORIGIN_DEFAULT_USER;
        if ((rc = GetDefaultUserProfileDirectoryAPIWrapper(&sSource, TRUE, FALSE)) != ERROR_SUCCESS)
            return rc;
    }
    // A mandatory profile never reaches the store; a reset's profile goes there after its restore.
    BOOL bElsewhere = FALSE;
    // Only a normal logon founds the store profile here. With a reset pending, AfterLocalCases
    // restores the kept folders first and then does the founding, so the store does not get a
    // profile without them.
    if ((rc = FromTemplate(sSource, !m_bMandatory && !m_pReset, &bElsewhere)) != ERROR_SUCCESS) return rc;
    if (!m_bMandatory && !bElsewhere)
        WriteOriginOfProfileToINIFile(m_pImpersonator, &m_tls, nOrigin, sSource);
    *m_pbLocalExists = TRUE;
    *m_pbLocalIsOwn = TRUE;
    *m_pnStoreState = m_bMandatory ? KAV_STORE_UNREACHABLE : KAV_STORE_HAS_PROFILE;
    return ERROR_SUCCESS;
}

// A pending reset's kept folders go into the new profile, which is then founded in the store.
DWORD CLocalProfileSetup::AfterLocalCases(DWORD rc) {
    // Passes the case's result through unless a reset has to be completed. A failed case has no
    // profile to restore into, and a mandatory one is not to be founded in the store.
    if (rc != ERROR_SUCCESS || m_bMandatory || !m_pReset) return rc;
    m_pReset->RestoreResetKavProfileFolders(m_pImpersonator, &m_tls);
    rc = Migrate(TRUE, FALSE, m_tls.m_sSID);
    // At this point the store state reads KAV_STORE_HAS_PROFILE, from the case before or from the
    // caller. A failed founding takes that back.
    if (rc != ERROR_SUCCESS) {
        *m_pnStoreState = KAV_STORE_WITHOUT_PROFILE;
        LogNotMigrated();
    }
    return rc;
}

}  // namespace

// Chooses one course from what exists and hands the outcome back through the pointer arguments.
// The branches are tested in order and rely on it. With a foreign local profile, a roaming profile
// and an empty store, the roaming branch is met first and the local profile is deleted, although
// the later branch for foreign profiles would fit too.
DWORD SetupLocalProfile(KavConfig& settings, CImpersonator* pImpersonator, CTlsUserData* pTls,
                        BOOL bTemplateValid, BOOL bRoamingHasProfile, BOOL bMandatory, CString sRoamingPath,
                        BOOL* pbLocalExists, BOOL* pbLocalIsOwn, DWORD* pnStoreState, BOOL* pbRoamingImported,
                        ILocalProfileReset* pReset, ACLController* pCollector) {
    if (!pImpersonator || !pbLocalExists || !pbLocalIsOwn || !pnStoreState || !pbRoamingImported)
        return ERROR_INVALID_PARAMETER;
    if (!pTls) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%S called before TLS data initialised!"), "SetupLocalProfile"));
        return ERROR_INVALID_PARAMETER;
    }
    // Clears the bits left by an earlier set-up with this context, so the origin file shows only
    // what happened at this logon.
    pTls->m_nFlags &= ~TLS_FLAG_CONFLICT_MASK;
    if (*pbLocalExists) pTls->m_nFlags |= KAV_ORIGIN_LOCAL_EXISTED;
    if (bRoamingHasProfile) pTls->m_nFlags |= KAV_ORIGIN_ROAMING_FOUND;

    CLocalProfileSetup setup(settings, pImpersonator, *pTls, bMandatory, pReset, pCollector);
    setup.m_pbLocalExists = pbLocalExists;
    setup.m_pbLocalIsOwn = pbLocalIsOwn;
    setup.m_pnStoreState = pnStoreState;
    // Taken before any case runs, since the cases change *pnStoreState.
    const BOOL bStoreHasProfile = *pnStoreState == KAV_STORE_HAS_PROFILE;

    // The store's profile only needs a place: a registered empty folder is made and both local
    // values stay as the caller gave them.
    if (!*pbLocalExists && bStoreHasProfile) {
        DWORD rc = CreateLocalProfile(pTls->m_sProfilePath, pTls->m_sSID, TRUE, pTls);
        if (rc != ERROR_SUCCESS)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       TEXT("SetupLocalProfile: Creating the local profile failed."));
        return rc;
    }
    if (bRoamingHasProfile && !*pbLocalIsOwn && !bStoreHasProfile)
        return setup.RoamingCase(bTemplateValid, sRoamingPath, pbRoamingImported);
    // Ours locally and present in the store: there is nothing to set up, and a pending reset is
    // not looked at either.
    if (*pbLocalExists && *pbLocalIsOwn && bStoreHasProfile) return ERROR_SUCCESS;
    // The line above has returned for a store that has a profile, so here the store has none.
    if (*pbLocalExists && *pbLocalIsOwn) return setup.AfterLocalCases(setup.OwnLocalWithoutStoreProfile());
    if (*pbLocalExists && !bStoreHasProfile)
        return setup.AfterLocalCases(setup.ForeignLocalWithoutStoreProfile(bTemplateValid));
    // What is left with a local profile is a foreign one while the store already holds the user's.
    if (*pbLocalExists) return setup.AfterLocalCases(setup.ForeignLocalConflict());
    return setup.AfterLocalCases(setup.NoProfileAnywhere(bTemplateValid));
}

// Collects the record in a temporary file inside the local profile, copies it to the store as the
// user, and deletes the temporary one. The store thus receives one finished file instead of a
// series of single writes. Failures do not reach the caller. It starts and stops impersonation
// itself, and the set-up cases call it after they have ended theirs.
void WriteOriginOfProfileToINIFile(CImpersonator* pImpersonator, const CTlsUserData* pTls, DWORD nOrigin,
                                   CString sSourcePath) {
    if (!pTls) {
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            Formatted(TEXT("%S called before TLS data initialised!"), "WriteOriginOfProfileToINIFile"));
        return;
    }
    if (!pImpersonator || pImpersonator->ImpersonateClientStart() != ERROR_SUCCESS) return;
    WCHAR szTemp[MAX_PATH] = {};
    // With 0 as the number the API picks a free name and creates the file, so it has to be deleted
    // at the end. It fails for a folder path longer than MAX_PATH less 14 characters.
    if (!GetTempFileNameW(pTls->m_sProfilePath, TEXT("ovt"), 0, szTemp)) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("WriteOriginOfProfileToINIFile: GetTempFileName failed in <")) +
                       pTls->m_sProfilePath + TEXT(">: ") + GetErrorMessageText(GetLastError()));
        pImpersonator->ImpersonateClientStop();
        return;
    }
    const CString sTemp = szTemp;

    // There is no event of its own for the default user: that origin is reported as a template,
    // and the key chosen further down follows the same rule.
    const DWORD nEvent = nOrigin == KAV_ORIGIN_LOCAL     ? EVENT_ORIGIN_LOCAL
                         : nOrigin == KAV_ORIGIN_ROAMING ? EVENT_ORIGIN_ROAMING
                                                         : EVENT_ORIGIN_TEMPLATE;
    if (HANDLE hSource = KavConfig::GetInstance().GetEventSource()) {
        LPCWSTR strings[1] = {sSourcePath};
        ReportEventW(hSource, EVENTLOG_INFORMATION_TYPE, 0, nEvent, nullptr, 1, 0, strings, nullptr);
    }

    // The file starts with a byte-order mark so that the profile API keeps writing UTF-16.
    CreateUnicodeIniFile(sTemp);
    const LPCWSTR pszSourceKey = nOrigin == KAV_ORIGIN_LOCAL     ? TEXT("OPLocal")
                                 : nOrigin == KAV_ORIGIN_ROAMING ? TEXT("OPRoaming")
                                                                 : TEXT("OPTemplate");
    SYSTEMTIME now = {};
    GetSystemTime(&now);
    // All parts are padded to a fixed width, so 7 milliseconds are written as ".007".
    const CString sTime = Formatted(TEXT("%04d-%02d-%02d;%02d:%02d:%02d.%03d;"), now.wYear, now.wMonth,
                                    now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    KavConfig& config = KavConfig::GetInstance();
    CIniValues origin;
    origin.Set(kOriginSection, pszSourceKey, sSourcePath);
    origin.Set(kOriginSection, TEXT("UTCTime"), sTime);
    // The shift moves the conflict bits down by five places, so a bit worth 0x40 in m_nFlags is
    // recorded as 2. The other bits of the field are masked out first.
    origin.Set(kOriginSection, TEXT("Conflict Flags"),
               static_cast<UINT>((pTls->m_nFlags & TLS_FLAG_CONFLICT_MASK) >> 5));
    origin.Set(kOriginSection, TEXT("Machine Name"), config.GetComputerName());
    origin.Set(kOriginSection, TEXT("Machine Domain"), config.GetDomainName());
    origin.Set(kOriginSection, TEXT("Machine OS"), config.GetOSName());
    origin.Set(kOriginSection, TEXT("Processor Architecture"), CString(TEXT("x64")));
    origin.Write(sTemp, TRUE);

    // The result is held until the temporary file is gone, so a failed copy does not leave that
    // file behind in the user's profile.
    DWORD rc = CopyFileWithRetries(sTemp, pTls->m_sUserStoreDir + TEXT("\\") + kOriginFile, kLogFailure,
                                   kQuietInfo, kForceCopy, kCopyFiles, nullptr, nullptr);
    CString sDelete = sTemp;
    if (DWORD rcDelete = DeleteFileAPIWrapper(sDelete))
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("WriteOriginOfProfileToINIFile: Deleting <")) + sTemp + TEXT("> failed: ") +
                       GetErrorMessageText(rcDelete));
    if (rc != ERROR_SUCCESS)
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            Formatted(TEXT("WriteOriginOfProfileToINIFile: Copying The New INI File To The User Store Failed "
                           "With: %u"),
                      rc));
    pImpersonator->ImpersonateClientStop();
}
