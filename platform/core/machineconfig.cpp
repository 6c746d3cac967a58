// The machine configuration file: a small INI reader/writer for "<root>/machine.ini".
#include "core/machineconfig.h"

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "core/host.h"
#include "core/internal.h"

namespace kav::core {

namespace {
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
}  // namespace

// A configuration file is a few kilobytes; the cap keeps a stray huge file from being read whole.
constexpr size_t kMaxConfigBytes = 16u << 20;

DWORD CMachineConfig::Load(const std::filesystem::path& file) {
    std::string text;
    int e = ReadWholeFile(CurrentHost(), file.string(), text, kMaxConfigBytes);
    if (e == ENOENT) return ERROR_SUCCESS;
    if (e) return e == EFBIG ? ERROR_INVALID_DATA : ERROR_ACCESS_DENIED;
    Parse(text);
    return ERROR_SUCCESS;
}

DWORD CMachineConfig::Save(const std::filesystem::path& file) const {
    int e = ReplaceFileDurably(CurrentHost(), file.string(), Text());
    if (!e) return ERROR_SUCCESS;
    return e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED : e == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
}

void CMachineConfig::Parse(const std::string& text) {
    std::lock_guard<std::mutex> g(m_lock);
    m_entries.clear();
    m_sectionOrder.clear();
    std::string section;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t.front() == '[' && t.back() == ']') {
            section = Lower(Trim(t.substr(1, t.size() - 2)));
            if (std::find(m_sectionOrder.begin(), m_sectionOrder.end(), section) == m_sectionOrder.end())
                m_sectionOrder.push_back(section);
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        m_entries.push_back({section, Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))});
    }
}

std::string CMachineConfig::Text() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::string out;
    for (const auto& sec : m_sectionOrder) {
        out += "[" + sec + "]\n";
        for (const auto& e : m_entries)
            if (e.section == sec) out += e.key + "=" + e.value + "\n";
        out += "\n";
    }
    return out;
}

std::string CMachineConfig::Get(const std::string& section, const std::string& key, const std::string& def) const {
    std::lock_guard<std::mutex> g(m_lock);
    std::string s = Lower(section), k = Lower(key);
    for (const auto& e : m_entries)
        if (e.section == s && Lower(e.key) == k) return e.value;
    return def;
}

std::u16string CMachineConfig::GetW(const std::string& section, const std::string& key,
                                    const std::u16string& def) const {
    if (!Has(section, key)) return def;
    return Utf8To16(Get(section, key));
}

DWORD CMachineConfig::GetDword(const std::string& section, const std::string& key, DWORD def) const {
    std::string v = Get(section, key);
    if (v.empty()) return def;
    try {
        size_t used = 0;
        long long n = std::stoll(v, &used, 0);
        return static_cast<DWORD>(n);
    } catch (...) {
        return def;
    }
}

bool CMachineConfig::Has(const std::string& section, const std::string& key) const {
    std::lock_guard<std::mutex> g(m_lock);
    std::string s = Lower(section), k = Lower(key);
    for (const auto& e : m_entries)
        if (e.section == s && Lower(e.key) == k) return true;
    return false;
}

void CMachineConfig::Set(const std::string& section, const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> g(m_lock);
    std::string s = Lower(section), k = Lower(key);
    for (auto& e : m_entries)
        if (e.section == s && Lower(e.key) == k) {
            e.value = value;
            return;
        }
    if (std::find(m_sectionOrder.begin(), m_sectionOrder.end(), s) == m_sectionOrder.end()) m_sectionOrder.push_back(s);
    m_entries.push_back({s, key, value});
}

void CMachineConfig::Remove(const std::string& section, const std::string& key) {
    std::lock_guard<std::mutex> g(m_lock);
    std::string s = Lower(section), k = Lower(key);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [&](const Entry& e) { return e.section == s && Lower(e.key) == k; }),
                    m_entries.end());
}

std::vector<std::pair<std::string, std::string>> CMachineConfig::Section(const std::string& section) const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::pair<std::string, std::string>> out;
    std::string s = Lower(section);
    for (const auto& e : m_entries)
        if (e.section == s) out.emplace_back(e.key, e.value);
    return out;
}

std::vector<std::string> CMachineConfig::Sections() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_sectionOrder;
}

}  // namespace kav::core
