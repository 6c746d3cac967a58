// The user's cross-platform state as the object handlers see it.
#include "CpsEngine/CpsHandlerUser.h"

#include "Common/CallSwitches.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsUserData.h"
#include "UserStore/KavUserStore.h"

// A view built over a null state still answers. This getter and its like give null, zero, FALSE or
// an empty string, so handlers test the value they get and not the state.
HKEY CCpsUserDataAccess::GetUserKey() {
    return m_pUser ? m_pUser->GetUserKey() : nullptr;
}

// Comes from the calling thread and not from m_pUser, so a thread that carries no user context
// gets an empty string even when the state is there.
CString CCpsUserDataAccess::GetLocalProfileFolder() {
    return g_pTlsUserData ? g_pTlsUserData->m_sProfilePath : CString();
}

CString CCpsUserDataAccess::GetStoreFolder() {
    return m_pUser ? m_pUser->GetFolder() : CString();
}

// The state goes on unchecked here and in the two folder calls below, so the object has to cope
// with a null one.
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
    return m_pUser ? m_pUser->GetToken() : nullptr;
}

// The state hands out its impersonator by reference, whose address is never null, so the token is
// what tells whether there is anyone to impersonate.
CImpersonator* CCpsUserDataAccess::GetImpersonator() {
    return m_pUser && m_pUser->GetToken() ? &m_pUser->GetImpersonator() : nullptr;
}

DWORD CCpsUserDataAccess::GetCompartmentNeverApplied(CCPSCompartment* pGroup) {
    return m_pUser ? m_pUser->GetCompartmentNeverApplied(pGroup) : 0;
}

// Without a state the mark is dropped silently; the caller gets no sign of it.
void CCpsUserDataAccess::SetCompartmentDataWritten(CCPSCompartment* pGroup, DWORD nValue) {
    if (m_pUser) m_pUser->SetCompartmentDataWritten(pGroup, nValue);
}

const FILETIME* CCpsUserDataAccess::GetCompartmentLastApplyTime(CCPSCompartment* pGroup) {
    return m_pUser ? m_pUser->GetCompartmentLastApplyTime(pGroup) : nullptr;
}

const FILETIME* CCpsUserDataAccess::GetCompartmentAppliedLastWrite(CCPSCompartment* pGroup) {
    return m_pUser ? m_pUser->GetCompartmentAppliedLastWrite(pGroup) : nullptr;
}

// The set outlives the view: the state holds it for the user's whole life.
const CStringList* CCpsUserDataAccess::GetFolderExclusions() {
    // A user without a definition set gives null, which callers read as nothing excluded.
    CCPSSchema* pSet = m_pUser ? m_pUser->GetSchema().Get() : nullptr;
    return pSet ? &pSet->m_lFolderExclusions : nullptr;
}

const CStringList* CCpsUserDataAccess::GetFileExclusions() {
    CCPSSchema* pSet = m_pUser ? m_pUser->GetSchema().Get() : nullptr;
    return pSet ? &pSet->m_lFileExclusions : nullptr;
}

// The folder's place in the pending area while writes go there, else in the store's profile.
BOOL CCpsUserDataAccess::GetUserStoreFolder(const CString& sRelative, CString* psFolder) {
    KavUserStore* pStore = m_pUser ? m_pUser->GetUserStore() : nullptr;
    if (!pStore || !psFolder) return FALSE;
    // The result of FileExists is not looked at: TRUE from this method says that a store is
    // attached, not that the folder exists.
    pStore->FileExists(sRelative, pStore->IsPendingAreaInUse(), psFolder);
    return TRUE;
}

BOOL CCpsUserDataAccess::GetFileChanges(CList<CPtr<CFSChange>>** ppList, CCriticalSection** ppLock) {
    CJitThreadInfo* pJit = m_pUser ? m_pUser->GetStreamingState() : nullptr;
    // All three are checked before either output is written, so the caller never holds a list
    // without its lock. Both stay owned by the streaming state.
    if (!pJit || !ppList || !ppLock) return FALSE;
    *ppList = &pJit->m_oFSChanges;
    *ppLock = &pJit->m_csFSChanges;
    return TRUE;
}

CPSStoreDataObj* CCpsUserDataAccess::GetStoreData() {
    return m_pUser ? &m_pUser->GetStoreData() : nullptr;
}

const CStringList* CCpsUserDataAccess::GetRegistryKeyExclusions() {
    CCPSSchema* pSet = m_pUser ? m_pUser->GetSchema().Get() : nullptr;
    return pSet ? &pSet->m_lRegistryKeyExclusions : nullptr;
}

const CStringList* CCpsUserDataAccess::GetRegistryValueExclusions() {
    CCPSSchema* pSet = m_pUser ? m_pUser->GetSchema().Get() : nullptr;
    return pSet ? &pSet->m_lRegistryValueExclusions : nullptr;
}

// The store folder is looked at only when migration is off; with it on the answer is FALSE at
// once.
BOOL CpsMigrationClosed(ICpsHandlerUser& user, const CCPSObject& object) {
    return !KavConfig::GetInstance().GetCPMigrationFromBaseProfileToCPStore() &&
           IsCPSFolderEmpty(user.GetCompartmentFolder(object));
}

// The adapter lives on the stack, so the handler must not keep the reference after it returns.
// Passing the view picks the overload that takes the interface.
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
