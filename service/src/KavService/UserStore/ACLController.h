// ACLController: collects the explicit access entries of the folders and files the profile copy
// touches, keyed by their path below a base folder, for the saved security attributes.
// Only what the file wrappers of the common services need; the user-store code extends it.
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
