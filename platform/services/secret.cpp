// Service account passwords as LSA secrets: HKLM\SECURITY\Policy\Secrets\_SC_<name>\CurrVal holds
// the password sealed with the machine's key, never the clear text.
#include <cstring>

#include "core/core.h"
#include "core/kernel.h"
#include "core/strings.h"
#include "registry/registry.h"
#include "services/internal.h"

namespace kav::services {

namespace {

// The service name is appended directly, so KavTestSvc gets the key _SC_KavTestSvc. The sealed
// bytes are the unnamed value of its CurrVal subkey.
constexpr const char16_t* kSecretsKey = u"SECURITY\\Policy\\Secrets\\_SC_";
// A sealed password larger than this is damage: service passwords are short.
constexpr DWORD kMaxSealedBytes = 4096;

// Storing and loading both take the key from secrets.key under the current machine's root, so a
// password opens again only with the key file it was sealed with. Without a current machine there
// is no root to look in, and the call fails.
DWORD MachineKey(std::vector<BYTE>& key) {
    core::CMachine* machine = core::CurrentMachine();
    if (!machine) return ERROR_INVALID_HANDLE;
    return HostMachineKey((machine->Root() / "secrets.key").string(), key);
}

}  // namespace

DWORD StoreServicePassword(const std::u16string& name, const std::u16string& password) {
    // An empty password is kept as no secret, so setting one also removes an older password.
    if (password.empty()) return DeleteServicePassword(name);
    std::vector<BYTE> key, sealed;
    std::vector<BYTE> plain(reinterpret_cast<const BYTE*>(password.data()),
                            reinterpret_cast<const BYTE*>(password.data() + password.size()));
    DWORD rc = MachineKey(key);
    if (rc == ERROR_SUCCESS) rc = HostSeal(key, plain, sealed);
    // Wiped ahead of the check of rc, so the clear copy is also overwritten when the key or the
    // sealing fails.
    std::fill(plain.begin(), plain.end(), 0);
    if (rc != ERROR_SUCCESS) return rc;
    HKEY h = nullptr;
    rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kSecretsKey + name + u"\\CurrVal").c_str(), 0, nullptr, 0,
                         KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExW(h, nullptr, 0, REG_BINARY, sealed.data(), static_cast<DWORD>(sealed.size()));
    RegCloseKey(h);
    return rc;
}

DWORD LoadServicePassword(const std::u16string& name, std::u16string& password) {
    // Cleared first, so a failed load never leaves the caller with an earlier password.
    password.clear();
    std::vector<BYTE> sealed(kMaxSealedBytes);
    DWORD size = kMaxSealedBytes;
    DWORD rc = RegGetValueW(HKEY_LOCAL_MACHINE, (kSecretsKey + name + u"\\CurrVal").c_str(), nullptr,
                            RRF_RT_REG_BINARY, nullptr, sealed.data(), &size);
    // The value did not fit in 4096 bytes, which is reported as damage and not retried with a
    // larger buffer.
    if (rc == ERROR_MORE_DATA) return ERROR_INVALID_DATA;
    if (rc != ERROR_SUCCESS) return rc;
    sealed.resize(size);
    std::vector<BYTE> key, plain;
    rc = MachineKey(key);
    if (rc == ERROR_SUCCESS) rc = HostUnseal(key, sealed, plain);
    if (rc != ERROR_SUCCESS) return rc;
    // UTF-16 needs an even byte count: 18 bytes give 9 characters, 17 can't be a password.
    if (plain.size() % sizeof(char16_t)) return ERROR_INVALID_DATA;
    password.assign(reinterpret_cast<const char16_t*>(plain.data()), plain.size() / sizeof(char16_t));
    std::fill(plain.begin(), plain.end(), 0);
    return ERROR_SUCCESS;
}

DWORD DeleteServicePassword(const std::u16string& name) {
    LSTATUS rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kSecretsKey + name).c_str());
    if (rc == ERROR_SUCCESS) rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kSecretsKey + name).c_str());
    // A key that is already gone counts as deleted, so services without a password need no special
    // case.
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

}  // namespace kav::services
