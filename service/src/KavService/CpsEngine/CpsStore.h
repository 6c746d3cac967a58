// The cross-platform store as the engine sees it: the names and places of its group folders,
// markers and lock files, the group lock between machines and runs, the up-to-date rule, the
// user's LastApply markers, the logon INI file of the local profile and "CPLogonTimestamp".
// Every file written here is replaced whole (a sibling, then one rename).
#pragma once

#include <vector>

#include "kavplatform.h"

// Names of the store layout.
#define CPS_DATA_FILE TEXT("Data.xml")
#define CPS_LASTWRITE_MARKER TEXT("LastWrite.Timestamp")
#define CPS_LASTAPPLY_MARKER TEXT("LastApply.Timestamp")
// Beside the user's LastApply marker: its time is the group's LastWrite time as this profile last
// imported or stamped it, the exporter's clock as it stands in the store.
#define CPS_APPLIEDWRITE_MARKER TEXT("AppliedLastWrite.Timestamp")
#define CPS_METADATA_FOLDER TEXT("KAV_CPS_Metadata")
#define CPS_LOCK_SUFFIX TEXT(".lock")
#define CPS_LOGON_INI_FILE TEXT("NTUSER.DAT.Kavelin.CPS_logon.ini")
#define CPS_STORE_DATA_TEMP_FILE TEXT("NTUSER.DAT.QVR-CPSRegData.tmp")
#define CPS_LOGON_HIVE_COPY TEXT("NTUSER.DAT.START")
#define CPS_LOGON_TIMESTAMP_KEY TEXT("Software\\Varnel\\Kav Service")
#define CPS_LOGON_TIMESTAMP_VALUE TEXT("CPLogonTimestamp")

// Whether a name (a group or object GUID as a definition spells it) can name one folder or file
// of the store: not empty, no separator, drive, wildcard, quote, pipe, angle bracket or control
// character, not "." or "..", no trailing dot or blank. Anything else could reach beside or
// above the store folder.
BOOL CPSIsStoreName(const CString& sName);

// Places, from the folders of CpsUserData. Names that fail CPSIsStoreName give 123.
DWORD CPSGroupFolderOf(const CString& sStoreFolder, const CString& sGroupGUID, CString* psFolder);
DWORD CPSAppliedFolderOf(const CString& sMetadataFolder, const CString& sGroupGUID, CString* psFolder);
CString CPSMetadataFolderOf(const CString& sUserStoreProfileFolder);
CString CPSLockFileOf(const CString& sGroupFolder);
CString CPSDataFileOf(const CString& sGroupFolder);
CString CPSLogonIniFileOf(const CString& sLocalProfile);
CString CPSStoreDataTempFileOf(const CString& sLocalProfile);
CString CPSLogonHiveCopyOf(const CString& sLocalProfile);
// "kav_" + SID + "_logoff": the hive's mount name during a change-processing run without a key.
CString CPSLogoffMountNameOf(const CString& sSID);

// The group lock: a lock file beside the group folder, opened delete-on-close, shared by
// importers and held alone by a writer. Busy (32, or 5 while the file is delete-pending after
// its last holder closed it) is retried every kCPSLockRetryMs of machine time up to the time-out;
// still busy then gives 32. Any other failure (a missing store folder: 3) ends at once.
constexpr DWORD kCPSLockRetryMs = 500;
constexpr DWORD kCPSLockTimeoutMs = 300000;
inline constexpr BOOL kCPSLockShared = TRUE, kCPSLockExclusive = FALSE;

// sGroupFolder is the store folder, "\" and sGroupGUID (CCPSCompartment::GetCompartmentFolder).
// 0 with the open handle, which the caller closes to release; otherwise logged, the handle
// invalid. 87 without phLockFile, 123 for a folder or GUID that cannot name the lock.
DWORD LockCPSStoreCompartment(const CString& sGroupFolder, const CString& sGroupGUID, HANDLE* phLockFile,
                              BOOL bShared, DWORD nTimeoutMs = kCPSLockTimeoutMs);

// The same lock held by a scope: released at the end of the scope unless Unlock said otherwise.
class CCPSGroupLock {
public:
    CCPSGroupLock() = default;
    ~CCPSGroupLock() { Unlock(); }
    CCPSGroupLock(const CCPSGroupLock&) = delete;
    CCPSGroupLock& operator=(const CCPSGroupLock&) = delete;

    DWORD Lock(const CString& sGroupFolder, const CString& sGroupGUID, BOOL bShared,
               DWORD nTimeoutMs = kCPSLockTimeoutMs);
    BOOL IsHeld() const { return m_hLockFile != INVALID_HANDLE_VALUE; }
    // 0, or the code of a close that failed (the caller logs it with the group folder).
    DWORD Unlock();

private:
    HANDLE m_hLockFile = INVALID_HANDLE_VALUE;
};

// Whether the store's LastWrite time is not what the user holds. The exporter's clock is not this
// machine's, so where the LastWrite time this profile last imported or stamped is known (not
// zero) the two are compared for equality alone: every export replaces the marker with a new
// time. Where it is not known (state of older versions, a first logon) the store's time is
// ordered against the user's LastApply time, which this machine's clock wrote.
BOOL CPSStoreWrittenSince(const FILETIME& storeLastWrite, const FILETIME& lastApply,
                          const FILETIME& appliedLastWrite);

// The up-to-date rule of the logon import: a group with a zero LastApply time is imported; else
// it is imported when its "LastWrite.Timestamp" was written since (CPSStoreWrittenSince), or
// cannot be read for another reason than its absence (a missing or corrupt marker reads as
// zero: up to date). pLastWrite, when given, receives the marker's time as read (zero if none).
BOOL CPSGroupNeedsImport(const FILETIME& lastApply, const FILETIME& appliedLastWrite,
                         const CString& sGroupFolder, FILETIME* pLastWrite = nullptr);

// Stamps the group's "LastWrite.Timestamp" with now (this machine's time, as the caller took it
// for the LastApply time), or one tick past the marker it replaces when that is not earlier: a
// machine whose clock runs behind still writes a time no other machine holds. *pStamped receives
// the time written, zero on failure. The caller holds the group's lock.
DWORD CPSStampLastWrite(const CString& sGroupFolder, const FILETIME& now, FILETIME* pStamped);

// The user's LastApply time of a group and the group's LastWrite time as this profile last
// imported or stamped it, from one listing of the group's metadata folder: zero when a marker is
// missing or corrupt (a LastWrite time then not known); a listing that fails gives zeros and its
// code. Either pointer may be null.
DWORD CPSReadAppliedTimes(const CString& sMetadataFolder, const CString& sGroupGUID, FILETIME* pLastApply,
                          FILETIME* pAppliedLastWrite);
// Brings the group's LastApply marker up to the state's time: written when the marker is earlier,
// or cannot be read for another reason than its absence. A missing marker reads as zero, so a
// zero time writes nothing. 0 when nothing needed writing.
DWORD CPSWriteAppliedTime(const CString& sMetadataFolder, const CString& sGroupGUID, const FILETIME& time);

// The group's LastWrite time as this profile last imported or stamped it, written when the marker
// holds any other time or cannot be read; a zero time writes nothing.
DWORD CPSWriteAppliedLastWrite(const CString& sMetadataFolder, const CString& sGroupGUID,
                               const FILETIME& time);

// "CPLogonTimestamp" below the user's hive root (the key CpsUserData::Logon is given): the time
// the last logon import finished successfully; null means now.
DWORD CPSWriteLogonTimestamp(HKEY hUserKey, const FILETIME* pTime);

// The logon INI file "NTUSER.DAT.Kavelin.CPS_logon.ini" of the local profile: one section per
// group GUID, one key per object GUID whose registry key did not exist at logon, value "0".
// Written whole and hidden (a sibling renamed over it), in one go after the logon has collected
// its entries; read by the logoff's change detection. A file that is not what Save writes
// (UTF-16 with its byte-order mark, section and "key=0" lines, at most kMaxBytes) is corrupt and
// treated as missing.
class CCPSLogonIniFile {
public:
    // Larger than any file Save writes for a definition set of thousands of objects.
    static constexpr DWORD kMaxBytes = 4 * 1024 * 1024;

    explicit CCPSLogonIniFile(const CString& sLocalProfile);
    const CString& GetPath() const { return m_sPath; }

    // Deletes the file; 0 also when it is missing. Logged on failure.
    DWORD Delete();
    // Adds an entry to be saved; 13 for a GUID that cannot be a section or key of the file
    // (logged; without its entry the logoff takes a missing key as deleted and exports the group).
    DWORD AddEntry(const CString& sGroupGUID, const CString& sObjectGUID);
    // Writes the collected entries, hidden; without entries leaves no file. Logged on failure.
    DWORD Save();
    // 0 when the file holds the entry, 2 when there is no file (or it is corrupt), 1168 when the
    // file does not hold it, or a read error. Names compare without regard to case.
    DWORD Lookup(const CString& sGroupGUID, const CString& sObjectGUID) const;

private:
    struct Section {
        CString sName;
        std::vector<CString> keys;
    };
    DWORD ReadText(std::u16string* pText) const;

    CString m_sPath;
    std::vector<Section> m_sections;
};
