// CRegChange: one key of a session's registry change list, the merged meaning of everything the
// registry monitor reported for the key since the last write-back that stored it.
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"

// The registry write-back of CJitThreadInfo takes the user's impersonator.
class CImpersonator;

// Change bits of a registry change (the driver's record bits, kept as merged).
enum : DWORD {
    REG_CHANGE_CREATED = 0x1,
    REG_CHANGE_CHANGED = 0x2,
    REG_CHANGE_RENAMED = 0x4,
    REG_CHANGE_DELETED = 0x10,
};

class CRegChange : public CRefCounted {
public:
    CRegChange() = default;
    CRegChange(DWORD nObjectId, DWORD nChange, const CString& sOldPath, const CString& sNewPath)
        : m_nObjectId(nObjectId), m_nChange(nChange), m_sOldPath(sOldPath), m_sNewPath(sNewPath) {}

    DWORD m_nObjectId = 0;  // the driver's key object id; 0 for keys entered without a record
    DWORD m_nChange = 0;
    CString m_sOldPath;  // relative to the user's hive root
    CString m_sNewPath;  // the rename target, relative in the same way

    // While a write-back that took the entry runs: whether a record changed the entry since (the
    // write-back may have read the key before that change, so the entry outlives it) and the path
    // the write-back wrote.
    BOOL m_bInWriteBack = FALSE;
    BOOL m_bMergedSinceTaken = FALSE;
    CString m_sTakenPath;
};
