// The user's cross-platform state as the object handlers see it.
#include "CpsEngine/CpsHandlerUser.h"

#include "CpsEngine/CpsUserData.h"

HKEY CCpsUserDataAccess::GetUserKey() {
    return nullptr;
}

CString CCpsUserDataAccess::GetLocalProfileFolder() {
    return CString();
}

CString CCpsUserDataAccess::GetStoreFolder() {
    return m_pUser ? m_pUser->GetFolder() : CString();
}

HANDLE CCpsUserDataAccess::GetUserToken() {
    return nullptr;
}

CImpersonator* CCpsUserDataAccess::GetImpersonator() {
    return nullptr;
}

DWORD CCpsUserDataAccess::GetCompartmentNeverApplied(CCPSCompartment*) {
    return 0;
}

void CCpsUserDataAccess::SetCompartmentDataWritten(CCPSCompartment*, DWORD) {}
