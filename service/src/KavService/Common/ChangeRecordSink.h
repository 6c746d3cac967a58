// Change records of the service's own file operations. The file wrappers report copies, moves
// and deletions to a sink that streaming registers at start and clears at shutdown (streaming
// sits above the wrappers); with no sink registered nothing is recorded.
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"

class CTlsUserData;

// Change types of a record.
enum : UINT {
    DRIVER_CHANGE_COPY = 2,
    DRIVER_CHANGE_MOVE = 4,
    DRIVER_CHANGE_DELETE = 16,
};

// One change, in the form the driver reports changes, so both join one file change log.
struct DriverChangeLogRecord : CRefCounted {
    ULONGLONG m_nFileId = 0;
    DWORD m_nAttributes = 0;
    FILETIME m_time{};
    UINT m_nType = 0;
    CString m_sPath1;
    CString m_sPath2;
};

// One registry change as the driver reports it: change bits (1 create, 2 modify, 4 rename, 0x10
// delete), the low 32 bits of the key's object id, the key path below the user's SID and, for a
// rename, the key's new path.
struct DriverRegChangeLogRecord : CRefCounted {
    FILETIME m_time{};
    DWORD m_nChange = 0;
    DWORD m_nKeyId = 0;
    CString m_sKeyPath;
    CString m_sTarget;
};

class IChangeRecordSink {
public:
    // A new record (count 0) for a change of the user (the calling thread's), or null when the
    // change is not recorded. Called before the operation: making it may read the file's identity.
    virtual DriverChangeLogRecord* CreateRecord(const CTlsUserData& user, UINT nType, const CString& sPath1,
                                                const CString& sPath2) = 0;
    // Takes references of its own; the caller's reference is not consumed.
    virtual void AddRecord(const CTlsUserData& user, DriverChangeLogRecord* pRecord) = 0;

protected:
    ~IChangeRecordSink() = default;
};

// The sink is not owned; the registering layer clears it (null) before the sink goes away.
void SetChangeRecordSink(IChangeRecordSink* pSink);

// Null when no sink is registered or the sink records nothing for the change.
DriverChangeLogRecord* CreateChangeRecord(const CTlsUserData& user, UINT nType, const CString& sPath1,
                                          const CString& sPath2);
// Null records and a missing sink do nothing.
void AddChangeRecord(const CTlsUserData& user, DriverChangeLogRecord* pRecord);
