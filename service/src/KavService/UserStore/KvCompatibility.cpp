// The store's compatibility file: version time stamps, the features used, the check at logon.
// The file is shared by every machine and version that serves the store, so a file this version
// cannot read is left exactly as it is: its readers log and go on, the INI writer refuses it.
#include "UserStore/KvCompatibility.h"

#include <vector>

#include "Common/ErrorText.h"
#include "Common/KavConstants.h"
#include "Common/Log.h"
#include "Common/SystemQueries.h"
#include "Configuration/KavConfig.h"

namespace {

// The key list of one section grows to this before the file counts as unreadable: the file holds
// a handful of versions and features, never megabytes of names.
constexpr DWORD kMaxKeyListChars = 1024 * 1024;

struct CVersion {
    int nMajor = 0;
    int nMinor = 0;
    bool operator<(const CVersion& o) const {
        return nMajor != o.nMajor ? nMajor < o.nMajor : nMinor < o.nMinor;
    }
};

constexpr CVersion kThisVersion{KAV_COMPAT_VERSION_MAJOR, KAV_COMPAT_VERSION_MINOR};

CString IniPath(const CString& sStorePath) {
    CString s = sStorePath;
    while (!s.IsEmpty() && s[s.GetLength() - 1] == TEXT('\\')) s = s.Left(s.GetLength() - 1);
    return s + g_sCompatibilityIni;
}

CString VersionKey() {
    return Formatted(TEXT("%d.%d"), kThisVersion.nMajor, kThisVersion.nMinor);
}

// Text that is no number counts as 0, as the keys of any writer are read.
int LeadingNumber(const CString& s) {
    int n = 0;
    for (int i = 0; i < s.GetLength() && s[i] >= TEXT('0') && s[i] <= TEXT('9') && n < 100000; ++i)
        n = n * 10 + (s[i] - TEXT('0'));
    return n;
}

CVersion ParseVersion(const CString& sKey) {
    int nDot = sKey.Find(TEXT('.'));
    if (nDot < 0) return {LeadingNumber(sKey), 0};
    return {LeadingNumber(sKey.Left(nDot)), LeadingNumber(sKey.Mid(nDot + 1))};
}

CString FormatHiveTime(const FILETIME& ft) {
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&ft, &st)) return CString();
    return Formatted(g_sTimeStampFormat, st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                     st.wMilliseconds);
}

// 0 with the keys in file order; a missing file or section is empty. Another code means the file
// is there but cannot be read, logged once here.
DWORD ReadINIKeys(const CString& sFile, const CString& sSection, std::vector<CString>* pKeys) {
    pKeys->clear();
    std::vector<WCHAR> buf(1024);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetPrivateProfileStringW(sSection, nullptr, nullptr, buf.data(),
                                           static_cast<DWORD>(buf.size()), sFile);
        DWORD rc = GetLastError();
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) {
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       CString(TEXT("ReadINIKeys: Reading section <")) + sSection + TEXT("> of <") + sFile +
                           TEXT("> failed with: ") + GetErrorMessageText(rc));
            return rc;
        }
        if (n + 2 < buf.size()) {
            for (const WCHAR* p = buf.data(); *p;) {
                CString sKey(p);
                p += sKey.GetLength() + 1;
                pKeys->push_back(sKey);
            }
            return ERROR_SUCCESS;
        }
        if (buf.size() >= kMaxKeyListChars) {
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       CString(TEXT("ReadINIKeys: Section <")) + sSection + TEXT("> of <") + sFile +
                           TEXT("> holds more keys than a compatibility file can."));
            return ERROR_INVALID_DATA;
        }
        buf.resize(buf.size() * 4);
    }
}

CString ReadINIValue(const CString& sFile, const CString& sSection, const CString& sKey) {
    std::vector<WCHAR> buf(256);
    for (;;) {
        DWORD n = GetPrivateProfileStringW(sSection, sKey, TEXT(""), buf.data(), static_cast<DWORD>(buf.size()),
                                           sFile);
        if (n + 1 < buf.size() || buf.size() >= kMaxKeyListChars) return CString(buf.data());
        buf.resize(buf.size() * 4);
    }
}

void LogVersionFindings(const CString& sOlder, const CString& sNewer) {
    if (!sOlder.IsEmpty())
        LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("An older version of Kavelin is running on server '%s'. All servers should be "
                                  "updated to the same version."),
                             (LPCWSTR)sOlder));
    if (!sNewer.IsEmpty())
        LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("A newer version of Kavelin was detected running on server '%s'. All servers "
                                  "should be updated to the same version."),
                             (LPCWSTR)sNewer));
}

// Which versions wrote the stored hive: only logged, never a reason to refuse the profile.
void CheckVersions(const CString& sFile, const FILETIME& ftHive) {
    std::vector<CString> keys;
    if (ReadINIKeys(sFile, g_sVersionUpdateTimeStamps, &keys) != ERROR_SUCCESS) return;
    const CString sHiveTime = FormatHiveTime(ftHive);
    CString sOlder, sNewer;
    bool bMatched = false;
    CVersion highest;
    for (const CString& sKey : keys) {
        CVersion v = ParseVersion(sKey);
        if (v.nMajor == 0) continue;
        if (highest < v) highest = v;
        if (kThisVersion < v) sNewer = ReadINIValue(sFile, g_sLastUpdateServerName, sKey);
        if (ReadINIValue(sFile, g_sVersionUpdateTimeStamps, sKey) == sHiveTime) {
            bMatched = true;
            if (v < kThisVersion) sOlder = ReadINIValue(sFile, g_sLastUpdateServerName, sKey);
        }
    }
    if (!bMatched) sOlder = TEXT("<Unknown>");
    // Every recorded writer is older: the profile simply predates this version's first write.
    if (!sOlder.IsEmpty() && highest < kThisVersion) sOlder.Empty();
    LogVersionFindings(sOlder, sNewer);
}

int KnownFeature(const CString& sKey) {
    for (int i = 0; i < static_cast<int>(ARRAYSIZE(g_asFeatureNames)); ++i)
        if (sKey.CompareNoCase(g_asFeatureNames[i]) == 0) return i;
    return -1;
}

}  // namespace

DWORD WriteVersionUpdateTimeStamp(const CString& sStorePath, const FILETIME& ftHive) {
    // The stamp and the machine that wrote it are one replacement of the store's file.
    CIniValues stamp;
    stamp.Set(g_sVersionUpdateTimeStamps, VersionKey(), FormatHiveTime(ftHive));
    stamp.Set(g_sLastUpdateServerName, VersionKey(), KavConfig::GetInstance().GetComputerName());
    return stamp.Write(IniPath(sStorePath), TRUE);
}

DWORD SetPendingAreaUsedFeature(const CString& sStorePath, BOOL bClear) {
    const CString& sFeature = g_asFeatureNames[1];
    if (!bClear) return WriteINIValue(IniPath(sStorePath), g_sFeaturesUsed, sFeature, CString(), TRUE);
    if (WritePrivateProfileStringW(g_sFeaturesUsed, sFeature, nullptr, IniPath(sStorePath))) return ERROR_SUCCESS;
    DWORD rc = GetLastError();
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               CString(TEXT("SetPendingAreaUsedFeature: Removing the feature from <")) + IniPath(sStorePath) +
                   TEXT("> failed with: ") + GetErrorMessageText(rc));
    return rc;
}

BOOL CheckKvCompatibility(const CString& sStorePath, const FILETIME& ftHive, BOOL bReport) {
    const CString sFile = IniPath(sStorePath);
    CheckVersions(sFile, ftHive);

    std::vector<CString> features;
    // A file that cannot be read cannot name an unknown feature; it is left untouched for the
    // version that wrote it.
    if (ReadINIKeys(sFile, g_sFeaturesUsed, &features) != ERROR_SUCCESS) return TRUE;
    BOOL bCompatible = TRUE;
    bool bBaseMissing = true, bStreamingNoted = false;
    CString sUnknown;
    for (const CString& sKey : features) {
        int n = KnownFeature(sKey);
        if (n == 0) bBaseMissing = false;
        if (n == 2) bStreamingNoted = true;
        if (n < 0) {
            bCompatible = FALSE;
            sUnknown = sKey;
            break;
        }
    }
    if (bBaseMissing) WriteINIValue(sFile, g_sFeaturesUsed, g_asFeatureNames[0], CString(), TRUE);
    // Streaming no longer marks the store; the key of earlier writers goes.
    if (bStreamingNoted && !WritePrivateProfileStringW(g_sFeaturesUsed, g_asFeatureNames[2], nullptr, sFile))
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("CheckKvCompatibility: Removing a feature from <")) + sFile +
                       TEXT("> failed with: ") + GetErrorMessageText(GetLastError()));
    if (!bCompatible) {
        if (bReport)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR | LOG_SEVERITY_BANNER,
                       Formatted(TEXT("An unrecognised or disabled feature, %s, has been used with this profile. "
                                      "Kavelin can not be used with this profile"),
                                 (LPCWSTR)sUnknown));
        WriteINIValue(sFile, g_sIncompatibleServers, g_sLastIncompatibleServerName,
                      KavConfig::GetInstance().GetComputerName(), TRUE);
    }
    return bCompatible;
}
