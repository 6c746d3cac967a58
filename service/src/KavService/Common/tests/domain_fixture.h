// A test machine joined to a small domain directory (controller DC1, users jdoe and web/ops)
// with two local accounts, for the security, session and network helpers.
#pragma once

#include <filesystem>
#include <fstream>

#include "common_fixture.h"
#include "security/accounts.h"
#include "security/directory.h"

// Builds on the common fixture a machine joined to a domain, with local accounts added once the
// base machine is up. A test turns a name and password into a primary token and that into an
// impersonation token. Both token helpers report a failed call as a test failure and return null
// then; neither closes what it returns, so the handles belong to the test.
class DomainTest : public CommonTest {
protected:
    std::string MachineConfigText() override {
        std::filesystem::create_directories(TempDir() / "directory");
        // The stream is a temporary, so the file is flushed and closed before its path is
        // returned.
        std::ofstream(TempDir() / "directory" / "directory.ini") << R"([domain]
DnsName=corp.example.com
NetbiosName=CORP
Sid=S-1-5-21-1000-2000-3000

[dc:DC1]
Address=10.0.0.10
Site=HQ

[user:jdoe]
Rid=1105
DN=CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com
password=jdoe-pw

[user:web/ops]
Rid=1108
DN=CN=web/ops,OU=Staff,DC=corp,DC=example,DC=com
password=z
)";
        return "[machine]\nNetbiosDomain=CORP\nDnsDomain=corp.example.com\n[directory]\nPath=" +
               (TempDir() / "directory").string() + "\n";
    }
    void SetUp() override {
        CommonTest::SetUp();
        ASSERT_EQ(kav::security::CreateLocalAccount(*m_machine, u"alice", u"alice-pw", false), ERROR_SUCCESS);
        ASSERT_EQ(kav::security::CreateLocalAccount(*m_machine, u"admin", u"admin-pw", true), ERROR_SUCCESS);
    }
    void TearDown() override {
        // Reverts first, so the base clean-up doesn't run under a token the test left on the
        // thread.
        RevertToSelf();
        CommonTest::TearDown();
    }
    HANDLE Logon(const char16_t* user, const char16_t* domain, const char16_t* password) {
        HANDLE h = nullptr;
        EXPECT_TRUE(LogonUserW(user, domain, password, LOGON32_LOGON_INTERACTIVE, 0, &h)) << GetLastError();
        return h;
    }
    HANDLE Impersonation(HANDLE primary) {
        HANDLE h = nullptr;
        EXPECT_TRUE(DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                     TokenImpersonation, &h));
        return h;
    }
};
