// Small helpers shared by the registry difference and merge: growable buffers taken from a
// caller's heap, full key paths below HKEY_USERS, and file times as numbers.
#pragma once

#include "kavplatform.h"

// A buffer from a heap, grown (never shrunk) and kept from key to key; freed on destruction.
class CHeapBuffer {
public:
    explicit CHeapBuffer(HANDLE hHeap) : m_hHeap(hHeap) {}
    ~CHeapBuffer() {
        if (m_p) HeapFree(m_hHeap, 0, m_p);
    }
    CHeapBuffer(const CHeapBuffer&) = delete;
    CHeapBuffer& operator=(const CHeapBuffer&) = delete;

    // False when the heap cannot give the size; the old contents are then kept.
    bool Reserve(size_t nBytes) {
        if (nBytes <= m_n && m_p) return true;
        if (nBytes == 0) nBytes = 1;
        void* p = m_p ? HeapReAlloc(m_hHeap, 0, m_p, nBytes) : HeapAlloc(m_hHeap, 0, nBytes);
        if (!p) return false;
        m_p = p;
        m_n = nBytes;
        return true;
    }
    BYTE* Bytes() const { return static_cast<BYTE*>(m_p); }
    WCHAR* Chars() const { return static_cast<WCHAR*>(m_p); }
    size_t Size() const { return m_n; }

private:
    HANDLE m_hHeap;
    void* m_p = nullptr;
    size_t m_n = 0;
};

// prefix + SID + suffix + "\" + key path, without trailing backslashes.
inline CString FullKeyPath(LPCWSTR pszPrefix, LPCWSTR pszSid, LPCWSTR pszSuffix, const CString& sKeyPath) {
    CString s = CString(pszPrefix) + pszSid + pszSuffix + TEXT("\\") + sKeyPath;
    while (!s.IsEmpty() && s[s.GetLength() - 1] == TEXT('\\')) s = s.Left(s.GetLength() - 1);
    return s;
}

inline ULONGLONG FileTimeValue(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
