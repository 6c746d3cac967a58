// The known folders the redirection names, and the shell it asks: the library, its version, the
// location queries and the known-folder manager's redirection.
#pragma once

#include <vector>

#include "kavplatform.h"

// Flags of GetKnownFolderPath: known-folder query flags, or kViaCsidl | SHGFP_TYPE_DEFAULT for
// the default location through the folder's CSIDL.
constexpr DWORD kCurrentLocation = KF_FLAG_DONT_VERIFY;                          // 0x4000
constexpr DWORD kDefaultLocation = KF_FLAG_DONT_VERIFY | KF_FLAG_DEFAULT_PATH;   // 0x4400
constexpr DWORD kViaCsidl = 0x10;
constexpr DWORD kCsidlDefaultLocation = kViaCsidl | SHGFP_TYPE_DEFAULT;         // 0x11
// The shell whose known-folder query the redirection relies on: 6.1.
constexpr DWORD kShellVersionKnownFolders = 0x60001;
// Longer exclusion lists are passed as none: no caller has that many known folders.
constexpr size_t kMaxExcludedFolders = 1024;

// The nineteen-row table: -1, 87 and the all-zero id for a name that is not a row (exact case).
int KnownFolderNameToCsidl(const CString& sName);
DWORD KnownFolderNameToLegacyName(const CString& sName, CString* psLegacyName);
KNOWNFOLDERID KnownFolderNameToId(const CString& sName);

class KavShellSupport {
public:
    KavShellSupport() = default;
    ~KavShellSupport();
    KavShellSupport(const KavShellSupport&) = delete;
    KavShellSupport& operator=(const KavShellSupport&) = delete;

    // Loads shell32 from the system folder and its version; on failure nothing stays loaded.
    DWORD LoadShellLibFunctions(DWORD* pnVersion);
    // The known-folder query wherever the shell exports it; the CSIDL query only for kViaCsidl or
    // a shell without it, and then only for folders with a CSIDL and with the CSIDL query's flags.
    DWORD GetKnownFolderPath(const CString& sName, CString* psPath, DWORD nFlags);
    DWORD RedirectKnownFolder(const CString& sName, const CString& sTarget, const std::vector<CString>* pExclusions,
                              DWORD nFlags);

    // Which query answered the last GetKnownFolderPath: true for the CSIDL query.
    bool LastQueryUsedCsidl() const { return m_bLastQueryCsidl; }

private:
    typedef HRESULT(WINAPI* KnownFolderPathProc)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
    typedef HRESULT(WINAPI* FolderPathProc)(HWND, int, HANDLE, DWORD, LPWSTR);
    void Unload();

    HMODULE m_hModule = nullptr;
    KnownFolderPathProc m_pfnSHGetKnownFolderPath = nullptr;
    FolderPathProc m_pfnSHGetFolderPath = nullptr;
    bool m_bLastQueryCsidl = false;
};
