// CryptoAPI over OpenSSL's libcrypto: providers (key containers live in memory per process),
// random numbers, streaming hashes and HMAC, CryptDeriveKey's documented derivation, and
// plaintext key blobs. Handles are checked against the live set before use.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/lasterror.h"
#include "security/wincrypt.h"

namespace {

struct Provider {
    std::u16string container;
};
struct Key {
    ALG_ID alg = 0;
    std::vector<BYTE> bytes;
    bool exportable = false;
};
// A hash's state is its own: `lock` guards every field below but `alg` and `origin` (fixed when
// the hash is made), so two threads signing with hashes of their own never wait on each other,
// and a handle's call holds the hash alive (its shared owner) while a destroy from another thread
// takes it out of the live set.
struct Hash {
    std::mutex lock;
    ALG_ID alg = 0;         // CALG_HMAC or a digest
    ALG_ID hmacDigest = 0;  // HMAC: chosen by HP_HMAC_INFO
    std::vector<BYTE> key;  // HMAC key
    EVP_MD_CTX* md = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    bool finished = false;
    bool fed = false;  // data hashed since the HMAC was keyed
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned valueBytes = 0;
    // Copy reuse (below): the hash this one was copied from, and the context of a destroyed copy
    // kept for the next copy.
    std::weak_ptr<Hash> origin;
    EVP_MAC_CTX* spare = nullptr;
    ~Hash() {
        EVP_MD_CTX_free(md);
        EVP_MAC_CTX_free(mac);
        EVP_MAC_CTX_free(spare);
    }
};

// g_lock guards the live sets and the key containers, never a hash's state; it is not held with
// a hash's lock, so neither waits for the other.
std::mutex g_lock;
std::set<Provider*> g_providers;
std::set<Key*> g_keys;
std::map<Hash*, std::shared_ptr<Hash>> g_hashes;
std::set<std::u16string> g_containers;  // created key containers

// CryptoAPI leaves its status, an HRESULT (NTE_...), as the thread's last error.
BOOL FailStatus(HRESULT status) {
    return kav::core::Fail(static_cast<DWORD>(status));
}

template <class T>
T* Live(std::set<T*>& set, ULONG_PTR h) {
    auto* p = reinterpret_cast<T*>(h);
    return set.count(p) ? p : nullptr;
}

const EVP_MD* Digest(ALG_ID alg) {
    switch (alg) {
        case CALG_MD5:
            return EVP_md5();
        case CALG_SHA1:
            return EVP_sha1();
        case CALG_SHA_256:
            return EVP_sha256();
        case CALG_SHA_384:
            return EVP_sha384();
        case CALG_SHA_512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

// Default key lengths in bits, as the enhanced provider gives them.
DWORD DefaultKeyBits(ALG_ID alg) {
    switch (alg) {
        case CALG_RC2:
        case CALG_RC4:
        case CALG_AES_128:
            return 128;
        case CALG_AES_192:
        case CALG_3DES:
            return 192;
        case CALG_AES_256:
            return 256;
        case CALG_DES:
            return 64;
        default:
            return 0;
    }
}

bool Finish(Hash& h) {
    if (h.finished) return true;
    if (h.mac) {
        size_t n = 0;
        if (EVP_MAC_final(h.mac, h.value, &n, sizeof h.value) != 1) return false;
        h.valueBytes = static_cast<unsigned>(n);
    } else {
        if (!h.md || EVP_DigestFinal_ex(h.md, h.value, &h.valueBytes) != 1) return false;
    }
    h.finished = true;
    return true;
}

// A fetch looks the algorithm up in the provider's tables; one serves every hash of the process
// (a fetched algorithm may be shared between threads), as a stub or a signed file each takes one.
EVP_MAC* HmacAlgorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

bool StartMac(Hash& h, ALG_ID digest) {
    const EVP_MD* md = Digest(digest);
    if (!md) return false;
    EVP_MAC* mac = HmacAlgorithm();
    if (!mac) return false;
    h.mac = EVP_MAC_CTX_new(mac);
    if (!h.mac) return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end()};
    static const unsigned char kEmpty[1] = {0};
    if (EVP_MAC_init(h.mac, h.key.empty() ? kEmpty : h.key.data(), h.key.size(), params) != 1) return false;
    h.hmacDigest = digest;
    return true;
}

// A signer keeps one keyed HMAC and hashes each text in a copy of it, destroyed once its value is
// read: a stub signed per file of a streamed profile. Duplicating the library's MAC context
// allocates and copies its three digest states and the key, and freeing it cleanses and frees
// them again, which cost a third of a stub's signing. So a destroyed copy gives its context back
// to the hash it was copied from, and the next copy of that hash, while it is still as its key
// left it, takes the context and re-initialises it, which the library does from its own keyed
// inner state without the key: the copy gets exactly what a duplicate would have. Only such a
// hash (keyed, nothing hashed since) is copied this way; any other is duplicated. Under from.lock;
// the caller re-initialises the context it gets (ReadyContext) after letting the lock go.
EVP_MAC_CTX* TakeSpare(Hash& from) {
    if (!from.spare || !from.mac || from.fed || from.finished) return nullptr;
    return std::exchange(from.spare, nullptr);
}

EVP_MAC_CTX* ReadyContext(EVP_MAC_CTX* ctx) {
    if (!ctx || EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1) return ctx;
    EVP_MAC_CTX_free(ctx);
    return nullptr;
}

// The context of a copy being destroyed (no longer live, no other caller), back to the hash it
// was copied from while that hash lives and keeps no context yet. Takes the origin's lock.
void GiveBackContext(Hash& copy) {
    if (!copy.mac) return;
    std::shared_ptr<Hash> origin = copy.origin.lock();
    if (!origin) return;
    std::lock_guard<std::mutex> g(origin->lock);
    if (origin->spare) return;
    origin->spare = std::exchange(copy.mac, nullptr);
}

// The hash behind a handle, held for the call; null when the handle is not a live hash.
std::shared_ptr<Hash> LiveHash(HCRYPTHASH handle) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_hashes.find(reinterpret_cast<Hash*>(handle));
    return it == g_hashes.end() ? nullptr : it->second;
}

HCRYPTHASH Keep(std::shared_ptr<Hash> h) {
    auto handle = reinterpret_cast<HCRYPTHASH>(h.get());
    std::lock_guard<std::mutex> g(g_lock);
    g_hashes.emplace(h.get(), std::move(h));
    return handle;
}

// Copies a parameter out with the CryptoAPI size protocol.
BOOL Out(const void* data, DWORD size, BYTE* pbData, DWORD* pdwDataLen) {
    if (!pdwDataLen) return FailStatus(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    if (!pbData) {
        *pdwDataLen = size;
        return TRUE;
    }
    if (*pdwDataLen < size) {
        *pdwDataLen = size;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(pbData, data, size);
    *pdwDataLen = size;
    return TRUE;
}

}  // namespace

BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR container, LPCWSTR, DWORD type, DWORD flags) {
    if (!phProv) return FailStatus(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    *phProv = 0;
    if (type != PROV_RSA_FULL && type != PROV_RSA_AES) return FailStatus(NTE_BAD_PROV_TYPE);
    const DWORD known =
        CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
    if (flags & ~known) return FailStatus(NTE_BAD_FLAGS);
    std::u16string name = container ? container : u"";
    if (flags & CRYPT_MACHINE_KEYSET) name = u"machine\\" + name;
    std::lock_guard<std::mutex> g(g_lock);
    if ((flags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT) {
        if (flags & CRYPT_DELETEKEYSET) {
            if (!g_containers.erase(name)) return FailStatus(NTE_BAD_KEYSET);
            return TRUE;
        }
        if (flags & CRYPT_NEWKEYSET) {
            if (!g_containers.insert(name).second) return FailStatus(NTE_EXISTS);
        } else if (!g_containers.count(name)) {
            return FailStatus(NTE_BAD_KEYSET);
        }
    }
    auto* p = new Provider{name};
    g_providers.insert(p);
    *phProv = reinterpret_cast<HCRYPTPROV>(p);
    return TRUE;
}

BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD flags) {
    std::lock_guard<std::mutex> g(g_lock);
    Provider* p = Live(g_providers, hProv);
    if (!p) return FailStatus(NTE_BAD_UID);
    if (flags) return FailStatus(NTE_BAD_FLAGS);
    g_providers.erase(p);
    delete p;
    return TRUE;
}

BOOL WINAPI CryptGenRandom(HCRYPTPROV hProv, DWORD len, BYTE* buf) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!Live(g_providers, hProv)) return FailStatus(NTE_BAD_UID);
    }
    if (!buf && len) return FailStatus(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    if (len && RAND_bytes(buf, static_cast<int>(len)) != 1) return FailStatus(NTE_BAD_DATA);
    return TRUE;
}

BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID alg, HCRYPTKEY hKey, DWORD flags, HCRYPTHASH* phHash) {
    if (!phHash) return FailStatus(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    auto h = std::make_shared<Hash>();
    h->alg = alg;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!Live(g_providers, hProv)) return FailStatus(NTE_BAD_UID);
        if (flags) return FailStatus(NTE_BAD_FLAGS);
        if (alg == CALG_HMAC) {
            Key* k = Live(g_keys, hKey);
            if (!k) return FailStatus(NTE_BAD_KEY);
            h->key = k->bytes;  // the digest comes with HP_HMAC_INFO
        }
    }
    if (alg != CALG_HMAC) {
        const EVP_MD* md = Digest(alg);
        if (!md) return FailStatus(NTE_BAD_ALGID);
        if (hKey) return FailStatus(NTE_BAD_KEY);
        h->md = EVP_MD_CTX_new();
        if (!h->md || EVP_DigestInit_ex(h->md, md, nullptr) != 1) return FailStatus(NTE_NO_MEMORY);
    }
    *phHash = Keep(std::move(h));
    return TRUE;
}

BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* data, DWORD len, DWORD flags) {
    std::shared_ptr<Hash> h = LiveHash(hHash);
    if (!h) return FailStatus(NTE_BAD_HASH);
    if (flags) return FailStatus(NTE_BAD_FLAGS);
    if (!data && len) return FailStatus(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    std::lock_guard<std::mutex> g(h->lock);
    if (h->finished || (h->alg == CALG_HMAC && !h->mac)) return FailStatus(NTE_BAD_HASH_STATE);
    if (len) h->fed = true;
    int ok = h->mac ? EVP_MAC_update(h->mac, data, len) : EVP_DigestUpdate(h->md, data, len);
    return ok == 1 ? TRUE : FailStatus(NTE_BAD_DATA);
}

BOOL WINAPI CryptSetHashParam(HCRYPTHASH hHash, DWORD param, const BYTE* data, DWORD flags) {
    std::shared_ptr<Hash> h = LiveHash(hHash);
    if (!h) return FailStatus(NTE_BAD_HASH);
    if (!data) return FailStatus(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    if (param != HP_HMAC_INFO || h->alg != CALG_HMAC) return FailStatus(NTE_BAD_TYPE);
    std::lock_guard<std::mutex> g(h->lock);
    if (h->mac || h->finished) return FailStatus(NTE_BAD_HASH_STATE);
    const auto* info = reinterpret_cast<const HMAC_INFO*>(data);
    // Only the standard pads: a caller's own inner and outer strings are refused, not ignored.
    if (info->cbInnerString || info->cbOuterString) return FailStatus(NTE_BAD_DATA);
    if (!Digest(info->HashAlgid)) return FailStatus(NTE_BAD_ALGID);
    return StartMac(*h, info->HashAlgid) ? TRUE : FailStatus(NTE_NO_MEMORY);
}

BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
    std::shared_ptr<Hash> h = LiveHash(hHash);
    if (!h) return FailStatus(NTE_BAD_HASH);
    if (flags) return FailStatus(NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> g(h->lock);
    ALG_ID digest = h->alg == CALG_HMAC ? h->hmacDigest : h->alg;
    switch (param) {
        case HP_ALGID:
            return Out(&h->alg, sizeof(ALG_ID), data, len);
        case HP_HASHSIZE: {
            if (!Digest(digest)) return FailStatus(NTE_BAD_HASH_STATE);
            DWORD size = static_cast<DWORD>(EVP_MD_get_size(Digest(digest)));
            return Out(&size, sizeof size, data, len);
        }
        case HP_HASHVAL: {
            if (!Digest(digest)) return FailStatus(NTE_BAD_HASH_STATE);
            DWORD size = static_cast<DWORD>(EVP_MD_get_size(Digest(digest)));
            // A size query leaves the hash open; fetching the value closes it.
            if (!data) return Out(nullptr, size, nullptr, len);
            if (!len) return FailStatus(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
            if (*len < size) {
                *len = size;
                SetLastError(ERROR_MORE_DATA);
                return FALSE;
            }
            if (!Finish(*h)) return FailStatus(NTE_BAD_HASH_STATE);
            return Out(h->value, h->valueBytes, data, len);
        }
        default:
            return FailStatus(NTE_BAD_TYPE);
    }
}

BOOL WINAPI CryptDuplicateHash(HCRYPTHASH hHash, DWORD* reserved, DWORD flags, HCRYPTHASH* phHash) {
    if (!phHash || reserved || flags) return FailStatus(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    std::shared_ptr<Hash> h = LiveHash(hHash);
    if (!h) return FailStatus(NTE_BAD_HASH);
    auto copy = std::make_shared<Hash>();
    copy->alg = h->alg;
    copy->origin = h;
    EVP_MAC_CTX* spare = nullptr;
    {
        std::lock_guard<std::mutex> g(h->lock);
        copy->hmacDigest = h->hmacDigest;
        if (!h->mac) copy->key = h->key;  // a keyed MAC context carries its key
        copy->finished = h->finished;
        copy->fed = h->fed;
        std::memcpy(copy->value, h->value, h->valueBytes);
        copy->valueBytes = h->valueBytes;
        if (h->md) {
            copy->md = EVP_MD_CTX_new();
            if (!copy->md || EVP_MD_CTX_copy_ex(copy->md, h->md) != 1) return FailStatus(NTE_NO_MEMORY);
        }
        if (h->mac && !(spare = TakeSpare(*h)) && !(copy->mac = EVP_MAC_CTX_dup(h->mac)))
            return FailStatus(NTE_NO_MEMORY);
    }
    if (spare && !(copy->mac = ReadyContext(spare))) {
        std::lock_guard<std::mutex> g(h->lock);
        if (!(copy->mac = EVP_MAC_CTX_dup(h->mac))) return FailStatus(NTE_NO_MEMORY);
    }
    *phHash = Keep(std::move(copy));
    return TRUE;
}

BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash) {
    std::shared_ptr<Hash> h;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_hashes.find(reinterpret_cast<Hash*>(hHash));
        if (it == g_hashes.end()) return FailStatus(NTE_BAD_HASH);
        h = std::move(it->second);
        g_hashes.erase(it);
    }
    // A call of another thread may still hold it; the context goes back only when none does.
    if (h.use_count() == 1) GiveBackContext(*h);
    return TRUE;
}

BOOL WINAPI CryptDeriveKey(HCRYPTPROV hProv, ALG_ID alg, HCRYPTHASH hBase, DWORD flags, HCRYPTKEY* phKey) {
    if (!phKey) return FailStatus(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    std::shared_ptr<Hash> h;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!Live(g_providers, hProv)) return FailStatus(NTE_BAD_UID);
        auto it = g_hashes.find(reinterpret_cast<Hash*>(hBase));
        if (it != g_hashes.end()) h = it->second;
    }
    if (!h || h->alg == CALG_HMAC) return FailStatus(NTE_BAD_HASH);
    DWORD bits = flags >> 16 ? flags >> 16 : DefaultKeyBits(alg);
    if (!DefaultKeyBits(alg)) return FailStatus(NTE_BAD_ALGID);
    if (bits % 8 || bits < 40 || bits > 256) return FailStatus(NTE_BAD_FLAGS);
    const size_t need = bits / 8;
    std::vector<BYTE> key;
    {
        std::lock_guard<std::mutex> g(h->lock);
        if (!Finish(*h)) return FailStatus(NTE_BAD_HASH_STATE);
        const BYTE* value = h->value;
        const size_t valueBytes = h->valueBytes;
        if (need <= valueBytes) {
            key.assign(value, value + need);
        } else {
            // Longer keys: the hash of (0x36-pad ^ value) followed by the hash of (0x5C-pad ^ value).
            const EVP_MD* md = Digest(h->alg);
            for (BYTE pad : {BYTE{0x36}, BYTE{0x5C}}) {
                BYTE block[64];
                std::memset(block, pad, sizeof block);
                for (size_t i = 0; i < valueBytes && i < sizeof block; ++i) block[i] ^= value[i];
                unsigned char out[EVP_MAX_MD_SIZE];
                unsigned int n = 0;
                EVP_Digest(block, sizeof block, out, &n, md, nullptr);
                key.insert(key.end(), out, out + n);
            }
            key.resize(need);
        }
    }
    std::lock_guard<std::mutex> g(g_lock);
    auto* k = new Key{alg, key, (flags & CRYPT_EXPORTABLE) != 0};
    g_keys.insert(k);
    *phKey = reinterpret_cast<HCRYPTKEY>(k);
    return TRUE;
}

BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* data, DWORD len, HCRYPTKEY hPubKey, DWORD flags,
                           HCRYPTKEY* phKey) {
    if (!phKey || !data) return FailStatus(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    std::lock_guard<std::mutex> g(g_lock);
    if (!Live(g_providers, hProv)) return FailStatus(NTE_BAD_UID);
    if (hPubKey) return FailStatus(NTE_BAD_KEY);
    BLOBHEADER hdr;
    DWORD size;
    if (len < sizeof hdr + sizeof size) return FailStatus(NTE_BAD_DATA);
    std::memcpy(&hdr, data, sizeof hdr);
    std::memcpy(&size, data + sizeof hdr, sizeof size);
    if (hdr.bType != PLAINTEXTKEYBLOB) return FailStatus(NTE_BAD_TYPE);
    if (hdr.bVersion != CUR_BLOB_VERSION) return FailStatus(NTE_BAD_VER);
    if (!DefaultKeyBits(hdr.aiKeyAlg)) return FailStatus(NTE_BAD_ALGID);
    if (size == 0 || size > len - sizeof hdr - sizeof size) return FailStatus(NTE_BAD_DATA);
    // HMAC keys travel as RC2 blobs; only with CRYPT_IPSEC_HMAC_KEY may they be longer than 16 bytes.
    if (size > 16 && hdr.aiKeyAlg == CALG_RC2 && !(flags & CRYPT_IPSEC_HMAC_KEY))
        return FailStatus(NTE_BAD_DATA);
    const BYTE* key = data + sizeof hdr + sizeof size;
    auto* k = new Key{hdr.aiKeyAlg, std::vector<BYTE>(key, key + size), (flags & CRYPT_EXPORTABLE) != 0};
    g_keys.insert(k);
    *phKey = reinterpret_cast<HCRYPTKEY>(k);
    return TRUE;
}

BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD type, DWORD flags, BYTE* data,
                           DWORD* len) {
    std::lock_guard<std::mutex> g(g_lock);
    Key* k = Live(g_keys, hKey);
    if (!k || hExpKey) return FailStatus(NTE_BAD_KEY);
    if (type != PLAINTEXTKEYBLOB) return FailStatus(NTE_BAD_TYPE);
    if (flags) return FailStatus(NTE_BAD_FLAGS);
    if (!k->exportable) return FailStatus(NTE_BAD_KEY_STATE);
    std::vector<BYTE> blob(sizeof(BLOBHEADER) + sizeof(DWORD) + k->bytes.size());
    BLOBHEADER hdr{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, k->alg};
    DWORD size = static_cast<DWORD>(k->bytes.size());
    std::memcpy(blob.data(), &hdr, sizeof hdr);
    std::memcpy(blob.data() + sizeof hdr, &size, sizeof size);
    std::memcpy(blob.data() + sizeof hdr + sizeof size, k->bytes.data(), k->bytes.size());
    return Out(blob.data(), static_cast<DWORD>(blob.size()), data, len);
}

BOOL WINAPI CryptGetKeyParam(HCRYPTKEY hKey, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
    std::lock_guard<std::mutex> g(g_lock);
    Key* k = Live(g_keys, hKey);
    if (!k) return FailStatus(NTE_BAD_KEY);
    if (flags) return FailStatus(NTE_BAD_FLAGS);
    if (param == KP_ALGID) return Out(&k->alg, sizeof(ALG_ID), data, len);
    if (param == KP_KEYLEN) {
        DWORD bits = static_cast<DWORD>(k->bytes.size() * 8);
        return Out(&bits, sizeof bits, data, len);
    }
    return FailStatus(NTE_BAD_TYPE);
}

BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey) {
    std::lock_guard<std::mutex> g(g_lock);
    Key* k = Live(g_keys, hKey);
    if (!k) return FailStatus(NTE_BAD_KEY);
    g_keys.erase(k);
    delete k;
    return TRUE;
}
