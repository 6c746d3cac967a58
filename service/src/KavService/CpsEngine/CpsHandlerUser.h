// What an object handler reads and marks in the user's cross-platform state, behind one narrow
// interface: a handler holds no per-user data, so every per-user fact arrives through it. The
// engine hands the user's CpsUserData; CCpsUserDataAccess adapts it, and a test gives its own.
#pragma once

#include "kavplatform.h"

class CCPSCompartment;
class CImpersonator;
class CpsUserData;

class ICpsHandlerUser {
public:
    // Root of the user's registry settings; null outside a logon import or change-processing run.
    virtual HKEY GetUserKey() = 0;
    virtual CString GetLocalProfileFolder() = 0;
    // The user's cross-platform store folder; group folders lie below it.
    virtual CString GetStoreFolder() = 0;
    // The user's token (not owned): the user's environment is expanded with it.
    virtual HANDLE GetUserToken() = 0;
    // Impersonates the user through that token; null when the state has none.
    virtual CImpersonator* GetImpersonator() = 0;
    virtual DWORD GetCompartmentNeverApplied(CCPSCompartment* pGroup) = 0;
    virtual void SetCompartmentDataWritten(CCPSCompartment* pGroup, DWORD nValue) = 0;

protected:
    ~ICpsHandlerUser() = default;
};

// The engine's state seen through the interface. Every accessor the state does not offer yet
// answers empty, so a handler reached through it fails with 1359 (state not initialised)
// instead of acting on half a user.
class CCpsUserDataAccess final : public ICpsHandlerUser {
public:
    explicit CCpsUserDataAccess(CpsUserData* pUser) : m_pUser(pUser) {}
    HKEY GetUserKey() override;
    CString GetLocalProfileFolder() override;
    CString GetStoreFolder() override;
    HANDLE GetUserToken() override;
    CImpersonator* GetImpersonator() override;
    DWORD GetCompartmentNeverApplied(CCPSCompartment* pGroup) override;
    void SetCompartmentDataWritten(CCPSCompartment* pGroup, DWORD nValue) override;

private:
    CpsUserData* m_pUser;
};
