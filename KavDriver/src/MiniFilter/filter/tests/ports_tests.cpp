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

}  // namespace
}  // namespace kavjit::testing
