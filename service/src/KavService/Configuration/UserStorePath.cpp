// User-store path resolution: token passes, home-folder choice and the rights test.
#include "Configuration/UserStorePath.h"

#include <map>

#include "Common/ErrorText.h"
#include "Common/ExpandEnvironment.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Common/TlsUserData.h"
#include "Configuration/CADUser.h"
#include "Configuration/KavConfig.h"

namespace {

constexpr int kMaxEnvironmentPasses = 5;
constexpr int kMaxAttributeRepeats = 10;
// Attribute values may themselves hold "#" tokens; a directory crafted to chain new names forever
// ends here instead of looping.
constexpr int kMaxAttributeTokens = 64;

bool HasParentComponent(const CString& sValue) {
    CString s = sValue;
    s.Replace('/', '\\');
    s = CString(TEXT("\\")) + s + TEXT("\\");
    return s.Find(TEXT("\\..\\")) >= 0;
}

// A value put into a path must not climb out of its place: no ".." component anywhere, and no
// rooted or drive form unless it starts the path (then it is the path's root, as configured).
bool IsSafeTokenValue(const CString& sValue, bool bAtStart) {
    if (HasParentComponent(sValue)) return false;
    if (bAtStart) return true;
    if (sValue.Find(':') >= 0) return false;
    return sValue.IsEmpty() || (sValue[0] != '\\' && sValue[0] != '/');
}

CString EnvironmentValue(const CTlsUserData* pTls, const CString& sName) {
    if (pTls && sName.CompareNoCase(TEXT("username")) == 0) return pTls->m_sUser;
    if (pTls && sName.CompareNoCase(TEXT("userdomain")) == 0) return pTls->m_sDomain;
    DWORD n = GetEnvironmentVariableW(sName, nullptr, 0);
    if (n == 0) return CString();
    CString s;
    DWORD got = GetEnvironmentVariableW(sName, s.GetBuffer(static_cast<int>(n)), n);
    s.ReleaseBuffer(got < n ? static_cast<int>(got) : 0);
    return s;
}

// Every "%name%" pair of the text whose value would escape its place.
bool EnvironmentValuesSafe(const CTlsUserData* pTls, const CString& sText) {
    for (int p = sText.Find('%'); p >= 0;) {
        const int q = sText.Find('%', p + 1);
        if (q < 0) break;
        if (!IsSafeTokenValue(EnvironmentValue(pTls, sText.Mid(p + 1, q - p - 1)), p == 0)) return false;
        p = sText.Find('%', q + 1);
    }
    return true;
}

CString RejectedLine(const CString& sLabel, const CString& sPath) {
    return CString(TEXT("GetUserStorePath: ")) + sLabel +
           TEXT(" contains a variable whose value leaves its place in the path. Cannot resolve: ") + sPath;
}

bool IsAbsolutePath(const CString& s) {
    if (s.GetLength() >= 2 && s[0] == '\\' && s[1] == '\\') return true;
    return s.GetLength() > 2 && s[1] == ':' && s[2] == '\\';
}

// The home folder H and the extra part X of a relative store path.
DWORD FindHomeFolder(CADUser& user, const CTlsUserData& tls, CString* psHome, CString* psExtra) {
    const CString sVolatile = tls.m_sSID + TEXT("\\Volatile Environment");
    CString sShare, sPath;
    if (GetRegStringData(HKEY_USERS, sVolatile, TEXT("HOMESHARE"), &sShare, nullptr, FALSE, FALSE) == 0 &&
        GetRegStringData(HKEY_USERS, sVolatile, TEXT("HOMEPATH"), &sPath, nullptr, FALSE, FALSE) == 0) {
        *psHome = sShare;
        *psExtra = sPath;
        return ERROR_SUCCESS;
    }
    CString sCandidate;
    if (tls.m_bTSSession) {
        CString sWFHome;
        if (GetRegStringData(HKEY_LOCAL_MACHINE,
                             TEXT("SOFTWARE\\Policies\\Microsoft\\Windows NT\\Terminal Services"),
                             TEXT("WFHomeDir"), &sWFHome, nullptr, FALSE, FALSE) == 0 &&
            !sWFHome.IsEmpty()) {
            sWFHome.TrimRight('\\');
            CString sPlain;
            DWORD rc = ExpandEnvironmentStringsAPIWrapper(sWFHome + TEXT("\\") + tls.m_sUser, &sPlain, TRUE);
            if (rc != ERROR_SUCCESS) return rc;
            const CString sQualified = sPlain + TEXT(".") + tls.m_sDomain;
            rc = DetermineUserDirectory(tls.m_sSID, sPlain, sQualified, &sCandidate);
            if (rc != ERROR_SUCCESS) {
                LogError(CString(TEXT("GetUserStorePath: Could not determine home directory. <")) + sPlain +
                         TEXT("> and <") + sQualified +
                         TEXT(") have insufficient rights, or are not availabe. Error message: ") +
                         GetErrorMessageText(rc));
                return ERROR_PATH_NOT_FOUND;
            }
            LogInfo(CString(TEXT("GetUserStorePath: DetermineUserDirectory returned home directory. <")) +
                    sCandidate + TEXT(">."));
        } else if (!user.GetUserAttribute(TEXT("TerminalServicesHomeDirectory"), &sCandidate, FALSE) ||
                   sCandidate.IsEmpty()) {
            sCandidate.Empty();
            user.GetUserAttribute(TEXT("HomeDirectory"), &sCandidate, FALSE);
        }
    } else {
        user.GetUserAttribute(TEXT("HomeDirectory"), &sCandidate, FALSE);
    }
    if (sCandidate.IsEmpty()) {
        LogError(
            TEXT("GetUserStorePath: Home directory not found! Has the 'Path to User Store' setting been "
                 "configured?"));
        return ERROR_PATH_NOT_FOUND;
    }
    psExtra->Empty();
    return ExpandEnvironmentStringsAPIWrapper(sCandidate, psHome, TRUE);
}

DWORD ResolveStorePath(CADUser& user, const CTlsUserData* pTls, const CString& sConfigured,
                       const CString& sLabel, CString* psResult) {
    CString P = sConfigured;
    DWORD rc = ADGetUserAttribute(user, pTls, P);
    if (rc != ERROR_SUCCESS) return rc;
    int p1 = P.Find('%');
    int p2 = p1 >= 0 ? P.Find('%', p1 + 1) : -1;
    if (p1 < 0) {
        ReplaceOSVariables(P);
    } else {
        int nPasses = 0;
        bool bTooDeep = false;
        while (p2 > 1) {
            if (nPasses == kMaxEnvironmentPasses) {
                bTooDeep = true;
                break;
            }
            ++nPasses;
            if (!EnvironmentValuesSafe(pTls, P)) {
                LogError(RejectedLine(sLabel, P));
                return ERROR_INVALID_DATA;
            }
            const CString sPrevious = P;
            rc = ExpandEnvironmentStringsAPIWrapper(sPrevious, &P, TRUE);
            if (rc != ERROR_SUCCESS) return rc;
            rc = ADGetUserAttribute(user, pTls, P);
            if (rc != ERROR_SUCCESS) return rc;
            if (P.CompareNoCase(sPrevious) == 0) {
                LogError(CString(TEXT("GetUserStorePath: ")) + sLabel +
                         TEXT(" contains unresolvable environment variables. Cannot resolve: ") + P);
                return ERROR_NOT_FOUND;
            }
            p1 = P.Find('%');
            if (p1 < 0) break;
            p2 = P.Find('%', p1 + 1);
        }
        if (bTooDeep) {
            LogError(CString(TEXT("GetUserStorePath: ")) + sLabel +
                     TEXT(" path nesting of environment variables is too deep."));
            return ERROR_CAN_NOT_COMPLETE;
        }
        if (nPasses == 0) ReplaceOSVariables(P);
    }
    if (P.GetLength() >= 6 && P.Left(6).CompareNoCase(TEXT("file:\\")) == 0) {
        P.Delete(0, 6);
        if (!P.IsEmpty() && P[0] == '\\') P.Delete(0);
    }
    CString sResult;
    if (IsAbsolutePath(P)) {
        sResult = P;
    } else {
        if (!pTls) {
            LogError(TEXT("GetUserStorePath: No user context on this thread."));
            return ERROR_INVALID_PARAMETER;
        }
        CString H, X;
        rc = FindHomeFolder(user, *pTls, &H, &X);
        if (rc != ERROR_SUCCESS) return rc;
        X.TrimRight('\\');
        sResult = H + X + TEXT("\\") + P;
    }
    sResult.TrimRight('\\');
    MakeFullPath(sResult);
    *psResult = sResult;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD ADGetUserAttribute(CADUser& user, const CTlsUserData* pTls, CString& sPath) {
    std::map<std::u16string, CString> seen;
    int nRepeats = 0;
    int p = sPath.Find('#');
    if (p < 0) return ERROR_SUCCESS;
    int q = sPath.Find('#', p + 1);
    for (int nTokens = 0; q > 1; ++nTokens) {
        if (nTokens == kMaxAttributeTokens) {
            LogError(TEXT("GetUserStorePath: ADGetUserAttribute found repeated attribute!"));
            return ERROR_CAN_NOT_COMPLETE;
        }
        const CString sName = sPath.Mid(p + 1, q - p - 1);
        const std::u16string key(sName.GetString());
        CString sValue;
        auto it = seen.find(key);
        if (it != seen.end()) {
            if (nRepeats == kMaxAttributeRepeats) {
                LogError(TEXT("GetUserStorePath: ADGetUserAttribute found repeated attribute!"));
                return ERROR_CAN_NOT_COMPLETE;
            }
            ++nRepeats;
            sValue = it->second;
        } else {
            if (sName.CompareNoCase(TEXT("sAMAccountName")) == 0) {
                if (pTls) sValue = pTls->m_sUser;
            } else if (!user.GetUserAttribute(sName, &sValue, TRUE)) {
                LogError(TEXT("GetUserStorePath: ADGetUserAttribute failed!"));
                return ERROR_NOT_FOUND;
            }
            seen[key] = sValue;
        }
        // A directory value is the user's own data: it must not climb out of its place in the path.
        if (!IsSafeTokenValue(sValue, p == 0)) {
            LogError(CString(TEXT("GetUserStorePath: Attribute <")) + sName +
                     TEXT("> has a value that leaves its place in the path: <") + sValue + TEXT(">"));
            return ERROR_INVALID_DATA;
        }
        sPath = sPath.Left(p) + sValue + sPath.Mid(q + 1);
        p = sPath.Find('#');
        if (p < 0) break;
        q = sPath.Find('#', p + 1);
    }
    return ERROR_SUCCESS;
}

void MakeFullPath(CString& sPath) {
    WCHAR szFull[MAX_PATH] = {0};
    DWORD n = GetFullPathNameW(sPath, MAX_PATH, szFull, nullptr);
    if (n == 0 || n >= MAX_PATH) return;
    sPath = szFull;
}

DWORD HasFullAccess(const CString& sSid, const CString& sFolder, BOOL* pbFullAccess) {
    if (!pbFullAccess) return ERROR_INVALID_PARAMETER;
    *pbFullAccess = FALSE;
    PSID pSid = nullptr;
    if (!ConvertStringSidToSidW(sSid, &pSid)) return GetLastError();
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSD = nullptr;
    DWORD rc = GetNamedSecurityInfoW(sFolder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &pDacl, nullptr, &pSD);
    if (rc == ERROR_SUCCESS) {
        TRUSTEE_W trustee{};
        BuildTrusteeWithSidW(&trustee, pSid);
        ACCESS_MASK rights = 0;
        rc = GetEffectiveRightsFromAclW(pDacl, &trustee, &rights);
        if (rc == ERROR_SUCCESS) *pbFullAccess = rights == FILE_ALL_ACCESS;
    }
    if (pSD) LocalFree(pSD);
    LocalFree(pSid);
    return rc;
}

DWORD DetermineUserDirectory(const CString& sSid, const CString& sPlain, const CString& sQualified,
                             CString* psChosen) {
    auto fullAccess = [&](const CString& sFolder) {
        BOOL b = FALSE;
        return HasFullAccess(sSid, sFolder, &b) == ERROR_SUCCESS && b;
    };
    const bool bQualifiedExists = IsDirectoryExistent(sQualified, nullptr);
    const bool bPlainExists = IsDirectoryExistent(sPlain, nullptr);
    if (bQualifiedExists && fullAccess(sQualified)) {
        *psChosen = sQualified;
    } else if (bQualifiedExists) {
        if (bPlainExists && !fullAccess(sPlain)) {
            LogError(
                CString(TEXT("DetermineUserDirectory: Could not determine correct home or profile path. The "
                             "directory: ")) +
                sQualified + TEXT(" exists, and does not have full access for the current user."));
            return ERROR_ACCESS_DENIED;
        }
        *psChosen = sPlain;
    } else {
        *psChosen = bPlainExists && fullAccess(sPlain) ? sPlain : sQualified;
    }
    return ERROR_SUCCESS;
}

DWORD GetUserStorePath(const CTlsUserData* pTls, const CString& sConfiguredPath, CString* psResult,
                       const CString& sLabel, int bQuiet) {
    if (sConfiguredPath.IsEmpty() || sLabel.IsEmpty() || !psResult) return ERROR_INVALID_PARAMETER;
    CString sLine;
    sLine.Format(TEXT("GetUserStorePath: %s: Path In: %s"), sLabel.GetString(), sConfiguredPath.GetString());
    LogInfo(sLine);
    CADUser user;
    DWORD rc = user.Init(!bQuiet, !bQuiet);
    if (rc != ERROR_SUCCESS) return rc;
    CString sResult;
    rc = ResolveStorePath(user, pTls, sConfiguredPath, sLabel, &sResult);
    if (rc != ERROR_SUCCESS) return rc;
    sLine.Format(TEXT("GetUserStorePath: %s: Path Out: %s"), sLabel.GetString(), sResult.GetString());
    LogInfo(sLine);
    *psResult = sResult;
    return ERROR_SUCCESS;
}

CString GetTemplateStorePath(const CTlsUserData* pTls) {
    KavConfig& config = KavConfig::GetInstance();
    const CString sTemplate = config.GetTemplateProfilePath();
    if (sTemplate.IsEmpty()) return sTemplate;
    CString sResult;
    DWORD rc = GetUserStorePath(pTls, sTemplate, &sResult, TEXT("Template Path"), config.GetOfflineSupport());
    if (rc != ERROR_SUCCESS) {
        CString s;
        s.Format(TEXT("GetTemplateStorePath Failed To Expand Variables With: %lu"), rc);
        LogError(s);
        return sTemplate;
    }
    LogInfo(CString(TEXT("Expanded Template Path To: ")) + sResult);
    return sResult;
}
