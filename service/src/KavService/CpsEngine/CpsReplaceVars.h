// CQVRReplaceVars: the portable path variables of registry text in the cross-platform store. On
// the way into the store, paths below this machine's program folders, Windows folder and profiles
// directory become variables, and a folder level written with an 8.3 name becomes its long name
// between two markers; on the way out, the variables and markers become the folders and short
// names of the importing machine. Folder paths are asked for at every call unless the caller
// asks an object to keep them for the texts of one handler call.
#pragma once

#include <vector>

#include "kavplatform.h"

// The profiles directory has no folder id of the shell; this one is the system's own.
constexpr int CPS_FOLDER_PROFILES_DIRECTORY = 10001;

#define QVR_VAR_PROGRAMS32 TEXT("!qvr_programs32!")
#define QVR_VAR_PROGRAMS32_SHORT TEXT("!qvr_programs32_short!")
#define QVR_VAR_PROGRAMS TEXT("!qvr_programs!")
#define QVR_VAR_PROGRAMS_SHORT TEXT("!qvr_programs_short!")
#define QVR_VAR_WINDIR TEXT("!qvr_windir!")
#define QVR_VAR_WINDIR_SHORT TEXT("!qvr_windir_short!")
#define QVR_VAR_PROFILESDIRECTORY TEXT("!qvr_profilesdirectory!")
#define QVR_VAR_PROFILESDIRECTORY_SHORT TEXT("!qvr_profilesdirectory_short!")
#define QVR_SHORT_BEGIN TEXT("|qvr_kav_shortbegin|")
#define QVR_SHORT_END TEXT("|qvr_kav_shortend|")

// Switches of the calls below.
inline constexpr BOOL kQVRComponentWalk = TRUE, kQVRNoComponentWalk = FALSE;

// The long and short path of a folder id (CSIDL, or CPS_FOLDER_PROFILES_DIRECTORY). 1 when the
// shell refuses the id (logged, both paths left as given); otherwise 0. A folder the shell
// cannot name for another reason has an empty long path; the short path is then left as given,
// and is empty when the short name cannot be had (logged with bLogErrors).
DWORD GetCSIDLFolderShortLong(int nFolder, CString* psLong, CString* psShort, BOOL bLogErrors, BOOL bLogDetails);

class CQVRReplaceVars {
public:
    CQVRReplaceVars() = default;

    // Replaces this machine's folders in sInput by their variables, each switch enabling its
    // rows (program folders: both, 32-bit first); always 0. The input is never changed.
    DWORD ReplaceLocalDirToVirtual(const CString& sInput, CString& sOutput, BOOL bProgramFiles, BOOL bWinDir,
                                   BOOL bProfilesDirectory, BOOL bLogErrors, BOOL bLogDetails);
    // One row: the first occurrence of the folder's long path, else of its short path, ending at
    // a separator or the text's end, becomes the variable; with bWalk the levels below it that
    // were written with a short name are marked with their long names. Always 0.
    DWORD ReplaceFolderWithVariable(int nFolder, const CString& sInput, LPCWSTR pszLongVariable,
                                    LPCWSTR pszShortVariable, WCHAR chSeparator, BOOL bWalk, CString& sOutput,
                                    BOOL bLogErrors, BOOL bLogDetails);
    // Resolves every variable and marker with this machine's folders and short names. 13 when a
    // begin marker has no end marker (logged); the output then holds what was resolved before it.
    DWORD ReplaceVirtualDirToLocal(const CString& sInput, CString& sOutput, BOOL bLogErrors, BOOL bLogDetails);

    // With TRUE the folder paths are asked for once and kept by this object: for a caller that
    // converts the many values of one key in one call, when the folders cannot change.
    void KeepFolderPaths(BOOL bKeep) {
        m_bKeepFolders = bKeep;
        m_keptFolders.clear();
    }

private:
    struct CKeptFolder {
        int nFolder;
        CString sLong;
        CString sShort;
    };
    void FolderPaths(int nFolder, CString* psLong, CString* psShort, BOOL bLogErrors, BOOL bLogDetails);

    int m_nComponentLimit = -1;  // levels the walk examines; -1: every level
    BOOL m_bKeepFolders = FALSE;
    std::vector<CKeptFolder> m_keptFolders;
};
