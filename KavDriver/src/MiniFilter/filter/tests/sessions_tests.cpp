// Folder sessions and the key store through the ports: ids, overlapping folders, the semaphores a
// session references, and key material kept per name and owner.
#include "support/kavjit_fixture.h"

#include <algorithm>
#include <set>

namespace kavjit::testing {
namespace {

class SessionTest : public KavJitTest {
protected:
    void SetUp() override {
        KavJitTest::SetUp();
        m_profile = AttachedClient(kProfileService, kProfilePort);
        m_sharing = AttachedClient(kSharingService, kSharingPort);
        m_device = Device();
    }
    void TearDown() override {
        m_profile.reset();
        m_sharing.reset();
        KavJitTest::TearDown();
    }

    Reply Create(Client& client, const std::u16string& folder, uint64_t semaphore = 0) {
        if (!semaphore) semaphore = reinterpret_cast<uint64_t>(client.CreateSemaphore());
        Message create = SessionCreate(semaphore, 0, m_device + folder);
        return client.Send(create);
    }

    NTSTATUS Delete(Client& client, uint32_t id) {
        Message del(kCodeSessionDelete, id);
        return client.Send(del).Status();
    }

    void StoreKey(Client& client, const std::u16string& name, uint8_t fill) {
        Message store = KeyMessage(kCodeStoreKey, name, fill);
        Reply r = client.Send(store);
        EXPECT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.returned, 0u);  // no answer
    }

    // The key's first byte (all 512 bytes are the fill), or -1 when the driver has none.
    int GetKey(Client& client, const std::u16string& name) {
        Message get = KeyMessage(kCodeGetKey, name, 0);
        Reply r = client.SendInPlace(get);
        EXPECT_EQ(r.hr, S_OK);  // the message succeeds either way
        EXPECT_EQ(r.returned, get.Bytes().size());
        EXPECT_EQ(r.Code(), uint32_t(kCodeGetKey));
        if (r.Status() == STATUS_NOT_FOUND) return -1;
        EXPECT_EQ(r.Status(), STATUS_SUCCESS);
        for (size_t i = 24; i < 24 + kKeyMaterialBytes; ++i)
            if (r.out[i] != r.out[24]) return -2;
        return r.out[24];
    }

    std::unique_ptr<Client> m_profile;
    std::unique_ptr<Client> m_sharing;
    std::u16string m_device;  // of C:, for threads outside the machine
};

TEST_F(SessionTest, IdsStartAtOneAndAreNeverReused) {
    Reply first = Create(*m_profile, u"\\Users\\a\\");
    ASSERT_EQ(first.hr, S_OK);
    EXPECT_EQ(first.returned, kShortAnswerLength);
    EXPECT_EQ(first.Code(), uint32_t(kCodeSessionCreate));
    EXPECT_EQ(first.Session(), 1u);
    EXPECT_EQ(Delete(*m_profile, 1), STATUS_SUCCESS);
    EXPECT_EQ(Create(*m_profile, u"\\Users\\a\\").Session(), 2u);
    EXPECT_EQ(Create(*m_sharing, u"\\Users\\b\\").Session(), 3u);
    // Ids are shared by both ports, sessions are not: an owner deletes only its own.
    EXPECT_EQ(Delete(*m_profile, 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Delete(*m_sharing, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Delete(*m_sharing, 3), STATUS_SUCCESS);
    EXPECT_EQ(Delete(*m_profile, 1), STATUS_INVALID_PARAMETER);
    Message del(kCodeSessionDelete, 1);
    Reply r = m_profile->Send(del);
    EXPECT_EQ(r.hr, SendResult(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(r.Code(), uint32_t(kCodeNone));
    EXPECT_EQ(r.Session(), 1u);
    EXPECT_EQ(Delete(*m_profile, 2), STATUS_SUCCESS);
}

// One owner's folders never overlap: the same folder, one inside another or one holding
// another would have files served and recorded twice. The other owner is not concerned.
TEST_F(SessionTest, OverlappingFoldersOfOneOwnerAreRefusedBothWays) {
    ASSERT_EQ(Create(*m_profile, u"\\Users\\a\\").Status(), STATUS_SUCCESS);
    struct Case {
        const char16_t* folder;
        Client* client;
        NTSTATUS expected;
    } const cases[] = {
        {u"\\Users\\a\\", m_profile.get(), STATUS_DUPLICATE_OBJECTID},
        {u"\\USERS\\A\\", m_profile.get(), STATUS_DUPLICATE_OBJECTID},
        {u"\\Users\\a\\Sub\\", m_profile.get(), STATUS_DUPLICATE_OBJECTID},
        {u"\\Users\\", m_profile.get(), STATUS_DUPLICATE_OBJECTID},
        {u"\\Users\\ab\\", m_profile.get(), STATUS_SUCCESS},
        {u"\\Users\\a\\Sub\\", m_sharing.get(), STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kav::testing::Narrow(c.folder));
        Reply r = Create(*c.client, c.folder);
        EXPECT_EQ(r.Status(), c.expected);
        EXPECT_EQ(r.hr, SendResult(c.expected));
        // A refused folder draws no id.
        if (!NT_SUCCESS(c.expected)) {
            EXPECT_EQ(r.Session(), 0u);
        }
    }
}

// Both semaphores are referenced from the client's handles with its rights checked.
TEST_F(SessionTest, TheSemaphoresMustBeSemaphoresTheClientMaySignal) {
    HANDLE event = nullptr, readOnly = nullptr;
    m_profile->Run([&] {
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
        DuplicateHandle(GetCurrentProcess(), semaphore, GetCurrentProcess(), &readOnly, SYNCHRONIZE, FALSE, 0);
        CloseHandle(semaphore);
    });
    const auto good = reinterpret_cast<uint64_t>(m_profile->CreateSemaphore());
    const auto asEvent = reinterpret_cast<uint64_t>(event);
    const auto asReadOnly = reinterpret_cast<uint64_t>(readOnly);
    struct Case {
        const char* what;
        uint64_t request;
        uint64_t change;
        NTSTATUS expected;
    } const cases[] = {
        {"no request semaphore", 0, good, STATUS_INVALID_HANDLE},
        {"an event", asEvent, 0, STATUS_OBJECT_TYPE_MISMATCH},
        {"without the right to release it", asReadOnly, 0, STATUS_ACCESS_DENIED},
        {"a handle the process does not have", 0x7FF0, 0, STATUS_INVALID_HANDLE},
        {"a change semaphore that is an event", good, asEvent, STATUS_OBJECT_TYPE_MISMATCH},
        {"a change semaphore without the right to release it", good, asReadOnly, STATUS_ACCESS_DENIED},
    };
    uint32_t lastId = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Message create = SessionCreate(c.request, c.change, Device() + u"\\Users\\a\\");
        Reply r = m_profile->Send(create);
        EXPECT_EQ(r.Status(), c.expected);
        if (c.request) {
            // The id was drawn before the handles were looked at, and is reported.
            EXPECT_GT(r.Session(), lastId);
            lastId = r.Session();
        }
    }
    // Nothing of the failed creates stays: the folder is still free, and a good pair of
    // semaphores makes a session.
    Message create = SessionCreate(good, good, Device() + u"\\Users\\a\\");
    EXPECT_EQ(m_profile->Send(create).Status(), STATUS_SUCCESS);
    m_profile->Run([&] {
        CloseHandle(event);
        CloseHandle(readOnly);
    });
}

TEST_F(SessionTest, KeysAreKeptPerNameAndOwnerTheFirstStoreWins) {
    const std::u16string folder = Device() + u"\\Users\\a\\";
    EXPECT_EQ(GetKey(*m_profile, folder), -1);
    StoreKey(*m_profile, folder, 0x11);
    StoreKey(*m_profile, Device() + u"\\USERS\\A\\", 0x22);  // same name without regard to case
    StoreKey(*m_sharing, folder, 0x33);
    StoreKey(*m_profile, u"other", 0x44);
    EXPECT_EQ(GetKey(*m_profile, folder), 0x11);
    EXPECT_EQ(GetKey(*m_sharing, folder), 0x33);
    EXPECT_EQ(GetKey(*m_sharing, u"other"), -1);

    // A session's end deletes the key stored under its folder for its owner, and no other.
    Reply session = Create(*m_profile, u"\\Users\\a\\");
    ASSERT_EQ(session.Status(), STATUS_SUCCESS);
    EXPECT_EQ(Delete(*m_profile, session.Session()), STATUS_SUCCESS);
    EXPECT_EQ(GetKey(*m_profile, folder), -1);
    EXPECT_EQ(GetKey(*m_sharing, folder), 0x33);
    EXPECT_EQ(GetKey(*m_profile, u"other"), 0x44);

    // The answer needs room for the whole key record.
    Message get = KeyMessage(kCodeGetKey, u"other", 0);
    EXPECT_EQ(m_profile->Send(get, kGetKeyMinimumOutput - 1).hr, SendResult(STATUS_INVALID_PARAMETER));
}

// Keys under names no session ends stay until unload, so each owner keeps a bounded number: a
// new name beyond it is refused, while names already kept still answer, the other owner is not
// concerned, and a session's end makes room again.
TEST_F(SessionTest, EachOwnerKeepsABoundedNumberOfKeys) {
    const std::u16string folder = Device() + u"\\Users\\a\\";
    StoreKey(*m_profile, folder, 0x11);
    std::vector<Message> stores;
    for (uint32_t i = 1; i < kMaxKeysPerOwner; ++i)
        stores.push_back(KeyMessage(kCodeStoreKey, u"k" + kav::testing::Wide(std::to_string(i)), 0x22));
    const std::vector<HRESULT> results = m_profile->SendEach(stores);
    ASSERT_EQ(std::count(results.begin(), results.end(), S_OK), ptrdiff_t(kMaxKeysPerOwner - 1));
    Message beyond = KeyMessage(kCodeStoreKey, u"beyond", 0x33);
    EXPECT_EQ(m_profile->Send(beyond).hr, SendResult(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(GetKey(*m_profile, u"beyond"), -1);
    StoreKey(*m_profile, u"k1", 0x44);  // kept already: the store succeeds and changes nothing
    EXPECT_EQ(GetKey(*m_profile, u"k1"), 0x22);
    StoreKey(*m_sharing, u"beyond", 0x55);
    EXPECT_EQ(GetKey(*m_sharing, u"beyond"), 0x55);

    Reply session = Create(*m_profile, u"\\Users\\a\\");
    ASSERT_EQ(session.Status(), STATUS_SUCCESS);
    EXPECT_EQ(Delete(*m_profile, session.Session()), STATUS_SUCCESS);
    StoreKey(*m_profile, u"beyond", 0x66);
    EXPECT_EQ(GetKey(*m_profile, u"beyond"), 0x66);
}

TEST_F(SessionTest, KeysOutliveTheDetachOfTheirOwner) {
    StoreKey(*m_profile, u"kept", 0x55);
    Message detach(kCodeDetach);
    m_profile->Send(detach);
    m_sharing->Send(detach);
    EXPECT_TRUE(Instances().empty());
    EXPECT_EQ(GetKey(*m_profile, u"kept"), 0x55);
}

// Both owners at once, several threads each, as their services send: every session gets its own
// id, every key stays with its owner, and the table ends empty.
TEST_F(SessionTest, MessagesOfBothOwnersAtOnce) {
    constexpr int kThreads = 3;
    constexpr int kRounds = 40;
    std::vector<std::vector<uint32_t>> ids(2 * kThreads);
    std::vector<int> keyErrors(2 * kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * kThreads; ++t) {
        Client* client = t % 2 ? m_sharing.get() : m_profile.get();
        threads.emplace_back([&, t, client] {
            const std::u16string folder = u"\\Users\\t" + std::u16string(1, char16_t(u'0' + t)) + u"\\";
            for (int round = 0; round < kRounds; ++round) {
                Reply r = Create(*client, folder);
                if (r.Status() != STATUS_SUCCESS) continue;
                ids[t].push_back(r.Session());
                StoreKey(*client, m_device + folder, uint8_t(t));
                if (GetKey(*client, m_device + folder) != t) ++keyErrors[t];
                EXPECT_EQ(Delete(*client, r.Session()), STATUS_SUCCESS);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<uint32_t> unique;
    for (int t = 0; t < 2 * kThreads; ++t) {
        EXPECT_EQ(ids[t].size(), size_t(kRounds)) << "thread " << t;
        EXPECT_EQ(keyErrors[t], 0) << "thread " << t;
        unique.insert(ids[t].begin(), ids[t].end());
    }
    EXPECT_EQ(unique.size(), size_t(2 * kThreads * kRounds));
    // Every session and its key went with its delete.
    for (int t = 0; t < 2 * kThreads; ++t) {
        Client* client = t % 2 ? m_sharing.get() : m_profile.get();
        const std::u16string folder = u"\\Users\\t" + std::u16string(1, char16_t(u'0' + t)) + u"\\";
        EXPECT_EQ(GetKey(*client, m_device + folder), -1);
        EXPECT_EQ(Create(*client, folder).Status(), STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace kavjit::testing
