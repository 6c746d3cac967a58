// CryptoAPI: HMAC-SHA512 against the published RFC 4231 vectors, MD5 against RFC 1321, the
// hash-parameter size protocol and states, CryptDeriveKey's derivation, and handle/keyset errors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "security/wincrypt.h"
#include "testing/machinetest.h"

namespace {

// Writes two lower-case digits a byte, high half first, so 0x0b gives "0b" and the text can be
// compared directly with the expected strings. The comma keeps both appends inside the loop body.
std::string Hex(const std::vector<BYTE>& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (BYTE b : v) s += d[b >> 4], s += d[b & 15];
    return s;
}

// Fixture holding one provider context for each test. Its helpers build on each other:
// ImportHmacKey makes the key, KeyedHmac a hash under it, HashText feeds the data, Value reads the
// result, and Hmac runs the last three in one go.
class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // CRYPT_VERIFYCONTEXT without a container name opens no stored keyset, so nothing is left
        // behind for another test. PROV_RSA_AES is the provider type that offers the SHA-2 and AES
        // algorithms used below.
        ASSERT_WIN32_OK(CryptAcquireContextW(&m_prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    }
    void TearDown() override { CryptReleaseContext(m_prov, 0); }

    // Builds a plaintext key blob: the 8-byte BLOBHEADER, a 4-byte key length, then the key, so a
    // 20-byte key makes a blob of 32 bytes. The caller destroys the returned key.
    HCRYPTKEY ImportHmacKey(const std::vector<BYTE>& key) {
        std::vector<BYTE> blob(sizeof(BLOBHEADER) + sizeof(DWORD));
        BLOBHEADER hdr{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RC2};
        DWORD size = static_cast<DWORD>(key.size());
        std::memcpy(blob.data(), &hdr, sizeof hdr);
        std::memcpy(blob.data() + sizeof hdr, &size, sizeof size);
        blob.insert(blob.end(), key.begin(), key.end());
        HCRYPTKEY k = 0;
        // CryptoAPI has no key type for HMAC, so the key is labelled CALG_RC2.
        // CRYPT_IPSEC_HMAC_KEY is what permits lengths that RC2 itself would not take, such as the
        // 131-byte keys below.
        EXPECT_WIN32_OK(CryptImportKey(m_prov, blob.data(), static_cast<DWORD>(blob.size()), 0,
                                       CRYPT_IPSEC_HMAC_KEY | CRYPT_EXPORTABLE, &k));
        return k;
    }
    // Asks for the length first and then for the bytes. Reading the value finishes the hash: it
    // can be read again, but it takes no more data.
    std::vector<BYTE> Value(HCRYPTHASH h) {
        DWORD len = 0;
        EXPECT_WIN32_OK(CryptGetHashParam(h, HP_HASHVAL, nullptr, &len, 0));
        std::vector<BYTE> v(len);
        EXPECT_WIN32_OK(CryptGetHashParam(h, HP_HASHVAL, v.data(), &len, 0));
        return v;
    }
    HCRYPTHASH KeyedHmac(HCRYPTKEY key, ALG_ID digest) {
        HCRYPTHASH h = 0;
        EXPECT_WIN32_OK(CryptCreateHash(m_prov, CALG_HMAC, key, 0, &h));
        // Null pad strings with length 0 select the standard HMAC pads. The digest has to be set
        // before any data, so callers get a hash that is ready for HashText.
        HMAC_INFO info{digest, nullptr, 0, nullptr, 0};
        EXPECT_WIN32_OK(CryptSetHashParam(h, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0));
        return h;
    }
    // Passes the view's own length, so pieces cut out of a longer text need no terminator.
    void HashText(HCRYPTHASH h, std::string_view data) {
        EXPECT_WIN32_OK(
            CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    }
    // Makes its own keyed hash and never duplicates it, which gives the copy tests a value reached
    // by an independent route.
    std::string Hmac(HCRYPTKEY key, ALG_ID digest, const std::string& data) {
        HCRYPTHASH h = KeyedHmac(key, digest);
        HashText(h, data);
        std::string hex = Hex(Value(h));
        CryptDestroyHash(h);
        return hex;
    }
    // The same HMAC through copies: one taken before any data (as a signer keeps a keyed HMAC to
    // copy per text), and one taken halfway, each finished apart from the hash it was copied from.
    void ExpectCopiesAgree(HCRYPTKEY key, ALG_ID digest, const std::string& data, const char* mac) {
        HCRYPTHASH start = KeyedHmac(key, digest), fromStart = 0, halfway = 0;
        ASSERT_WIN32_OK(CryptDuplicateHash(start, nullptr, 0, &fromStart));
        // start has received no data yet, so this copy must hold the key alone and produce the
        // whole MAC from the full text.
        HashText(fromStart, data);
        EXPECT_EQ(Hex(Value(fromStart)), mac);
        const std::string_view text(data);
        // For the 28-byte RFC text the cut falls after 14 bytes. The copy taken next must carry
        // that first half with it.
        HashText(start, text.substr(0, text.size() / 2));
        ASSERT_WIN32_OK(CryptDuplicateHash(start, nullptr, 0, &halfway));
        HashText(halfway, text.substr(text.size() / 2));
        EXPECT_EQ(Hex(Value(halfway)), mac);
        // start is fed its second half after both copies have been finished, which shows that
        // reading a copy's value does not close or change the hash it came from.
        HashText(start, text.substr(text.size() / 2));
        EXPECT_EQ(Hex(Value(start)), mac);
        for (HCRYPTHASH h : {start, fromStart, halfway}) CryptDestroyHash(h);
    }
    HCRYPTPROV m_prov = 0;
};

// RFC 4231's vectors, and keys of exactly one block of each digest (128 bytes for SHA-512, 64
// for SHA-256), the longest kept as they are: one byte more and the key is hashed first.
TEST_F(CryptoTest, HmacMatchesRfc4231AndKeysOfOneBlock) {
    // The bytes run 0, 1, 2 and so on, all different at these lengths, so a key cut short or
    // shifted would change the MAC. A repeated byte could hide a shift.
    auto count = [](size_t n) {
        std::vector<BYTE> key(n);
        for (size_t i = 0; i < n; ++i) key[i] = static_cast<BYTE>(i);
        return key;
    };
    // The keys lie on both sides of the block size: 4 and 20 bytes are below it, 131 is above it
    // for both digests, and 128 and 64 are exactly one block of SHA-512 and SHA-256.
    struct Vector {
        ALG_ID digest;
        std::vector<BYTE> key;
        std::string data;
        const char* mac;
    } vectors[] = {
        {CALG_SHA_512, std::vector<BYTE>(20, 0x0b), "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9"
         "d914eeb61f1702e696c203a126854"},
        {CALG_SHA_512,
         {'J', 'e', 'f', 'e'},
         "what do ya want for nothing?",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcae"
         "ab1a34d4a6b4b636e070a38bce737"},
        {CALG_SHA_512, std::vector<BYTE>(20, 0xaa), std::string(50, '\xdd'),
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b94"
         "6a337bee8942674278859e13292fb"},
        {CALG_SHA_512, std::vector<BYTE>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e"
         "64f73f63f0aec8b915a985d786598"},
        {CALG_SHA_512, count(128), "a key of one block exactly",
         "74996d9e7c787c620b7207ffbe1cabb4882366db0d7ef7d6b5b65ecababacb697a856deee57be5cc9a4f5eec5b8ac3dcb21"
         "7b970c46f86315d57541cee441d0f"},
        {CALG_SHA_256, std::vector<BYTE>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {CALG_SHA_256, std::vector<BYTE>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {CALG_SHA_256, count(64), "a key of one block exactly",
         "3ad4004268c7c1d5dd8982761c49f8f7b67f678ff844fb0edc6eb1e586151fad"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.mac);
        // One imported key serves the direct HMAC and all the copies, so it is destroyed after
        // both checks are done.
        HCRYPTKEY key = ImportHmacKey(v.key);
        EXPECT_EQ(Hmac(key, v.digest, v.data), v.mac);
        ExpectCopiesAgree(key, v.digest, v.data, v.mac);
        CryptDestroyKey(key);
    }
}

// A signer's copies of one keyed HMAC, made and destroyed one after another, share their
// contexts: each copy must still start from the key alone, whatever the copy before it left
// (finished, or destroyed halfway), a hash fed data must copy that data, and a copy outliving
// the hash it came from must not key the next hash made at its address.
TEST_F(CryptoTest, CopiesOfAKeyedHmacEachStartFromTheKey) {
    HCRYPTKEY jefe = ImportHmacKey({'J', 'e', 'f', 'e'});
    // A second, different key, so that a context passed from one keyed hash to another shows up as
    // a wrong MAC.
    HCRYPTKEY other = ImportHmacKey(std::vector<BYTE>(20, 0x0b));
    const std::string rfc = "what do ya want for nothing?";
    const char* rfcMac =
        "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcae"
        "ab1a34d4a6b4b636e070a38bce737";
    // Must receive no data until the block about a hash fed data, since the steps and the copy of
    // a copy rely on it holding just the key.
    HCRYPTHASH start = KeyedHmac(jefe, CALG_SHA_512);
    // The order matters: the RFC text follows each kind of leftover, so any state that survives
    // spoils a published MAC. The 300 bytes cover two whole 128-byte blocks and 44 more, and the
    // 1000 bytes seven blocks and 104 more, so the hash has moved well past its keyed start.
    struct Step {
        const char* what;
        std::string text;
        bool finish;  // else destroyed with the text hashed but its value never read
    } steps[] = {
        {"first copy", rfc, true},
        {"after a finished copy", rfc, true},
        {"a copy left halfway", std::string(300, 'x'), false},
        {"after a copy left halfway", rfc, true},
        {"a text of several blocks", std::string(1000, '\\'), true},
        {"after several blocks", rfc, true},
        {"an empty text", "", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        HCRYPTHASH copy = 0;
        ASSERT_WIN32_OK(CryptDuplicateHash(start, nullptr, 0, &copy));
        HashText(copy, step.text);
        if (step.finish) {
            // The RFC text is held to the published MAC. The other texts are compared with a fresh
            // HMAC made without duplication.
            const std::string expected =
                step.text == rfc ? std::string(rfcMac) : Hmac(jefe, CALG_SHA_512, step.text);
            EXPECT_EQ(Hex(Value(copy)), expected);
        }
        // Destroyed inside the loop, so the next step's copy is made after this one is gone and
        // can meet what it left behind.
        EXPECT_WIN32_OK(CryptDestroyHash(copy));
    }
    {
        SCOPED_TRACE("a copy of a copy");
        HCRYPTHASH copy = 0, second = 0;
        ASSERT_WIN32_OK(CryptDuplicateHash(start, nullptr, 0, &copy));
        // The second copy is taken from a copy, not from start, and must still begin from the key
        // alone.
        ASSERT_WIN32_OK(CryptDuplicateHash(copy, nullptr, 0, &second));
        HashText(second, rfc);
        EXPECT_EQ(Hex(Value(second)), rfcMac);
        for (HCRYPTHASH h : {second, copy}) EXPECT_WIN32_OK(CryptDestroyHash(h));
    }
    {
        SCOPED_TRACE("a hash fed data, with a context given back to it");
        HCRYPTHASH copy = 0;
        ASSERT_WIN32_OK(CryptDuplicateHash(start, nullptr, 0, &copy));
        // Destroying the copy first means that any context kept for reuse dates from before start
        // had data. If the next duplicate took it as it stood, the MAC would lack the 10 bytes
        // hashed below.
        EXPECT_WIN32_OK(CryptDestroyHash(copy));
        const std::string_view text(rfc);
        HashText(start, text.substr(0, 10));
        ASSERT_WIN32_OK(CryptDuplicateHash(start, nullptr, 0, &copy));
        // The copy already holds "what do ya", so the remaining 18 bytes complete the text.
        HashText(copy, text.substr(10));
        EXPECT_EQ(Hex(Value(copy)), rfcMac);
        EXPECT_WIN32_OK(CryptDestroyHash(copy));
    }
    {
        SCOPED_TRACE("a copy outliving its hash");
        HCRYPTHASH first = KeyedHmac(jefe, CALG_SHA_512), copy = 0;
        ASSERT_WIN32_OK(CryptDuplicateHash(first, nullptr, 0, &copy));
        EXPECT_WIN32_OK(CryptDestroyHash(first));
        // Most likely at the address just freed: the copy's context must not become its own.
        HCRYPTHASH next = KeyedHmac(other, CALG_SHA_512), nextCopy = 0;
        // The copy goes after next exists, so whatever it gives back is returned while a hash
        // under the other key may sit at the old address. A match by address alone would put the
        // first key's state into nextCopy.
        EXPECT_WIN32_OK(CryptDestroyHash(copy));
        ASSERT_WIN32_OK(CryptDuplicateHash(next, nullptr, 0, &nextCopy));
        HashText(nextCopy, "Hi There");
        EXPECT_EQ(Hex(Value(nextCopy)), Hmac(other, CALG_SHA_512, "Hi There"));
        for (HCRYPTHASH h : {nextCopy, next}) EXPECT_WIN32_OK(CryptDestroyHash(h));
    }
    CryptDestroyHash(start);
    CryptDestroyKey(other);
    CryptDestroyKey(jefe);
}

// Threads signing at once, as concurrent streamed logons do: copies of one keyed HMAC shared by
// all threads, each thread's own keyed HMAC, copies of copies, and a copy outliving the copy it
// came from, whose context then has no hash to go back to. Every value must be the text's own:
// a context handed to two copies, or given back while in use, signs with another's state.
TEST_F(CryptoTest, ThreadsSigningAtOnceEachGetTheirTextsValue) {
    HCRYPTKEY jefe = ImportHmacKey({'J', 'e', 'f', 'e'});
    const std::vector<std::string> texts = {"what do ya want for nothing?", std::string(200, 'p'),
                                            "C:\\Users\\alice\\Documents\\a.txt", ""};
    std::vector<std::string> expected;
    // Worked out on one thread before any other starts, so the expected values cannot suffer from
    // the races being tested.
    for (const auto& t : texts) expected.push_back(Hmac(jefe, CALG_SHA_512, t));
    HCRYPTHASH shared = KeyedHmac(jefe, CALG_SHA_512);
    constexpr int kThreads = 8, kRounds = 150;
    // failed counts calls that returned an error and wrong counts values that did not match, so
    // the two kinds of trouble are reported apart.
    std::atomic<int> wrong{0}, failed{0};
    // Signs one text through a copy of from and leaves from untouched, which is why many threads
    // can pass the same hash. The form return void(++failed) counts a failure and leaves in one
    // statement.
    auto sign = [&](HCRYPTHASH from, size_t text, bool viaCopy) {
        HCRYPTHASH copy = 0, second = 0;
        if (!CryptDuplicateHash(from, nullptr, 0, &copy)) return void(++failed);
        HCRYPTHASH use = copy;
        if (viaCopy) {
            if (!CryptDuplicateHash(copy, nullptr, 0, &second)) return void(++failed);
            // The middle copy is destroyed before its own copy hashes anything, so second must not
            // depend on it.
            CryptDestroyHash(copy);
            use = second;
        }
        const std::string& t = texts[text];
        // 64 bytes is the full size of a SHA-512 value.
        BYTE value[64];
        DWORD len = sizeof value;
        if (!CryptHashData(use, reinterpret_cast<const BYTE*>(t.data()), static_cast<DWORD>(t.size()), 0) ||
            !CryptGetHashParam(use, HP_HASHVAL, value, &len, 0))
            ++failed;
        else if (Hex(std::vector<BYTE>(value, value + len)) != expected[text])
            ++wrong;
        if (!CryptDestroyHash(use)) ++failed;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            HCRYPTHASH own = 0;
            HMAC_INFO info{CALG_SHA_512, nullptr, 0, nullptr, 0};
            if (!CryptCreateHash(m_prov, CALG_HMAC, jefe, 0, &own) ||
                !CryptSetHashParam(own, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0))
                return void(++failed);
            for (int r = 0; r < kRounds; ++r) {
                // Thread and round together choose the text, so in the same round threads 0 to 3
                // sign four different ones. State leaking between them then gives a wrong value
                // and not a lucky match.
                const size_t text = static_cast<size_t>(t + r) % texts.size();
                // Odd rounds copy the shared hash and even rounds the thread's own. Every fifth
                // round goes through a copy of a copy, and as 0, 5, 10 alternate between even and
                // odd, both sources get that treatment.
                sign(r % 2 ? shared : own, text, r % 5 == 0);
            }
            CryptDestroyHash(own);
        });
    }
    // All threads must end before the counters are read and before shared and jefe, which they
    // use, are destroyed. Together they make 8 * 150 = 1200 signatures.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    CryptDestroyHash(shared);
    CryptDestroyKey(jefe);
}

TEST_F(CryptoTest, Md5AndTheHashParameterProtocol) {
    // The empty string is passed to CryptHashData with length 0, which must be accepted and give
    // the digest of no data.
    struct Vector {
        const char* data;
        const char* md5;
    } vectors[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                   {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                   {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"}};
    for (const auto& v : vectors) {
        HCRYPTHASH h = 0;
        ASSERT_WIN32_OK(CryptCreateHash(m_prov, CALG_MD5, 0, 0, &h));
        ASSERT_WIN32_OK(
            CryptHashData(h, reinterpret_cast<const BYTE*>(v.data), static_cast<DWORD>(strlen(v.data)), 0));
        EXPECT_EQ(Hex(Value(h)), v.md5);
        CryptDestroyHash(h);
    }

    HCRYPTHASH h = 0;
    ASSERT_WIN32_OK(CryptCreateHash(m_prov, CALG_SHA_512, 0, 0, &h));
    // len goes in as the buffer's size and comes out as the size used or needed, so it is set
    // again before each query.
    DWORD size = 0, len = sizeof size;
    ASSERT_WIN32_OK(CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &len, 0));
    EXPECT_EQ(size, 64u);
    ALG_ID alg = 0;
    len = sizeof alg;
    ASSERT_WIN32_OK(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0));
    EXPECT_EQ(alg, static_cast<ALG_ID>(CALG_SHA_512));
    BYTE small[16];
    len = sizeof small;
    // The 16-byte buffer is too small for a SHA-512 value. The call must fail, report the 64 bytes
    // needed, and leave the hash open.
    EXPECT_WIN32_FAIL(CryptGetHashParam(h, HP_HASHVAL, small, &len, 0), ERROR_MORE_DATA);
    EXPECT_EQ(len, 64u);
    ASSERT_WIN32_OK(
        CryptHashData(h, reinterpret_cast<const BYTE*>("abc"), 3, 0));  // still open after the failures
    std::vector<BYTE> first = Value(h);
    // The first 8 bytes, 16 hex digits, are enough to recognise the SHA-512 of "abc".
    EXPECT_EQ(Hex(first).substr(0, 16), "ddaf35a193617aba");
    // Reading the value closed the hash, so further data is a wrong state, while a second read
    // still gives the same bytes.
    EXPECT_WIN32_FAIL(CryptHashData(h, reinterpret_cast<const BYTE*>("x"), 1, 0), NTE_BAD_HASH_STATE);
    EXPECT_EQ(Value(h), first);  // the value can be read again
    CryptDestroyHash(h);
    // h still holds the old number. A destroyed handle has to be recognised as no hash at all,
    // which is a different error from a finished one.
    EXPECT_WIN32_FAIL(CryptHashData(h, reinterpret_cast<const BYTE*>("x"), 1, 0), NTE_BAD_HASH);

    // HMAC needs a key and its hash chosen before data.
    EXPECT_WIN32_FAIL(CryptCreateHash(m_prov, CALG_HMAC, 0, 0, &h), NTE_BAD_KEY);
    EXPECT_WIN32_FAIL(CryptCreateHash(m_prov, 0x1234, 0, 0, &h), NTE_BAD_ALGID);
    HCRYPTKEY key = ImportHmacKey({1, 2, 3});
    ASSERT_WIN32_OK(CryptCreateHash(m_prov, CALG_HMAC, key, 0, &h));
    // The hash has its key but no digest chosen yet, so it cannot take data.
    EXPECT_WIN32_FAIL(CryptHashData(h, reinterpret_cast<const BYTE*>("x"), 1, 0), NTE_BAD_HASH_STATE);
    BYTE inner[4] = {};
    HMAC_INFO custom{CALG_SHA_512, inner, sizeof inner, nullptr, 0};
    // A caller's own inner pad is refused as bad data, so just the default pads selected by null
    // strings are accepted.
    EXPECT_WIN32_FAIL(CryptSetHashParam(h, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&custom), 0), NTE_BAD_DATA);
    CryptDestroyHash(h);
    CryptDestroyKey(key);
}

TEST_F(CryptoTest, DeriveKeyFollowsTheDocumentedDerivation) {
    // Returns the hash value and the derived key's bytes for comparison. The key length in bits
    // goes into the upper 16 bits of the flags, and CRYPT_EXPORTABLE is needed to read the key
    // back. The export's first 12 bytes, header and length, are cut off.
    auto derive = [&](ALG_ID hashAlg, ALG_ID keyAlg, DWORD bits) {
        HCRYPTHASH h = 0;
        EXPECT_WIN32_OK(CryptCreateHash(m_prov, hashAlg, 0, 0, &h));
        EXPECT_WIN32_OK(CryptHashData(h, reinterpret_cast<const BYTE*>("secret"), 6, 0));
        HCRYPTKEY k = 0;
        EXPECT_WIN32_OK(CryptDeriveKey(m_prov, keyAlg, h, (bits << 16) | CRYPT_EXPORTABLE, &k));
        std::vector<BYTE> hash = Value(h);
        CryptDestroyHash(h);
        DWORD len = 0;
        EXPECT_WIN32_OK(CryptExportKey(k, 0, PLAINTEXTKEYBLOB, 0, nullptr, &len));
        std::vector<BYTE> blob(len);
        EXPECT_WIN32_OK(CryptExportKey(k, 0, PLAINTEXTKEYBLOB, 0, blob.data(), &len));
        CryptDestroyKey(k);
        return std::make_pair(
            hash, std::vector<BYTE>(blob.begin() + sizeof(BLOBHEADER) + sizeof(DWORD), blob.end()));
    };
    // A key no longer than the hash is its first bytes.
    auto [md5, rc4] = derive(CALG_MD5, CALG_RC4, 128);
    EXPECT_EQ(rc4, md5);
    auto [md5b, short40] = derive(CALG_MD5, CALG_RC4, 40);
    EXPECT_EQ(short40, std::vector<BYTE>(md5b.begin(), md5b.begin() + 5));
    // A longer one comes from hashing the value under the 0x36 and 0x5C pads.
    auto [sha1, aes] = derive(CALG_SHA1, CALG_AES_256, 256);
    ASSERT_EQ(aes.size(), 32u);
    std::vector<BYTE> expected;
    for (BYTE pad : {BYTE{0x36}, BYTE{0x5C}}) {
        BYTE block[64];
        std::memset(block, pad, sizeof block);
        // The hash changes just the first 20 bytes of the 64-byte block, and the other 44 keep the
        // pad value.
        for (size_t i = 0; i < sha1.size(); ++i) block[i] ^= sha1[i];
        HCRYPTHASH h = 0;
        ASSERT_WIN32_OK(CryptCreateHash(m_prov, CALG_SHA1, 0, 0, &h));
        ASSERT_WIN32_OK(CryptHashData(h, block, sizeof block, 0));
        std::vector<BYTE> part = Value(h);
        expected.insert(expected.end(), part.begin(), part.end());
        CryptDestroyHash(h);
    }
    // The two digests, 0x36 first, make 40 bytes together. The key is the first 32, so the last 8
    // are dropped.
    expected.resize(32);
    EXPECT_EQ(aes, expected);

    // A derived key keys an HMAC like the same bytes imported.
    HCRYPTHASH h = 0;
    ASSERT_WIN32_OK(CryptCreateHash(m_prov, CALG_SHA_256, 0, 0, &h));
    ASSERT_WIN32_OK(CryptHashData(h, reinterpret_cast<const BYTE*>("secret"), 6, 0));
    HCRYPTKEY derived = 0;
    // Made without CRYPT_EXPORTABLE, so its bytes cannot be read back, as the refused export below
    // confirms. The same 16 bytes are taken from the front of the hash value instead.
    ASSERT_WIN32_OK(CryptDeriveKey(m_prov, CALG_RC4, h, 128 << 16, &derived));
    std::vector<BYTE> bytes = Value(h);
    bytes.resize(16);
    HCRYPTKEY imported = ImportHmacKey(bytes);
    EXPECT_EQ(Hmac(derived, CALG_SHA_512, "payload"), Hmac(imported, CALG_SHA_512, "payload"));
    DWORD len = 0;
    EXPECT_WIN32_FAIL(CryptExportKey(derived, 0, PLAINTEXTKEYBLOB, 0, nullptr, &len), NTE_BAD_KEY_STATE);
    // CALG_SHA1 names a hash and not a cipher, so no key can be derived for it.
    EXPECT_WIN32_FAIL(CryptDeriveKey(m_prov, CALG_SHA1, h, 0, &derived), NTE_BAD_ALGID);
    CryptDestroyHash(h);
    CryptDestroyKey(derived);
    CryptDestroyKey(imported);
}

TEST_F(CryptoTest, ProvidersKeysetsAndBadInput) {
    // Follows one named keyset through its life: missing, created, refused a second creation,
    // opened, deleted, and missing again. The order is needed, because each step depends on the
    // state the one before it left.
    HCRYPTPROV p = 0;
    EXPECT_WIN32_FAIL(CryptAcquireContextW(&p, u"kav-test", nullptr, PROV_RSA_FULL, 0), NTE_BAD_KEYSET);
    ASSERT_WIN32_OK(CryptAcquireContextW(&p, u"kav-test", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(p, 0);
    EXPECT_WIN32_FAIL(CryptAcquireContextW(&p, u"kav-test", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET),
                      NTE_EXISTS);
    ASSERT_WIN32_OK(CryptAcquireContextW(&p, u"kav-test", nullptr, PROV_RSA_FULL, 0));
    CryptReleaseContext(p, 0);
    // Deleting a keyset yields no usable context in p, which is why no release follows this call,
    // unlike the others.
    ASSERT_WIN32_OK(CryptAcquireContextW(&p, u"kav-test", nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_WIN32_FAIL(CryptAcquireContextW(&p, u"kav-test", nullptr, PROV_RSA_FULL, 0), NTE_BAD_KEYSET);
    EXPECT_WIN32_FAIL(CryptAcquireContextW(&p, nullptr, nullptr, 999, CRYPT_VERIFYCONTEXT),
                      NTE_BAD_PROV_TYPE);
    EXPECT_WIN32_FAIL(CryptReleaseContext(12345, 0), NTE_BAD_UID);

    // Both buffers start as zeros, so a generator that wrote nothing would leave them equal and
    // fail the comparison. Two random 32-byte results being equal by chance is out of the question
    // in practice.
    BYTE a[32] = {}, b[32] = {};
    ASSERT_WIN32_OK(CryptGenRandom(m_prov, sizeof a, a));
    ASSERT_WIN32_OK(CryptGenRandom(m_prov, sizeof b, b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_WIN32_FAIL(CryptGenRandom(0, sizeof a, a), NTE_BAD_UID);

    // Key blobs that lie about their size or kind are refused.
    struct {
        BLOBHEADER hdr;
        DWORD size;
        BYTE key[4];
    } blob{{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RC2}, 400, {1, 2, 3, 4}};
    HCRYPTKEY k = 0;
    EXPECT_WIN32_FAIL(CryptImportKey(m_prov, reinterpret_cast<BYTE*>(&blob), sizeof blob, 0, 0, &k),
                      NTE_BAD_DATA);
    // The length is put right first, so the unknown blob type is the one thing left to refuse.
    blob.size = 4;
    blob.hdr.bType = 7;
    EXPECT_WIN32_FAIL(CryptImportKey(m_prov, reinterpret_cast<BYTE*>(&blob), sizeof blob, 0, 0, &k),
                      NTE_BAD_TYPE);
    // Three bytes do not even hold the 8-byte header. The type is still wrong here too, so getting
    // NTE_BAD_DATA shows that the length is checked before the header is read.
    EXPECT_WIN32_FAIL(CryptImportKey(m_prov, reinterpret_cast<BYTE*>(&blob), 3, 0, 0, &k), NTE_BAD_DATA);
}

}  // namespace
