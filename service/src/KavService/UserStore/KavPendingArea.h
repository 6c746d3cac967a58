// KavPendingArea: the Pending folder of one user's store folder. While any machine streams the
// profile or pending data remain, writes meant for <store>\KAV_Profile land in
// Pending\KAV_Profile and deletions and renames become lines of Pending\ItemChanges.txt; the
// session that ends last merges them into KAV_Profile. Pending\LockFile is the store lock
// between machines, Pending\Stamp holds one stamp per machine that streams the profile.
#pragma once

#include <vector>

#include "kavplatform.h"
#include "Common/CPtr.h"
#include "UserStore/ChangeItemList.h"

class CImpersonator;
class CTlsUserData;

class KavPendingArea : public CRefCounted {
public:
    // Finds the root: the store path itself when it is an existing folder outside the local
    // profiles folder, else (a local profile folder) the store path the session registry holds
    // for it. Without either the object has no root and its operations return 13.
    explicit KavPendingArea(CString sStorePath);
    // Closes the lock file. Change lines that could not be written yet are tried once more and
    // logged one by one when even that fails, so none vanishes unseen.
    ~KavPendingArea();
    KavPendingArea(const KavPendingArea&) = delete;
    KavPendingArea& operator=(const KavPendingArea&) = delete;

    BOOL HasRoot() const { return !m_sRoot.IsEmpty(); }
    // <store>\ (one trailing backslash), empty without a root.
    const CString& GetRoot() const { return m_sRoot; }
    // <store>\Pending; the first call also makes Pending\KAV_Profile and Pending\Stamp.
    DWORD GetPendingAreaPath(CString* psPath);
    DWORD GetPendingProfilePath(CString* psPath);

    // The store lock. 183 when this object holds it already; 32 or 5 when other holders kept it
    // for the whole time-out (tried every 500 ms of machine time). The lock file is
    // delete-on-close, so a holder that dies releases it.
    DWORD Lock(const CString& sCaller, BOOL bExclusive, DWORD nTimeoutMs);
    DWORD Unlock(const CString& sCaller);
    BOOL IsLocked() const { return m_hLockFile != INVALID_HANDLE_VALUE; }
    BOOL IsLockedExclusively() const { return IsLocked() && m_bExclusive; }

    // True when nothing is pending and no other machine's stamp is fresh (then LastSession).
    // The answer is kept while the lock is held.
    BOOL IsEmpty();
    // True when no other machine's stamp is fresh; stale stamps are deleted on the way.
    BOOL LastSession();

    // Writes the PendingAreaUsed feature to the store's compatibility file once per use of the
    // area (again after a session found itself the last one), so that a version that does not
    // know the pending area refuses the profile instead of missing its data.
    void MarkPendingAreaUsed();

    DWORD StampPendingArea();
    // Renews this machine's stamp when it was written more than an hour ago.
    DWORD RefreshStamp();
    DWORD RemoveStamp();
    const CString& GetStampName() const { return m_sStampName; }

    // Appends the change line to ItemChanges.txt at once, under a short exclusive open of the
    // file (other machines' appends and the migration wait for it). 0 means the line is on disk;
    // on failure it is kept and written with the next line or flush.
    DWORD RecordChangeItem(DWORD nKind, const CString& sFirst, const CString& sSecond);
    // Writes the lines a failed append kept; 0 when none is left.
    DWORD FlushChangedItemList();
    // Reads the list from *pnOffset (bytes) to its end and moves *pnOffset there; a missing list
    // is empty (offset 0). Lines that are not changes of profile paths are set aside (logged,
    // added to pSetAside when given) and loading goes on.
    DWORD LoadChangeItemList(std::vector<CChangeItemEntry>* pList, DWORD* pnOffset,
                             std::vector<CString>* pSetAside = nullptr);

    // File operations on profile-relative paths while the pending area is in use.
    DWORD DeleteFile(const CString& sRel, const FILETIME* pNotNewerThan);
    DWORD DeleteFolder(const CString& sRel);
    DWORD MoveFile(const CString& sOld, const CString& sNew);
    DWORD MoveFolder(const CString& sOld, const CString& sNew);
    DWORD CopyFileAttributes(const CString& sRel, const CString& sLocalSource);
    DWORD CopyFolderAttributes(const CString& sRel, const CString& sLocalSource);

    // Logon: lays the pending data over the local profile (replays the list from the replay
    // offset, mirrors the listed folders, copies the rest). pTls's copy counters (pTls may be
    // null) start again after the mirrored folders.
    DWORD CopyToProfile(const CString& sLocalProfile, const CStringArray& folders,
                        CImpersonator* pImpersonator, CTlsUserData* pTls);
    // Logoff and mid-session write-back, under the exclusive store lock: when this is the last
    // session, replays the list onto KAV_Profile and moves the pending files there. Pending data
    // are deleted only after they all reached the store.
    DWORD MigrateToUserStore(const CStringArray& folders);

private:
    CString PendingPath(const CString& sRel) const;
    CString StorePath(const CString& sRel) const;
    CString ChangeListPath() const;
    DWORD AppendLines(std::vector<CString>& lines);
    DWORD ReplayChangeListIntoStore();
    void SetAside(const std::vector<CString>& lines);

    DWORD m_nFoldersMade = 0;         // Pending\KAV_Profile and Pending\Stamp exist
    ULONGLONG m_nLastStampTime = 0;   // machine time (100 ns) of this object's last stamp, 0 none
    DWORD m_nReplayOffset = 0;        // bytes of the list the logon replay has read
    std::vector<CString> m_recorded;  // lines not yet on disk, oldest first
    BOOL m_bUsedFeatureWritten = FALSE;
    DWORD m_nEmptinessCache = 0;      // 0 unknown, 1 empty, 2 not empty; only while locked
    HANDLE m_hLockFile = INVALID_HANDLE_VALUE;
    BOOL m_bExclusive = FALSE;
    CString m_sRoot;
    CString m_sStampName;  // <computer>@<domain>
};
