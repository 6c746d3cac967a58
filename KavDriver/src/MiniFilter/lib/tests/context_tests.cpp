// Folder contexts and their keys, through the library's internals: one key per key name for as
// long as the driver keeps its material, the derivation every stub's HMAC depends on, and no new
// material unless the driver says it has none.
#include "support/kavlib_fixture.h"

namespace kavlib::testing {
namespace {

class ContextTest : public KavLibTest {
protected:
    KavJitContext* NewContext(const char16_t* name) {
        KavJitContext* context = nullptr;
        DWORD result = ~0u;
        AsService([&] { result = KAVJIT_CreateContext(&context, name); });
        EXPECT_EQ(result, ERROR_SUCCESS);
        return context;
    }
    void FreeContext(KavJitContext* context) {
        AsService([&] { KAVJIT_FreeContext(context); });
    }
};

constexpr const char16_t* kPath = u"C:\\Users\\alice\\Documents\\a.txt";

// Two logons of one user (on one machine, or on two through one store) sign alike.
TEST_F(ContextTest, ContextsOfOneKeyNameSignAlike) {
    Connect();
    KavJitContext* first = NewContext(u"CONTOSO\\alice");
    KavJitContext* second = NewContext(u"CONTOSO\\alice");
    KavJitContext* other = NewContext(u"CONTOSO\\bob");
    ASSERT_TRUE(first && second && other);
    EXPECT_EQ(Hmac(first, kPath), Hmac(second, kPath));
    EXPECT_EQ(Hmac(first, u"C:\\Users\\alice\\b.txt"), Hmac(second, u"C:\\Users\\alice\\b.txt"));
    EXPECT_NE(Hmac(first, kPath), Hmac(first, u"C:\\Users\\alice\\b.txt"));
    EXPECT_NE(Hmac(first, kPath), Hmac(other, kPath));
    FreeContext(first);
    FreeContext(second);
    FreeContext(other);
}

// The key is the MD5 of the material and the HMAC is HMAC-SHA512 of the path's UTF-16 bytes;
// stubs already in stores were signed so. The expected value was computed apart from the system.
TEST_F(ContextTest, TheKeyAndHmacFollowTheStubsDerivation) {
    Connect();
    BYTE material[kavjit::kKeyMaterialBytes];
    for (size_t i = 0; i < sizeof material; ++i) material[i] = static_cast<BYTE>(i % 251);
    KavJitContext context{KAVJIT_KIND_FOLDER, 0, 0, 0};
    DWORD result = ~0u;
    AsService([&] {
        result = KAVJITLIB_DeriveKey(material, &context.hmacKey);
        if (result == ERROR_SUCCESS) result = KAVJITLIB_PrepareHmac(&context);
    });
    ASSERT_EQ(result, ERROR_SUCCESS);
    // Twice: each signature starts from the keyed HMAC, not from where the last one ended.
    const std::vector<BYTE> hmac = Hmac(&context, kPath);
    EXPECT_EQ(Hmac(&context, kPath), hmac);
    static const char kExpected[] =
        "0c5301b8ce846cb705c619a47c39f26b5bc617cb0498cd6f951f2dc5239bd7f9"
        "d9356cd7caea0a60c58e1d087255bf44a6e37d4f71ded3fdb2f56dffa75e8b7c";
    std::string hex;
    for (BYTE b : hmac) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    EXPECT_EQ(hex, kExpected);
    AsService([&] {
        CryptDestroyHash(context.hmacStart);
        CryptDestroyKey(context.hmacKey);
    });
}

// The driver keeps material only while loaded: a reloaded driver has none, new material is
// made, and what the old key signed no longer verifies.
TEST_F(ContextTest, AReloadedDriverHasNoMaterialSoTheKeyChanges) {
    Connect();
    KavJitContext* before = NewContext(u"CONTOSO\\alice");
    ASSERT_NE(before, nullptr);
    const std::vector<BYTE> signedBefore = Hmac(before, kPath);
    FreeContext(before);
    AsService([] { KAVJIT_DeInitOnStop(); });
    RestartDriver();
    Connect();
    KavJitContext* after = NewContext(u"CONTOSO\\alice");
    ASSERT_NE(after, nullptr);
    EXPECT_NE(Hmac(after, kPath), signedBefore);
    KavJitContext* again = NewContext(u"CONTOSO\\alice");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Hmac(again, kPath), Hmac(after, kPath));
    FreeContext(after);
    FreeContext(again);
}

// A get that fails for any other reason than "none stored" must not make new material: the
// driver keeps the first material of a name, so a client key made from new material would sign
// stubs that nothing verifies.
TEST_F(ContextTest, AKeyAnswerThatFailsTheCheckFailsTheContextAndMakesNoMaterial) {
    Connect();
    KavJitContext* first = NewContext(u"CONTOSO\\alice");
    ASSERT_NE(first, nullptr);
    // Messages now carry a version the driver's answers do not: every answer fails the check.
    State().version = 4;
    KavJitContext* refused = reinterpret_cast<KavJitContext*>(1);
    DWORD result = ~0u;
    AsService([&] { result = KAVJIT_CreateContext(&refused, u"CONTOSO\\alice"); });
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(refused, nullptr);
    AsService([&] { result = KAVJIT_CreateContext(&refused, u"CONTOSO\\carol"); });
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "no material of a new name either";
    State().version = kavjit::kProtocolVersion;
    KavJitContext* second = NewContext(u"CONTOSO\\alice");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Hmac(second, kPath), Hmac(first, kPath));
    FreeContext(first);
    FreeContext(second);
}

TEST_F(ContextTest, ContextsNeedAConnectionAKeyNameAndTheirOwnKind) {
    KavJitContext* context = reinterpret_cast<KavJitContext*>(1);
    DWORD result = ~0u;
    AsService([&] { result = KAVJIT_CreateContext(&context, u"CONTOSO\\alice"); });
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(context, nullptr);
    Connect();
    AsService([&] { result = KAVJIT_CreateContext(&context, nullptr); });
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A request context handed to the folder context's free is left alone.
    struct {
        DWORD kind = KAVJIT_KIND_REQUEST;
        BYTE rest[60] = {};
    } request;
    AsService([&] { KAVJIT_FreeContext(reinterpret_cast<KavJitContext*>(&request)); });
    EXPECT_EQ(request.kind, static_cast<DWORD>(KAVJIT_KIND_REQUEST));
    BYTE hmac[kHmacBytes];
    DWORD bytes = sizeof hmac;
    AsService([&] { result = KAVJIT_GetHmac(reinterpret_cast<KavJitContext*>(&request), hmac, &bytes, kPath); });
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace kavlib::testing
