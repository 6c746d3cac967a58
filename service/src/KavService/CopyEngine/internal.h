// Private declarations of the copy engine, shared by its files only.
#pragma once

#include "kavplatform.h"
#include "Common/FileReplacement.h"
#include "MiniFilter/lib/kavdriver.h"

class IAclCollector;

namespace copyengine {

// The two times ShouldWeProceedWithCopying logs when both files exist and a path names an
// index file of the browser cache (no line otherwise).
void LogProceedingTimes(const CString& sSource, const CString& sDestination, const FILETIME& source,
                        const FILETIME& destination);

// A settings list copied under its lock; false when the lock cannot be taken.
BOOL CopyLockedList(CStringArray& copy, const CStringArray& list, CCriticalSection& lock);

inline ULONGLONG ToQuad(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

inline bool IsMissingCode(DWORD rc) {
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
}

inline bool IsDots(LPCWSTR pszName) {
    return pszName[0] == '.' && (pszName[1] == 0 || (pszName[1] == '.' && pszName[2] == 0));
}

// Closes an enumeration however the folder's walk ends.
class CFindHandle {
public:
    CFindHandle() = default;
    ~CFindHandle() { Close(); }
    CFindHandle(const CFindHandle&) = delete;
    CFindHandle& operator=(const CFindHandle&) = delete;
    HANDLE* Receive() { return &m_h; }
    HANDLE Get() const { return m_h; }
    void Close() {
        if (m_h != INVALID_HANDLE_VALUE) FindClose(m_h);
        m_h = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
};

}  // namespace copyengine
