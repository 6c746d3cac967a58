// A domain-joined server with the service's settings for dispatching: policy on, store folders
// under C:\Store, the log flushed at once; sessions of directory users and their notifications
// delivered as Winlogon does, on a thread serving the session's user.
#pragma once

#include "Common/tests/domain_fixture.h"
#include "Common/RegistryValues.h"
#include "Configuration/PolicyReaders.h"
#include "Logon/LogonDispatcher.h"
#include "Logon/tests/connected_driver.h"
#include "SessionState/UserDataList.h"
#include "logon/logon.h"
#include "security/rpcctx.h"

class DispatchTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        // A server: workstations never see a second session of a user.
        m_machine->Config().Set("machine", "ProductType", "3");
        KavConfig::ReleaseInstance();
        KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
        SetLogFlushImmediately(TRUE);
        CreateDirectoryW(TEXT("C:\\Store"), nullptr);
        Policy(TEXT("LoggingEnabled"), 1);
        Policy(TEXT("ServiceActive"), 1);
        ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, g_szPolicyKey, TEXT("PathToUserStore"),
                                   TEXT("C:\\Store\\%USERNAME%"), FALSE, FALSE),
                  0u);
        g_bServiceReady = 1;
    }
    void TearDown() override {
        g_bServiceReady = 0;
        kav::logon::EndAllSessions(*m_machine);
        DomainTest::TearDown();
    }
    static void Policy(LPCWSTR pszName, DWORD nValue) {
        ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, g_szPolicyKey, pszName, nValue, FALSE, FALSE), 0u);
    }
    DWORD StartSession(const char16_t* user, const char16_t* domain) {
        kav::logon::LogonRequest request;
        request.user = user;
        request.domain = domain;
        request.trusted = true;
        request.remote = true;  // the console takes one session only
        DWORD id = 0;
        EXPECT_EQ(kav::logon::CreateSession(*m_machine, request, &id), 0u);
        EXPECT_EQ(kav::logon::AuthenticateSession(*m_machine, id, request), 0u);
        return id;
    }
    // The notification as Winlogon delivers it: on a thread serving the session's user.
    DWORD Dispatch(DWORD nKind, DWORD nSession) {
        std::shared_ptr<kav::core::KObject> token;
        EXPECT_EQ(kav::logon::SessionToken(*m_machine, nSession, token), 0u);
        DWORD rc = 0xFFFFFFFF;
        RunAdvancingClock([&] {
            kav::security::BeginRpcCall(token);
            rc = DispatchLogonLogoff(nKind, nSession);
            kav::security::EndRpcCall();
        });
        return rc;
    }
    static bool Registered(DWORD nSession) {
        CSessionData session;
        return GetUserDataList().GetSessionInfoFromSessionID(nSession, &session);
    }
    static bool Logged(const char16_t* pszText) {
        FlushLogQueue();
        for (const auto& line : ReadLogLines(KavConfig::GetInstance().GetLogFilePath()))
            if (line.find(pszText) != std::u16string::npos) return true;
        return false;
    }
    static void SetGroups(CStringArray KavSettings::*member, std::vector<const char16_t*> groups) {
        KavConfig::GetInstance().Update([&](KavSettings& s) {
            (s.*member).RemoveAll();
            for (const char16_t* g : groups) (s.*member).Add(g);
        });
    }

    CConnectedDriver m_driver;
};
