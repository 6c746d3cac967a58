// Helpers for the registry tests: temp folders, the shared fixtures folder, running the
// hivex tools as an independent reader and writer of hive files.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/wintypes.h"

namespace kav::registry::testing {

inline std::filesystem::path SharedDir() {
    if (const char* env = std::getenv("KAV_SHARED_DIR"); env && *env) return env;
    // platform/registry/tests/<file> -> the checkout, then shared/ beside it.
    return std::filesystem::path(__FILE__)
               .parent_path()
               .parent_path()
               .parent_path()
               .parent_path()
               .parent_path() /
           "shared";
}

class CTempDir {
public:
    CTempDir() {
        std::random_device rd;
        m_path = std::filesystem::temp_directory_path() /
                 ("kavreg-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(m_path);
    }
    ~CTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

inline std::vector<BYTE> ReadBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::filesystem::path& file, const std::vector<BYTE>& data) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command and returns its standard output; `status` gets the exit status. The
// output goes through a file: the oracles write a line per call, and through a pipe each line
// would wake this process.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
    char name[] = "/tmp/kavtest-output-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return {};
    close(fd);
    int rc = std::system(("{ " + command + "\n} > '" + name + "'").c_str());
    if (status) *status = rc;
    std::ifstream in(name, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(name);
    return out;
}

inline bool HaveHivex() {
    return std::system("command -v hivexsh >/dev/null 2>&1 && command -v hivexml >/dev/null 2>&1") == 0;
}

// What replaying the logs of the shared dirty hive (transactions_NTUSER.DAT) adds, as hivex and
// libregf count it in the hive with every logged page applied.
constexpr size_t kReplayAddsKeys = 515;
constexpr size_t kReplayAddsValues = 576;

// libregf's command-line tools, a second independent reader.
inline bool HaveRegfTools() {
    return std::system("command -v regfexport >/dev/null 2>&1") == 0;
}

// The real Windows user hive from the shared fixtures, decompressed into `dir`.
inline std::filesystem::path RealNtuserHive(const CTempDir& dir) {
    auto out = dir / "NTUSER.DAT";
    auto src = SharedDir() / "fixtures" / "hives" / "NTUSER.DAT.xz";
    RunCommand("xz -dc '" + src.string() + "' > '" + out.string() + "'");
    return out;
}

inline std::string Utf8(const std::u16string& s) { return kav::Utf16ToUtf8(s); }

}  // namespace kav::registry::testing
