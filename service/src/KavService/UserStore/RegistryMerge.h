// The registry merge at logoff: the keys the user changed in the session (found against the copy
// taken at logon) replace theirs in a fresh copy of the store's hive; keys the session deleted
// are deleted there; keys it did not touch keep what the store holds.
#pragma once

#include "kavplatform.h"

class CImpersonator;
class CTlsUserData;

// For the user of pTls (the thread's context), with the user's dispatch event and the store
// lock held. Returns the first failure: when it is not 0 the network copy file holds what it held
// before the call and must not replace the store's hive.
DWORD ProcessRegistryLogoff(const CTlsUserData* pTls, CString sLogonCopyFile, CString sLogoffHiveFile,
                            CString sNetworkCopyFile, BOOL bTakenFromStore, CImpersonator* pImpersonator,
                            CList<CString>* pRecord);

// Writes each changed key of the source mount (values, class, security) over the destination
// mount's and deletes the deleted keys there. All five strings must be present (empty allowed).
// The first failure is returned even when later keys merged: the destination is then partial.
DWORD ApplyRegistryChanges(LPCWSTR pszSid, LPCWSTR pszSourcePrefix, LPCWSTR pszSourceSuffix,
                           LPCWSTR pszDestinationPrefix, LPCWSTR pszDestinationSuffix, HANDLE hHeap,
                           const CList<CString>& changedKeys, const CList<CString>& deletedKeys);

// Gives the key (a path below HKEY_USERS) the last-write time; false on failure, logged.
BOOL SetRegistryLastWriteTimeWapper(CString sKeyPath, FILETIME ftLastWriteTime);

// The private heap of one registry difference or merge: its many small buffers stay out of the
// process heap and go with it at once. The process heap stands in when none can be made.
class CMergeHeap {
public:
    explicit CMergeHeap(SIZE_T nInitialBytes = 0x100000) : m_hOwn(HeapCreate(0, nInitialBytes, 0)) {}
    ~CMergeHeap() {
        if (m_hOwn) HeapDestroy(m_hOwn);
    }
    CMergeHeap(const CMergeHeap&) = delete;
    CMergeHeap& operator=(const CMergeHeap&) = delete;
    HANDLE Get() const { return m_hOwn ? m_hOwn : GetProcessHeap(); }

private:
    HANDLE m_hOwn;
};

// The first of several results that failed; later failures do not replace it.
struct FirstFailure {
    DWORD rc = ERROR_SUCCESS;
    void Note(DWORD r) {
        if (rc == ERROR_SUCCESS) rc = r;
    }
};
