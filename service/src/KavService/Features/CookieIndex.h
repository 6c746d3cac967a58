// The legacy per-folder cache index ("Index.dat") of browsers up to version 9, read for the names
// of the cookie files it lists. The index is outside input: every table, record and name is
// checked against the bytes read for it, and a damaged index gives a code and no names, so the
// clean-up deletes nothing on its word.
#pragma once

#include <string>
#include <unordered_set>

#include "kavplatform.h"

// Where the index's bytes come from: the file at logoff, memory in tests and the fuzz target.
class ICookieIndexSource {
public:
    virtual ~ICookieIndexSource() = default;
    virtual DWORD Seek(ULONGLONG nOffset) = 0;
    // 0 with *pnRead bytes, fewer than asked at the end of the index.
    virtual DWORD Read(BYTE* pBuffer, DWORD nBytes, DWORD* pnRead) = 0;
};

// Cookie file names compared as the file system compares them (ignoring case).
class CCookieNameList {
public:
    void Add(const CString& sName);
    BOOL Holds(const CString& sName) const;
    size_t Count() const { return m_names.size(); }

private:
    static std::u16string Key(const CString& sName);
    std::unordered_set<std::u16string> m_names;
};

// A failure of the index: its code and the log line, which ends with the code's text when
// bWithCodeText is set (the caller owns the error texts).
struct CookieIndexFailure {
    DWORD nCode = ERROR_SUCCESS;
    CString sLine;
    BOOL bWithCodeText = FALSE;
};

// 0 with *pNames holding the names of the cookie files the index lists; otherwise the failure's
// code, *pFailure filled and *pNames left as it was.
DWORD ReadCookieIndex(ICookieIndexSource& source, CCookieNameList* pNames, CookieIndexFailure* pFailure);
