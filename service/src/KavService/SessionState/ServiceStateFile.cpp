// Writing and reading the state file. Layout: 18 header bytes "KavServiceStateRec", a version
// byte, then records (type byte + fields, little-endian, strings UTF-16 with a 0 terminator).
#include "SessionState/ServiceStateFile.h"

#include <cerrno>
#include <cstring>

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/PathHelpers.h"
#include "Common/RegistryValues.h"
#include "Common/TlsUserData.h"

namespace {
const char kHeader[18] = {'K', 'a', 'v', 'S', 'e', 'r', 'v', 'i', 'c',
                          'e', 'S', 't', 'a', 't', 'e', 'R', 'e', 'c'};
constexpr DWORD kStringBufferUnits = 32768;

bool Write(FILE* f, const void* p, size_t n) {
    return std::fwrite(p, 1, n, f) == n;
}
bool WriteU32(FILE* f, DWORD v) {
    return Write(f, &v, 4);
}
bool WriteString(FILE* f, const CString& s) {
    return Write(f, (LPCWSTR)s, static_cast<size_t>(s.GetLength()) * sizeof(WCHAR)) &&
           Write(f, u"", sizeof(WCHAR));
}
bool WriteFileTime(FILE* f, const FILETIME& t) {
    return WriteU32(f, t.dwLowDateTime) && WriteU32(f, t.dwHighDateTime);
}

bool Read(FILE* f, void* p, size_t n) {
    return std::fread(p, 1, n, f) == n;
}

// True when sPath names the folder sRoot or something below it, without climbing out with "..".
bool IsInsideProfile(const CString& sPath, const CString& sRoot) {
    if (sRoot.IsEmpty()) return false;
    CString sPrefix = sRoot;
    if (sPrefix.Right(1) != TEXT("\\")) sPrefix += TEXT("\\");
    CString sCandidate = sPath;
    if (sCandidate.Left(4) == TEXT("\\\\?\\")) sCandidate = sCandidate.Mid(4);
    if (sCandidate.GetLength() < sPrefix.GetLength()) return false;
    if (sCandidate.Left(sPrefix.GetLength()).CompareNoCase(sPrefix) != 0) return false;
    return sCandidate.Find(TEXT("\\..\\")) < 0 && sCandidate.Right(3) != TEXT("\\..") &&
           sCandidate.Find(TEXT('/')) < 0;
}

// A path of the file change list: whole below the profile, or relative to it (the list's own
// form) without leaving it.
bool IsProfilePath(const CString& sPath, const CString& sRoot) {
    if (IsInsideProfile(sPath, sRoot)) return true;
    if (sPath.IsEmpty() || sPath.Find(TEXT(':')) >= 0 || sPath.Left(1) == TEXT("\\") || sPath.Find(TEXT('/')) >= 0)
        return false;
    const CString sWrapped = TEXT("\\") + sPath + TEXT("\\");
    return sWrapped.Find(TEXT("\\..\\")) < 0 && sWrapped.Find(TEXT("\\.\\")) < 0;
}

CString LastComponent(const CString& sPath) {
    CString s = sPath;
    while (s.Right(1) == TEXT("\\") || s.Right(1) == TEXT("/")) s = s.Left(s.GetLength() - 1);
    int n = s.ReverseFind(TEXT('\\'));
    return n < 0 ? s : s.Mid(n + 1);
}

// A file that cannot be read to its end is moved aside, so that the next logoff can write a new one.
void MoveStateFileAside(const CString& sPath) {
    CString sAside = sPath + KAV_STATE_FILE_ASIDE_SUFFIX;
    DeleteAnyFile(sAside, kMissingIsSuccess, kQuietFailure, kQuietSuccess, nullptr, 1);
    if (DWORD rc = MoveFileAPIWrapper(sPath, sAside, FALSE, FALSE); rc != ERROR_SUCCESS) {
        LogError(TEXT("InternalDataRestoreAll: Could not move the damaged state file aside: <") + sPath +
                 TEXT("> failed with: ") + GetErrorMessageText(rc));
        DeleteAnyFile(sPath, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1);
        return;
    }
    LogError(TEXT("InternalDataRestoreAll: The state file could not be read and was moved to <") + sAside +
             TEXT(">."));
}
// Creates the file empty with the access a profile folder gives: its user, the system and the
// administrators. It lies in the user's folder, but what it holds is no other user's business.
DWORD CreatePrivateFile(const CString& sPath, const CString& sSID) {
    CString sSddl = TEXT("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;") + sSID + TEXT(")");
    PSECURITY_DESCRIPTOR pSD = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sSddl, SDDL_REVISION_1, &pSD, nullptr)) {
        DWORD rc = GetLastError();
        LogError(TEXT("InternalDataSaveAll: Could not build the access list of <") + sPath + TEXT("> for ") +
                 sSID + TEXT(": ") + GetErrorMessageText(rc));
        return rc;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), pSD, FALSE};
    HANDLE hFile = INVALID_HANDLE_VALUE;
    DWORD rc =
        CreateFileAPIWrapper(sPath, &hFile, GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr, kMissingIsError, kLogFailure, kQuietMissing);
    LocalFree(pSD);
    if (rc == ERROR_SUCCESS) CloseHandle(hFile);
    return rc;
}

// Makes the written temporary file the state file: its data reaches the disk first, then one
// move replaces the name, so a reader or a crash sees no file or a whole one, never a part.
DWORD PublishStateFile(const CString& sTemp, const CString& sPath) {
    HANDLE hFile = INVALID_HANDLE_VALUE;
    DWORD rc =
        CreateFileAPIWrapper(sTemp, &hFile, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr, kMissingIsError, kLogFailure, kQuietMissing);
    if (rc != ERROR_SUCCESS) return rc;
    rc = FlushFileBuffers(hFile) ? ERROR_SUCCESS : GetLastError();
    CloseHandle(hFile);
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("InternalDataSaveAll: FlushFileBuffers of <") + sTemp + TEXT("> failed with: ") +
                 GetErrorMessageText(rc));
        return rc;
    }
    SetFileAttributesAPIWrapper(
        sTemp, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, TRUE,
        FALSE);
    rc = MoveFileAPIWrapperEx(sTemp, sPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, TRUE, FALSE,
                              nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // A state file that appeared meanwhile and is newer than ours stays; ours is dropped.
    if (IsFileExistent(sTemp, nullptr))
        DeleteAnyFile(sTemp, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1);
    return ERROR_SUCCESS;
}
}  // namespace

DWORD GetStateFilePath(const CString& sSID, CString* psPath, CString* psProfilePath) {
    CString sProfile;
    DWORD rc = GetRegStringData(HKEY_LOCAL_MACHINE,
                                TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\") + sSID,
                                TEXT("ProfileImagePath"), &sProfile, nullptr, FALSE, FALSE);
    if (rc != ERROR_SUCCESS) return rc;
    if (psProfilePath) *psProfilePath = sProfile;
    if (sProfile.Right(1) != TEXT("\\") && sProfile.Right(1) != TEXT("/")) sProfile += TEXT("\\");
    *psPath = sProfile + KAV_STATE_FILE_NAME;
    return ERROR_SUCCESS;
}

// ---- writing -------------------------------------------------------------------------------------

DWORD InternalDataSaveProfileDirData(FILE* f, const CProfileDirData& d) {
    if (!f) return ERROR_INVALID_PARAMETER;
    BYTE type = KAV_STATE_RECORD_PROFILE_DIR;
    bool ok = Write(f, &type, 1) && WriteU32(f, d.m_nKey) && WriteString(f, d.m_sProfileDir) &&
              WriteString(f, d.m_sUserStorePath) && WriteU32(f, 0);
    return ok ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

DWORD InternalDataSaveSessionData(FILE* f, const CSessionData& d) {
    if (!f) return ERROR_INVALID_PARAMETER;
    BYTE type = KAV_STATE_RECORD_SESSION;
    bool ok = Write(f, &type, 1) && WriteU32(f, d.m_nKey) && WriteU32(f, d.m_nSessionID) &&
              WriteFileTime(f, d.m_oLogonTime) && WriteString(f, d.m_sDomain) &&
              WriteString(f, d.m_sProfileDir) && WriteU32(f, d.m_nProfileDirKey) &&
              WriteString(f, d.m_sUserStorePath) && WriteString(f, d.m_sCPSPath) &&
              WriteString(f, d.m_sSID) && WriteString(f, d.m_sUser) && WriteU32(f, d.m_bTSSession);
    return ok ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

DWORD InternalDataSaveFSData(FILE* f, const CFSChange& c) {
    if (!f) return ERROR_INVALID_PARAMETER;
    BYTE type = KAV_STATE_RECORD_FS_CHANGE;
    bool ok = Write(f, &type, 1) && WriteU32(f, c.m_bCopyRecursively) && WriteU32(f, c.m_bIsDirectory) &&
              WriteU32(f, c.m_nChange) && Write(f, &c.m_nFRN, 8) && WriteU32(f, 0) &&
              WriteFileTime(f, c.m_time) && WriteString(f, c.m_sNewPath) && WriteString(f, c.m_sOldPath);
    return ok ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

DWORD InternalDataSaveAll(const CSessionData& session) {
    CString sPath;
    if (DWORD rc = GetStateFilePath(session.m_sSID, &sPath, nullptr); rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                   TEXT("InternalDataSaveAll: No profile directory found for user: ") + session.m_sSID);
        return rc;
    }
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
               TEXT("InternalDataSaveAll: Saving file to: ") + sPath);
    if (IsFileExistent(sPath, nullptr)) {
        // Seen by default: this logoff's changes are not kept, as the earlier file is never replaced.
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                   TEXT("InternalDataSaveAll: Ignore session. The state file <") + sPath +
                       TEXT("> of an earlier logoff has not been read by a logon yet; it is kept and this "
                            "logoff's state is not saved."));
        return ERROR_SUCCESS;
    }
    // The file is written under a temporary name and published whole; none of it is a change of
    // the user's profile.
    CNoOwnChangeRecords noRecords;
    const CString sTemp = sPath + KAV_STATE_FILE_TEMP_SUFFIX;
    DeleteAnyFile(sTemp, kMissingIsSuccess, kQuietFailure, kQuietSuccess, nullptr,
                  1);  // a crash's leftover, perhaps hidden
    DWORD result = CreatePrivateFile(sTemp, session.m_sSID);
    CString sLongTemp = sTemp;
    AddLongPathPrefix(sLongTemp);
    FILE* f = result == ERROR_SUCCESS ? _wfopen(sLongTemp, TEXT("wb")) : nullptr;  // keeps the access list
    BYTE version = KAV_STATE_FILE_VERSION;
    if (result == ERROR_SUCCESS && !f) result = ERROR_OPEN_FAILED;  // the runtime gives no Win32 code
    if (result == ERROR_SUCCESS && (!Write(f, kHeader, sizeof(kHeader)) || !Write(f, &version, 1)))
        result = ERROR_WRITE_FAULT;
    if (result != ERROR_SUCCESS) LogError(TEXT("InternalDataSave: Could not write header to file."));
    CPtr<CJitThreadInfo> jit;
    if (result == ERROR_SUCCESS) {
        CUserDataList& registry = GetUserDataList();
        CSingleLock lock(&registry.ProfileDirLock());
        if (!lock.Lock()) {
            result = ERROR_LOCK_FAILED;
        } else {
            CList<CPtr<CProfileDirData>>& list = registry.ProfileDirList();
            for (POSITION pos = list.GetHeadPosition(); pos;) {
                POSITION at = pos;
                CPtr<CProfileDirData> entry = list.GetNext(pos);
                if (entry->m_nKey != session.m_nProfileDirKey) continue;
                jit = entry->m_pJitThreadInfo;
                if ((result = InternalDataSaveProfileDirData(f, *entry)) != ERROR_SUCCESS) {
                    LogError(TEXT("InternalDataSave: Could not write profile data to disc."));
                } else {
                    list.RemoveAt(at);
                }
                break;
            }
        }
    }
    if (result == ERROR_SUCCESS && (result = InternalDataSaveSessionData(f, session)) != ERROR_SUCCESS)
        LogError(TEXT("InternalDataSaveAll: Could not write session data to local profile directory."));
    if (result == ERROR_SUCCESS && jit) {
        CSingleLock lock(&jit->m_csFSChanges);
        if (!lock.Lock()) {
            result = ERROR_LOCK_FAILED;
        } else {
            // A change leaves the list only once it is in the file: a failed write loses nothing.
            DWORD nWritten = 0;
            while (!jit->m_oFSChanges.IsEmpty() && nWritten < KAV_STATE_MAX_FS_CHANGES) {
                if ((result = InternalDataSaveFSData(f, *jit->m_oFSChanges.GetHead())) != ERROR_SUCCESS) {
                    LogError(TEXT(
                        "InternalDataSaveAll: Could not write file system data to local profile directory."));
                    break;
                }
                jit->m_oFSChanges.RemoveHead();
                ++nWritten;
            }
            if (result == ERROR_SUCCESS && !jit->m_oFSChanges.IsEmpty()) {
                LogMessage(
                    LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                    Formatted(TEXT("InternalDataSaveAll: The state file holds at most %u file changes; "
                                   "%u later changes are dropped."),
                              KAV_STATE_MAX_FS_CHANGES, static_cast<DWORD>(jit->m_oFSChanges.GetCount())));
                jit->m_oFSChanges.RemoveAll();
            }
        }
    }
    if (f && std::fclose(f) != 0 && result == ERROR_SUCCESS) result = ERROR_WRITE_FAULT;
    if (result == ERROR_SUCCESS) result = PublishStateFile(sTemp, sPath);
    if (result != ERROR_SUCCESS)
        DeleteAnyFile(sTemp, kMissingIsSuccess, kQuietFailure, kQuietSuccess, nullptr, 1);
    return result;
}

DWORD InternalDataSaveOfflineChanges(DWORD nSessionId) {
    CSessionData session;
    if (!GetUserDataList().GetSessionInfoFromSessionID(nSessionId, &session)) return ERROR_NOT_FOUND;
    DWORD rc = InternalDataSaveAll(session);
    if (rc != ERROR_SUCCESS)
        LogError(TEXT("InternalDataSaveOfflineChanges: Could not write session data to disc."));
    return rc;
}

DWORD InternalDataSave() {
    CUserDataList& registry = GetUserDataList();
    CSingleLock lock(&registry.SessionLock());
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    CList<CPtr<CSessionData>>& sessions = registry.SessionList();
    if (sessions.IsEmpty()) {
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   TEXT("InternalDataSave: No data to save."));
        return ERROR_SUCCESS;
    }
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, TEXT("InternalDataSave: Saving data..."));
    while (!sessions.IsEmpty()) {
        CPtr<CSessionData> session = sessions.GetHead();
        if (InternalDataSaveAll(*session) != ERROR_SUCCESS) {
            LogError(TEXT("InternalDataSave: Could not write session data to disc."));
            break;
        }
        sessions.RemoveHead();
    }
    return ERROR_SUCCESS;
}

// ---- reading -------------------------------------------------------------------------------------

DWORD InternalDataRestoreProfileDirectoryData(FILE* f, CProfileDirData* d, BYTE nVersion, WCHAR* pBuffer) {
    if (!f || !d || !pBuffer) return ERROR_INVALID_PARAMETER;
    if (!Read(f, &d->m_nKey, 4)) return ERROR_INVALID_DATA;
    FileReadString(f, d->m_sProfileDir, pBuffer);
    if (nVersion >= 1) FileReadString(f, d->m_sUserStorePath, pBuffer);
    DWORD reserved = 0;
    if (!Read(f, &reserved, 4)) return ERROR_INVALID_DATA;
    return ERROR_SUCCESS;
}

DWORD InternalDataRestoreSessionData(FILE* f, CSessionData* d, BYTE nVersion, WCHAR* pBuffer) {
    if (!f || !d || !pBuffer) return ERROR_INVALID_PARAMETER;
    auto fixed = [&](void* p, size_t n, const char* pszName) {
        if (Read(f, p, n)) return true;
        LogError(Formatted(
            TEXT("InternalDataRestoreSessionData: Could not read session file on variable %S."), pszName));
        return false;
    };
    if (!fixed(&d->m_nKey, 4, "m_nKey") || !fixed(&d->m_nSessionID, 4, "m_nSessionID") ||
        !fixed(&d->m_oLogonTime, 8, "m_oLogonTime"))
        return ERROR_INVALID_DATA;
    FileReadString(f, d->m_sDomain, pBuffer);
    FileReadString(f, d->m_sProfileDir, pBuffer);
    if (!fixed(&d->m_nProfileDirKey, 4, "m_nProfileDirKey")) return ERROR_INVALID_DATA;
    if (nVersion >= 1) FileReadString(f, d->m_sUserStorePath, pBuffer);
    if (nVersion >= 3) FileReadString(f, d->m_sCPSPath, pBuffer);
    FileReadString(f, d->m_sSID, pBuffer);
    FileReadString(f, d->m_sUser, pBuffer);
    if (!fixed(&d->m_bTSSession, 4, "m_bTSSession")) return ERROR_INVALID_DATA;
    return ERROR_SUCCESS;
}

DWORD InternalDataRestoreFSData(FILE* f, CFSChange* c, BYTE nVersion, WCHAR* pBuffer) {
    if (!f || !c || !pBuffer) return ERROR_INVALID_PARAMETER;
    auto fixed = [&](void* p, size_t n, const char* pszName) {
        if (Read(f, p, n)) return true;
        LogError(
            Formatted(TEXT("InternalDataRestoreFSData: Could not read fs file on variable %S."), pszName));
        return false;
    };
    DWORD key = 0;
    if (!fixed(&c->m_bCopyRecursively, 4, "m_bCopyRecursively") ||
        !fixed(&c->m_bIsDirectory, 4, "m_bIsDirectory") || !fixed(&c->m_nChange, 4, "m_nChange") ||
        !fixed(&c->m_nFRN, 8, "m_nFRN") || !fixed(&key, 4, "m_nKey"))
        return ERROR_INVALID_DATA;
    if (nVersion >= 2 && !Read(f, &c->m_time, 8)) return ERROR_INVALID_DATA;
    // A string cut short by the end of the file leaves the record incomplete.
    if (FileReadString(f, c->m_sNewPath, pBuffer) != ERROR_SUCCESS) return ERROR_INVALID_DATA;
    if (FileReadString(f, c->m_sOldPath, pBuffer) != ERROR_SUCCESS) return ERROR_INVALID_DATA;
    return ERROR_SUCCESS;
}

DWORD InternalDataRestoreAll(CString sSID, DWORD nSessionId) {
    WCHAR* pBuffer = new (std::nothrow) WCHAR[kStringBufferUnits];
    if (!pBuffer) {
        LogError(TEXT("InternalDataRestoreAll: Out of memory!"));
        return ERROR_OUTOFMEMORY;
    }
    CString sPath, sProfilePath;
    DWORD rc = GetStateFilePath(sSID, &sPath, &sProfilePath);
    if (rc == ERROR_FILE_NOT_FOUND) {
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   TEXT("InternalDataRestoreAll: User profile does not exist (yet)."));
        delete[] pBuffer;
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("InternalDataRestoreAll: Could not read ProfileList registry data."));
        delete[] pBuffer;
        return rc;
    }
    CString sLongPath = sPath;
    AddLongPathPrefix(sLongPath);
    FILE* f = _wfopen(sLongPath, TEXT("rb"));
    if (!f) {
        int nErrno = errno;
        delete[] pBuffer;
        if (nErrno == ENOENT) return ERROR_SUCCESS;
        LogError(Formatted(TEXT("InternalDataRestoreAll: could not open internal data file: %s, Reason: %d"),
                           (LPCWSTR)sPath, nErrno));
        return 1;
    }
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
               TEXT("InternalDataRestoreAll: Process FSN data file: ") + sPath);

    BYTE nVersion = 0;
    bool bHeader = true;
    for (char expected : kHeader) {
        char c;
        if (!Read(f, &c, 1) || c != expected) {
            bHeader = false;
            break;
        }
    }
    if (!bHeader || !Read(f, &nVersion, 1)) {
        std::fseek(f, 0, SEEK_SET);
        nVersion = 0;
    }

    CString sOwnFolder = LastComponent(sProfilePath);
    CUserDataList& registry = GetUserDataList();
    CPtr<CJitThreadInfo> current;
    DWORD result = ERROR_SUCCESS;
    bool bDamaged = false, bStopped = false;
    DWORD nApplied = 0, nDropped = 0;
    BYTE type = 0;
    while (!bStopped && Read(f, &type, 1)) {
        if (type == KAV_STATE_RECORD_PROFILE_DIR) {
            CProfileDirData record;
            if (InternalDataRestoreProfileDirectoryData(f, &record, nVersion, pBuffer) != ERROR_SUCCESS)
                continue;
            // The file lies in the user's own folder: it may only speak of that folder.
            if (record.m_sProfileDir.IsEmpty() || record.m_sProfileDir.CompareNoCase(sOwnFolder) != 0) {
                LogError(TEXT("InternalDataRestoreAll: Ignoring a profile directory record that names "
                              "another folder: <") +
                         record.m_sProfileDir + TEXT(">"));
                current.Reset();
                bDamaged = true;
                continue;
            }
            CPtr<CProfileDirData> entry;
            DWORD nKeyRc = registry.GetProfileDirData(sOwnFolder, record.m_sUserStorePath, TRUE, &entry);
            if (nKeyRc != ERROR_SUCCESS) {
                LogError(Formatted(
                    TEXT("%S: Could not retrieve or create the profile directory key, aborting. Error: "
                         "0x%x - %s"),
                    "InternalDataRestoreAll", nKeyRc, (LPCWSTR)GetErrorMessageText(nKeyRc)));
                result = nKeyRc;
                bStopped = true;
                break;
            }
            LogMessage(
                LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                Formatted(
                    TEXT("InternalDataRestoreAll: Determining new profile directory key: %d, old value: %d"),
                    entry->m_nKey, record.m_nKey));
            current = entry->m_pJitThreadInfo;
        } else if (type == KAV_STATE_RECORD_SESSION) {
            CSessionData record;
            InternalDataRestoreSessionData(f, &record, nVersion, pBuffer);
        } else if (type == KAV_STATE_RECORD_FS_CHANGE) {
            CPtr<CFSChange> change(new (std::nothrow) CFSChange);
            if (!change) {
                LogError(TEXT("InternalDataRestoreAll: Could not allocate memory for file system data."));
                bStopped = true;
                break;
            }
            if (InternalDataRestoreFSData(f, change, nVersion, pBuffer) != ERROR_SUCCESS) continue;
            if ((change->m_sNewPath.IsEmpty() && change->m_sOldPath.IsEmpty()) ||
                (!change->m_sNewPath.IsEmpty() && !IsProfilePath(change->m_sNewPath, sProfilePath)) ||
                (!change->m_sOldPath.IsEmpty() && !IsProfilePath(change->m_sOldPath, sProfilePath))) {
                LogError(TEXT("InternalDataRestoreAll: Ignoring a change outside the user's profile: <") +
                         change->m_sNewPath + TEXT(">"));
                bDamaged = true;
                continue;
            }
            if (!current) continue;
            if (nApplied >= KAV_STATE_MAX_FS_CHANGES) {
                ++nDropped;
                continue;
            }
            CSingleLock lock(&current->m_csFSChanges);
            if (!lock.Lock()) {
                result = ERROR_LOCK_FAILED;
                bStopped = true;
                break;
            }
            current->m_oFSChanges.AddTail(change);
            ++nApplied;
        } else {
            LogError(Formatted(
                TEXT("InternalDataRestoreAll: fatal error reading internal data struct => aborting "
                     "import. Current sessions will not be processed by Kav Service. Read Byte: %d"),
                type));
            bDamaged = true;
            bStopped = true;
        }
    }
    std::fclose(f);
    delete[] pBuffer;
    if (nDropped > 0)
        LogError(Formatted(TEXT("InternalDataRestoreAll: The state file holds more than %u file changes; %u "
                                "were dropped."),
                           KAV_STATE_MAX_FS_CHANGES, nDropped));
    if (bDamaged) {
        MoveStateFileAside(sPath);
    } else if (!bStopped) {
        DeleteAnyFile(sPath, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1);
    }
    return result;
}

DWORD InternalDataRestore(CString sSID, DWORD nSessionId) {
    if (sSID.IsEmpty()) return ERROR_SUCCESS;
    DWORD rc = InternalDataRestoreAll(sSID, nSessionId);
    if (rc != ERROR_SUCCESS)
        LogError(Formatted(TEXT("InternalDataRestore: InternalDataRestoreAll failed with: %s"),
                           (LPCWSTR)GetErrorMessageText(rc)));
    return ERROR_SUCCESS;
}
