// The user's cross-platform state as the object handlers see it.
#include "CpsEngine/CpsHandlerUser.h"

#include "Common/CallSwitches.h"
#include "Common/TlsUserData.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsUserData.h"

HKEY CCpsUserDataAccess::GetUserKey() {
    return nullptr;
}

CString CCpsUserDataAccess::GetLocalProfileFolder() {
    return g_pTlsUserData ? g_pTlsUserData->m_sProfilePath : CString();
}

CString CCpsUserDataAccess::GetStoreFolder() {
    return m_pUser ? m_pUser->GetFolder() : CString();
}

CString CCpsUserDataAccess::GetCompartmentFolder(const CCPSObject& object) {
    return object.GetCompartmentFolder(m_pUser);
}

CString CCpsUserDataAccess::GetObjectFolder(const CCPSObject& object) {
    return object.GetObjectFolder(m_pUser);
}

DWORD CCpsUserDataAccess::CreateObjectFolder(const CCPSObject& object) {
    return object.CreateObjectFolder(m_pUser, kLogFailure, kQuietSuccess);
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

const FILETIME* CCpsUserDataAccess::GetCompartmentLastApplyTime(CCPSCompartment*) {
    return nullptr;
}

const CStringList* CCpsUserDataAccess::GetFolderExclusions() {
    return nullptr;
}

const CStringList* CCpsUserDataAccess::GetFileExclusions() {
    return nullptr;
}

BOOL CCpsUserDataAccess::GetUserStoreFolder(const CString&, CString*) {
    return FALSE;
}

BOOL CCpsUserDataAccess::GetFileChanges(CList<CPtr<CFSChange>>**, CCriticalSection**) {
    return FALSE;
}

CPSStoreDataObj* CCpsUserDataAccess::GetStoreData() {
    return m_pUser ? &m_pUser->GetStoreData() : nullptr;
}

// The set the state holds keeps the lists alive for the call.
const CStringList* CCpsUserDataAccess::GetRegistryKeyExclusions() {
    const CPtr<CCPSSchema> pSchema = m_pUser ? m_pUser->GetSchema() : CPtr<CCPSSchema>();
    return pSchema ? &pSchema->m_lRegistryKeyExclusions : nullptr;
}

const CStringList* CCpsUserDataAccess::GetRegistryValueExclusions() {
    const CPtr<CCPSSchema> pSchema = m_pUser ? m_pUser->GetSchema() : CPtr<CCPSSchema>();
    return pSchema ? &pSchema->m_lRegistryValueExclusions : nullptr;
}

DWORD CCPSHandlerOverUser::HandleEmptyCPSStore(CpsUserData* pUser, const CString& sDefaultProfileFolder) {
    CCpsUserDataAccess user(pUser);
    return HandleEmptyCPSStore(user, sDefaultProfileFolder);
}

DWORD CCPSHandlerOverUser::DoLogon(CpsUserData* pUser) {
    CCpsUserDataAccess user(pUser);
    return DoLogon(user);
}

DWORD CCPSHandlerOverUser::DoLogOff(CpsUserData* pUser) {
    CCpsUserDataAccess user(pUser);
    return DoLogOff(user);
}
