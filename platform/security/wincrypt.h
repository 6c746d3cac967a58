// The CryptoAPI subset of the platform: providers, random numbers, hashes (MD5, SHA-1, SHA-2),
// HMAC, key derivation from a hash and plaintext key import/export. Implemented over OpenSSL's
// libcrypto; errors are the NTE_* codes through SetLastError.
#pragma once

#include "core/wintypes.h"

// Handles are opaque integers as wide as a pointer, so they must not be stored in a DWORD in a
// 64-bit build. In CryptCreateHash an hKey of 0 means that no key is used.
typedef ULONG_PTR HCRYPTPROV, HCRYPTKEY, HCRYPTHASH;
typedef unsigned int ALG_ID;

// As HRESULT these values are negative, while GetLastError returns an unsigned DWORD; cast one
// side when comparing them.
#define NTE_BAD_UID ((HRESULT)0x80090001L)
#define NTE_BAD_HASH ((HRESULT)0x80090002L)
#define NTE_BAD_KEY ((HRESULT)0x80090003L)
#define NTE_BAD_LEN ((HRESULT)0x80090004L)
#define NTE_BAD_DATA ((HRESULT)0x80090005L)
#define NTE_BAD_FLAGS ((HRESULT)0x80090009L)
#define NTE_BAD_ALGID ((HRESULT)0x80090008L)
#define NTE_BAD_HASH_STATE ((HRESULT)0x8009000CL)
#define NTE_BAD_TYPE ((HRESULT)0x8009000AL)
#define NTE_BAD_VER ((HRESULT)0x80090007L)
#define NTE_NO_MEMORY ((HRESULT)0x8009000EL)
#define NTE_EXISTS ((HRESULT)0x8009000FL)
#define NTE_BAD_PROV_TYPE ((HRESULT)0x80090014L)
#define NTE_BAD_KEYSET ((HRESULT)0x80090016L)
#define NTE_BAD_KEY_STATE ((HRESULT)0x8009000BL)

#define PROV_RSA_FULL 1
#define PROV_RSA_AES 24
// Occupies the top four bits, so it can be combined with the small flags below: with CRYPT_SILENT
// it gives 0xF0000040.
#define CRYPT_VERIFYCONTEXT 0xF0000000
#define CRYPT_NEWKEYSET 0x00000008
#define CRYPT_DELETEKEYSET 0x00000010
#define CRYPT_MACHINE_KEYSET 0x00000020
#define CRYPT_SILENT 0x00000040

// An ALG_ID carries its class from bit 13 up, so a shift tells hashes from ciphers: CALG_MD5 is
// 0x8000 + 3 and 0x8003 >> 13 is 4, while CALG_AES_128 gives 0x660e >> 13 = 3.
#define ALG_CLASS_HASH (4 << 13)
#define ALG_CLASS_DATA_ENCRYPT (3 << 13)
#define CALG_MD5 0x00008003
#define CALG_SHA1 0x00008004
#define CALG_SHA 0x00008004
// Belongs to the hash class but needs a key when created, and HP_HMAC_INFO to name the hash
// beneath it.
#define CALG_HMAC 0x00008009
#define CALG_SHA_256 0x0000800c
#define CALG_SHA_384 0x0000800d
#define CALG_SHA_512 0x0000800e
#define CALG_RC2 0x00006602
#define CALG_RC4 0x00006801
#define CALG_DES 0x00006601
#define CALG_3DES 0x00006603
#define CALG_AES_128 0x0000660e
#define CALG_AES_192 0x0000660f
#define CALG_AES_256 0x00006610

#define HP_ALGID 0x0001
#define HP_HASHVAL 0x0002
#define HP_HASHSIZE 0x0004
#define HP_HMAC_INFO 0x0005
#define KP_ALGID 7
#define KP_KEYLEN 9

#define CRYPT_EXPORTABLE 0x00000001
#define CRYPT_NO_SALT 0x00000010
#define CRYPT_IPSEC_HMAC_KEY 0x00000100

#define PLAINTEXTKEYBLOB 0x8
#define CUR_BLOB_VERSION 2

// The 8-byte header at the front of a key blob. In a PLAINTEXTKEYBLOB a DWORD with the key length
// in bytes and the key itself follow, so an AES-128 key takes 8 + 4 + 16 = 28 bytes.
typedef struct _PUBLICKEYSTRUC {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

// HashAlgid names the underlying hash, for example CALG_SHA_256. The structure holds pointers, so
// its size differs between 32-bit and 64-bit builds.
typedef struct _HMAC_Info {
    ALG_ID HashAlgid;
    BYTE* pbInnerString;
    DWORD cbInnerString;
    BYTE* pbOuterString;
    DWORD cbOuterString;
} HMAC_INFO, *PHMAC_INFO;

BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                 DWORD dwProvType, DWORD dwFlags);
BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL WINAPI CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                            HCRYPTHASH* phHash);
BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
// HP_HASHVAL ends the hash: later CryptHashData fails with NTE_BAD_HASH_STATE.
BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                              DWORD dwFlags);
// HP_HMAC_INFO selects the HMAC's hash (standard pads only).
BOOL WINAPI CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
// Since reading HP_HASHVAL ends a hash, a caller that wants an intermediate digest reads it from a
// duplicate and goes on feeding the original.
BOOL WINAPI CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash);
// Key length in bits in the upper 16 bits of dwFlags (0: the algorithm's default).
BOOL WINAPI CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                           HCRYPTKEY* phKey);
BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                           DWORD dwFlags, HCRYPTKEY* phKey);
BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                           DWORD* pdwDataLen);
BOOL WINAPI CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey);
