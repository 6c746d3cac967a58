// CTlsUserData: the per-thread user context of a thread working for one user, reached
// through the thread-local pointer g_pTlsUserData (null on threads that work for no user).
// Only the owning thread reads or writes its context, so nothing here takes a lock. A step whose
// caller holds the context takes it as a parameter; the pointer is read only where no caller can
// hand it on: the log, the impersonation guard and the scopes that ask whether the thread
// impersonates, the file, directory and environment wrappers, and the copy engine's entry points.
#pragma once

#include "kavplatform.h"

// Copy counters of one profile copy: folders met, files copied, bytes copied.
struct CopyStatistics {
    UINT32 folders = 0;
    UINT32 files = 0;
    UINT64 bytes = 0;
};

class CTlsUserData {
public:
    CTlsUserData();
    ~CTlsUserData() = default;
    CTlsUserData(const CTlsUserData&) = delete;
    CTlsUserData& operator=(const CTlsUserData&) = delete;

    CString m_sUser;
    CString m_sDomain;
    CString m_sSID;
    DWORD m_nSessionID = 0;
    CString m_sProfilePath;
    CString m_sUserStoreDir;
    CString m_sCPSPath;
    union {
        DWORD m_nFlags;
        struct {
            DWORD m_bTSSession : 1;           // 0x1 remote (terminal services) session
            DWORD m_bImpersonating : 1;       // 0x2 the log never flushes on this thread
            DWORD m_bLogonDirection : 1;      // 0x4 copies count in the logon group
            DWORD m_bPellamOptimization : 1;  // 0x8 application-server optimisation applies
            DWORD m_bRecordOwnChanges : 1;    // 0x10 file wrappers record the service's own changes
            DWORD m_nConflictFlags : 6;       // 0x7E0 local profile conflicts found at logon
            DWORD m_bCountCopies : 1;         // 0x800 the copy engine counts into the fields below
            DWORD m_bProfileBeingMade : 1;    // 0x1000 m_sProfilePath is a new profile marked unfinished
            DWORD m_nUnused : 19;
        };
    };
    UINT32 m_nFoldersCopied = 0;
    UINT32 m_nFilesCopied = 0;
    UINT64 m_nBytesCopied = 0;
};

// Flag values of CTlsUserData::m_nFlags, for code that tests the word as a whole.
constexpr DWORD TLS_FLAG_TS_SESSION = 0x1;
constexpr DWORD TLS_FLAG_IMPERSONATING = 0x2;
constexpr DWORD TLS_FLAG_LOGON_DIRECTION = 0x4;
constexpr DWORD TLS_FLAG_PELLAM_OPTIMIZATION = 0x8;
constexpr DWORD TLS_FLAG_RECORD_OWN_CHANGES = 0x10;
constexpr DWORD TLS_FLAG_CONFLICT_MASK = 0x7E0;
constexpr DWORD TLS_FLAG_COUNT_COPIES = 0x800;
constexpr DWORD TLS_FLAG_PROFILE_BEING_MADE = 0x1000;

// While it lives, the file wrappers record none of the thread's own changes: for the service's
// own files (the log, the state file), which are never changes of the user's profile.
class CNoOwnChangeRecords {
public:
    CNoOwnChangeRecords();
    ~CNoOwnChangeRecords();
    CNoOwnChangeRecords(const CNoOwnChangeRecords&) = delete;
    CNoOwnChangeRecords& operator=(const CNoOwnChangeRecords&) = delete;

private:
    bool m_bSaved;
};

// constinit: the variable needs no dynamic initialisation, so no TLS wrapper call is made
// (GCC 12 with -fsanitize=null misreads the wrapper check as a null store).
extern thread_local constinit CTlsUserData* g_pTlsUserData;
