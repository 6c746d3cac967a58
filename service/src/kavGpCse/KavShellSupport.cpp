// The known-folder table and the shell access of the redirection. The shell library is loaded by
// its full path in the system folder, so no folder earlier on the search path can stand in for it.
#include "KavShellSupport.h"

#include "GpCseUtil.h"

namespace {

// One row ties a known-folder name to its CSIDL, its legacy folder name and its id. A CSIDL of -1
// marks a folder that has none, so the CSIDL query cannot serve it. pId points at a constant GUID
// and owns nothing.
struct KnownFolderRow {
    LPCWSTR pszName;
    int nCsidl;
    LPCWSTR pszLegacyName;
    const KNOWNFOLDERID* pId;
};

const KnownFolderRow kKnownFolders[] = {
    {TEXT("FOLDERID_RoamingAppData"), CSIDL_APPDATA, TEXT("Application Data"), &FOLDERID_RoamingAppData},
    {TEXT("FOLDERID_Desktop"), CSIDL_DESKTOPDIRECTORY, TEXT("Desktop"), &FOLDERID_Desktop},
    {TEXT("FOLDERID_StartMenu"), CSIDL_STARTMENU, TEXT("Start Menu"), &FOLDERID_StartMenu},
    {TEXT("FOLDERID_Documents"), CSIDL_PERSONAL, TEXT("My Documents"), &FOLDERID_Documents},
    {TEXT("FOLDERID_Pictures"), CSIDL_MYPICTURES, TEXT("My Pictures"), &FOLDERID_Pictures},
    {TEXT("FOLDERID_Music"), CSIDL_MYMUSIC, TEXT("My Music"), &FOLDERID_Music},
    {TEXT("FOLDERID_Videos"), CSIDL_MYVIDEO, TEXT("My Videos"), &FOLDERID_Videos},
    {TEXT("FOLDERID_Favorites"), CSIDL_FAVORITES, TEXT("Favorites"), &FOLDERID_Favorites},
    {TEXT("FOLDERID_Contacts"), -1, TEXT("Contacts"), &FOLDERID_Contacts},
    {TEXT("FOLDERID_Downloads"), -1, TEXT("Downloads"), &FOLDERID_Downloads},
    {TEXT("FOLDERID_Links"), -1, TEXT("Links"), &FOLDERID_Links},
    {TEXT("FOLDERID_SavedSearches"), -1, TEXT("Searches"), &FOLDERID_SavedSearches},
    {TEXT("FOLDERID_SavedGames"), -1, TEXT("Saved Games"), &FOLDERID_SavedGames},
    {TEXT("FOLDERID_Templates"), CSIDL_TEMPLATES, TEXT("Templates"), &FOLDERID_Templates},
    {TEXT("FOLDERID_SendTo"), CSIDL_SENDTO, TEXT("SendTo"), &FOLDERID_SendTo},
    {TEXT("FOLDERID_Recent"), CSIDL_RECENT, TEXT("Recent"), &FOLDERID_Recent},
    {TEXT("FOLDERID_PrintHood"), CSIDL_PRINTHOOD, TEXT("PrintHood"), &FOLDERID_PrintHood},
    {TEXT("FOLDERID_NetHood"), CSIDL_NETHOOD, TEXT("NetHood"), &FOLDERID_NetHood},
    {TEXT("FOLDERID_Cookies"), CSIDL_COOKIES, TEXT("Cookies"), &FOLDERID_Cookies},
};

// Linear search by exact, case-sensitive comparison. The result points into the constant table, so
// callers may keep it and must not free it; an unknown name gives null.
const KnownFolderRow* FindRow(const CString& sName) {
    for (const auto& row : kKnownFolders)
        if (sName == row.pszName) return &row;
    return nullptr;
}

// The CSIDL query's own flags for a known-folder query's flags.
void CsidlArguments(int nCsidl, DWORD nKnownFolderFlags, int* pnCsidl, DWORD* pnFlags) {
    *pnCsidl = nCsidl | ((nKnownFolderFlags & KF_FLAG_DONT_VERIFY) ? CSIDL_FLAG_DONT_VERIFY : 0);
    *pnFlags = (nKnownFolderFlags & KF_FLAG_DEFAULT_PATH) ? SHGFP_TYPE_DEFAULT : SHGFP_TYPE_CURRENT;
}

// Balances one successful CoInitializeEx.
class CComScope {
public:
    // S_FALSE, returned when COM is already initialised on this thread, also counts as success and
    // needs its own CoUninitialize.
    explicit CComScope(HRESULT hr) : m_bInitialised(SUCCEEDED(hr)) {}
    ~CComScope() {
        if (m_bInitialised) CoUninitialize();
    }

private:
    bool m_bInitialised;
};

}  // namespace

int KnownFolderNameToCsidl(const CString& sName) {
    const KnownFolderRow* row = FindRow(sName);
    return row ? row->nCsidl : -1;
}

DWORD KnownFolderNameToLegacyName(const CString& sName, CString* psLegacyName) {
    const KnownFolderRow* row = FindRow(sName);
    if (!row || !psLegacyName) return ERROR_INVALID_PARAMETER;
    *psLegacyName = row->pszLegacyName;
    return ERROR_SUCCESS;
}

KNOWNFOLDERID KnownFolderNameToId(const CString& sName) {
    const KnownFolderRow* row = FindRow(sName);
    return row ? *row->pId : KNOWNFOLDERID{};
}

KavShellSupport::~KavShellSupport() {
    Unload();
}

// Clears the pointers along with the module, because they would otherwise lead into unmapped code;
// GetKnownFolderPath tests them to decide which query it can use.
void KavShellSupport::Unload() {
    if (m_hModule) FreeLibrary(m_hModule);
    m_hModule = nullptr;
    m_pfnSHGetKnownFolderPath = nullptr;
    m_pfnSHGetFolderPath = nullptr;
}

DWORD KavShellSupport::LoadShellLibFunctions(DWORD* pnVersion) {
    if (!pnVersion) return ERROR_INVALID_PARAMETER;
    *pnVersion = 0;
    // Drops the library of an earlier load, so a repeated call neither leaks a reference nor keeps
    // old pointers.
    Unload();
    WCHAR szSystem[MAX_PATH + 1] = {0};
    UINT n = GetSystemDirectoryW(szSystem, MAX_PATH);
    // For a buffer that is too small the call returns the size it needs instead of failing, so a
    // result above MAX_PATH means that szSystem holds no usable path.
    if (n == 0 || n > MAX_PATH) return n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    m_hModule = LoadLibraryW(CString(szSystem) + TEXT("\\shell32.dll"));
    if (!m_hModule) return GetLastError();
    DWORD rc = ERROR_SUCCESS;
    auto pfnVersion = reinterpret_cast<DLLGETVERSIONPROC>(GetProcAddress(m_hModule, "DllGetVersion"));
    DLLVERSIONINFO info = {};
    info.cbSize = sizeof(info);
    HRESULT hr = S_OK;
    if (!pfnVersion) {
        rc = GetLastError();
    } else if (FAILED(hr = pfnVersion(&info))) {
        rc = HResultToCode(hr);
    } else {
        // Major version in the high word, minor in the low one, so versions compare as plain
        // numbers: 6.1 gives 0x60001 and 10.0 gives 0xA0000.
        DWORD nVersion = (info.dwMajorVersion << 16) | (info.dwMinorVersion & 0xFFFF);
        m_pfnSHGetKnownFolderPath =
            reinterpret_cast<KnownFolderPathProc>(GetProcAddress(m_hModule, "SHGetKnownFolderPath"));
        // From 6.1 on the query is part of the shell; below it, a shell without it still serves
        // every folder that has a CSIDL.
        if (!m_pfnSHGetKnownFolderPath && nVersion >= kShellVersionKnownFolders) rc = GetLastError();
        m_pfnSHGetFolderPath = reinterpret_cast<FolderPathProc>(GetProcAddress(m_hModule, "SHGetFolderPathW"));
        // An earlier error in rc is kept, so the first missing export is the one reported.
        if (rc == ERROR_SUCCESS && !m_pfnSHGetFolderPath) rc = GetLastError();
        if (rc == ERROR_SUCCESS) *pnVersion = nVersion;
    }
    // rc was captured before this point because FreeLibrary may change the thread's last error.
    if (rc != ERROR_SUCCESS) Unload();
    return rc;
}

DWORD KavShellSupport::GetKnownFolderPath(const CString& sName, CString* psPath, DWORD nFlags) {
    if (!psPath) return ERROR_INVALID_PARAMETER;
    const KnownFolderRow* row = FindRow(sName);
    if (!row) return ERROR_INVALID_PARAMETER;
    // Without the known-folder export every request falls back to the CSIDL query, even one whose
    // flags were meant for the other.
    const bool bCsidl = (nFlags & kViaCsidl) || !m_pfnSHGetKnownFolderPath;
    if (bCsidl) {
        if (!m_pfnSHGetFolderPath) return ERROR_INVALID_FUNCTION;
        if (row->nCsidl < 0) return ERROR_NOT_SUPPORTED;
        int nCsidl = row->nCsidl;
        DWORD nQueryFlags = nFlags & ~kViaCsidl;
        // Flags that come with kViaCsidl are already those of the CSIDL query once that bit is
        // removed: 0x11 leaves 1, SHGFP_TYPE_DEFAULT. Known-folder flags have to be translated:
        // for 0x4400, the don't-verify bit moves into the CSIDL argument and the default-path bit
        // becomes SHGFP_TYPE_DEFAULT.
        if (!(nFlags & kViaCsidl)) CsidlArguments(row->nCsidl, nFlags, &nCsidl, &nQueryFlags);
        WCHAR szPath[MAX_PATH + 1] = {0};
        HRESULT hr = m_pfnSHGetFolderPath(nullptr, nCsidl, nullptr, nQueryFlags, szPath);
        // Set before the result is checked, so it also names the query that failed. The early
        // returns above make no query and leave the previous value.
        m_bLastQueryCsidl = true;
        if (FAILED(hr)) return HResultToCode(hr);
        *psPath = szPath;
        return ERROR_SUCCESS;
    }
    PWSTR pszPath = nullptr;
    HRESULT hr = m_pfnSHGetKnownFolderPath(*row->pId, nFlags, nullptr, &pszPath);
    m_bLastQueryCsidl = false;
    if (FAILED(hr)) {
        // The shell allocates the string and the caller frees it, whether or not the query
        // succeeded.
        if (pszPath) CoTaskMemFree(pszPath);
        return HResultToCode(hr);
    }
    *psPath = pszPath;
    CoTaskMemFree(pszPath);
    return ERROR_SUCCESS;
}

DWORD KavShellSupport::RedirectKnownFolder(const CString& sName, const CString& sTarget,
                                           const std::vector<CString>* pExclusions, DWORD nFlags) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // A thread already initialised as single-threaded apartment fails here with
    // RPC_E_CHANGED_MODE. Nothing was initialised then, so there is nothing to balance.
    if (FAILED(hr)) return HResultToCode(hr);
    // Lives until the function returns, so the manager is released before COM is uninitialised.
    CComScope com(hr);
    IKnownFolderManager* pManager = nullptr;
    hr = CoCreateInstance(CLSID_KnownFolderManager, nullptr, CLSCTX_INPROC_SERVER, IID_IKnownFolderManager,
                          reinterpret_cast<void**>(&pManager));
    if (FAILED(hr)) return HResultToCode(hr);
    std::vector<KNOWNFOLDERID> excluded;
    if (pExclusions && pExclusions->size() <= kMaxExcludedFolders)
        for (const CString& s : *pExclusions) excluded.push_back(KnownFolderNameToId(s));
    // An empty vector is passed as a count of 0 with a null pointer. nFlags goes through unchanged
    // and decides whether contents are copied or moved.
    hr = pManager->Redirect(KnownFolderNameToId(sName), nullptr, nFlags, sTarget, static_cast<UINT>(excluded.size()),
                            excluded.empty() ? nullptr : excluded.data(), nullptr);
    pManager->Release();
    // Every success code, S_FALSE included, becomes ERROR_SUCCESS.
    return FAILED(hr) ? HResultToCode(hr) : ERROR_SUCCESS;
}
