// The extension's own helpers: trace records, error texts, path prefixes and existence tests.
#include "GpCseUtil.h"

#include "Trace/QtfTrace.h"

namespace {

// The message GUID of the extension's text records.
const GUID kGpCseTextGuid = {0x2146d64a, 0xad15, 0x42a1, {0xa4, 0xe8, 0x64, 0x59, 0x35, 0x65, 0x3e, 0xb2}};
constexpr USHORT kTextMessage = 10;

// Tests the category and level before touching the text. An empty text goes out as "<NULL>", and
// address and length come from the same helper rule, so the length includes the terminating null.
void Send(ULONG nFlag, BYTE nLevel, const CString& sText) {
    if (!QtfEnabled(nFlag, nLevel)) return;
    const WCHAR* pszText = QtfWideArgText(sText.GetString());
    QtfTraceMessage(g_pQtfControlBlock->LoggerHandle, QTF_MESSAGE_FLAGS, &kGpCseTextGuid, kTextMessage, pszText,
                    QtfWideArgBytes(sText.GetString()), static_cast<const void*>(nullptr));
}

}  // namespace

void GpTraceError(const CString& sText, BYTE nLevel) {
    Send(QTF_ERROR, nLevel, sText);
}

void GpTraceInfo(const CString& sText, BYTE nLevel) {
    Send(QTF_INFO, nLevel, sText);
}

CString GetErrorMessageText(DWORD nCode) {
    LPWSTR pszBuffer = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to memory it allocates, hence the cast of
    // the pointer's address and the LocalFree below. IGNORE_INSERTS leaves marks such as %1 in a
    // system text alone, as no arguments are passed.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, nCode, 0, reinterpret_cast<LPWSTR>(&pszBuffer), 0, nullptr);
    CString sText;
    if (n && pszBuffer) sText = CString(pszBuffer, static_cast<int>(n));
    if (pszBuffer) LocalFree(pszBuffer);
    sText.TrimRight();
    // Tested after trimming, so a code without a text, or with a blank one, still gives a readable
    // result.
    if (sText.IsEmpty()) sText.Format(TEXT("Unknown error 0x%x"), nCode);
    return sText;
}

DWORD HResultToCode(HRESULT hr) {
    // 0x80070005 becomes 5, while 0x80004005 has another facility and stays whole.
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return static_cast<DWORD>(HRESULT_CODE(hr));
    return static_cast<DWORD>(hr);
}

CString CodeText(DWORD nCode) {
    CString s;
    s.Format(TEXT("0x%x"), nCode);
    return s;
}

void AddLongPathPrefix(CString* psPath) {
    if (!psPath) return;
    const CString& s = *psPath;
    // Tested before the UNC case, because a prefixed path also begins with two backslashes and
    // would be prefixed twice.
    if (s.GetLength() >= 3 && s.Left(3) == TEXT("\\\\?")) return;
    // "C:\a" becomes "\\?\C:\a", and "\\srv\share" becomes "\\?\UNC\srv\share". Other forms,
    // relative paths among them, stay as they are.
    if (s.GetLength() >= 3 && s[1] == L':' && s[2] == L'\\') {
        *psPath = TEXT("\\\\?\\") + s;
    } else if (s.GetLength() >= 2 && s[0] == L'\\' && s[1] == L'\\') {
        *psPath = TEXT("\\\\?\\UNC\\") + s.Mid(2);
    }
}

// False also when the attributes cannot be read, so false does not prove that the name is free.
bool IsDirectoryExistent(const CString& sPath) {
    CString sLong = sPath;
    AddLongPathPrefix(&sLong);
    DWORD nAttributes = GetFileAttributesW(sLong);
    return nAttributes != INVALID_FILE_ATTRIBUTES && (nAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsFileExistent(const CString& sPath) {
    CString sLong = sPath;
    AddLongPathPrefix(&sLong);
    DWORD nAttributes = GetFileAttributesW(sLong);
    return nAttributes != INVALID_FILE_ATTRIBUTES && !(nAttributes & FILE_ATTRIBUTE_DIRECTORY);
}
