// The driver as the service manager loads it: its two ports, each admitting one connection of
// its owner's service account, and the attach message's version negotiation.
#include "support/kavjit_fixture.h"

#include <cctype>

namespace kavjit::testing {
namespace {

using PortTest = KavJitTest;

TEST_F(PortTest, EachPortAdmitsOneConnectionOfItsOwnersAccountOnly) {
    struct Case {
        const char* what;
        const char16_t* port;
        const char16_t* owner;
        const char16_t* stranger;
    } const cases[] = {
        {"profile port", kProfilePort, kProfileService, kSharingService},
        {"file-sharing port", kSharingPort, kSharingService, kProfileService},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = NewClient(c.owner);
        ASSERT_EQ(first->Connect(c.port), S_OK);
        // One connection per port (1238, the connection count limit): a second process of the
        // same account is refused until the first goes.
        auto second = NewClient(c.owner);
        EXPECT_EQ(second->Connect(c.port), HRESULT_FROM_WIN32(1238));
        // Only the owner's service account is in the port's descriptor: not the other service's,
        // not SYSTEM.
        EXPECT_EQ(NewClient(c.stranger)->Connect(c.port), E_ACCESSDENIED);
        EXPECT_EQ(NewClient(nullptr)->Connect(c.port), E_ACCESSDENIED);
        first->Disconnect();
        EXPECT_EQ(second->Connect(c.port), S_OK);
    }
}

// The attach answer carries the negotiated version: the lower of the client's and the driver's.
TEST_F(PortTest, AttachNegotiatesTheLowerVersionAndLaterAnswersCarryIt) {
    struct Case {
        uint32_t asked;
        uint32_t agreed;
    } const cases[] = {{3, 3}, {4, 4}, {5, 5}, {6, 5}, {0xFFFFFFFFu, 5}};
    auto client = NewClient();
    ASSERT_EQ(client->Connect(kProfilePort), S_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        Message attach = Attach(u"C:", c.asked);
        Reply r = client->Send(attach);
        ASSERT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.returned, kShortAnswerLength);
        EXPECT_EQ(r.Length(), kShortAnswerLength);
        EXPECT_EQ(Get32(r.out, 4), kMessageSignature);
        EXPECT_EQ(r.Version(), c.agreed);
        EXPECT_EQ(r.Code(), uint32_t(kCodeNone));
        EXPECT_EQ(r.Session(), 0u);
        EXPECT_EQ(r.Status(), STATUS_SUCCESS);
    }
    // A client that agreed on 4 sends the session create in the layout below 5, and the answer
    // carries 4.
    Message attach = Attach(u"C:", 4);
    ASSERT_EQ(client->Send(attach).Version(), 4u);
    HANDLE semaphore = client->CreateSemaphore();
    Message create = SessionCreate(reinterpret_cast<uint64_t>(semaphore), 0, Device() + u"\\Users\\a\\", 4);
    Reply r = client->Send(create);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.Code(), uint32_t(kCodeSessionCreate));
    EXPECT_EQ(r.Version(), 4u);
    EXPECT_EQ(r.Session(), 1u);
    EXPECT_EQ(r.Status(), STATUS_SUCCESS);
}

// Windows XP and its 64-bit workstation edition (5.2) have no per-service SIDs: there the ports
// take the filter manager's default descriptor (SYSTEM and the Administrators), elsewhere the
// owner's service account alone.
struct OsCase {
    const char* what;
    int major, minor, productType;
    bool defaultDescriptor;
    friend void PrintTo(const OsCase& c, std::ostream* os) { *os << c.what; }
};

class PortSecurityTest : public KavJitTest, public ::testing::WithParamInterface<OsCase> {
protected:
    // The version the driver reads at load; the machine boots as Windows 10.
    void ConfigureMachine() override {
        Machine().Config().Set("machine", "OsMajor", std::to_string(GetParam().major));
        Machine().Config().Set("machine", "OsMinor", std::to_string(GetParam().minor));
        Machine().Config().Set("machine", "ProductType", std::to_string(GetParam().productType));
    }
};

TEST_P(PortSecurityTest, TheDescriptorFollowsTheWindowsVersion) {
    const HRESULT system = NewClient(nullptr)->Connect(kProfilePort);
    EXPECT_EQ(system, GetParam().defaultDescriptor ? S_OK : E_ACCESSDENIED);
}

INSTANTIATE_TEST_SUITE_P(Versions, PortSecurityTest,
                         ::testing::Values(OsCase{"XP", 5, 1, 1, true}, OsCase{"XP x64", 5, 2, 1, true},
                                           OsCase{"Server 2003", 5, 2, 3, false}, OsCase{"7", 6, 1, 1, false},
                                           OsCase{"10", 10, 0, 1, false}),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
}  // namespace kavjit::testing
