// Hostile messages: every count is bounded by the real input, byte counts are even, strings hold
// their zero inside the message, and each code has a minimum size. Each such message is refused
// with STATUS_INVALID_PARAMETER and changes nothing.
#include "support/kavjit_fixture.h"

namespace kavjit::testing {
namespace {

using MalformedTest = KavJitTest;

// What each case makes of a well-formed message.
struct Case {
    const char* what;
    std::function<Message()> make;
};

Message Header(uint32_t code) {
    return Message(code);
}

Message TrimmedTo(Message m, size_t bytes) {
    return m.Resize(bytes).SetLength();
}

std::vector<Case> MalformedMessages(const std::u16string& folder, uint64_t semaphore) {
    return {
        {"20 bytes", [] { return TrimmedTo(Header(kCodeNone), 20); }},
        {"wrong validation constant", [] { return Header(kCodeNone).Put32(4, kMessageSignature ^ 1); }},
        {"header length below the header", [] { return Header(kCodeNone).SetLength(23); }},
        {"header length beyond the buffer", [] { return Header(kCodeNone).Resize(30).SetLength(31); }},
        {"code 13", [] { return Header(13); }},
        {"code 9 from a client", [] { return Header(kCodeFileChangeLog); }},
        {"code 11 from a client", [] { return Header(kCodeRegChangeLog); }},
        {"attach without its count", [] { return TrimmedTo(Attach(u"C:"), 27); }},
        {"attach with an odd count", [] { return Attach(u"C:").Put32(24, 3); }},
        {"attach count past the message", [] { return Attach(u"C:").Put32(24, 6); }},
        {"attach count past the header's length", [] { return Attach(u"C:").SetLength(30); }},
        {"attach with an empty name", [] { return Attach(u"C:").Put32(24, 0); }},
        {"attach with a name of zeros", [] { return Attach(u"C:").Put32(28, 0); }},
        {"session create of 35 bytes", [=] { return TrimmedTo(SessionCreate(semaphore, 0, folder), 35); }},
        {"version-5 session create without its count",
         [=] { return TrimmedTo(SessionCreate(semaphore, 0, folder), 42); }},
        {"session create with an odd count", [=] { return SessionCreate(semaphore, 0, folder).Put32(40, 9); }},
        {"session create count past the message",
         [=] { return SessionCreate(semaphore, 0, folder).Put32(40, uint32_t(folder.size() * 2 + 4)); }},
        {"session create count past the header's length",
         [=] {
             Message m = SessionCreate(semaphore, 0, folder);
             return m.SetLength(uint32_t(m.Bytes().size() - 2));
         }},
        {"session create count of 0xFFFFFFFE", [=] { return SessionCreate(semaphore, 0, folder).Put32(40, 0xFFFFFFFEu); }},
        {"session create path without its zero",
         [=] {
             Message m = SessionCreate(semaphore, 0, folder);
             return m.Put(m.Bytes().size() - 2, u"x", 2);
         }},
        {"session create with an empty path", [=] { return SessionCreate(semaphore, 0, u""); }},
        {"version-4 session create path without its zero",
         [=] {
             Message m = SessionCreate(semaphore, 0, folder, 4);
             return m.Put(m.Bytes().size() - 2, u"x", 2);
         }},
        {"fetch reply without its node id", [] { return TrimmedTo(Header(kCodeFetchReply), 27); }},
        {"store key without its name", [] { return TrimmedTo(KeyMessage(kCodeStoreKey, u"k", 1), 540); }},
        {"store key name without its zero",
         [] { return TrimmedTo(KeyMessage(kCodeStoreKey, u"key", 1), 540 + 6); }},
        {"store key name with an odd tail",
         [] { return TrimmedTo(KeyMessage(kCodeStoreKey, u"key", 1), 540 + 7); }},
        {"get key name without its zero", [] { return TrimmedTo(KeyMessage(kCodeGetKey, u"key", 1), 540 + 6); }},
        {"registry monitor without its count", [] { return TrimmedTo(Header(kCodeRegMonitor), 31); }},
    };
}

TEST_F(MalformedTest, EachIsRefusedWithInvalidParameterAndChangesNothing) {
    auto client = AttachedClient();
    HANDLE semaphore = client->CreateSemaphore();
    const std::u16string folder = Device() + u"\\Users\\a\\";
    for (const Case& c : MalformedMessages(folder, reinterpret_cast<uint64_t>(semaphore))) {
        SCOPED_TRACE(c.what);
        Message m = c.make();
        Reply r = client->Send(m, 600);
        EXPECT_EQ(r.hr, SendResult(STATUS_INVALID_PARAMETER));
        EXPECT_EQ(r.out, std::vector<uint8_t>(600, 0xCC)) << "an answer was written";
        // The same in place, as the client library sends.
        Message again = c.make();
        EXPECT_EQ(client->SendInPlace(again).hr, SendResult(STATUS_INVALID_PARAMETER));
    }

    // Nothing changed: no session id was drawn, no key kept, the version and the attach count
    // are those of the one good attach.
    Message create = SessionCreate(reinterpret_cast<uint64_t>(semaphore), 0, folder);
    Reply created = client->Send(create);
    EXPECT_EQ(created.Status(), STATUS_SUCCESS);
    EXPECT_EQ(created.Session(), 1u);
    EXPECT_EQ(created.Version(), kProtocolVersion);
    for (const char16_t* name : {u"k", u"key", u"ke"}) {
        Message get = KeyMessage(kCodeGetKey, name, 0);
        EXPECT_EQ(client->SendInPlace(get).Status(), STATUS_NOT_FOUND);
    }
    Message detach(kCodeDetach);
    client->Send(detach);
    EXPECT_TRUE(Instances().empty());
}

// The driver reads a message only through the length its header claims, also when the client's
// buffer is larger: a string that ends only beyond that length has no zero.
TEST_F(MalformedTest, TheHeadersLengthBoundsEveryRead) {
    auto client = AttachedClient();
    Message store = KeyMessage(kCodeStoreKey, u"key", 7);
    store.SetLength(540 + 6);  // the zero lies just past the claimed length
    EXPECT_EQ(client->Send(store).hr, SendResult(STATUS_INVALID_PARAMETER));
    store.SetLength();
    EXPECT_EQ(client->Send(store).hr, S_OK);
    Message get = KeyMessage(kCodeGetKey, u"key", 0);
    Reply r = client->SendInPlace(get);
    EXPECT_EQ(r.Status(), STATUS_SUCCESS);
    EXPECT_EQ(r.out[24], 7);
}

// The answers that need room: without it codes 3 and 4 do nothing and succeed, code 1 attaches
// without an answer, code 8 is refused.
TEST_F(MalformedTest, SmallOutputBuffers) {
    auto client = NewClient();
    ASSERT_EQ(client->Connect(kProfilePort), S_OK);
    Message attach = Attach(u"C:");
    Reply attached = client->Send(attach, kShortAnswerLength - 1);
    EXPECT_EQ(attached.hr, S_OK);
    EXPECT_EQ(attached.returned, 0u);
    EXPECT_FALSE(Instances().empty());

    HANDLE semaphore = client->CreateSemaphore();
    Message create = SessionCreate(reinterpret_cast<uint64_t>(semaphore), 0, Device() + u"\\Users\\a\\");
    Reply r = client->Send(create, kShortAnswerLength - 1);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_EQ(client->Send(create).Session(), 1u) << "the small-buffer create made no session";
    Message del(kCodeSessionDelete, 1);
    EXPECT_EQ(client->Send(del, 0).hr, S_OK);
    EXPECT_EQ(client->Send(del).Status(), STATUS_SUCCESS) << "the small-buffer delete deleted nothing";
}

}  // namespace
}  // namespace kavjit::testing
