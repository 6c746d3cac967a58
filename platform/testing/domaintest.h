// A machine joined to the domain CORP (corp.example.com) whose shared directory holds one
// controller (DC1), an OU with a group, users with awkward names (parentheses, "*", "/") and the
// machine's computer account. Used by the security area's domain tests and the ADSI tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "security/security.h"
#include "testing/machinetest.h"

namespace kav::testing {

// Supplies a small directory and a fixture whose test machine belongs to that domain. During the
// base SetUp the configuration hook writes the directory to a file under the temp folder and
// returns machine.ini text that points at it, so the data is in place before the machine boots.
// Tests then log a user on and ask for name forms through the helpers, and teardown ends
// impersonation before the base takes the machine down.
inline const char* kDomainDirectory = R"([domain]
DnsName=corp.example.com
NetbiosName=CORP
Sid=S-1-5-21-1000-2000-3000
Guid={6B29FC40-CA47-1067-B31D-00DD010662DA}

[dc:DC1]
Address=10.0.0.10
Site=HQ

[ou:Staff]
DN=OU=Staff,DC=corp,DC=example,DC=com

[group:Staff]
Rid=1200
DN=CN=Staff,OU=Staff,DC=corp,DC=example,DC=com

[user:jdoe]
Rid=1105
DN=CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com
password=jdoe-pw
displayName=John Doe
userPrincipalName=jdoe@corp.example.com
memberOf=CN=Staff,OU=Staff,DC=corp,DC=example,DC=com
homeDirectory=\\fs1\home\jdoe
profilePath=\\fs1\profiles\jdoe
TerminalServicesProfilePath=\\fs1\tsprofiles\jdoe
TerminalServicesHomeDirectory=\\fs1\tshome\jdoe

[user:smith(c)]
Rid=1106
DN=CN=Smith (Contractor) *,OU=Staff,DC=corp,DC=example,DC=com
displayName=Smith (Contractor) *
password=x

[user:smithers]
Rid=1107
displayName=Smithers
password=y

[user:web/ops]
Rid=1108
DN=CN=web/ops,OU=Staff,DC=corp,DC=example,DC=com
password=z

[computer:PC1]
Rid=1500
DN=CN=PC1,OU=Workstations,DC=corp,DC=example,DC=com
)";

class KavDomainTest : public KavMachineTest {
protected:
    std::string MachineConfigText() override {
        std::filesystem::create_directories(TempDir() / "directory");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement.
        std::ofstream(TempDir() / "directory" / "directory.ini") << kDomainDirectory;
        return "[machine]\nNetbiosDomain=CORP\nDnsDomain=corp.example.com\n[directory]\nPath=" +
               (TempDir() / "directory").string() + "\n";
    }
    void TearDown() override {
        // The base teardown detaches this thread from the machine, so impersonation has to end
        // before it.
        RevertToSelf();
        KavMachineTest::TearDown();
    }
    // The credentials must match the jdoe section above. A failed logon is recorded without ending
    // the test and yields a null handle; closing a good one is left to the caller.
    HANDLE LogonJdoe() {
        HANDLE h = nullptr;
        EXPECT_WIN32_OK(LogonUserW(u"jdoe", u"CORP", u"jdoe-pw", LOGON32_LOGON_INTERACTIVE, 0, &h));
        return h;
    }
    std::string UserNameEx(EXTENDED_NAME_FORMAT format, DWORD* error) {
        WCHAR buf[256];
        ULONG n = 256;
        *error = 0;
        if (!GetUserNameExW(format, buf, &n)) {
            *error = GetLastError();
            return "";
        }
        return Narrow(buf);
    }
};

}  // namespace kav::testing
