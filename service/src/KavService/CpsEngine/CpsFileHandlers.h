// The file and folder handlers: one file or one folder of the user's profile kept in its object
// folder of the cross-platform store. An export builds the object folder's new content beside it
// and swaps it in, so a failed or missing local copy never leaves the store empty; a missing local
// item empties the store only when the session's change list records its deletion.
#pragma once

#include <vector>

#include "kavplatform.h"
#include "CpsEngine/CpsHandlerUser.h"
#include "CpsEngine/CpsPlatform.h"

// The object folder's next content is built in "<object folder>.new"; the swap moves the old
// folder to "<object folder>.old" and the new one into place. An interrupted swap is completed
// by the next export, which puts ".old" back when no object folder is left.
CString CPSNewObjectFolderOf(const CString& sObjectFolder);
CString CPSOldObjectFolderOf(const CString& sObjectFolder);
// Puts ".old" back when a swap stopped between its renames left no object folder; every export
// calls it first, under the group's exclusive lock.
DWORD CPSRecoverObjectFolderSwap(const CString& sObjectFolder);
// Recovers an interrupted swap and makes an empty "<object folder>.new".
DWORD CPSPrepareObjectFolderSwap(const CString& sObjectFolder);
// Puts "<object folder>.new" in the object folder's place; on failure the old content stays.
DWORD CPSSwapObjectFolder(const CString& sObjectFolder);
// Drops a ".new" that will not be swapped in.
void CPSDiscardObjectFolderSwap(const CString& sObjectFolder);

// The deletions (change bit 0x10) of the session's change list whose path lies at or below
// sLocalItem (bBelow) or at or above it (!bBelow), in list order, as profile-relative paths with
// their directory flags. 167 when the list cannot be locked; 0 with nothing when no list is attached.
struct CPSDeletedChange {
    CString sPath;  // profile-relative, normalised
    BOOL bIsDirectory = FALSE;
};
DWORD CPSTakeDeletedChanges(ICpsHandlerUser& user, const CString& sLocalItem, BOOL bBelow,
                            std::vector<CPSDeletedChange>* pChanges);

class CCPSFileProperties : public CCPSHandlerOverUser {
public:
    CCPSFileProperties(int nType, CCPSObject* pOwner, const CString& sPath, const CString& sFileName,
                       const CString& sDefaultPath, const CString& sDefaultName, DWORD nDelete);

    DWORD CheckConsistency(BOOL bLogFailure, BOOL bLogSuccess) override;
    DWORD GetMonitoredObjects(CList<CCPSMonitoredObject>& list) override;
    using CCPSHandlerOverUser::DoLogOff;
    using CCPSHandlerOverUser::DoLogon;
    using CCPSHandlerOverUser::HandleEmptyCPSStore;
    DWORD HandleEmptyCPSStore(ICpsHandlerUser& user, const CString& sDefaultProfileFolder) override;
    DWORD DoLogon(ICpsHandlerUser& user) override;
    DWORD DoLogOff(ICpsHandlerUser& user) override;
    // 0 with the stored file's name (the given one when several are stored and one has it), 2
    // when none is stored, 3 without object folder, 13 for a subfolder or several other files.
    DWORD FindCPSDataFile(ICpsHandlerUser& user, CString& sName);

    const CString& GetPath() const { return m_sPath; }
    const CString& GetFileName() const { return m_sFileName; }
    const CString& GetDefaultPath() const { return m_sDefaultPath; }
    const CString& GetDefaultName() const { return m_sDefaultName; }
    DWORD GetDelete() const { return m_nDelete; }

private:
    CString ExpandedPath() const;
    CString LocalFileOf(ICpsHandlerUser& user, const CString& sExpanded) const;
    CString ObjectText() const;
    void MarkWritten(ICpsHandlerUser& user) const;
    DWORD Migrate(ICpsHandlerUser& user, const CString& sLocalFile);
    DWORD DeleteLocal(ICpsHandlerUser& user, const CString& sLocalFile);

    CString m_sPath;
    CString m_sFileName;
    CString m_sDefaultPath;
    CString m_sDefaultName;
    DWORD m_nDelete;
};

class CCPSFolderProperties : public CCPSHandlerOverUser {
public:
    CCPSFolderProperties(int nType, CCPSObject* pOwner, const CString& sPath, const CString& sDefault,
                         DWORD nRecurse, DWORD nMerge, DWORD nDelete);

    DWORD CheckConsistency(BOOL bLogFailure, BOOL bLogSuccess) override;
    DWORD GetMonitoredObjects(CList<CCPSMonitoredObject>& list) override;
    using CCPSHandlerOverUser::DoLogOff;
    using CCPSHandlerOverUser::DoLogon;
    using CCPSHandlerOverUser::HandleEmptyCPSStore;
    DWORD HandleEmptyCPSStore(ICpsHandlerUser& user, const CString& sDefaultProfileFolder) override;
    DWORD DoLogon(ICpsHandlerUser& user) override;
    DWORD DoLogOff(ICpsHandlerUser& user) override;

    CString GetPath() const { return m_sPath; }
    const CString& GetDefault() const { return m_sDefault; }
    DWORD GetRecurse() const { return m_nRecurse; }
    DWORD GetMerge() const { return m_nMerge; }
    DWORD GetDelete() const { return m_nDelete; }
    DWORD BuildExpandedCPSFolderName(CString* psName) const;
    // 0 with the stored folder's name (empty when none), 3 without object folder, 13 for a file
    // or several folders none of which has the given name, 87 for an empty name.
    DWORD FindCPSDataFolder(ICpsHandlerUser& user, CString& sName);
    // Makes the destination hold what the source holds. With mirror a file is copied when its
    // times differ and destination entries the source lacks go; without, only a newer source file
    // is copied and nothing goes. Excluded entries (tested below sExclusionBase) are neither
    // copied nor deleted; mount points and directory or file links of the source are passed over.
    static DWORD CPSCopyDirectory(ICpsHandlerUser& user, CString sSource, CString sDestination, BOOL bRecurse,
                                  BOOL bMirror, CString sExclusionBase, BOOL bLogFailure, BOOL bLogSuccess);
    DWORD RemoveDeletedObjectsInCPStore(ICpsHandlerUser& user, const CString& sStoredFolder);

private:
    CString ExpandedPath() const;
    CString LocalFolderOf(ICpsHandlerUser& user, const CString& sExpanded) const;
    CString Arguments(const CString& sExpanded) const;
    CString ObjectText() const;
    void MarkWritten(ICpsHandlerUser& user) const;
    DWORD ExportMirror(ICpsHandlerUser& user, const CString& sObjectFolder, const CString& sStored,
                       const CString& sLocal, const CString& sFolderName);
    DWORD ExportMerge(ICpsHandlerUser& user, const CString& sObjectFolder, const CString& sStoredName,
                      const CString& sLocal, const CString& sFolderName, const CString& sExpanded);

    CString m_sPath;
    CString m_sDefault;
    DWORD m_nRecurse;
    DWORD m_nMerge;
    DWORD m_nDelete;
};

// A definition's Path or FileName without leading and trailing backslashes, except that the two
// that begin a UNC path stay.
CString CPSTrimDefinitionPath(const CString& sPath);
