// Host half of the service passwords: the machine's secret key (a file in the machine root,
// readable by its owner only) and AES-256-GCM sealing over OpenSSL, as LSA secrets are kept
// encrypted under a machine key on Windows. The key file goes through the machine's host.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/host.h"
#include "services/internal.h"

namespace kav::services {

namespace {

constexpr size_t kKeyBytes = 32, kIvBytes = 12, kTagBytes = 16;
constexpr size_t kMaxKeyFile = 4096;  // the key is its first 32 bytes; anything this large is not one

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

DWORD HostMachineKey(const std::string& keyFile, std::vector<BYTE>& key) {
    core::IHost& h = core::CurrentHost();
    std::string text;
    int e = core::ReadWholeFile(h, keyFile, text, kMaxKeyFile);
    if (!e) {
        if (text.size() < kKeyBytes) return ERROR_INVALID_DATA;
        key.assign(text.begin(), text.begin() + kKeyBytes);
        return ERROR_SUCCESS;
    }
    if (e == EFBIG) return ERROR_INVALID_DATA;
    if (e != ENOENT) return ERROR_ACCESS_DENIED;
    key.assign(kKeyBytes, 0);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return ERROR_GEN_FAILURE;
    std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    return core::ReplaceFileDurably(h, keyFile, bytes, {}, core::kPrivate) ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
}

DWORD HostSeal(const std::vector<BYTE>& key, const std::vector<BYTE>& plain, std::vector<BYTE>& sealed) {
    sealed.assign(kIvBytes + kTagBytes + plain.size(), 0);
    BYTE* iv = sealed.data();
    BYTE* tag = iv + kIvBytes;
    BYTE* data = tag + kTagBytes;
    if (RAND_bytes(iv, kIvBytes) != 1) return ERROR_GEN_FAILURE;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), data, &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), data + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) != 1)
        return ERROR_GEN_FAILURE;
    return ERROR_SUCCESS;
}

DWORD HostUnseal(const std::vector<BYTE>& key, const std::vector<BYTE>& sealed, std::vector<BYTE>& plain) {
    if (sealed.size() < kIvBytes + kTagBytes) return ERROR_INVALID_DATA;
    const BYTE* iv = sealed.data();
    const BYTE* tag = iv + kIvBytes;
    const BYTE* data = tag + kTagBytes;
    size_t size = sealed.size() - kIvBytes - kTagBytes;
    plain.assign(size, 0);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &n, data, static_cast<int>(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, const_cast<BYTE*>(tag)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &n) != 1)
        return ERROR_INVALID_DATA;  // damaged, or sealed under another machine's key
    return ERROR_SUCCESS;
}

}  // namespace kav::services
