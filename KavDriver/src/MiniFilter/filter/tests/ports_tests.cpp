// The driver as the service manager loads it: its two ports, each admitting one connection of
// its owner's service account, and the attach message's version negotiation.
#include "kavjit_fixture.h"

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

}  // namespace
}  // namespace kavjit::testing
