// ACLController: the explicit access entries of profile files and folders that name trustees other
// than SYSTEM, Administrators and the user, collected while the profile is copied, saved in
// SecurityAttributes.ini and granted again to the local copies at a later logon on any machine.
// Used only by the thread that made it; no lock.
#pragma once

#include <map>
#include <vector>

#include "kavplatform.h"
#include "Common/AclCollector.h"

class ACLController : public IAclCollector {
public:
    struct CollectedEntry {
        DWORD nPermissions;
        DWORD nMode;
        DWORD nInheritance;
        CString sTrustee;  // SID string, or the name for name trustees
    };
    struct CollectedAcl {
        BOOL bProtected = FALSE;
        std::vector<CollectedEntry> entries;
    };

    ACLController(const CString& sBaseFolder, BOOL bEnabled);
    // Enabled, skipping the user's own SID and name besides SYSTEM and Administrators; paths are
    // recorded relative to sLocalProfile and granted below it.
    ACLController(const CString& sUserName, const CString& sUserSID, const CString& sLocalProfile);

    void SetEnabled(BOOL bEnabled) { m_bEnabled = bEnabled; }
    // The path and everything below it are forgotten. 0 when one went, 2 when none, 1 when off.
    DWORD RemoveEntry(const CString& sPath);
    // Grants each saved record below the local profile; failures are logged. 0, or 1 when off.
    DWORD ApplyACLs();
    // The file is re-created from the entries. 0, 1 when off, or the write's code.
    DWORD WriteSecurityAttributeFile(const CString& sFile);
    // Replaces the entries with the file's. 0; 1 when off, 2 when missing, 8 when the section list
    // is too long, 11 for a malformed value (the entries read so far stay).
    DWORD ReadSecurityAttributeFile(const CString& sFile);

    // 1 when collection is off; otherwise 0 or the Win32 code (logged, nothing stored).
    DWORD CollectExplicitACEs(const CString& sPath) override;

    // Entries collected for a path relative to the base folder (without case), or null.
    const CollectedAcl* Find(const CString& sRelativePath) const;
    size_t Count() const { return m_collected.size(); }

private:
    CString RelativePath(CString sPath) const;

    CString m_sBaseFolder;
    BOOL m_bEnabled;
    std::map<std::u16string, CollectedAcl> m_collected;  // key: upper-cased relative path
};
