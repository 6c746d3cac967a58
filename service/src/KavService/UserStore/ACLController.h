// ACLController: the explicit access entries of profile files and folders that name trustees other
// than SYSTEM, Administrators and the user, collected while the profile is copied, saved in
// SecurityAttributes.ini and granted again to the local copies at a later logon on any machine.
// The file lies in the user's reach (profile and store folder), so what is read from it is checked
// before anything is granted. Used only by the thread that made it; no lock.
#pragma once

#include <set>
#include <vector>

#include "kavplatform.h"
#include "Common/AclCollector.h"

class ACLController : public IAclCollector {
public:
    struct SavedAceRecord {
        DWORD nPermissions;
        DWORD nMode;         // ACCESS_MODE; read back as 1 (grant) outside 0-6
        DWORD nInheritance;
        CString sTrustee;    // SID string (form 0) or name (form 1)
        DWORD nTrusteeForm;  // TRUSTEE_FORM; read back as 0 outside 0-4
    };
    struct SavedSecurityEntry {
        CString sPath;  // below the local profile folder, no leading backslash
        std::vector<SavedAceRecord> entries;  // in the order the system reported them
        BOOL bProtected = FALSE;              // the DACL was protected from inheritance
    };
    using CollectedEntry = SavedAceRecord;
    using CollectedAcl = SavedSecurityEntry;

    // Enabled; skips SYSTEM and Administrators only.
    ACLController(const CString& sBaseFolder, BOOL bEnabled);
    // Enabled, skipping the user's own SID and name besides SYSTEM and Administrators; paths are
    // recorded relative to sLocalProfile and granted below it.
    ACLController(const CString& sUserName, const CString& sUserSID, const CString& sLocalProfile);

    void SetEnabled(BOOL bEnabled) { m_bEnabled = bEnabled; }

    // Records the path's explicit entries when it lies below the local profile folder. 1 when
    // off; otherwise 0 or the Win32 code (logged, nothing recorded).
    DWORD CollectExplicitACEs(const CString& sPath) override;
    // The path (relative, or full below the local profile) and everything below it are
    // forgotten. 0 when one went, 2 when none, 1 when off.
    DWORD RemoveEntry(const CString& sPath);
    // Grants each saved record below the local profile; failures are logged and the next record
    // is taken. A path that does not stay inside the profile is refused. 0, or 1 when off.
    DWORD ApplyACLs();
    // The file is re-created, UTF-16LE, from the entries (one section per path, the last entry
    // of a path winning); without records it is deleted. 0, 1 when off, or the write's code.
    DWORD WriteSecurityAttributeFile(const CString& sFile);
    // Replaces the entries with the file's. Sections naming a path outside the profile are
    // skipped. 0; 1 when off, 2 when missing, 8 when the section list is too long, 11 for a
    // malformed value (the entries read so far stay).
    DWORD ReadSecurityAttributeFile(const CString& sFile);

    // The last entry recorded for a relative path (without case), or null.
    const SavedSecurityEntry* Find(const CString& sRelativePath) const;
    size_t Count() const { return m_entries.size(); }
    const std::vector<SavedSecurityEntry>& Entries() const { return m_entries; }

private:
    // The path below the local profile folder; false when it does not lie below it.
    BOOL RelativePath(CString sPath, CString* psRelative) const;
    BOOL IsWellKnown(const SavedAceRecord& record) const;

    std::set<std::u16string> m_wellKnownSids;   // upper case
    std::set<std::u16string> m_wellKnownNames;  // as written
    std::vector<SavedSecurityEntry> m_entries;
    CString m_sUserSID;
    CString m_sUserName;
    CString m_sLocalProfile;
    BOOL m_bEnabled;
};
