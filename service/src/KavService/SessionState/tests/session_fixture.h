// Test machine for the session state: the common services' fixture plus helpers that give a user
// a profile-list entry and a local profile folder, and register a session for it.
#pragma once

#include "Common/tests/common_fixture.h"
#include "Common/RegistryValues.h"
#include "SessionState/UserDataList.h"

class SessionTest : public CommonTest {
protected:
    // A profile-list entry and folder C:\Users\<user> for the SID.
    CString MakeProfile(const CString& sSID, const CString& sUser) {
        CString sPath = TEXT("C:\\Users\\") + sUser;
        CreateDirectoryW(TEXT("C:\\Users"), nullptr);
        CreateDirectoryW(sPath, nullptr);
        EXPECT_EQ(
            SetRegExpStringData(HKEY_LOCAL_MACHINE,
                                TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\") + sSID,
                                TEXT("ProfileImagePath"), sPath, TRUE, FALSE),
            ERROR_SUCCESS);
        return sPath;
    }
    DWORD Register(const CString& sUser, DWORD nSessionId, const CString& sProfilePath,
                   CPtr<CProfileDirData>* ppDir = nullptr,
                   const CString& sSID = TEXT("S-1-5-21-1-2-3-1001")) {
        FILETIME t{1, 2};
        return GetUserDataList().AddSessionData(TEXT("CORP"), sUser, sSID, nSessionId, sProfilePath,
                                                TEXT("\\\\store\\") + sUser, TEXT(""), t, 0, ppDir);
    }
};
