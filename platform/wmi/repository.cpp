// The machine's WMI data: namespaces (built in, configured, created at run time and kept in the
// machine configuration), instances of configured classes, and the dynamic classes computed
// from the machine (Win32_Process, Win32_ComputerSystem, Win32_ComputerSystemProduct,
// Win32_OperatingSystem, Win32_Service, Win32_UserProfile).
//
// Configuration, section [wmi]:
//   Available=0                                  WMI cannot be reached at all
//   Namespace=ROOT\Example                       an (empty) namespace; repeatable, or Namespace2=...
//   Instance=ROOT\Example|Example_Info|Key=0;Enabled=true;Name='x'   repeatable, or Instance2=...
//   Win32_ComputerSystem.Model=Virtual Machine   overrides a property of a built-in class
#include "core/core.h"
#include "registry/registry.h"
#include "services/services.h"
#include "wmi/internal.h"

namespace kav::wmi {
namespace {

const char kSection[] = "wmi";
// Each key in this section is a namespace path and its value is "1". Only the key is read back, by
// LoadConfiguration.
const char kCreatedSection[] = "wmi-namespaces";
// Configured instances per machine: keeps a hostile configuration from exhausting memory.
constexpr size_t kMaxConfiguredInstances = 10000;

// The constructor puts these straight into the map without Create, so no parents are filled in: a
// nested entry needs its parent in the list too, as ROOT\RSOP\USER has ROOT\RSOP. SaveNamespaces
// leaves these names out of the configuration.
const char16_t* const kBuiltinNamespaces[] = {u"ROOT",
                                              u"ROOT\\CIMV2",
                                              u"ROOT\\DEFAULT",
                                              u"ROOT\\RSOP",
                                              u"ROOT\\RSOP\\USER",
                                              u"ROOT\\RSOP\\COMPUTER",
                                              u"ROOT\\SUBSCRIPTION"};

// Decodes UTF-8 sequences of one to three bytes. For example, C3 A9 gives (3 << 6) | 0x29 = 0xE9.
// A byte that starts no such sequence, or one cut off by the end of the text, becomes a question
// mark of its own, so the loop always advances.
std::u16string W(const std::string& s) {
    std::u16string out;
    // Configuration text is UTF-8; the names and values the system uses are ASCII.
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(c);
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
            out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
            ++i;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
            out.push_back(
                static_cast<char16_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)));
            i += 2;
        } else {
            out.push_back(u'?');
        }
    }
    return out;
}

// Inverse of W: each 16-bit unit is written on its own as one to three bytes, and W turns those
// bytes back into the same unit. Namespace paths rely on this when they are stored as
// configuration keys and read again at the next load.
std::string N(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string Trim(std::u16string s) {
    while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.erase(s.begin());
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.pop_back();
    return s;
}

// Returns one more piece than there are separators, trimmed and with empty pieces kept, so
// positions stay meaningful: "a|| b" gives "a", "" and "b". Empty input gives a single empty
// piece, which means the result has at least one element.
std::vector<std::u16string> Split(const std::u16string& s, char16_t sep) {
    std::vector<std::u16string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        out.push_back(
            Trim(s.substr(start, pos == std::u16string::npos ? std::u16string::npos : pos - start)));
        if (pos == std::u16string::npos) return out;
        start = pos + 1;
    }
}

// "Instance", "Instance2", "Instance.vm": numbered keys let a key-setting tool add more than one.
bool HasPrefix(const std::u16string& key, std::u16string_view prefix) {
    return key.size() >= prefix.size() &&
           EqualNoCase(std::u16string_view(key).substr(0, prefix.size()), prefix);
}

// Gives an empty string for a path without a backslash. Create depends on that to end its walk up
// the tree, and Instances to treat ROOT as the child of the empty path.
std::u16string Parent(const std::u16string& path) {
    size_t pos = path.rfind(u'\\');
    return pos == std::u16string::npos ? u"" : path.substr(0, pos);
}

// Accepts both kinds of slash because it serves process image paths as well as namespace paths.
std::u16string FileName(const std::u16string& path) {
    size_t pos = path.find_last_of(u"\\/");
    return pos == std::u16string::npos ? path : path.substr(pos + 1);
}

// Guards the creation of the repository and the configuration write in CreateNamespace. The
// repository's constructor runs under this lock and takes m_lock through Create, so the order is
// this lock first, then m_lock. Taking them the other way round could deadlock.
std::mutex& RepositoryLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

// Builds a text from the class name and every property, so instances with equal content get equal
// keys. An Example_Info with the single property Key=0 gives "EXAMPLE_INFO|Key=0". The class name
// is upper-cased but property names keep their case, embedded objects add their own key
// recursively, and a null leaves nothing after the "=".
std::u16string CInstance::Key() const {
    std::u16string key = Upper(className);
    for (const auto& p : props) {
        key += u'|';
        key += p.first + u'=';
        switch (p.second.kind) {
            case CValue::Int:
                key += W(std::to_string(p.second.i));
                break;
            case CValue::Bool:
                key += p.second.b ? u"T" : u"F";
                break;
            case CValue::String:
                key += p.second.s;
                break;
            case CValue::Object:
                key += p.second.obj ? p.second.obj->Key() : u"";
                break;
            case CValue::Null:
                break;
        }
    }
    return key;
}

// Chooses the type from the spelling: true, false and null in any case, then quoted text, then a
// whole number, and otherwise a plain string. Quotes force a string, so 'true' and '5' stay text
// while 5 becomes an Int. DeleteInstance uses the same rules for the key value in an object path.
CValue ParseConfigValue(const std::u16string& raw) {
    std::u16string text = Trim(raw);
    if (EqualNoCase(text, u"true")) return CValue::MakeBool(true);
    if (EqualNoCase(text, u"false")) return CValue::MakeBool(false);
    if (EqualNoCase(text, u"null")) return CValue{};
    if (text.size() >= 2 && (text.front() == u'\'' || text.front() == u'"') && text.back() == text.front())
        return CValue::MakeString(text.substr(1, text.size() - 2));
    // Eleven characters is the length of "-2147483648", the longest 32-bit value, and it also
    // keeps std::stoll below from overflowing.
    bool number = !text.empty() && text.size() <= 11;
    for (size_t i = 0; i < text.size() && number; ++i)
        number = (text[i] >= u'0' && text[i] <= u'9') || (i == 0 && text[i] == u'-' && text.size() > 1);
    if (number) {
        long long v = std::stoll(N(text));
        // Digits that do not fit 32 bits fall through and stay text: 2147483647 is an Int,
        // 2147483648 a string.
        if (v >= INT32_MIN && v <= INT32_MAX) return CValue::MakeInt(static_cast<LONG>(v));
    }
    return CValue::MakeString(text);
}

// Brings the spellings of a path to one form: "//server/root/cimv2/" becomes "root\cimv2", and
// "\\server" alone becomes empty. Case is left as it is, so map lookups must still apply Upper.
std::u16string NormalizeNamespace(std::u16string_view raw) {
    std::u16string path(raw);
    for (auto& c : path)
        if (c == u'/') c = u'\\';
    // "\\server\root\cimv2": only the local machine is served; the server part is dropped.
    if (path.size() > 2 && path[0] == u'\\' && path[1] == u'\\') {
        size_t pos = path.find(u'\\', 2);
        path = pos == std::u16string::npos ? u"" : path.substr(pos + 1);
    }
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    return path;
}

// The built-in names go in before the configuration is read. Create keeps the first spelling it
// meets, so a line such as Namespace=root\cimv2 does not change how the built-in one is shown.
CRepository::CRepository(core::CMachine& machine) : m_machine(machine) {
    m_available = machine.Config().GetDword(kSection, "Available", 1) != 0;
    for (const char16_t* ns : kBuiltinNamespaces) m_namespaces[Upper(ns)] = ns;
    LoadConfiguration();
}

// Runs from the constructor, and fills m_instances without taking m_lock. Create does lock it for
// each call, so holding m_lock around this whole function would deadlock.
void CRepository::LoadConfiguration() {
    size_t count = 0;
    for (const auto& [key, value] : m_machine.Config().Section(kSection)) {
        if (HasPrefix(W(key), u"Namespace")) {
            // The result is ignored on purpose of loading: a path that Create refuses adds
            // nothing, and the remaining lines are still read.
            Create(NormalizeNamespace(W(value)));
        } else if (HasPrefix(W(key), u"Instance") && count < kMaxConfiguredInstances) {
            // The header's example splits into ROOT\Example, Example_Info and the assignment list,
            // which yields Key as Int 0, Enabled as Bool true and Name as the string x. The splits
            // ignore quotes, so a value cannot contain "|" or ";".
            std::vector<std::u16string> parts = Split(W(value), u'|');
            if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) continue;  // malformed: skipped
            auto instance = std::make_shared<CInstance>();
            instance->nameSpace = NormalizeNamespace(parts[0]);
            instance->className = parts[1];
            if (parts.size() > 2)
                for (const auto& assignment : Split(parts[2], u';')) {
                    size_t eq = assignment.find(u'=');
                    // A piece without "=" or without a name is dropped alone and the instance
                    // keeps its other properties. Only the first "=" separates, so later ones
                    // belong to the value.
                    if (eq == std::u16string::npos || eq == 0) continue;
                    instance->Set(Trim(assignment.substr(0, eq)),
                                  ParseConfigValue(assignment.substr(eq + 1)));
                }
            // Registers the namespace along with the instance, so an Instance line needs no
            // Namespace line of its own.
            Create(instance->nameSpace);
            m_instances[Upper(instance->nameSpace)].push_back(instance);
            ++count;
        }
    }
    // Namespaces saved by an earlier run come back here. Create also restores any parents that
    // have no entry.
    for (const auto& [key, value] : m_machine.Config().Section(kCreatedSection))
        Create(NormalizeNamespace(W(key)));
}

// Rewrites the whole section from m_namespaces. The old entries are removed first, since a deleted
// namespace would otherwise stay listed and return at the next load. Whatever is not built in is
// written, including namespaces that came from Namespace and Instance lines.
void CRepository::SaveNamespaces() {
    auto& config = m_machine.Config();
    for (const auto& [key, value] : config.Section(kCreatedSection)) config.Remove(kCreatedSection, key);
    for (const auto& [upper, path] : m_namespaces) {
        bool builtin = false;
        for (const char16_t* ns : kBuiltinNamespaces) builtin = builtin || EqualNoCase(ns, path);
        if (!builtin) config.Set(kCreatedSection, N(path), "1");
    }
    config.Save(m_machine.Root() / "machine.ini");
}

// Takes any spelling NormalizeNamespace understands, so "//./root/cimv2" finds ROOT\CIMV2.
bool CRepository::Exists(const std::u16string& nameSpace) {
    std::lock_guard<std::mutex> g(m_lock);
    return m_namespaces.count(Upper(NormalizeNamespace(nameSpace))) != 0;
}

// Adds the path and any parents not yet present: ROOT\A\B also adds ROOT\A. An existing namespace
// keeps its spelling and still gives S_OK. This changes memory only; CreateNamespace does the
// saving. It takes m_lock, so callers must not hold it.
HRESULT CRepository::Create(const std::u16string& raw) {
    std::u16string path = NormalizeNamespace(raw);
    if (path.empty() || !EqualNoCase(path.substr(0, 4), u"ROOT")) return WBEM_E_INVALID_NAMESPACE;
    std::lock_guard<std::mutex> g(m_lock);
    for (std::u16string at = path; !at.empty(); at = Parent(at))
        if (!m_namespaces.count(Upper(at))) m_namespaces[Upper(at)] = at;
    return S_OK;
}

// Answers from three sources in turn: the namespace map for __NAMESPACE, live machine data for the
// built-in classes of ROOT\CIMV2, and the configured instances for the rest. The returned pointers
// share ownership, so a result stays usable after DeleteInstance drops the instance from the list.
std::vector<std::shared_ptr<const CInstance>> CRepository::Instances(const std::u16string& rawNs,
                                                                     const std::u16string& className) {
    std::u16string ns = NormalizeNamespace(rawNs);
    std::vector<std::shared_ptr<const CInstance>> out;
    if (EqualNoCase(className, u"__NAMESPACE")) {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& [upper, path] : m_namespaces)
            if (EqualNoCase(Parent(path), ns)) {
                auto child = std::make_shared<CInstance>();
                child->className = u"__NAMESPACE";
                child->nameSpace = ns;
                child->Set(u"Name", CValue::MakeString(FileName(path)));
                out.push_back(child);
            }
        return out;
    }
    // These classes are computed anew on each call and return before m_lock is taken. An Instance
    // line for one of them in ROOT\CIMV2 is therefore not returned here. A class added to this
    // list also belongs in kDynamicClasses, or KnownClass will not report it.
    if (EqualNoCase(ns, u"ROOT\\CIMV2")) {
        if (EqualNoCase(className, u"Win32_Process")) return Processes();
        if (EqualNoCase(className, u"Win32_ComputerSystem")) return {ComputerSystem()};
        if (EqualNoCase(className, u"Win32_OperatingSystem")) return {OperatingSystem()};
        if (EqualNoCase(className, u"Win32_ComputerSystemProduct")) return {ComputerSystemProduct()};
        if (EqualNoCase(className, u"Win32_Service")) return Services();
        if (EqualNoCase(className, u"Win32_UserProfile")) return UserProfiles();
    }
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_instances.find(Upper(ns));
    if (it != m_instances.end())
        for (const auto& instance : it->second)
            if (EqualNoCase(instance->className, className)) out.push_back(instance);
    return out;
}

// Splits the path at the first dot and the first "=" after any namespace part.
// "\\.\ROOT\Example:Example_Info.Key=0" gives namespace ROOT\Example, class Example_Info, property
// Key and Int 0, and the namespace in the path replaces rawNs. A missing dot or "=", or an empty
// class or property, is an invalid path.
HRESULT CRepository::DeleteInstance(const std::u16string& rawNs, const std::u16string& fullPath) {
    std::u16string ns = NormalizeNamespace(rawNs);
    // A full path ("\\server\namespace:Class.Key=value", as __PATH gives it) names its own
    // namespace; a colon after the "=" belongs to the key's value (the server "." has a dot).
    std::u16string objectPath = fullPath;
    size_t colon = fullPath.find(u':');
    if (colon != std::u16string::npos && colon < fullPath.find(u'=')) {
        ns = NormalizeNamespace(fullPath.substr(0, colon));
        objectPath = fullPath.substr(colon + 1);
    }
    size_t dot = objectPath.find(u'.');
    size_t eq = objectPath.find(u'=');
    if (dot == std::u16string::npos || eq == std::u16string::npos || eq < dot)
        return WBEM_E_INVALID_OBJECT_PATH;
    std::u16string className = Trim(objectPath.substr(0, dot));
    std::u16string property = Trim(objectPath.substr(dot + 1, eq - dot - 1));
    CValue key = ParseConfigValue(objectPath.substr(eq + 1));
    if (className.empty() || property.empty()) return WBEM_E_INVALID_OBJECT_PATH;

    if (EqualNoCase(className, u"__NAMESPACE")) {
        // Follows ParseConfigValue's typing: a child named 5 has to be written in quotes, because
        // a bare 5 parses as an Int and is refused.
        if (key.kind != CValue::String) return WBEM_E_INVALID_OBJECT_PATH;
        std::u16string target = Upper(ns + u"\\" + key.s);
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (!m_namespaces.count(target)) return WBEM_E_NOT_FOUND;
            for (auto it = m_namespaces.begin(); it != m_namespaces.end();) {
                // Takes the target and everything below it. The added backslash keeps siblings
                // apart: deleting ROOT\EXAMPLE must not touch ROOT\EXAMPLE2.
                bool under = it->first == target || it->first.rfind(target + u"\\", 0) == 0;
                // Both maps use the upper-cased path as key. Without this step, a namespace
                // created again under the same name would show the old instances.
                if (under) m_instances.erase(it->first);
                it = under ? m_namespaces.erase(it) : std::next(it);
            }
        }
        SaveNamespaces();
        return S_OK;
    }
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_instances.find(Upper(ns));
    if (it == m_instances.end()) return WBEM_E_NOT_FOUND;
    auto& list = it->second;
    size_t before = list.size();
    // A single "property equals value" condition is built by hand so that Matches decides what
    // counts as equal. Every instance of the class that matches is removed, not just the first,
    // and an unchanged list size means nothing was found. This branch does not touch the
    // configuration.
    WqlNode match;
    match.op = WqlNode::Equal;
    match.path = {property};
    match.literal = key;
    std::erase_if(list, [&](const std::shared_ptr<const CInstance>& instance) {
        return EqualNoCase(instance->className, className) && Matches(&match, *instance);
    });
    return list.size() == before ? WBEM_E_NOT_FOUND : S_OK;
}

void CRepository::ApplyOverrides(CInstance& instance) {
    // The dot is part of the prefix, so settings for Win32_ComputerSystemProduct are not taken for
    // Win32_ComputerSystem.
    std::u16string prefix = instance.className + u".";
    // Has to run after the computed values are set, or they would replace the overrides. Types
    // come from ParseConfigValue: a bare Win32_OperatingSystem.BuildNumber=19045 turns that string
    // property into an Int, while quotes keep it a string.
    for (const auto& [key, value] : m_machine.Config().Section(kSection)) {
        std::u16string k = W(key);
        if (k.size() > prefix.size() && EqualNoCase(k.substr(0, prefix.size()), prefix))
            instance.Set(k.substr(prefix.size()), ParseConfigValue(W(value)));
    }
}

std::shared_ptr<const CInstance> CRepository::ComputerSystem() {
    auto& c = m_machine.Config();
    auto cs = std::make_shared<CInstance>();
    cs->className = u"Win32_ComputerSystem";
    cs->nameSpace = u"ROOT\\CIMV2";
    // An empty DNS domain means the machine is not joined. Domain, PartOfDomain and DomainRole all
    // derive from this one value, so they agree unless an override changes one of them.
    std::u16string domain = c.DnsDomain();
    cs->Set(u"Name", CValue::MakeString(core::UpperCase(c.ComputerName())));
    cs->Set(u"Domain", CValue::MakeString(domain.empty() ? u"WORKGROUP" : domain));
    cs->Set(u"PartOfDomain", CValue::MakeBool(!domain.empty()));
    cs->Set(u"Manufacturer", CValue::MakeString(u"System manufacturer"));
    cs->Set(u"Model", CValue::MakeString(u"System Product Name"));
    cs->Set(u"NumberOfProcessors", CValue::MakeInt(static_cast<LONG>(c.ProcessorCount())));
    // Domain role: 1 member workstation, 0 standalone workstation, 3 member server, 2 standalone server.
    bool server = c.ProductType() != 1;
    // A server in a domain gives 2 + 1 = 3, and a workstation outside one gives 0 + 0 = 0.
    cs->Set(u"DomainRole", CValue::MakeInt((server ? 2 : 0) + (domain.empty() ? 0 : 1)));
    ApplyOverrides(*cs);
    return cs;
}

// The system's product identity; its UUID is the machine's [machine] ProductUuid.
std::shared_ptr<const CInstance> CRepository::ComputerSystemProduct() {
    auto& c = m_machine.Config();
    auto product = std::make_shared<CInstance>();
    product->className = u"Win32_ComputerSystemProduct";
    product->nameSpace = u"ROOT\\CIMV2";
    product->Set(u"Name", CValue::MakeString(u"System Product Name"));
    product->Set(u"Vendor", CValue::MakeString(u"System manufacturer"));
    product->Set(u"IdentifyingNumber", CValue::MakeString(u"System Serial Number"));
    product->Set(u"UUID", CValue::MakeString(c.ProductUuid()));
    ApplyOverrides(*product);
    return product;
}

std::shared_ptr<const CInstance> CRepository::OperatingSystem() {
    auto& c = m_machine.Config();
    auto os = std::make_shared<CInstance>();
    os->className = u"Win32_OperatingSystem";
    os->nameSpace = u"ROOT\\CIMV2";
    // Joins the three numbers as major.minor.build, for example 10.0.19045. BuildNumber is kept as
    // text too, while ProductType is an Int.
    std::string version =
        std::to_string(c.OsMajor()) + "." + std::to_string(c.OsMinor()) + "." + std::to_string(c.OsBuild());
    os->Set(u"Caption", CValue::MakeString(c.ProductType() == 1 ? u"Microsoft Windows Enterprise"
                                                                : u"Microsoft Windows Server"));
    os->Set(u"Version", CValue::MakeString(W(version)));
    os->Set(u"BuildNumber", CValue::MakeString(W(std::to_string(c.OsBuild()))));
    os->Set(u"ProductType", CValue::MakeInt(static_cast<LONG>(c.ProductType())));
    os->Set(u"CSName", CValue::MakeString(core::UpperCase(c.ComputerName())));
    os->Set(u"OSArchitecture",
            CValue::MakeString(c.Architecture() == core::MachineArchitecture::X86 ? u"32-bit" : u"64-bit"));
    os->Set(u"WindowsDirectory", CValue::MakeString(c.WindowsFolder()));
    ApplyOverrides(*os);
    return os;
}

// Builds one instance per process that has not exited. ApplyOverrides is not called here, so a
// Win32_Process line in the configuration has no effect on these.
std::vector<std::shared_ptr<const CInstance>> CRepository::Processes() {
    std::vector<std::shared_ptr<const CInstance>> out;
    for (const auto& p : m_machine.Processes()) {
        if (p->m_exited) continue;
        auto instance = std::make_shared<CInstance>();
        instance->className = u"Win32_Process";
        instance->nameSpace = u"ROOT\\CIMV2";
        // Process 4 is the Windows system process and gets a fixed name; the others are named
        // after the last part of their image path.
        std::u16string name = p->Id() == 4 ? u"System" : FileName(p->m_imagePath);
        instance->Set(u"Name", CValue::MakeString(name));
        instance->Set(u"Caption", CValue::MakeString(name));
        instance->Set(u"ProcessId", CValue::MakeInt(static_cast<LONG>(p->Id())));
        instance->Set(u"Handle", CValue::MakeString(W(std::to_string(p->Id()))));
        instance->Set(u"ParentProcessId", CValue::MakeInt(static_cast<LONG>(p->m_parentId)));
        instance->Set(u"SessionId", CValue::MakeInt(static_cast<LONG>(p->m_sessionId)));
        // An unknown path or command line is reported as null, not as an empty string, so a query
        // can tell that the value is absent.
        instance->Set(u"ExecutablePath",
                      p->m_imagePath.empty() ? CValue{} : CValue::MakeString(p->m_imagePath));
        instance->Set(u"CommandLine",
                      p->m_commandLine.empty() ? CValue{} : CValue::MakeString(p->m_commandLine));
        out.push_back(instance);
    }
    return out;
}

// Returns the machine's one repository and creates it on first use. The lock makes the check and
// the creation a single step, so two threads cannot each build one. The lock is not recursive:
// nothing the constructor runs may call this function.
CRepository* Repository(core::CMachine& machine) {
    std::lock_guard<std::mutex> g(RepositoryLock());
    if (auto* r = machine.Component<CRepository>()) return r;
    auto r = std::make_shared<CRepository>(machine);
    machine.SetComponent(r);
    // The local shared pointer ends here, so the raw pointer stays valid only as long as the
    // machine keeps the component.
    return r.get();
}

// Building the repository here reads the configuration at boot instead of at the first query.
DWORD OnBoot(core::CMachine& machine) {
    RegisterLocatorClass();
    Repository(machine);
    return ERROR_SUCCESS;
}

DWORD OnShutdown(core::CMachine&) {
    return ERROR_SUCCESS;
}

HRESULT CreateNamespace(core::CMachine& machine, const std::u16string& path) {
    // Fetched before the lock below, because Repository takes the same lock and would deadlock if
    // called under it.
    CRepository* r = Repository(machine);
    HRESULT hr = r->Create(path);
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> g(RepositoryLock());
        // Stores only the path itself; loading it again through Create brings back its parents.
        // Create also succeeds for a namespace that exists, in which case the entry is simply
        // written again.
        machine.Config().Set(kCreatedSection, N(NormalizeNamespace(path)), "1");
        machine.Config().Save(machine.Root() / "machine.ini");
    }
    return hr;
}

bool NamespaceExists(core::CMachine& machine, const std::u16string& path) {
    return Repository(machine)->Exists(path);
}

namespace {

// KnownClass checks this list, and it must name the same classes as the ROOT\CIMV2 branch of
// Instances.
const char16_t* const kDynamicClasses[] = {u"Win32_Process",         u"Win32_ComputerSystem",
                                           u"Win32_ComputerSystemProduct", u"Win32_OperatingSystem",
                                           u"Win32_Service",         u"Win32_UserProfile"};

// The table is indexed by the Windows SERVICE_ state constants, which run from 1 (stopped) to 7
// (paused), so its order must not change: 4 gives Running. Zero and values of 8 or more give
// Unknown.
const char16_t* ServiceStateText(DWORD state) {
    static const char16_t* const names[] = {u"Unknown",       u"Stopped", u"Start Pending",
                                            u"Stop Pending",  u"Running", u"Continue Pending",
                                            u"Pause Pending", u"Paused"};
    return state < 8 ? names[state] : names[0];
}

// Indexed by the Windows service start types, 0 (boot) to 4 (disabled), so 2 gives Auto.
const char16_t* StartModeText(DWORD start) {
    static const char16_t* const names[] = {u"Boot", u"System", u"Auto", u"Manual", u"Disabled"};
    return start < 5 ? names[start] : u"Unknown";
}

// Closes the key on every way out of a scope, including the early return and the continue in
// UserProfiles. Do not copy one: both copies would close the same handle.
struct RegKey {
    HKEY h = nullptr;
    ~RegKey() {
        if (h) RegCloseKey(h);
    }
};

}  // namespace

// Tells whether a class exists, even when it has no instances. Names starting with "__" or RSOP_
// are accepted without looking at the namespace, and the computed classes only in ROOT\CIMV2. Any
// other class is known only through its configured instances, so deleting the last one makes it
// unknown.
bool CRepository::KnownClass(const std::u16string& rawNs, const std::u16string& className) {
    // System classes (__NAMESPACE, the event classes) and the policy-result schema exist in every
    // namespace whether or not they have instances.
    if (className.size() > 2 && className[0] == u'_' && className[1] == u'_') return true;
    if (className.size() > 5 && EqualNoCase(className.substr(0, 5), u"RSOP_")) return true;
    std::u16string ns = NormalizeNamespace(rawNs);
    if (EqualNoCase(ns, u"ROOT\\CIMV2"))
        for (const char16_t* c : kDynamicClasses)
            if (EqualNoCase(className, c)) return true;
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_instances.find(Upper(ns));
    if (it != m_instances.end())
        for (const auto& instance : it->second)
            if (EqualNoCase(instance->className, className)) return true;
    return false;
}

std::vector<std::shared_ptr<const CInstance>> CRepository::Services() {
    std::vector<std::shared_ptr<const CInstance>> out;
    for (const auto& s : services::ListServices(m_machine)) {
        auto instance = std::make_shared<CInstance>();
        instance->className = u"Win32_Service";
        instance->nameSpace = u"ROOT\\CIMV2";
        DWORD state = s.status.dwCurrentState;
        instance->Set(u"Name", CValue::MakeString(s.name));
        instance->Set(u"DisplayName", CValue::MakeString(s.displayName));
        instance->Set(u"Caption", CValue::MakeString(s.displayName));
        instance->Set(u"PathName", CValue::MakeString(s.imagePath));
        // A service with no account configured runs as LocalSystem on Windows, so that name is
        // reported instead of an empty one.
        instance->Set(u"StartName",
                      s.account.empty() ? CValue::MakeString(u"LocalSystem") : CValue::MakeString(s.account));
        instance->Set(u"State", CValue::MakeString(ServiceStateText(state)));
        // Everything but stopped counts as started, including Start Pending and Paused.
        instance->Set(u"Started", CValue::MakeBool(state != SERVICE_STOPPED));
        instance->Set(u"StartMode", CValue::MakeString(StartModeText(s.startType)));
        instance->Set(u"ProcessId", CValue::MakeInt(static_cast<LONG>(s.status.dwProcessId)));
        instance->Set(u"ExitCode", CValue::MakeInt(static_cast<LONG>(s.status.dwWin32ExitCode)));
        out.push_back(instance);
    }
    return out;
}

// Lists the subkeys of ProfileList, each named by a user's SID. If the list cannot be opened the
// result is empty, and an entry without a readable ProfileImagePath is skipped while the rest are
// still returned.
std::vector<std::shared_ptr<const CInstance>> CRepository::UserProfiles() {
    std::vector<std::shared_ptr<const CInstance>> out;
    RegKey list;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", 0,
                      KEY_READ, &list.h) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        // Registry key names have at most 255 characters, so 256 leaves room for the terminator.
        // The count must be reset on each pass because the call overwrites it with the length of
        // the name.
        WCHAR name[256];
        DWORD cch = 256;
        // Any failure ends the loop, including the normal one that reports no more subkeys.
        if (RegEnumKeyExW(list.h, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::u16string sid(name, cch);
        WCHAR path[MAX_PATH] = {};
        // Offers one character less than the zeroed buffer holds, so the last one stays a
        // terminator. A longer path makes the read fail and the profile is skipped.
        DWORD cb = sizeof(path) - sizeof(WCHAR);
        // RRF_NOEXPAND returns the text as stored, so LocalPath can contain a variable such as
        // %SystemRoot%.
        if (RegGetValueW(list.h, sid.c_str(), u"ProfileImagePath",
                         RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, path,
                         &cb) != ERROR_SUCCESS)
            continue;
        RegKey hive;
        // Windows mounts a user's hive under HKEY_USERS by SID while the profile is in use, so
        // being able to open that key serves as the test for Loaded.
        bool loaded = RegOpenKeyExW(HKEY_USERS, sid.c_str(), 0, KEY_READ, &hive.h) == ERROR_SUCCESS;
        // The service accounts' profiles (SYSTEM, LOCAL SERVICE, NETWORK SERVICE) are special.
        bool special = sid == u"S-1-5-18" || sid == u"S-1-5-19" || sid == u"S-1-5-20";
        auto instance = std::make_shared<CInstance>();
        instance->className = u"Win32_UserProfile";
        instance->nameSpace = u"ROOT\\CIMV2";
        instance->Set(u"SID", CValue::MakeString(sid));
        instance->Set(u"LocalPath", CValue::MakeString(path));
        instance->Set(u"Loaded", CValue::MakeBool(loaded));
        instance->Set(u"Special", CValue::MakeBool(special));
        out.push_back(instance);
    }
    return out;
}

}  // namespace kav::wmi
