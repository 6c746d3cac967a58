// The settings record in the user store: produced as a temporary UTF-16 INI file in the local
// profile and copied beside the stored profile, so a reader never sees half a record.
#include "Logon/SettingsRecord.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/SystemQueries.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/KavConfigStrings.h"
#include "CopyEngine/CopyEngine.h"

namespace {

const WCHAR kConfigurationSection[] = TEXT("KAV configuration");
const WCHAR kInformationSection[] = TEXT("KAV information");
const WCHAR kWindowsSection[] = TEXT("Windows information");
constexpr INT kProfileVersion = 2;

CString TimeText(const SYSTEMTIME& st) {
    return Formatted(TEXT("%04d-%02d-%02d %02d:%02d:%02d.%03d"), st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                     st.wSecond, st.wMilliseconds);
}

CString CreatedOn() {
    SYSTEMTIME utc{}, local{};
    GetSystemTime(&utc);
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    return TimeText(utc) + TEXT(" (UTC), ") + TimeText(local) + TEXT(" (Local)");
}

// The record is one write of the file: each value its own durable replacement made a logoff
// wait on dozens of flushes.
void WriteRecord(const CString& sFile, const CTlsUserData& tls) {
    KavConfig& config = KavConfig::GetInstance();
    CIniValues record;
    record.Set(kConfigurationSection, TEXT("Created on"), CreatedOn());
    record.Set(kConfigurationSection, TEXT("For user"),
               Formatted(TEXT("%s\\%s"), (LPCWSTR)tls.m_sDomain, (LPCWSTR)tls.m_sUser));
    CList<CKavConfigStrings> settings;
    config.GetEffectiveSettings(settings);
    for (POSITION pos = settings.GetHeadPosition(); pos;) {
        const CKavConfigStrings& row = settings.GetNext(pos);
        record.Set(kConfigurationSection, row.m_sKey, row.m_sValue);
    }

    record.Set(kInformationSection, TEXT("KAVVersion"), GetMyVersionInfo(nullptr, TEXT("FileVersion")));
    record.Set(kInformationSection, TEXT("KAV_Profile_Version"), kProfileVersion);

    const OSVERSIONINFOEXW os = config.GetOSVersionInfo();
    const struct {
        LPCWSTR pszKey;
        UINT nValue;
    } version[] = {
        {TEXT("MajorVersion"), os.dwMajorVersion},         {TEXT("MinorVersion"), os.dwMinorVersion},
        {TEXT("BuildNumber"), os.dwBuildNumber},           {TEXT("ServicePackMajor"), os.wServicePackMajor},
        {TEXT("ServicePackMinor"), os.wServicePackMinor},  {TEXT("PlatformId"), os.dwPlatformId},
    };
    for (const auto& v : version)
        record.Set(kWindowsSection, v.pszKey, static_cast<INT>(v.nValue));
    record.Set(kWindowsSection, TEXT("CSDVersion"), CString(os.szCSDVersion));
    CString sLanguage;
    if (GetSystemLanguageName(&sLanguage) == ERROR_SUCCESS && !sLanguage.IsEmpty())
        record.Set(kWindowsSection, TEXT("OSLanguage"), sLanguage);

    SYSTEM_INFO si{};
    GetNativeSystemInfo(&si);
    const struct {
        LPCWSTR pszKey;
        UINT nValue;
    } system[] = {
        {TEXT("NumberOfProcessors"), si.dwNumberOfProcessors},
        {TEXT("PageSize"), si.dwPageSize},
        {TEXT("ProcessorType"), si.dwProcessorType},
        {TEXT("ProcessorArchitecture"), si.wProcessorArchitecture},
        {TEXT("ProcessorLevel"), si.wProcessorLevel},
        {TEXT("ProcessorRevision"), si.wProcessorRevision},
    };
    for (const auto& v : system) record.Set(kWindowsSection, v.pszKey, static_cast<INT>(v.nValue));
    record.Write(sFile, TRUE);
}

}  // namespace

DWORD WriteFeaturesToINIFile(CImpersonator* pImpersonator, const CTlsUserData* pTls) {
    if (!pImpersonator || !pTls) {
        LogError(TEXT("WriteFeaturesToINIFile: Wrong parameter."));
        return ERROR_INVALID_PARAMETER;
    }
    pImpersonator->ImpersonateClientStart();
    const CString sFolder = pTls->m_sProfilePath;
    if (sFolder.IsEmpty() || !IsDirectoryExistent(sFolder, nullptr)) {
        LogError(Formatted(TEXT("WriteFeaturesToINIFile: profile directory does not exist. Directory determined: '%s'"),
                           (LPCWSTR)sFolder));
        pImpersonator->ImpersonateClientStop();
        return 1;
    }
    WCHAR szTemp[MAX_PATH + 1] = {};
    if (!GetTempFileNameW(sFolder, TEXT("ovt"), 0, szTemp)) {
        const DWORD rc = GetLastError();
        LogError(TEXT("WriteFeaturesToINIFile: No temporary file could be made in <") + sFolder + TEXT(">: ") +
                 GetErrorMessageText(rc));
        pImpersonator->ImpersonateClientStop();
        return rc;
    }
    const CString sTemp = szTemp;
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, TEXT("WriteFeaturesToINIFile: temporary file name: ") + sTemp);
    CreateUnicodeIniFile(sTemp);
    WriteRecord(sTemp, *pTls);
    CopyFileWithRetries(sTemp, pTls->m_sUserStoreDir + TEXT("\\KAVSettings.ini"), kLogFailure, kQuietInfo,
                        kCopyIfOutOfSync, kCopyFiles, nullptr, nullptr);
    DeleteAnyFile(sTemp, kMissingIsError, kLogFailure, kQuietSuccess, nullptr, 1);
    pImpersonator->ImpersonateClientStop();
    return ERROR_SUCCESS;
}
