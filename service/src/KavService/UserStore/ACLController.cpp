// Collection of explicit access entries under the controller's base folder.
#include "UserStore/ACLController.h"

#include "Common/ErrorText.h"
#include "Common/Log.h"

namespace {

void StripLongPathPrefix(CString& sPath) {
    if (sPath.Left(8).CompareNoCase(TEXT("\\\\?\\UNC\\")) == 0)
        sPath = CString(TEXT("\\\\")) + sPath.Mid(8);
    else if (sPath.Left(4) == TEXT("\\\\?\\"))
        sPath = sPath.Mid(4);
}

std::u16string Key(const CString& s) {
    CString upper = s;
    upper.MakeUpper();
    return std::u16string(upper.GetString(), upper.GetLength());
}

CString TrusteeText(const TRUSTEE_W& trustee) {
    if (trustee.TrusteeForm != TRUSTEE_IS_SID) return CString(trustee.ptstrName);
    LPWSTR pszSid = nullptr;
    CString sText;
    if (ConvertSidToStringSidW(reinterpret_cast<PSID>(trustee.ptstrName), &pszSid)) {
        sText = pszSid;
        LocalFree(pszSid);
    }
    return sText;
}

}  // namespace

ACLController::ACLController(const CString& sBaseFolder, BOOL bEnabled)
    : m_sBaseFolder(sBaseFolder), m_bEnabled(bEnabled) {
    StripLongPathPrefix(m_sBaseFolder);
    m_sBaseFolder.TrimRight(TEXT('\\'));
}

CString ACLController::RelativePath(CString sPath) const {
    StripLongPathPrefix(sPath);
    if (sPath.GetLength() >= m_sBaseFolder.GetLength() &&
        sPath.Left(m_sBaseFolder.GetLength()).CompareNoCase(m_sBaseFolder) == 0) {
        sPath = sPath.Mid(m_sBaseFolder.GetLength());
        sPath.TrimLeft(TEXT('\\'));
    }
    return sPath;
}

DWORD ACLController::CollectExplicitACEs(const CString& sPath) {
    if (!m_bEnabled) return 1;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(sPath, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &pDacl, nullptr, &pSd);
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("GetNamedSecurityInfo failed with: ")) + GetErrorMessageText(rc));
        return rc;
    }
    ULONG nCount = 0;
    PEXPLICIT_ACCESS_W pEntries = nullptr;
    rc = GetExplicitEntriesFromAclW(pDacl, &nCount, &pEntries);
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("GetExplicitEntriesFromAcl failed with: ")) + GetErrorMessageText(rc));
        LocalFree(pSd);
        return rc;
    }
    CollectedAcl acl;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD nRevision = 0;
    if (GetSecurityDescriptorControl(pSd, &control, &nRevision))
        acl.bProtected = (control & SE_DACL_PROTECTED) != 0;
    for (ULONG i = 0; i < nCount; ++i) {
        acl.entries.push_back({pEntries[i].grfAccessPermissions,
                               static_cast<DWORD>(pEntries[i].grfAccessMode), pEntries[i].grfInheritance,
                               TrusteeText(pEntries[i].Trustee)});
    }
    if (pEntries) LocalFree(pEntries);
    LocalFree(pSd);
    m_collected[Key(RelativePath(sPath))] = std::move(acl);
    return ERROR_SUCCESS;
}

const ACLController::CollectedAcl* ACLController::Find(const CString& sRelativePath) const {
    auto it = m_collected.find(Key(sRelativePath));
    return it == m_collected.end() ? nullptr : &it->second;
}

ACLController::ACLController(const CString&, const CString&, const CString& sLocalProfile)
    : ACLController(sLocalProfile, TRUE) {}

DWORD ACLController::RemoveEntry(const CString&) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD ACLController::ApplyACLs() {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD ACLController::WriteSecurityAttributeFile(const CString&) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD ACLController::ReadSecurityAttributeFile(const CString&) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
