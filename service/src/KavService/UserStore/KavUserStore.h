// KavUserStore: the user's folder in the user store, through which every read and write of the
// stored profile goes. While the profile streams on any machine or pending data remain, writes
// meant for <store>\KAV_Profile go to the pending area and deletions and renames are recorded
// there instead; the rule is evaluated afresh on every call.
#pragma once

#include "kavplatform.h"
#include "Common/CallSwitches.h"
#include "Common/CPtr.h"
#include "UserStore/KavPendingArea.h"
#include "MiniFilter/lib/kavdriver.h"

class CImpersonator;
class CTlsUserData;
class IAclCollector;
struct CopyStatistics;

// The stored hive as this machine last copied it down or wrote it back: its last-write time and
// size, whichever machine's clock dated it.
struct StoredHiveStamp {
    FILETIME ftLastWrite{};
    ULONGLONG nSize = 0;
    BOOL bKnown = FALSE;
    BOOL operator==(const StoredHiveStamp& o) const {
        return bKnown == o.bKnown && nSize == o.nSize && ftLastWrite.dwLowDateTime == o.ftLastWrite.dwLowDateTime &&
               ftLastWrite.dwHighDateTime == o.ftLastWrite.dwHighDateTime;
    }
};

// Switches of the store's copies, named at each call.
inline constexpr BOOL kIgnoreTimestamps = TRUE, kByTimestamps = FALSE;  // CopyFolderToStore
inline constexpr BOOL kUsedOffline = TRUE, kNotUsedOffline = FALSE;
inline constexpr BOOL kForceHiveCopy = TRUE, kHiveCopyIfNewer = FALSE;
inline constexpr BOOL kExistingLocalProfile = TRUE, kNewLocalProfile = FALSE;

class KavUserStore : public CRefCounted {
public:
    // Trailing backslashes are removed; the pending area is made when the store folder exists.
    KavUserStore(CString sStorePath, CString sUserName, CString sLocalProfilePath);
    KavUserStore(CString sStorePath, CString sUserName);
    KavUserStore(const KavUserStore&) = delete;
    KavUserStore& operator=(const KavUserStore&) = delete;

    void SetLocalProfilePath(CString sPath);
    const CString& GetStorePath() const { return m_sStorePath; }
    const CString& GetLocalProfilePath() const { return m_sLocalProfilePath; }
    KavPendingArea* GetPendingArea() const { return m_pPendingArea.Get(); }
    // False when the store folder was made after this object: callers then make a fresh one.
    BOOL Exists() const;
    BOOL IsLockedExclusively() const;

    // The store lock between machines, with the caller's time-out (the caller name goes to the
    // log). 8 when there is no pending area to hold the lock file.
    DWORD Lock(const CString& sCaller, BOOL bExclusive, DWORD nTimeoutMs);
    DWORD Unlock(const CString& sCaller);

    // Writes go to the pending area while this machine streams, another machine's stamp is fresh
    // or pending data remain.
    BOOL IsPendingAreaInUse();
    // A streamed session starts on this machine: its stamp is written and writes go pending.
    DWORD MarkStreamedSession();
    DWORD RefreshStamp();
    DWORD RemoveSessionStamp();

    // File operations on profile-relative paths (Win32 codes of the operation they end in).
    // CopyFileToStore saves a file the session changed, whatever the two copies' times say.
    DWORD CopyFileToStore(const CString& sRel, BOOL bLogFailure, BOOL bLogSuccess, IAclCollector* pAcl);
    DWORD CopyFolderToStore(const CString& sRel, BOOL bIgnoreTimestamps, BOOL bLogFailure, BOOL bLogSuccess);
    DWORD CreateFolder(const CString& sRel, BOOL bLogFailure, BOOL bLogSuccess, IAclCollector* pAcl);
    DWORD CopyFileAttributes(const CString& sRel, BOOL bLogFailure, BOOL bLogSuccess);
    DWORD CopyFolderAttributes(const CString& sRel, BOOL bLogFailure, BOOL bLogSuccess);
    // With a time: the file is left alone (0) when its copy is newer than the time.
    DWORD DeleteFileW(const CString& sRel, BOOL bMissingIsSuccess, BOOL bLogFailure, BOOL bLogSuccess,
                      const FILETIME* pNotNewerThan);
    DWORD DeleteFolder(const CString& sRel, BOOL bMissingIsSuccess, BOOL bLogFailure, BOOL bLogSuccess);
    // A target that is a drive path ("D:\\...") left the profile: the source is deleted instead.
    DWORD MoveFile(const CString& sFrom, const CString& sTo, BOOL bLogFailure, BOOL bLogSuccess,
                   IAclCollector* pAcl);
    DWORD MoveFolder(const CString& sFrom, const CString& sTo, BOOL bLogFailure, BOOL bLogSuccess,
                     IAclCollector* pAcl);
    // bPending chooses the pending copy explicitly (not by the rule).
    BOOL FileExists(const CString& sRel, BOOL bPending, CString* psPath);
    // The pending folder first; when it is not there, the store folder's answer (the out path
    // stays the pending one).
    BOOL FolderExists(const CString& sRel, CString* psPath);

    // The stored hive. 0: <store>\KAV_Profile\NTUSER.DAT is there and usable (restored from its
    // last good copy when missing or unusable); 1: the store answers but holds no usable hive;
    // 2: the store cannot be reached. *pnError (optional) gets the error that decided 1 or 2.
    DWORD LocateNtuserDat(DWORD* pnError);
    // The store folder holds a profile: KAV_Profile, or its pending copy, has anything in it
    // beside the marker of a founding under way. Without a usable hive such a store is a damaged
    // profile, never a new one to found. A folder that cannot be read counts as holding one.
    BOOL HoldsProfileContent() const;
    // Copies <sHive>.LASTGOODLOAD over the missing sHive; 2 when there is no last good copy.
    DWORD UpdateNtuserDatWithLastGoodLoad(const CString& sHive);
    // Opens the stored hive (never the pending one) for writing without sharing, so that no
    // other machine replaces it while the caller merges; the caller closes *phFile.
    DWORD LockNtuserDat(HANDLE* phFile);
    // Copies the stored hive (the pending one while the pending area is not empty) to sTarget and
    // sTarget.BAK (bToLocal), or sTarget back to the store (bWriteBack) with its last good copy.
    // *pbFromStore (optional, set to TRUE by the caller) becomes FALSE when the pending hive was
    // taken. Under the store lock. The first failure is the result.
    DWORD CopyNetworkRegistryFile(const CString& sTarget, BOOL bToLocal, BOOL* pbFromStore,
                                  BOOL bUseLastGoodCopy, BOOL bWriteBack);
    // Logon, under the shared store lock: refreshes <local>\NTUSER.DAT (and NTUSER.DAT.START,
    // the merge's reference, with it) from the stored hive, unless a NTUSER.DAT.START of an
    // earlier session says the local hive holds changes the store lacks; then the folders from
    // KAV_Profile and the pending area. *pnHiveTime gets the refresh time (seconds since 1970)
    // unless the profile was used offline. pJitContext given: the user streams, and this
    // session's writes go to the pending area from now on. The copies count into pTls (the
    // thread's context, may be null), whose counters the two statistics take.
    DWORD UpdateLocalProfile(BOOL bUsedOffline, BOOL bForceHiveCopy, BOOL bExistingLocalProfile,
                             KavJitContext* pJitContext, const CStringArray& folders, LONGLONG* pnHiveTime,
                             CopyStatistics* pAfterFolderCopy, CopyStatistics* pAfterPendingCopy,
                             BOOL* pbFromStore, CImpersonator* pImpersonator, CTlsUserData* pTls);
    // The stored hive as this machine's last copy of it found or left it. Set before the logon's
    // refresh: the local hive is then out of date exactly when the stored hive differs from it,
    // whatever the order of the times. Unknown: the stored hive's time must be later. Each copy of
    // the stored hive to the local hive, and each write-back, records what the store then holds.
    void SetLastStoredHive(const StoredHiveStamp& stamp) { m_lastStoredHive = stamp; }
    const StoredHiveStamp& LastStoredHive() const { return m_lastStoredHive; }
    // 1 compatible (or no stored hive), 0 a feature this version does not know was used.
    BOOL CheckCompatibility(BOOL bReport);

    // Under the exclusive store lock: the pending area's migration into KAV_Profile.
    DWORD MigrateToUserStore(const CStringArray& folders);

    // Fills the stub a driver fetch request holds open from <store>\KAV_Profile\<sRel> (never
    // the pending area), whatever the times. 0 only when the stub was filled whole.
    DWORD CopyFileForDriverRequest(KavJitRequestContext* pRequest, const CString& sRel);

    // Background-fill log: one line per ended background-fill thread.
    void UpdateBGThreadLogFile(int nFilled, int nStubs);
    DWORD DeleteBGThreadLogFile();

    CString StorePath(const CString& sRel) const;
    CString PendingPath(const CString& sRel) const;
    CString LocalPath(const CString& sRel) const;

private:
    // The pending area, made when the store folder exists by now.
    KavPendingArea* FindPendingArea();
    // The stored hive a copy takes or replaces: the pending one while the pending area is not
    // empty, else KAV_Profile's, restored from its last good copy when missing.
    DWORD FindStoredHive(BOOL bToLocal, CString* psHive, BOOL* pbFromStore);
    // The logon's copy of the stored hive over the local one, when the local one is out of date.
    DWORD RefreshLocalHive(BOOL bForceHiveCopy, BOOL* pbFromStore);

    CString m_sLocalProfilePath;
    CString m_sStorePath;
    CString m_sUserName;
    CPtr<KavPendingArea> m_pPendingArea;
    DWORD m_nFlags = 0;  // bit 0: this machine streams the profile
    StoredHiveStamp m_lastStoredHive;
};

// Gives the logon's copy of the hive (NTUSER.DAT.START) this machine's present time. The logoff
// merge takes keys written after that time as the session's changes; the copy's own time is the
// stored hive's, which another machine's clock may have dated ahead of this one's.
DWORD StampLogonCopy(const CString& sStart);

// The marker and lock file of a founding of the store profile under way, in KAV_Profile.
inline constexpr WCHAR kMigrationMarker[] = TEXT("NTUSER.DAT.kav.MigrationInProgress");

// A hive file that can be taken: a file, not empty, and beginning as a registry hive does. A file
// that cannot be opened to look (another machine holds it while it merges) counts as usable.
BOOL IsUsableHiveFile(const CString& sPath);
// sFolder (a KAV_Profile folder) has an entry beside the founding marker, or cannot be read.
BOOL ProfileFolderHoldsContent(const CString& sFolder);

// Holds the store lock for a scope; releases it when the scope ends.
class CUserStoreLock {
public:
    CUserStoreLock(CPtr<KavUserStore> pStore, CString sCaller) : m_pStore(pStore), m_sCaller(sCaller) {}
    ~CUserStoreLock() {
        if (m_bHeld) m_pStore->Unlock(m_sCaller);
    }
    CUserStoreLock(const CUserStoreLock&) = delete;
    CUserStoreLock& operator=(const CUserStoreLock&) = delete;
    DWORD Lock(BOOL bExclusive, DWORD nTimeoutMs) {
        DWORD rc = m_pStore->Lock(m_sCaller, bExclusive, nTimeoutMs);
        m_bHeld = rc == ERROR_SUCCESS;
        return rc;
    }

private:
    CPtr<KavUserStore> m_pStore;
    CString m_sCaller;
    BOOL m_bHeld = FALSE;
};
