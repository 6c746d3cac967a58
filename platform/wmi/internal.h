// WMI-private declarations: instances and values, the WQL parser and evaluator, and the
// per-machine repository (configured classes, dynamic classes, namespaces).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel.h"
#include "wmi/wmi.h"

namespace kav::wmi {

struct CInstance;

struct CValue {
    enum Kind { Null, Int, Bool, String, Object } kind = Null;
    LONG i = 0;
    bool b = false;
    std::u16string s;
    std::shared_ptr<const CInstance> obj;

    static CValue MakeInt(LONG v) {
        CValue x;
        x.kind = Int;
        x.i = v;
        return x;
    }
    static CValue MakeBool(bool v) {
        CValue x;
        x.kind = Bool;
        x.b = v;
        return x;
    }
    static CValue MakeString(std::u16string v) {
        CValue x;
        x.kind = String;
        x.s = std::move(v);
        return x;
    }
    static CValue MakeObject(std::shared_ptr<const CInstance> v) {
        CValue x;
        x.kind = Object;
        x.obj = std::move(v);
        return x;
    }
};

struct CInstance {
    std::u16string className;
    std::u16string nameSpace;
    std::vector<std::pair<std::u16string, CValue>> props;
    const CValue* Find(std::u16string_view name) const;
    void Set(const std::u16string& name, CValue value);
    // Identity used to tell new instances from known ones (notifications).
    std::u16string Key() const;
};

// ---- WQL -----------------------------------------------------------------------------------------------
struct WqlNode {
    enum Op { And, Or, Not, Equal, NotEqual, Isa, IsNull, IsNotNull } op = Equal;
    std::vector<std::u16string> path;  // property path: TargetInstance.Name
    CValue literal;
    std::u16string className;  // Isa
    std::unique_ptr<WqlNode> left, right;
};

struct WqlQuery {
    std::vector<std::u16string> fields;  // empty: *
    std::u16string className;
    DWORD withinSeconds = 0;
    std::unique_ptr<WqlNode> where;
};

// WBEM_E_INVALID_QUERY for text outside the subset.
HRESULT ParseWql(std::u16string_view text, WqlQuery& out);
bool Matches(const WqlNode* where, const CInstance& instance);
// The class named by "TargetInstance isa 'X'" in an event query's conditions, or empty.
std::u16string IsaClass(const WqlNode* where);

bool EqualNoCase(std::u16string_view a, std::u16string_view b);
std::u16string Upper(std::u16string_view s);

// ---- The repository -------------------------------------------------------------------------------------
class CRepository {
public:
    explicit CRepository(core::CMachine& machine);
    bool Available() const { return m_available; }
    bool Exists(const std::u16string& nameSpace);
    HRESULT Create(const std::u16string& nameSpace);
    // Instances of a class in a namespace: configured, dynamic (processes, machine facts) and
    // __namespace children.
    std::vector<std::shared_ptr<const CInstance>> Instances(const std::u16string& nameSpace,
                                                            const std::u16string& className);
    // "Class.Key='value'" or "Class.Key=value"; WBEM_E_NOT_FOUND when nothing matches.
    HRESULT DeleteInstance(const std::u16string& nameSpace, const std::u16string& objectPath);
    // Whether a query on the class can be answered: built-in and system classes, the policy
    // result classes, and classes with configured instances. Others are WBEM_E_INVALID_CLASS.
    bool KnownClass(const std::u16string& nameSpace, const std::u16string& className);

private:
    void LoadConfiguration();
    void SaveNamespaces();
    std::shared_ptr<const CInstance> ComputerSystem();
    std::shared_ptr<const CInstance> OperatingSystem();
    std::shared_ptr<const CInstance> ComputerSystemProduct();
    std::vector<std::shared_ptr<const CInstance>> Processes();
    std::vector<std::shared_ptr<const CInstance>> Services();
    std::vector<std::shared_ptr<const CInstance>> UserProfiles();
    void ApplyOverrides(CInstance& instance);

    core::CMachine& m_machine;
    std::mutex m_lock;
    bool m_available = true;
    std::map<std::u16string, std::u16string> m_namespaces;  // upper-cased path -> path as created
    std::map<std::u16string, std::vector<std::shared_ptr<const CInstance>>>
        m_instances;  // upper ns -> instances
};

CRepository* Repository(core::CMachine& machine);
std::u16string NormalizeNamespace(std::u16string_view path);
// "true"/"false" -> Bool, integer -> Int, "null" -> Null, 'text' or other text -> String.
CValue ParseConfigValue(const std::u16string& text);

// COM objects over the repository.
IWbemClassObject* MakeClassObject(std::shared_ptr<const CInstance> instance);
IWbemServices* MakeServices(const std::u16string& nameSpace);
IEnumWbemClassObject* MakeQueryEnum(std::vector<std::shared_ptr<const CInstance>> items);
IEnumWbemClassObject* MakeEventEnum(const std::u16string& nameSpace, WqlQuery query);
// Makes WbemLocator creatable (a built-in in-process class).
void RegisterLocatorClass();

}  // namespace kav::wmi
