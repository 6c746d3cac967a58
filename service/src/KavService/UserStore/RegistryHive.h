// CRegistryHive: a hive file mounted under HKEY_USERS or HKEY_LOCAL_MACHINE for as long as the
// object lives. The least the profile reset needs; the user-store subsystem extends it.
#pragma once

#include "kavplatform.h"

class CRegistryHive {
public:
    CRegistryHive(HKEY hRoot, CString sMountName, CString sHivePath);
    ~CRegistryHive();
    CRegistryHive(const CRegistryHive&) = delete;
    CRegistryHive& operator=(const CRegistryHive&) = delete;

    // Loads the file, retrying once after an unload when the mount name is taken (access denied).
    DWORD Load(BOOL bRetry, BOOL, BOOL, BOOL, BOOL, BOOL);
    // Flushes first when asked, then closes and unloads.
    DWORD Unload(BOOL, BOOL, BOOL bFlush);
    BOOL IsLoaded() const { return m_bLoaded; }

private:
    HKEY m_hRoot;
    CString m_sMountName;
    CString m_sHivePath;
    HKEY m_hKey = nullptr;
    BOOL m_bLoaded = FALSE;
};
