// CADUser: the calling thread's user in the domain directory: its DNS domain, name and ADsPath,
// and its attributes read over LDAP with the caller's credentials. One short-lived object per
// lookup, owned by one thread; COM stays initialised on that thread while it lives.
#pragma once

#include "kavplatform.h"

class CADUser {
public:
    CADUser() = default;
    ~CADUser();
    CADUser(const CADUser&) = delete;
    CADUser& operator=(const CADUser&) = delete;

    // 0, a COM HRESULT, a name-query code, 1168 (no usable name) or 1355 (no such domain).
    DWORD Init(int bLogFailure, int bLogInformation);
    // HRESULT: 0 when the search ran (ADsPath empty when nobody was found), E_INVALIDARG without names.
    HRESULT FindUserByName(int bLogFailure);
    // True when read, or when the directory reports the attribute as not set (value unchanged).
    BOOL GetUserAttribute(CString sName, CString* psValue, int bLogFailure);

    // LDAP filter value escaped as RFC 4515 asks: "*", "(", ")", "\" and NUL as \xx.
    static CString EscapeFilterValue(const CString& sValue);

    CString m_sDnsDomain;
    CString m_sUserName;
    CString m_sADsPath;

private:
    IADs* m_pUser = nullptr;
    BOOL m_bComInitialised = FALSE;
};
