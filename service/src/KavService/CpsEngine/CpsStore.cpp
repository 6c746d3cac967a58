// The cross-platform store layout and its group locks. The lock files are the only meeting point
// of machines and runs: delete-on-close, so a file exists only while someone holds it, and a file
// whose last holder is closing it answers 5 until it is gone, which is a busy lock like 32.
#include "CpsEngine/CpsStore.h"

#include <array>
#include <string_view>

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileReplacement.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "CpsEngine/CpsHelpers.h"

namespace {

constexpr WCHAR kSeparator = TEXT('\\');
// A name of one folder or file on the share.
constexpr int kMaxStoreName = 255;
// The characters no name on the share holds: the controls and the ones Windows reserves.
constexpr auto kRefusedInName = [] {
    std::array<bool, 128> refused{};
    for (int c = 0; c < 0x20; ++c) refused[c] = true;
    for (const WCHAR c : std::basic_string_view<WCHAR>(TEXT("\\/:*?\"<>|"))) refused[c] = true;
    return refused;
}();
constexpr WCHAR kByteOrderMark = 0xFEFF;
const WCHAR kLockFunction[] = TEXT("CCPSSchema::LockCPSStoreCompartment");
const WCHAR kIniFunction[] = TEXT("CPSCheckExistenceOfVirtualizedObjects");

CString TrimmedFolder(CString sFolder) {
    sFolder.TrimRight(kSeparator);
    return sFolder;
}

// Sections and keys of the INI file are GUIDs that also name store folders; the characters the
// file's syntax gives a meaning to cannot be in them.
bool IsIniName(const CString& sName) {
    return CPSIsStoreName(sName) && sName.FindOneOf(TEXT("[]=;")) < 0 && sName[0] != TEXT(' ');
}

constexpr bool kLaterOnly = true;

// Written when the marker holds an earlier time (bLaterOnly) or any other one, or cannot be read
// for another reason than its absence.
DWORD WriteUserMarker(const CString& sMetadataFolder, const CString& sGroupGUID, LPCWSTR pszMarker,
                      const FILETIME& time, bool bLaterOnly) {
    // Zero is "never", which no marker says: a marker always carries a real time.
    if (IsZero(time)) return ERROR_SUCCESS;
    CString sFolder;
    DWORD rc = CPSAppliedFolderOf(sMetadataFolder, sGroupGUID, &sFolder);
    if (rc != ERROR_SUCCESS) return rc;
    FILETIME marker{};
    if (GetTimeStampFile(sFolder, pszMarker, &marker, kCPSMissingIsZero) == ERROR_SUCCESS) {
        const LONG nOrder = CompareFileTime(&time, &marker);
        if (nOrder == 0 || (bLaterOnly && nOrder < 0)) return ERROR_SUCCESS;
    }
    return SetTimeStampFile(sFolder, pszMarker, time);
}

// The lock file's name is in the folder: it is held, or being let go by its last holder.
bool LockNamePresent(const CString& sLockFile) {
    CString sPath = sLockFile;
    AddLongPathPrefix(sPath);
    WIN32_FIND_DATAW data{};
    HANDLE hFind = FindFirstFileW(sPath, &data);
    if (hFind == INVALID_HANDLE_VALUE) return false;
    FindClose(hFind);
    return true;
}

void LogLockFailure(const CString& sGroupGUID, const CString& sLockFile, DWORD rc) {
    LogWithCodeText(
        LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
        CString(kLockFunction) + TEXT(": An error occured while trying to lock the CPS store for group <") +
            sGroupGUID + TEXT(">. Unable to create the lock file <") + sLockFile + TEXT(">, reason: "),
        rc);
}

}  // namespace

BOOL CPSIsStoreName(const CString& sName) {
    const int n = sName.GetLength();
    if (n == 0 || n > kMaxStoreName || sName == TEXT(".") || sName == TEXT("..")) return FALSE;
    const WCHAR* psz = sName.GetString();
    for (int i = 0; i < n; ++i)
        if (psz[i] < kRefusedInName.size() && kRefusedInName[psz[i]]) return FALSE;
    return (sName[n - 1] == TEXT('.') || sName[n - 1] == TEXT(' ')) ? FALSE : TRUE;
}

DWORD CPSGroupFolderOf(const CString& sStoreFolder, const CString& sGroupGUID, CString* psFolder) {
    if (!psFolder) return ERROR_INVALID_PARAMETER;
    if (!CPSIsStoreName(sGroupGUID)) return ERROR_INVALID_NAME;
    *psFolder = TrimmedFolder(sStoreFolder) + kSeparator + sGroupGUID;
    return ERROR_SUCCESS;
}

DWORD CPSAppliedFolderOf(const CString& sMetadataFolder, const CString& sGroupGUID, CString* psFolder) {
    return CPSGroupFolderOf(sMetadataFolder, sGroupGUID, psFolder);
}

CString CPSMetadataFolderOf(const CString& sUserStoreProfileFolder) {
    return TrimmedFolder(sUserStoreProfileFolder) + kSeparator + CPS_METADATA_FOLDER;
}

CString CPSLockFileOf(const CString& sGroupFolder) {
    return TrimmedFolder(sGroupFolder) + CPS_LOCK_SUFFIX;
}

CString CPSDataFileOf(const CString& sGroupFolder) {
    return TrimmedFolder(sGroupFolder) + kSeparator + CPS_DATA_FILE;
}

CString CPSLogonIniFileOf(const CString& sLocalProfile) {
    return TrimmedFolder(sLocalProfile) + kSeparator + CPS_LOGON_INI_FILE;
}

CString CPSStoreDataTempFileOf(const CString& sLocalProfile) {
    return TrimmedFolder(sLocalProfile) + kSeparator + CPS_STORE_DATA_TEMP_FILE;
}

CString CPSLogonHiveCopyOf(const CString& sLocalProfile) {
    return TrimmedFolder(sLocalProfile) + kSeparator + CPS_LOGON_HIVE_COPY;
}

CString CPSLogoffMountNameOf(const CString& sSID) {
    return CString(TEXT("kav_")) + sSID + TEXT("_logoff");
}

DWORD LockCPSStoreCompartment(const CString& sGroupFolder, const CString& sGroupGUID, HANDLE* phLockFile,
                              BOOL bShared, DWORD nTimeoutMs) {
    if (!phLockFile) {
        LogError(CString(kLockFunction) + TEXT(": Parameter phLockFile is NULL!"));
        return ERROR_INVALID_PARAMETER;
    }
    *phLockFile = INVALID_HANDLE_VALUE;
    const CString sFolder = TrimmedFolder(sGroupFolder);
    const CString sLockFile = CPSLockFileOf(sFolder);
    // The lock must lie beside the group folder under the group's own name, never elsewhere.
    const CString sTail = CString(kSeparator) + sGroupGUID;
    if (!CPSIsStoreName(sGroupGUID) || sFolder.GetLength() <= sTail.GetLength() ||
        sFolder.Right(sTail.GetLength()).CompareNoCase(sTail) != 0) {
        LogLockFailure(sGroupGUID, sLockFile, ERROR_INVALID_NAME);
        return ERROR_INVALID_NAME;
    }
    const DWORD nAccess = bShared ? GENERIC_READ : GENERIC_WRITE;
    const DWORD nShare = bShared ? FILE_SHARE_READ | FILE_SHARE_DELETE : 0;
    // The time-out runs on the clock, not on the pauses summed: a pause may last longer than asked.
    const ULONGLONG nDeadline = GetTickCount64() + nTimeoutMs;
    bool bLookedAgain = false, bWaiting = false;
    DWORD rc = ERROR_SUCCESS;
    while (true) {
        HANDLE h = INVALID_HANDLE_VALUE;
        rc = CreateFileAPIWrapper(sLockFile, &h, nAccess, nShare, nullptr, OPEN_ALWAYS,
                                  FILE_FLAG_DELETE_ON_CLOSE, nullptr, kMissingIsError, kQuietFailure,
                                  kQuietMissing);
        if (rc == ERROR_SUCCESS) {
            *phLockFile = h;
            if (LogClassEnabled(LOG_CLASS_FS_ACTIONS))
                LogInfo(LOG_CLASS_FS_ACTIONS, CString(kLockFunction) +
                                                  (bShared ? TEXT(": Locked (shared) <") : TEXT(": Locked <")) +
                                                  sLockFile + TEXT(">"));
            return ERROR_SUCCESS;
        }
        bool bBusy = rc == ERROR_SHARING_VIOLATION;
        if (rc == ERROR_ACCESS_DENIED) {
            // Delete-pending while its last holder closes it, or a real refusal when no lock file
            // is there at all. A name gone just now is looked for once more at once.
            bBusy = LockNamePresent(sLockFile);
            if (!bBusy && !bLookedAgain) {
                bLookedAgain = true;
                continue;
            }
        }
        if (!bBusy) break;
        bLookedAgain = false;
        // Once per lock: a run waiting on another machine's lock shows in the log from its start.
        if (!bWaiting) {
            bWaiting = true;
            LogInfo(LOG_CLASS_INFORMATION, CString(kLockFunction) + TEXT(": The lock file <") + sLockFile +
                                               TEXT("> is in use; trying again until the time-out."));
        }
        const ULONGLONG nNow = GetTickCount64();
        if (nNow >= nDeadline) {
            rc = ERROR_SHARING_VIOLATION;
            break;
        }
        Sleep(static_cast<DWORD>(nDeadline - nNow > kCPSLockRetryMs ? kCPSLockRetryMs : nDeadline - nNow));
    }
    LogLockFailure(sGroupGUID, sLockFile, rc);
    return rc;
}

DWORD CCPSGroupLock::Lock(const CString& sGroupFolder, const CString& sGroupGUID, BOOL bShared,
                          DWORD nTimeoutMs) {
    if (IsHeld()) return ERROR_ALREADY_EXISTS;
    return LockCPSStoreCompartment(sGroupFolder, sGroupGUID, &m_hLockFile, bShared, nTimeoutMs);
}

DWORD CCPSGroupLock::Unlock() {
    if (!IsHeld()) return ERROR_SUCCESS;
    const HANDLE h = m_hLockFile;
    m_hLockFile = INVALID_HANDLE_VALUE;
    if (CloseHandle(h)) return ERROR_SUCCESS;
    const DWORD rc = GetLastError();
    return rc != ERROR_SUCCESS ? rc : ERROR_INVALID_HANDLE;
}

BOOL CPSStoreWrittenSince(const FILETIME& storeLastWrite, const FILETIME& lastApply,
                          const FILETIME& appliedLastWrite) {
    if (!IsZero(appliedLastWrite))
        return CompareFileTime(&storeLastWrite, &appliedLastWrite) != 0 ? TRUE : FALSE;
    return CompareFileTime(&lastApply, &storeLastWrite) < 0 ? TRUE : FALSE;
}

BOOL CPSGroupNeedsImport(const FILETIME& lastApply, const FILETIME& appliedLastWrite,
                         const CString& sGroupFolder, FILETIME* pLastWrite) {
    FILETIME ignored{};
    FILETIME& lastWrite = pLastWrite ? *pLastWrite : ignored;
    lastWrite = FILETIME{};
    if (IsZero(lastApply)) return TRUE;
    if (GetTimeStampFile(sGroupFolder, CPS_LASTWRITE_MARKER, &lastWrite, kCPSMissingIsZero) !=
        ERROR_SUCCESS) {
        lastWrite = FILETIME{};
        return TRUE;
    }
    if (IsZero(lastWrite)) return FALSE;
    return CPSStoreWrittenSince(lastWrite, lastApply, appliedLastWrite);
}

DWORD CPSStampLastWrite(const CString& sGroupFolder, const FILETIME& now, FILETIME* pStamped) {
    if (!pStamped) return ERROR_INVALID_PARAMETER;
    FILETIME stamp = now;
    FILETIME marker{};
    // A marker that cannot be read is replaced all the same: this machine's time is what it had.
    if (GetTimeStampFile(sGroupFolder, CPS_LASTWRITE_MARKER, &marker, kCPSMissingIsZero) == ERROR_SUCCESS &&
        CompareFileTime(&stamp, &marker) <= 0) {
        ULARGE_INTEGER next{};
        next.LowPart = marker.dwLowDateTime;
        next.HighPart = marker.dwHighDateTime;
        ++next.QuadPart;
        stamp.dwLowDateTime = next.LowPart;
        stamp.dwHighDateTime = next.HighPart;
    }
    const DWORD rc = SetTimeStampFile(sGroupFolder, CPS_LASTWRITE_MARKER, stamp);
    *pStamped = rc == ERROR_SUCCESS ? stamp : FILETIME{};
    return rc;
}

DWORD CPSReadAppliedTimes(const CString& sMetadataFolder, const CString& sGroupGUID, FILETIME* pLastApply,
                          FILETIME* pAppliedLastWrite) {
    const LPCWSTR names[] = {CPS_LASTAPPLY_MARKER, CPS_APPLIEDWRITE_MARKER};
    FILETIME times[2]{};
    CString sFolder;
    DWORD rc = CPSAppliedFolderOf(sMetadataFolder, sGroupGUID, &sFolder);
    // Both markers from one listing: the logon reads them for every group.
    if (rc == ERROR_SUCCESS) rc = GetTimeStampFiles(sFolder, names, times, 2);
    if (pLastApply) *pLastApply = times[0];
    if (pAppliedLastWrite) *pAppliedLastWrite = times[1];
    return rc;
}

DWORD CPSWriteAppliedTime(const CString& sMetadataFolder, const CString& sGroupGUID, const FILETIME& time) {
    return WriteUserMarker(sMetadataFolder, sGroupGUID, CPS_LASTAPPLY_MARKER, time, kLaterOnly);
}

DWORD CPSWriteAppliedLastWrite(const CString& sMetadataFolder, const CString& sGroupGUID,
                               const FILETIME& time) {
    // Any other time, not only a later one: an export from a machine whose clock runs behind may
    // have left the store's newest time earlier than the one held.
    return WriteUserMarker(sMetadataFolder, sGroupGUID, CPS_APPLIEDWRITE_MARKER, time, !kLaterOnly);
}

DWORD CPSWriteLogonTimestamp(HKEY hUserKey, const FILETIME* pTime) {
    if (!hUserKey) return ERROR_INVALID_PARAMETER;
    return SetTimestampRegistryKey(hUserKey, CPS_LOGON_TIMESTAMP_KEY, CPS_LOGON_TIMESTAMP_VALUE, pTime);
}

// ---- The logon INI file --------------------------------------------------------------------------

CCPSLogonIniFile::CCPSLogonIniFile(const CString& sLocalProfile)
    : m_sPath(CPSLogonIniFileOf(sLocalProfile)) {}

DWORD CCPSLogonIniFile::Delete() {
    RemoveReplacementLeftover(ReplacementPathOf(m_sPath));
    DWORD rc = DeleteAnyFile(m_sPath, kMissingIsSuccess, kQuietFailure, kQuietSuccess, nullptr, 1);
    if (rc != ERROR_SUCCESS)
        LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                        CString(kIniFunction) + TEXT(": Failed to delete CPS logon file <") + m_sPath +
                            TEXT(">, reason: "),
                        rc);
    return rc;
}

DWORD CCPSLogonIniFile::AddEntry(const CString& sGroupGUID, const CString& sObjectGUID) {
    if (!IsIniName(sGroupGUID) || !IsIniName(sObjectGUID)) {
        LogError(CString(kIniFunction) + TEXT(": The group GUID <") + sGroupGUID +
                 TEXT("> or object GUID <") + sObjectGUID +
                 TEXT("> cannot be written to the CPS logon file <") + m_sPath + TEXT(">."));
        return ERROR_INVALID_DATA;
    }
    for (Section& section : m_sections) {
        if (section.sName.CompareNoCase(sGroupGUID) != 0) continue;
        for (const CString& sKey : section.keys)
            if (sKey.CompareNoCase(sObjectGUID) == 0) return ERROR_SUCCESS;
        section.keys.push_back(sObjectGUID);
        return ERROR_SUCCESS;
    }
    m_sections.push_back(Section{sGroupGUID, {sObjectGUID}});
    return ERROR_SUCCESS;
}

DWORD CCPSLogonIniFile::Save() {
    if (m_sections.empty()) return Delete();
    CString sText(kByteOrderMark);
    for (const Section& section : m_sections) {
        sText += TEXT("[") + section.sName + TEXT("]\r\n");
        for (const CString& sKey : section.keys) sText += sKey + TEXT("=0\r\n");
    }
    // Hidden from its first byte: the rename brings the attribute with the name.
    const CString sSibling = ReplacementPathOf(m_sPath);
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD rc =
        CreateFileAPIWrapper(sSibling, &h, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN,
                             nullptr, kMissingIsError, kQuietFailure, kQuietMissing);
    if (rc == ERROR_ACCESS_DENIED && RemoveReplacementLeftover(sSibling) == ERROR_SUCCESS)
        rc = CreateFileAPIWrapper(sSibling, &h, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_HIDDEN, nullptr, kMissingIsError, kQuietFailure,
                                  kQuietMissing);
    if (rc == ERROR_SUCCESS) {
        const DWORD nBytes = static_cast<DWORD>(sText.GetLength()) * sizeof(WCHAR);
        DWORD nWritten = 0;
        if (!WriteFile(h, sText.GetString(), nBytes, &nWritten, nullptr) || !FlushFileBuffers(h))
            rc = GetLastError() != ERROR_SUCCESS ? GetLastError() : DWORD{ERROR_WRITE_FAULT};
        else if (nWritten != nBytes)
            rc = ERROR_WRITE_FAULT;
        CloseHandle(h);
    }
    if (rc == ERROR_SUCCESS) rc = CPSReplaceWithSibling(sSibling, m_sPath);
    if (rc != ERROR_SUCCESS) {
        RemoveReplacementLeftover(sSibling);
        LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                        CString(kIniFunction) + TEXT(": Failed to write CPS logon file <") + m_sPath +
                            TEXT(">, reason: "),
                        rc);
    }
    return rc;
}

DWORD CCPSLogonIniFile::ReadText(std::u16string* pText) const {
    CString sPath = m_sPath;
    AddLongPathPrefix(sPath);
    HANDLE h = CreateFileW(sPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    LARGE_INTEGER size{};
    DWORD rc = GetFileSizeEx(h, &size) ? ERROR_SUCCESS : GetLastError();
    if (rc == ERROR_SUCCESS && (size.QuadPart > kMaxBytes || size.QuadPart % 2 != 0 || size.QuadPart < 2))
        rc = ERROR_INVALID_DATA;
    if (rc == ERROR_SUCCESS) {
        pText->assign(static_cast<size_t>(size.QuadPart) / 2, u'\0');
        const DWORD nBytes = static_cast<DWORD>(size.QuadPart);
        DWORD nDone = 0;
        while (rc == ERROR_SUCCESS && nDone < nBytes) {
            DWORD nRead = 0;
            if (!ReadFile(h, reinterpret_cast<BYTE*>(pText->data()) + nDone, nBytes - nDone, &nRead, nullptr))
                rc = GetLastError();
            else if (nRead == 0)
                rc = ERROR_INVALID_DATA;  // shorter than it said: cut while we read
            nDone += nRead;
        }
    }
    CloseHandle(h);
    if (rc == ERROR_SUCCESS && (*pText)[0] != kByteOrderMark) rc = ERROR_INVALID_DATA;
    return rc;
}

DWORD CCPSLogonIniFile::Lookup(const CString& sGroupGUID, const CString& sObjectGUID) const {
    std::u16string text;
    DWORD rc = ReadText(&text);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
    bool bCorrupt = rc == ERROR_INVALID_DATA;
    if (rc != ERROR_SUCCESS && !bCorrupt) return rc;
    // The whole file is checked before it answers: a file that is partly what Save writes is
    // not believed in any part.
    bool bFound = false, bInSection = false, bInGroup = false;
    size_t nStart = 1;  // after the byte-order mark
    while (!bCorrupt && nStart < text.size()) {
        size_t nEnd = text.find(u'\n', nStart);
        if (nEnd == std::u16string::npos) nEnd = text.size();
        std::u16string line = text.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        if (line.empty()) continue;
        if (line.find(u'\0') != std::u16string::npos) {
            bCorrupt = true;
        } else if (line.front() == u'[') {
            const CString sName(line.c_str() + 1, static_cast<int>(line.size()) - 2);
            bCorrupt = line.back() != u']' || line.size() < 3 || !IsIniName(sName);
            bInSection = true;
            bInGroup = sName.CompareNoCase(sGroupGUID) == 0;
        } else {
            const size_t nEquals = line.find(u'=');
            const CString sKey(line.c_str(), static_cast<int>(nEquals == std::u16string::npos ? 0 : nEquals));
            bCorrupt = !bInSection || nEquals == std::u16string::npos || !IsIniName(sKey) ||
                       line.compare(nEquals, std::u16string::npos, u"=0") != 0;
            if (!bCorrupt && bInGroup && sKey.CompareNoCase(sObjectGUID) == 0) bFound = true;
        }
    }
    if (bCorrupt) {
        LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                   CString(kIniFunction) + TEXT(": The CPS logon file <") + m_sPath +
                       TEXT("> is not what the logon wrote; it is treated as missing."));
        return ERROR_FILE_NOT_FOUND;
    }
    return bFound ? ERROR_SUCCESS : ERROR_NOT_FOUND;
}
