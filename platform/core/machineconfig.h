// The machine's configuration: "<root>/machine.ini", UTF-8, [section] and key=value lines.
// The core reads [machine]; other areas keep their own sections ([drives], [shares],
// [directory], [wmi], ...). Keys compare without case; order is kept when saved.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/wintypes.h"

namespace kav::core {

// A clock set a year wrong is as skewed as any test needs; more is a typing mistake.
constexpr long long kMaxClockOffsetMinutes = 366LL * 24 * 60;

// The processor architecture the machine reports ([machine] Architecture=x64|x86): an x64 machine
// keeps 32-bit programs in a folder of their own beside the native program files folder; an x86
// machine has the one folder only.
enum class MachineArchitecture { X64, X86 };

// A system folder is joined with the names Windows keeps below it (the system profile's AppData
// folders below System32, Common Files); a longer configured path would push those past MAX_PATH.
constexpr size_t kMaxSystemFolderChars = 120;

class CMachineConfig {
public:
    // Missing file: empty config. Returns a Win32 code.
    DWORD Load(const std::filesystem::path& file);
    // Why this text cannot configure a machine (a line that is no INI line, a [machine] value out
    // of range, no [machine] section), naming the line or key; empty when it can.
    std::string Problem() const;
    // The first line Parse could not read (not a [section], key=value, comment or blank); empty when none.
    std::string SyntaxProblem() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_syntaxProblem;
    }
    DWORD Save(const std::filesystem::path& file) const;
    void Parse(const std::string& text);
    std::string Text() const;

    std::string Get(const std::string& section, const std::string& key, const std::string& def = "") const;
    std::u16string GetW(const std::string& section, const std::string& key, const std::u16string& def = u"") const;
    DWORD GetDword(const std::string& section, const std::string& key, DWORD def) const;
    bool Has(const std::string& section, const std::string& key) const;
    void Set(const std::string& section, const std::string& key, const std::string& value);
    void Remove(const std::string& section, const std::string& key);
    // key=value pairs of one section, in file order.
    std::vector<std::pair<std::string, std::string>> Section(const std::string& section) const;
    std::vector<std::string> Sections() const;

    // [machine] facts with their defaults (a domain-joined Windows 10 Enterprise workstation).
    std::u16string ComputerName() const { return GetW("machine", "ComputerName", u"PC1"); }
    std::u16string DnsDomain() const { return GetW("machine", "DnsDomain", u""); }
    std::u16string NetbiosDomain() const { return GetW("machine", "NetbiosDomain", u""); }
    DWORD OsMajor() const { return GetDword("machine", "OsMajor", 10); }
    DWORD OsMinor() const { return GetDword("machine", "OsMinor", 0); }
    DWORD OsBuild() const { return GetDword("machine", "OsBuild", 19045); }
    DWORD ServicePackMajor() const { return GetDword("machine", "ServicePackMajor", 0); }
    DWORD ProductType() const { return GetDword("machine", "ProductType", 1); }  // VER_NT_WORKSTATION
    DWORD SuiteMask() const { return GetDword("machine", "SuiteMask", 0x100); }  // VER_SUITE_SINGLEUSERTS
    DWORD ProcessorCount() const { return GetDword("machine", "ProcessorCount", 2); }
    DWORD SystemLocale() const { return GetDword("machine", "SystemLocale", 0x409); }
    DWORD UserLocale() const { return GetDword("machine", "UserLocale", 0x409); }
    // Minutes, Windows sign convention: UTC = local time + bias.
    LONG TimeZoneBias() const { return static_cast<LONG>(GetDword("machine", "TimeZoneBias", 0)); }
    bool VirtualClock() const { return Get("machine", "Clock", "real") == "virtual"; }
    // Minutes the machine's time of day runs ahead of the host's (negative: behind); read at boot.
    long long ClockOffsetMinutes() const;
    MachineArchitecture Architecture() const;
    // Where the machine keeps Windows and programs ([machine] WindowsFolder, ProgramFilesFolder,
    // ProgramFilesX86Folder), as "X:\name" without a trailing separator. A value boot would refuse
    // (Problem) gives the default. ProgramFilesX86Folder is empty on an x86 machine.
    std::u16string WindowsFolder() const;
    std::u16string SystemFolder() const { return WindowsFolder() + u"\\system32"; }
    std::u16string ProgramFilesFolder() const;
    std::u16string ProgramFilesX86Folder() const;
    // The system's product UUID ([machine] ProductUuid, WMI Win32_ComputerSystemProduct.UUID), as
    // configured, shaped or not: firmware reports whatever it holds. Without the key, a UUID
    // derived from the computer name, so each machine has its own and keeps it.
    std::u16string ProductUuid() const;

private:
    // The architecture and system folder keys: what Problem says of them, or "".
    std::string FolderProblem() const;

    struct Entry {
        std::string section, key, value;
    };
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;
    std::vector<std::string> m_sectionOrder;
    std::string m_syntaxProblem;  // the first line Parse could not read
};

// A whole-string number: decimal, or hexadecimal after 0x; an optional '-' when `allowNegative`.
// False on anything else (empty, trailing text, beyond 64 bits).
bool ParseConfigNumber(const std::string& text, bool allowNegative, long long& out);
// The same without a sign, at most `max` (the full 64-bit range allowed).
bool ParseUnsignedNumber(const std::string& text, unsigned long long max, unsigned long long& out);

}  // namespace kav::core
