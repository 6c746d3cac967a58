// The two named instances: attached to a client's volume only by an attach message, counted
// across owners, and detached by the last detach or by the last client's disconnect.
#include "support/kavjit_fixture.h"

#include <algorithm>

namespace kavjit::testing {
namespace {

class InstanceTest : public KavJitTest {
protected:
    bool Attached() {
        auto names = Instances();
        bool stub = std::count(names.begin(), names.end(), u"KAVJIT Instance") == 1;
        bool monitor = std::count(names.begin(), names.end(), u"KAVJIT Upper Instance") == 1;
        EXPECT_EQ(stub, monitor) << "one instance without the other";
        return stub && monitor;
    }

    static void Detach(Client& client) {
        Message detach(kCodeDetach);
        Reply r = client.Send(detach);
        EXPECT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.returned, 0u);  // no answer
    }

    // A session of `client` for a folder on C:; its id, or 0.
    uint32_t StartSession(Client& client, const std::u16string& folder) {
        HANDLE semaphore = client.CreateSemaphore();
        Message create = SessionCreate(reinterpret_cast<uint64_t>(semaphore), 0, Device() + folder);
        Reply r = client.Send(create);
        return r.hr == S_OK && r.Status() == STATUS_SUCCESS ? r.Session() : 0;
    }

    static NTSTATUS DeleteSession(Client& client, uint32_t id) {
        Message del(kCodeSessionDelete, id);
        Reply r = client.Send(del);
        EXPECT_EQ(r.hr, SendResult(r.Status()));
        EXPECT_EQ(r.Session(), id);
        return r.Status();
    }
};

TEST_F(InstanceTest, NothingIsAttachedUntilAClientAsksAndTheLastDetachUndoesIt) {
    auto client = NewClient();
    ASSERT_EQ(client->Connect(kProfilePort), S_OK);
    EXPECT_TRUE(Instances().empty());
    // A detach with nothing counted detaches nothing and leaves the count at zero.
    Detach(*client);
    EXPECT_TRUE(Instances().empty());

    Message attach = Attach(u"C:");
    ASSERT_EQ(client->Send(attach).Status(), STATUS_SUCCESS);
    EXPECT_TRUE(Attached());
    // The monitor instance sits above the stub instance.
    EXPECT_EQ(Instances(), (std::vector<std::u16string>{u"KAVJIT Upper Instance", u"KAVJIT Instance"}));
    ASSERT_EQ(client->Send(attach).Status(), STATUS_SUCCESS);  // counted, not attached again
    Detach(*client);
    EXPECT_TRUE(Attached());
    Detach(*client);
    EXPECT_FALSE(Attached());
    EXPECT_TRUE(Instances().empty());
    // A new attach starts over.
    ASSERT_EQ(client->Send(attach).Status(), STATUS_SUCCESS);
    EXPECT_TRUE(Attached());
}

TEST_F(InstanceTest, AVolumeThatIsNotNtfsIsRefusedAndNothingStaysAttached) {
    auto client = NewClient();
    ASSERT_EQ(client->Connect(kProfilePort), S_OK);
    Message attach = Attach(u"D:");
    Reply r = client->Send(attach);
    EXPECT_EQ(r.Status(), STATUS_FLT_DO_NOT_ATTACH);
    EXPECT_EQ(r.hr, SendResult(STATUS_FLT_DO_NOT_ATTACH));
    EXPECT_EQ(r.Length(), kShortAnswerLength);  // the answer is written, its status the failure
    EXPECT_TRUE(Instances(u"D:").empty());
    EXPECT_TRUE(Instances(u"C:").empty());
    // The refused attach created no session table: a session needs an attach first.
    EXPECT_EQ(StartSession(*client, u"\\Users\\a\\"), 0u);
    // Nor did it count: one attach to C: and one detach leave nothing attached.
    Message attachC = Attach(u"C:");
    ASSERT_EQ(client->Send(attachC).Status(), STATUS_SUCCESS);
    Detach(*client);
    EXPECT_TRUE(Instances().empty());
}

TEST_F(InstanceTest, TheFirstOwnersDetachOnlyEndsItsSessionsTheSecondDetaches) {
    auto profile = AttachedClient(kProfileService, kProfilePort);
    auto sharing = AttachedClient(kSharingService, kSharingPort);
    EXPECT_TRUE(Attached());
    uint32_t profileSession = StartSession(*profile, u"\\Users\\a\\");
    uint32_t sharingSession = StartSession(*sharing, u"\\Users\\a\\");  // the other owner may
    ASSERT_NE(profileSession, 0u);
    ASSERT_NE(sharingSession, 0u);

    Detach(*sharing);
    EXPECT_TRUE(Attached());
    EXPECT_EQ(DeleteSession(*sharing, sharingSession), STATUS_INVALID_PARAMETER);  // already gone
    EXPECT_EQ(DeleteSession(*profile, profileSession), STATUS_SUCCESS);

    Detach(*profile);
    EXPECT_FALSE(Attached());
}

TEST_F(InstanceTest, TheLastClientsDisconnectDetachesAnEarlierOneOnlyEndsItsSessions) {
    auto profile = AttachedClient(kProfileService, kProfilePort);
    auto sharing = AttachedClient(kSharingService, kSharingPort);
    uint32_t profileSession = StartSession(*profile, u"\\Users\\a\\");
    ASSERT_NE(StartSession(*sharing, u"\\Users\\b\\"), 0u);

    sharing->Disconnect();
    EXPECT_TRUE(Attached());
    // The sharing owner's folder is free again for it, the profile owner's session is kept.
    auto sharing2 = NewClient(kSharingService);
    ASSERT_EQ(sharing2->Connect(kSharingPort), S_OK);
    EXPECT_NE(StartSession(*sharing2, u"\\Users\\b\\"), 0u);
    sharing2->Disconnect();
    EXPECT_EQ(StartSession(*profile, u"\\Users\\a\\"), 0u) << "the first session is still there";

    // The last client goes by its process's end: both instances are detached, every session
    // goes with the stub instance's teardown. The port's slot is free once the driver's
    // disconnect routine has returned.
    profile->End();
    auto again = NewClient();
    HRESULT hr;
    while ((hr = again->Connect(kProfilePort)) == HRESULT_FROM_WIN32(1238)) std::this_thread::yield();
    ASSERT_EQ(hr, S_OK);
    EXPECT_FALSE(Attached());
    Message attach = Attach(u"C:");
    ASSERT_EQ(again->Send(attach).Status(), STATUS_SUCCESS);
    uint32_t fresh = StartSession(*again, u"\\Users\\a\\");
    EXPECT_GT(fresh, profileSession) << "ids are never reused while the driver is loaded";
}

TEST_F(InstanceTest, ClosingTheLastConnectionDetaches) {
    auto client = AttachedClient();
    ASSERT_NE(StartSession(*client, u"\\Users\\a\\"), 0u);
    client->Disconnect();
    EXPECT_TRUE(Instances().empty());
}

TEST_F(InstanceTest, StoppingTheDriverWithAClientConnectedClosesItsConnection) {
    auto client = AttachedClient();
    ASSERT_NE(StartSession(*client, u"\\Users\\a\\"), 0u);
    StopDriver();
    EXPECT_TRUE(Instances().empty());
    Message none(kCodeNone);
    EXPECT_EQ(client->Send(none).hr, E_HANDLE);
}

// A restarted driver starts over: no instance, no key, session ids from 1.
TEST_F(InstanceTest, ARestartedDriverKeepsNothing) {
    auto client = AttachedClient();
    ASSERT_NE(StartSession(*client, u"\\Users\\a\\"), 0u);
    ASSERT_NE(StartSession(*client, u"\\Users\\b\\"), 0u);
    Message store = KeyMessage(kCodeStoreKey, u"kept", 1);
    client->Send(store);
    StopDriver();
    client.reset();
    m_service = OpenServiceW(m_scm, u"kavjit", SERVICE_ALL_ACCESS);
    ASSERT_NE(m_service, nullptr);
    ASSERT_WIN32_OK(StartServiceW(m_service, 0, nullptr));
    EXPECT_TRUE(Instances().empty());
    client = AttachedClient();
    EXPECT_EQ(StartSession(*client, u"\\Users\\a\\"), 1u);
    Message get = KeyMessage(kCodeGetKey, u"kept", 0);
    EXPECT_EQ(client->SendInPlace(get).Status(), STATUS_NOT_FOUND);
}

}  // namespace
}  // namespace kavjit::testing
