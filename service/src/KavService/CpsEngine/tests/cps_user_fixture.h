// Test machine for a user's cross-platform state: the definition-set machine of cps_fixture.h,
// cross-platform settings on, a user context on the test thread with its folders, and the user's
// CpsUserData held by a streaming state as in the service.
#pragma once

#include "cps_fixture.h"
#include "Common/TlsUserData.h"
#include "CpsEngine/CpsUserData.h"
#include "SessionState/JitThreadInfo.h"

class CpsUserTest : public CpsTest {
protected:
    static constexpr const char16_t* kStore = u"C:\\CpsStore";
    static constexpr const char16_t* kLocalProfile = u"C:\\Users\\ann";
    static constexpr const char16_t* kUserStoreProfile = u"C:\\UserStore\\ann\\Profile";

    void SetUp() override {
        CpsTest::SetUp();
        for (LPCWSTR pszFolder : {TEXT("C:\\Users"), kLocalProfile, TEXT("C:\\UserStore"), TEXT("C:\\UserStore\\ann"),
                                  kUserStoreProfile, kStore})
            CreateDirectoryW(pszFolder, nullptr);
        m_tls.m_sUser = TEXT("ann");
        m_tls.m_sDomain = TEXT("CORP");
        m_tls.m_sSID = TEXT("S-1-5-21-1-2-3-1001");
        m_tls.m_nSessionID = 2;
        m_tls.m_sProfilePath = kLocalProfile;
        m_tls.m_sUserStoreDir = kUserStoreProfile;
        m_tls.m_sCPSPath = kStore;
        g_pTlsUserData = &m_tls;
        PolicyDword(TEXT("CPEnabled"), 1);
        ASSERT_EQ(KavConfig::GetInstance().Reload(), 0u);
        m_hToken = ImpersonationToken();
        m_pJit = new CJitThreadInfo;
        m_pUser = CpsUserData::For(m_pJit);
        ASSERT_NE(m_pUser, nullptr);
    }
    void TearDown() override {
        m_pJit = nullptr;
        if (m_hToken) CloseHandle(m_hToken);
        g_pTlsUserData = nullptr;
        CpsTest::TearDown();
    }
    // An impersonation token of the test process, standing in for the user's.
    static HANDLE ImpersonationToken() {
        HANDLE hProcess = nullptr, hToken = nullptr;
        EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &hProcess));
        EXPECT_TRUE(DuplicateTokenEx(hProcess, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation,
                                     &hToken));
        if (hProcess) CloseHandle(hProcess);
        return hToken;
    }
    // A fresh state for the user, as a new streaming state makes one.
    void NewUser() {
        m_pJit = new CJitThreadInfo;
        m_pUser = CpsUserData::For(m_pJit);
    }

    CTlsUserData m_tls;
    HANDLE m_hToken = nullptr;
    CPtr<CJitThreadInfo> m_pJit;
    CpsUserData* m_pUser = nullptr;
};
