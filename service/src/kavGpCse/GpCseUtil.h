// The small helpers the extension carries for itself (it links no other deliverable): its trace
// records, the error text of a code, the long-path prefix, existence tests and the HRESULT to
// Win32 mapping, plus the key holder every registry reader uses.
#pragma once

#include "kavplatform.h"

// Trace levels of the extension's records: failures and the entry's own records at 9, the rest
// at 12, detail at 14.
constexpr BYTE kGpTraceFailureLevel = 9;
constexpr BYTE kGpTraceProgressLevel = 12;
constexpr BYTE kGpTraceDetailLevel = 14;

// One text record of the extension: QTF_ERROR for failures, QTF_INFO for the rest.
void GpTraceError(const CString& sText, BYTE nLevel = kGpTraceFailureLevel);
void GpTraceInfo(const CString& sText, BYTE nLevel = kGpTraceProgressLevel);

// The system's text of a Win32 code or an HRESULT, without its line end.
CString GetErrorMessageText(DWORD nCode);
// A failed HRESULT as the code the extension reports: the Win32 code of a FACILITY_WIN32 result,
// the whole HRESULT otherwise (its low word alone would name an unrelated Win32 error).
DWORD HResultToCode(HRESULT hr);
// "0x%x" of a code, as events and traces write it.
CString CodeText(DWORD nCode);

void AddLongPathPrefix(CString* psPath);
bool IsDirectoryExistent(const CString& sPath);
bool IsFileExistent(const CString& sPath);

// Owns one open registry key.
class CGpKey {
public:
    CGpKey() = default;
    ~CGpKey() {
        if (m_h) RegCloseKey(m_h);
    }
    CGpKey(const CGpKey&) = delete;
    CGpKey& operator=(const CGpKey&) = delete;
    HKEY* Receive() { return &m_h; }
    HKEY Get() const { return m_h; }

private:
    HKEY m_h = nullptr;
};
