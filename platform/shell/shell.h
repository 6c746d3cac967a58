// Public shell API of the platform: profile and known folders (CSIDL and KNOWNFOLDERID queries,
// the known-folder manager with redirection), ShellExecuteExW, the desktop wallpaper through
// SystemParametersInfoW, the shlwapi path helpers and the shell library's DllGetVersion.
// Per-user folders resolve through the user's Shell Folders and User Shell Folders keys.
#pragma once

#include "com/com.h"

// ---- CSIDL -----------------------------------------------------------------------------------------
#define CSIDL_DESKTOP 0x0000
#define CSIDL_PROGRAMS 0x0002
#define CSIDL_PERSONAL 0x0005
#define CSIDL_MYDOCUMENTS CSIDL_PERSONAL
#define CSIDL_FAVORITES 0x0006
#define CSIDL_STARTUP 0x0007
#define CSIDL_RECENT 0x0008
#define CSIDL_SENDTO 0x0009
#define CSIDL_STARTMENU 0x000b
#define CSIDL_MYMUSIC 0x000d
#define CSIDL_MYVIDEO 0x000e
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_NETHOOD 0x0013
#define CSIDL_TEMPLATES 0x0015
#define CSIDL_COMMON_STARTMENU 0x0016
#define CSIDL_COMMON_PROGRAMS 0x0017
#define CSIDL_COMMON_DESKTOPDIRECTORY 0x0019
#define CSIDL_APPDATA 0x001a
#define CSIDL_PRINTHOOD 0x001b
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_INTERNET_CACHE 0x0020
#define CSIDL_COOKIES 0x0021
#define CSIDL_HISTORY 0x0022
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_MYPICTURES 0x0027
#define CSIDL_PROFILE 0x0028
#define CSIDL_SYSTEMX86 0x0029
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_PROGRAM_FILES_COMMON 0x002b
#define CSIDL_COMMON_DOCUMENTS 0x002e
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_DONT_UNEXPAND 0x2000
#define CSIDL_FLAG_NO_ALIAS 0x1000
#define CSIDL_FLAG_PER_USER_INIT 0x0800
#define CSIDL_FLAG_MASK 0xFF00

typedef enum { SHGFP_TYPE_CURRENT = 0, SHGFP_TYPE_DEFAULT = 1 } SHGFP_TYPE;

HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
int WINAPI SHCreateDirectoryExW(HWND hwnd, LPCWSTR pszPath, const SECURITY_ATTRIBUTES* psa);

// ---- Known folders -----------------------------------------------------------------------------------
typedef GUID KNOWNFOLDERID;
typedef const KNOWNFOLDERID& REFKNOWNFOLDERID;

extern "C" const KNOWNFOLDERID FOLDERID_RoamingAppData, FOLDERID_LocalAppData, FOLDERID_Desktop,
    FOLDERID_StartMenu, FOLDERID_Programs, FOLDERID_Startup, FOLDERID_Documents, FOLDERID_Pictures,
    FOLDERID_Music, FOLDERID_Videos, FOLDERID_Favorites, FOLDERID_Contacts, FOLDERID_Downloads,
    FOLDERID_Links, FOLDERID_SavedSearches, FOLDERID_SavedGames, FOLDERID_Templates, FOLDERID_SendTo,
    FOLDERID_Recent, FOLDERID_PrintHood, FOLDERID_NetHood, FOLDERID_Cookies, FOLDERID_History,
    FOLDERID_InternetCache, FOLDERID_Profile, FOLDERID_ProgramData, FOLDERID_Windows, FOLDERID_System,
    FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86, FOLDERID_UserProfiles, FOLDERID_Public;

typedef enum {
    KF_FLAG_DEFAULT = 0x00000000,
    KF_FLAG_SIMPLE_IDLIST = 0x00000100,
    KF_FLAG_NOT_PARENT_RELATIVE = 0x00000200,
    KF_FLAG_DEFAULT_PATH = 0x00000400,
    KF_FLAG_INIT = 0x00000800,
    KF_FLAG_NO_ALIAS = 0x00001000,
    KF_FLAG_DONT_UNEXPAND = 0x00002000,
    KF_FLAG_DONT_VERIFY = 0x00004000,
    KF_FLAG_CREATE = 0x00008000,
    KF_FLAG_NO_APPCONTAINER_REDIRECTION = 0x00010000,
    KF_FLAG_ALIAS_ONLY = (int)0x80000000,
} KNOWN_FOLDER_FLAG;

HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken, PWSTR* ppszPath);

typedef enum {
    KF_REDIRECT_USER_EXCLUSIVE = 0x00000001,
    KF_REDIRECT_COPY_SOURCE_DACL = 0x00000002,
    KF_REDIRECT_OWNER_USER = 0x00000004,
    KF_REDIRECT_SET_OWNER_EXPLICIT = 0x00000008,
    KF_REDIRECT_CHECK_ONLY = 0x00000010,
    KF_REDIRECT_WITH_UI = 0x00000020,
    KF_REDIRECT_UNPIN = 0x00000040,
    KF_REDIRECT_PIN = 0x00000080,
    KF_REDIRECT_COPY_CONTENTS = 0x00000200,
    KF_REDIRECT_DEL_SOURCE_CONTENTS = 0x00000400,
    KF_REDIRECT_EXCLUDE_ALL_KNOWN_SUBFOLDERS = 0x00000800,
} KF_REDIRECT_FLAGS;

typedef enum { FFFP_EXACTMATCH = 0, FFFP_NEARESTPARENTMATCH = 1 } FFFP_MODE;

interface IKnownFolder;
typedef struct _ITEMIDLIST ITEMIDLIST;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;
typedef struct tagKNOWNFOLDER_DEFINITION KNOWNFOLDER_DEFINITION;

extern "C" const CLSID CLSID_KnownFolderManager;
extern "C" const IID IID_IKnownFolderManager;

interface IKnownFolderManager : public IUnknown {
    STDMETHOD(FolderIdFromCsidl)(int nCsidl, KNOWNFOLDERID* pfid) = 0;
    STDMETHOD(FolderIdToCsidl)(REFKNOWNFOLDERID rfid, int* pnCsidl) = 0;
    STDMETHOD(GetFolderIds)(KNOWNFOLDERID** ppKFId, UINT* pCount) = 0;
    STDMETHOD(GetFolder)(REFKNOWNFOLDERID rfid, IKnownFolder** ppkf) = 0;
    STDMETHOD(GetFolderByName)(LPCWSTR pszCanonicalName, IKnownFolder** ppkf) = 0;
    STDMETHOD(RegisterFolder)(REFKNOWNFOLDERID rfid, const KNOWNFOLDER_DEFINITION* pKFD) = 0;
    STDMETHOD(UnregisterFolder)(REFKNOWNFOLDERID rfid) = 0;
    STDMETHOD(FindFolderFromPath)(LPCWSTR pszPath, FFFP_MODE mode, IKnownFolder** ppkf) = 0;
    STDMETHOD(FindFolderFromIDList)(PCIDLIST_ABSOLUTE pidl, IKnownFolder** ppkf) = 0;
    STDMETHOD(Redirect)
    (REFKNOWNFOLDERID rfid, HWND hwnd, DWORD flags, LPCWSTR pszTargetPath, UINT cFolders,
     const KNOWNFOLDERID* pExclusion, LPWSTR* ppszError) = 0;
};

// ---- ShellExecuteExW ----------------------------------------------------------------------------------
#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_NOASYNC 0x00000100
#define SEE_MASK_FLAG_NO_UI 0x00000400
#define SEE_MASK_UNICODE 0x00004000
#define SEE_MASK_NO_CONSOLE 0x00008000
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOW 5
#ifndef ERROR_NO_ASSOCIATION
#define ERROR_NO_ASSOCIATION 1155L
#endif
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

typedef struct _SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    union {
        HANDLE hIcon;
        HANDLE hMonitor;
    };
    HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo);

// ---- Desktop wallpaper ---------------------------------------------------------------------------------
#define SPI_SETDESKWALLPAPER 0x0014
#define SPI_GETDESKWALLPAPER 0x0073
#define SPIF_UPDATEINIFILE 0x0001
#define SPIF_SENDWININICHANGE 0x0002
#define SPIF_SENDCHANGE SPIF_SENDWININICHANGE
BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni);

// ---- Shell library version ------------------------------------------------------------------------------
typedef struct _DLLVERSIONINFO {
    DWORD cbSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformID;
} DLLVERSIONINFO;
#define DLLVER_PLATFORM_WINDOWS 0x00000001
#define DLLVER_PLATFORM_NT 0x00000002
typedef HRESULT(CALLBACK* DLLGETVERSIONPROC)(DLLVERSIONINFO*);
// The version shell32.dll reports ([shell] Version=major.minor.build in the machine configuration).
extern "C" HRESULT WINAPI DllGetVersion(DLLVERSIONINFO* pdvi);

// ---- shlwapi path helpers -------------------------------------------------------------------------------
BOOL WINAPI PathIsUNCW(LPCWSTR pszPath);
BOOL WINAPI PathIsNetworkPathW(LPCWSTR pszPath);
BOOL WINAPI PathIsRelativeW(LPCWSTR pszPath);
BOOL WINAPI PathIsRootW(LPCWSTR pszPath);
BOOL WINAPI PathFileExistsW(LPCWSTR pszPath);
BOOL WINAPI PathIsDirectoryW(LPCWSTR pszPath);
BOOL WINAPI PathIsPrefixW(LPCWSTR pszPrefix, LPCWSTR pszPath);
BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);
LPWSTR WINAPI PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile);
LPWSTR WINAPI PathAddBackslashW(LPWSTR pszPath);
LPWSTR WINAPI PathRemoveBackslashW(LPWSTR pszPath);
BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath);
void WINAPI PathStripPathW(LPWSTR pszPath);
BOOL WINAPI PathStripToRootW(LPWSTR pszPath);
LPWSTR WINAPI PathFindFileNameW(LPCWSTR pszPath);
LPWSTR WINAPI PathFindExtensionW(LPCWSTR pszPath);
void WINAPI PathRemoveExtensionW(LPWSTR pszPath);
BOOL WINAPI PathRenameExtensionW(LPWSTR pszPath, LPCWSTR pszExt);
void WINAPI PathUnquoteSpacesW(LPWSTR lpsz);
void WINAPI PathQuoteSpacesW(LPWSTR lpsz);
BOOL WINAPI PathCanonicalizeW(LPWSTR pszBuf, LPCWSTR pszPath);

namespace kav::core {
class CMachine;
}
namespace kav::shell {
DWORD OnBoot(core::CMachine& machine);
}  // namespace kav::shell
