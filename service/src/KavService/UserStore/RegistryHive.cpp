// Mounting and unmounting a hive file.
#include "UserStore/RegistryHive.h"

CRegistryHive::CRegistryHive(HKEY hRoot, CString sMountName, CString sHivePath)
    : m_hRoot(hRoot), m_sMountName(sMountName), m_sHivePath(sHivePath) {}

CRegistryHive::~CRegistryHive() {
    if (m_bLoaded) Unload(TRUE, FALSE, FALSE);
}

DWORD CRegistryHive::Load(BOOL bRetry, BOOL, BOOL, BOOL, BOOL, BOOL) {
    if (GetFileAttributesW(m_sHivePath) == INVALID_FILE_ATTRIBUTES) return GetLastError();
    LSTATUS rc = RegLoadKeyW(m_hRoot, m_sMountName, m_sHivePath);
    if (rc == ERROR_ACCESS_DENIED && bRetry) {
        RegUnLoadKeyW(m_hRoot, m_sMountName);
        rc = RegLoadKeyW(m_hRoot, m_sMountName, m_sHivePath);
    }
    if (rc != ERROR_SUCCESS) return rc;
    m_bLoaded = TRUE;
    rc = RegOpenKeyExW(m_hRoot, m_sMountName, 0, KEY_ALL_ACCESS, &m_hKey);
    if (rc != ERROR_SUCCESS) m_hKey = nullptr;
    return ERROR_SUCCESS;
}

DWORD CRegistryHive::Unload(BOOL, BOOL, BOOL bFlush) {
    if (m_hKey) {
        if (bFlush) RegFlushKey(m_hKey);
        RegCloseKey(m_hKey);
        m_hKey = nullptr;
    }
    if (!m_bLoaded) return ERROR_SUCCESS;
    LSTATUS rc = RegUnLoadKeyW(m_hRoot, m_sMountName);
    if (rc == ERROR_SUCCESS) m_bLoaded = FALSE;
    return rc;
}
