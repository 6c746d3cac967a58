// The WMI COM objects: the locator (a built-in in-process class), namespace services, query and
// event enumerators, and class objects over repository instances. Free-threaded: callers use
// them from any thread of the process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "com/com.h"
#include "com/unknownimpl.h"
#include "core/core.h"
#include "wmi/internal.h"

// Puts COM interfaces over the repository's shared, read-only instances. A client creates the
// locator, connects to a namespace and gets a services object, whose queries return enumerators
// that wrap each instance in a class object as it is handed out. A plain query works on a list
// fixed when it was issued, while an event enumerator goes back to the repository on each poll and
// reports keys it has not met. Services and locator find the repository through the calling
// thread's machine on each use, whereas an event enumerator holds on to the machine it was created
// on. PrintQuery takes the same parse, fetch and match path without COM and produces text.
extern "C" const CLSID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
extern "C" const IID IID_IWbemLocator = {
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
extern "C" const IID IID_IWbemServices = {
    0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
extern "C" const IID IID_IEnumWbemClassObject = {
    0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
extern "C" const IID IID_IWbemClassObject = {
    0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

namespace kav::wmi {
namespace {

// How often an event enumerator looks for new instances while a caller waits, when the query
// names no WITHIN interval of its own.
constexpr DWORD kDefaultEventPollMs = 1000;
// A longer WITHIN is polled this often (seconds), so the milliseconds stay in a DWORD.
constexpr DWORD kMaxEventPollSeconds = 3600;

// Fills a caller's VARIANT, which then owns the string or object reference and is released with
// VariantClear. The variant is initialised first, so old contents are not freed. On a failed
// string allocation the type is left unwritten.
HRESULT ToVariant(const CValue& v, VARIANT* out, CIMTYPE* type) {
    VariantInit(out);
    CIMTYPE t = CIM_EMPTY;
    switch (v.kind) {
        case CValue::Null:
            // A null value has no type of its own, so the type stays CIM_EMPTY.
            out->vt = VT_NULL;
            break;
        case CValue::Int:
            out->vt = VT_I4;
            out->lVal = v.i;
            t = CIM_SINT32;
            break;
        case CValue::Bool:
            out->vt = VT_BOOL;
            out->boolVal = v.b ? VARIANT_TRUE : VARIANT_FALSE;
            t = CIM_BOOLEAN;
            break;
        case CValue::String:
            out->vt = VT_BSTR;
            out->bstrVal = SysAllocStringLen(v.s.data(), static_cast<UINT>(v.s.size()));
            if (!out->bstrVal) return E_OUTOFMEMORY;
            t = CIM_STRING;
            break;
        case CValue::Object:
            out->vt = VT_UNKNOWN;
            // The new object's first reference passes to the variant. An object value without an
            // instance becomes VT_UNKNOWN with a null pointer.
            out->punkVal = v.obj ? MakeClassObject(v.obj) : nullptr;
            t = CIM_OBJECT;
            break;
    }
    if (type) *type = t;
    return S_OK;
}

// Gets the type by converting the value and throwing the result away, so the mapping lives in
// ToVariant alone. Objects are answered directly, which spares creating a class object just to
// release it.
CIMTYPE TypeOf(const CValue& v) {
    VARIANT tmp;
    CIMTYPE t = CIM_EMPTY;
    if (v.kind != CValue::Object && SUCCEEDED(ToVariant(v, &tmp, &t))) VariantClear(&tmp);
    return v.kind == CValue::Object ? static_cast<CIMTYPE>(CIM_OBJECT) : t;
}

// A view of one shared instance. The instance is const and may be behind several objects at once,
// so the only state of its own is the enumeration cursor, which is why the editing methods are
// refused.
class CClassObject final : public com::CUnknownImpl<com::Exposes<IWbemClassObject, IID_IWbemClassObject>> {
public:
    explicit CClassObject(std::shared_ptr<const CInstance> instance) : m_instance(std::move(instance)) {}

    HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, long flags, VARIANT* val, CIMTYPE* type,
                                  long* flavor) override {
        if (!name) return WBEM_E_INVALID_PARAMETER;
        if (flavor) *flavor = 0;
        CValue system;
        // System names win over stored properties of the same name. The local holds a computed
        // system value, so it has to outlive the conversion below.
        const CValue* v = System(name, system) ? &system : m_instance->Find(name);
        if (!v) return WBEM_E_NOT_FOUND;
        // With a value requested, ToVariant writes the type as well; a caller may pass null for
        // the value to learn only the type, or for both to test that the name exists.
        if (val) return ToVariant(*v, val, type);
        if (type) *type = TypeOf(*v);
        return S_OK;
    }
    // Lists the stored properties in their stored order, ignoring the filter arguments; system
    // names such as __CLASS are not included. The caller destroys the array.
    HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, long, VARIANT*, SAFEARRAY** names) override {
        if (!names) return WBEM_E_INVALID_PARAMETER;
        SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(m_instance->props.size()));
        if (!psa) return E_OUTOFMEMORY;
        LONG i = 0;
        for (const auto& p : m_instance->props) {
            BSTR s = SysAllocString(p.first.c_str());
            // SafeArrayPutElement stores its own copy of a BSTR, so the local one is freed on each
            // turn.
            SafeArrayPutElement(psa, &i, s);
            SysFreeString(s);
            ++i;
        }
        *names = psa;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE BeginEnumeration(long) override {
        m_cursor = 0;
        return S_OK;
    }
    // Walks the stored properties in the order GetNames lists them. At the end the outputs are
    // left untouched and WBEM_S_NO_MORE_DATA comes back on every further call until
    // BeginEnumeration. A new object already starts at the first property.
    HRESULT STDMETHODCALLTYPE Next(long, BSTR* name, VARIANT* val, CIMTYPE* type, long* flavor) override {
        if (m_cursor >= m_instance->props.size()) return WBEM_S_NO_MORE_DATA;
        // The cursor moves before the conversion, so a property whose conversion fails is not
        // offered again.
        const auto& p = m_instance->props[m_cursor++];
        if (name) *name = SysAllocString(p.first.c_str());
        if (flavor) *flavor = 0;
        if (val) return ToVariant(p.second, val, type);
        if (type) *type = TypeOf(p.second);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EndEnumeration() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** copy) override {
        if (!copy) return WBEM_E_INVALID_PARAMETER;
        *copy = MakeClassObject(m_instance);
        return S_OK;
    }
    // Knows only the instance's own class name, as no class hierarchy is kept here: a
    // Win32_Process instance answers S_FALSE for CIM_Process. A null name is also S_FALSE.
    HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR ancestor) override {
        return ancestor && EqualNoCase(ancestor, m_instance->className) ? S_OK : S_FALSE;
    }
    // Renders the instance in the style of MOF, one property a line. A class X with Name "a" gives
    // "instance of X", an opening brace, a tabbed Name = "a"; and a closing brace with a
    // semicolon. A nested object shows just its class name.
    HRESULT STDMETHODCALLTYPE GetObjectText(long, BSTR* text) override {
        if (!text) return WBEM_E_INVALID_PARAMETER;
        std::u16string out = u"instance of " + m_instance->className + u"\n{\n";
        for (const auto& p : m_instance->props) {
            out += u"\t" + p.first + u" = ";
            switch (p.second.kind) {
                case CValue::Null:
                    out += u"NULL";
                    break;
                case CValue::Int: {
                    std::string n = std::to_string(p.second.i);
                    // The digits and the minus sign are ASCII, so widening each char is a correct
                    // conversion to UTF-16.
                    out += std::u16string(n.begin(), n.end());
                    break;
                }
                case CValue::Bool:
                    out += p.second.b ? u"TRUE" : u"FALSE";
                    break;
                case CValue::String:
                    out += u"\"" + p.second.s + u"\"";
                    break;
                case CValue::Object:
                    out += u"instance of " + (p.second.obj ? p.second.obj->className : u"");
                    break;
            }
            out += u";\n";
        }
        out += u"};\n";
        *text = SysAllocString(out.c_str());
        return *text ? S_OK : E_OUTOFMEMORY;
    }

    // Definitions and qualifiers are not kept: instances are read-only views.
    HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR, long, VARIANT*, CIMTYPE) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE SpawnDerivedClass(long, IWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE SpawnInstance(long, IWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CompareTo(long, IWbemClassObject*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, long, IWbemClassObject**, IWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, long, IWbemClassObject*, IWbemClassObject*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(long) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE NextMethod(long, BSTR*, IWbemClassObject**, IWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR, BSTR*) override { return WBEM_E_NOT_SUPPORTED; }

private:
    // Returns whether the name is a system property, not whether it has a value: a missing path
    // still returns true with a Null value, so Get succeeds with VT_NULL. False sends Get on to
    // the stored properties.
    bool System(LPCWSTR name, CValue& out) const {
        if (EqualNoCase(name, u"__CLASS"))
            out = CValue::MakeString(m_instance->className);
        else if (EqualNoCase(name, u"__NAMESPACE"))
            out = CValue::MakeString(m_instance->nameSpace);
        else if (EqualNoCase(name, u"__PROPERTY_COUNT"))
            out = CValue::MakeInt(static_cast<LONG>(m_instance->props.size()));
        else if (EqualNoCase(name, u"__RELPATH") || EqualNoCase(name, u"__PATH"))
            return ObjectPath(EqualNoCase(name, u"__PATH"), out);
        else
            return false;
        return true;
    }
    // Only namespaces have a known key (Name); other instances have no path, as keyless
    // instances have none.
    bool ObjectPath(bool full, CValue& out) const {
        const CValue* key = m_instance->Find(u"Name");
        if (!EqualNoCase(m_instance->className, u"__NAMESPACE") || !key || key->kind != CValue::String) {
            out = CValue{};
            return true;
        }
        // For a child "cimv2" whose nameSpace is "root" on PC1, the relative path is
        // __NAMESPACE.Name="cimv2" and the full path is \\PC1\root:__NAMESPACE.Name="cimv2".
        std::u16string path = u"__NAMESPACE.Name=\"" + key->s + u"\"";
        if (full) {
            core::CMachine* machine = core::CurrentMachine();
            // A thread attached to no machine gets ".", the usual name for the local computer.
            std::u16string computer = machine ? core::UpperCase(machine->Config().ComputerName()) : u".";
            path = u"\\\\" + computer + u"\\" + m_instance->nameSpace + u":" + path;
        }
        out = CValue::MakeString(path);
        return true;
    }
    std::shared_ptr<const CInstance> m_instance;
    size_t m_cursor = 0;
};

// Shared by both enumerators. Zeroing the count matters beyond reporting, since their loops use it
// as the index of the next free slot. The count pointer is required even when one object is asked
// for.
HRESULT CheckNextArgs(ULONG count, IWbemClassObject** objects, ULONG* returned) {
    if (!objects || !returned || count == 0) return WBEM_E_INVALID_PARAMETER;
    *returned = 0;
    return S_OK;
}

// Serves a result list that is complete at construction, so instances that appear or vanish later
// do not change it. The lock guards the position, which never passes the end of the list.
class CQueryEnum final
    : public com::CUnknownImpl<com::Exposes<IEnumWbemClassObject, IID_IEnumWbemClassObject>> {
public:
    explicit CQueryEnum(std::vector<std::shared_ptr<const CInstance>> items) : m_items(std::move(items)) {}
    HRESULT STDMETHODCALLTYPE Reset() override {
        std::lock_guard<std::mutex> g(m_lock);
        m_next = 0;
        return S_OK;
    }
    // The time-out is ignored because there is nothing to wait for. With three items and a count
    // of two, the first call returns two and WBEM_S_NO_ERROR, the second returns one and
    // WBEM_S_FALSE.
    HRESULT STDMETHODCALLTYPE Next(long, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        HRESULT hr = CheckNextArgs(count, objects, returned);
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> g(m_lock);
        while (*returned < count && m_next < m_items.size())
            objects[(*returned)++] = MakeClassObject(m_items[m_next++]);
        return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(long, ULONG count) override {
        std::lock_guard<std::mutex> g(m_lock);
        size_t left = m_items.size() - m_next;
        // Clamping to what is left keeps the position within the list, so the subtraction above
        // cannot wrap. With one item left, Skip(5) moves to the end and returns WBEM_S_FALSE.
        m_next += std::min<size_t>(count, left);
        return count <= left ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE NextAsync(ULONG, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject** out) override {
        if (!out) return WBEM_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> g(m_lock);
        auto* copy = new CQueryEnum(m_items);
        // The copy continues from the same position. No other thread can see it yet, so its own
        // lock is not needed.
        copy->m_next = m_next;
        *out = copy;
        return S_OK;
    }

private:
    std::mutex m_lock;
    std::vector<std::shared_ptr<const CInstance>> m_items;
    size_t m_next = 0;
};

// Instance-creation events: instances that appear after the query was issued and match it.
class CEventEnum final
    : public com::CUnknownImpl<com::Exposes<IEnumWbemClassObject, IID_IEnumWbemClassObject>> {
public:
    // Records the keys of the instances that exist now, so that only later ones count as new.
    // Holding a shared pointer keeps the machine object alive as long as the enumerator. Without a
    // current machine nothing is recorded and Next returns WBEM_E_SHUTTING_DOWN.
    CEventEnum(std::u16string nameSpace, WqlQuery query, std::u16string targetClass)
        : m_ns(std::move(nameSpace)),
          m_query(std::move(query)),
          m_target(std::move(targetClass)),
          m_machine(core::CurrentMachine() ? core::CurrentMachine()->shared_from_this() : nullptr) {
        if (m_machine)
            for (const auto& instance : Repository(*m_machine)->Instances(m_ns, m_target))
                m_seen.insert(instance->Key());
    }
    // Returns as soon as count events have been delivered, otherwise when the time-out ends.
    // Events already placed in the array stay valid on WBEM_S_TIMEDOUT, so callers must look at
    // the returned count and not just the code. The lock is held across the sleeps, so a second
    // Next on this enumerator waits for the first.
    HRESULT STDMETHODCALLTYPE Next(long timeout, ULONG count, IWbemClassObject** objects,
                                   ULONG* returned) override {
        HRESULT hr = CheckNextArgs(count, objects, returned);
        if (FAILED(hr)) return hr;
        if (!m_machine) return WBEM_E_SHUTTING_DOWN;
        std::lock_guard<std::mutex> g(m_lock);
        // The time-out and the polling run on the machine clock: a virtual clock moves them only
        // when advanced. The poll follows the query's WITHIN interval, as the service polls.
        const ULONGLONG start = core::NowTickCount64();
        // WITHIN 5 polls every 5000 ms; WITHIN 7200 is cut to 3600 seconds, or 3600000 ms. The cap
        // has to come before the multiplication.
        const DWORD poll = m_query.withinSeconds
                               ? std::min(m_query.withinSeconds, kMaxEventPollSeconds) * 1000
                               : kDefaultEventPollMs;
        for (;;) {
            // Collecting comes before the time-out check, so a time-out of 0 still takes one look
            // at the repository.
            Collect();
            while (*returned < count && !m_ready.empty()) {
                objects[(*returned)++] = MakeClassObject(m_ready.front());
                m_ready.erase(m_ready.begin());
            }
            if (*returned == count) return WBEM_S_NO_ERROR;
            DWORD wait = poll;
            // The time-out arrives as a signed long, while WBEM_INFINITE has all bits set, so both
            // sides are compared unsigned.
            if (static_cast<DWORD>(timeout) != WBEM_INFINITE) {
                const ULONGLONG spent = core::NowTickCount64() - start;
                if (spent >= static_cast<DWORD>(timeout)) return WBEM_S_TIMEDOUT;
                // The last sleep is shortened to what is left. With a 1000 ms poll and a time-out
                // of 2500, sleeps that last exactly as asked put the looks at 0, 1000, 2000 and
                // 2500.
                wait = static_cast<DWORD>(std::min<ULONGLONG>(poll, static_cast<DWORD>(timeout) - spent));
            }
            Sleep(wait);
        }
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE Skip(long, ULONG) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE NextAsync(ULONG, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject**) override { return WBEM_E_NOT_SUPPORTED; }

private:
    // Turns each instance with an unknown key into an event and queues it if it meets the
    // conditions. Events beyond what the caller asked for stay queued for the next call. An
    // instance that comes and goes between two polls is not noticed.
    void Collect() {
        for (const auto& instance : Repository(*m_machine)->Instances(m_ns, m_target)) {
            // The key is remembered before the conditions are tested and is never removed. An
            // instance that fails them at first sight is therefore not reported later, nor is one
            // that vanishes and returns with the same key.
            if (!m_seen.insert(instance->Key()).second) continue;
            auto event = std::make_shared<CInstance>();
            event->className = m_query.className;
            event->nameSpace = m_ns;
            // The conditions name properties through the event, as in TargetInstance.Name, so
            // matching needs the instance wrapped like this.
            event->Set(u"TargetInstance", CValue::MakeObject(instance));
            event->Set(u"TIME_CREATED", CValue::MakeInt(static_cast<LONG>(core::NowTickCount64())));
            if (Matches(m_query.where.get(), *event)) m_ready.push_back(event);
        }
    }
    std::mutex m_lock;
    std::u16string m_ns;
    WqlQuery m_query;
    std::u16string m_target;
    std::shared_ptr<core::CMachine> m_machine;
    std::set<std::u16string> m_seen;
    std::vector<std::shared_ptr<const CInstance>> m_ready;
};

// Null when the calling thread is attached to no machine; each caller turns that into an error
// code of its own.
CRepository* CurrentRepository() {
    core::CMachine* m = core::CurrentMachine();
    return m ? Repository(*m) : nullptr;
}

// A connection to one namespace, which is its only state. The calls run to completion before
// returning, so the asynchronous variants are refused and a requested call result is set to null.
class CServices final : public com::CUnknownImpl<com::Exposes<IWbemServices, IID_IWbemServices>> {
public:
    explicit CServices(std::u16string ns) : m_ns(std::move(ns)) {}

    HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR child, long, IWbemContext*, IWbemServices** out,
                                            IWbemCallResult** result) override {
        if (result) *result = nullptr;
        if (!child || !out) return WBEM_E_INVALID_PARAMETER;
        CRepository* repo = CurrentRepository();
        // The child is relative to this namespace: "cimv2" opened from "root" becomes root\cimv2,
        // and that joined path must exist in the repository.
        std::u16string path = m_ns + u"\\" + NormalizeNamespace(child);
        if (!repo || !repo->Exists(path)) return WBEM_E_INVALID_NAMESPACE;
        *out = MakeServices(path);
        return S_OK;
    }
    // Evaluates the whole query before returning, so the enumerator never waits. A class for which
    // the repository returns no instances gives an empty enumerator and S_OK; PrintQuery, in
    // contrast, asks KnownClass first. The output is cleared early so that later failures leave it
    // null.
    HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR language, const BSTR text, long, IWbemContext*,
                                        IEnumWbemClassObject** out) override {
        if (!out) return WBEM_E_INVALID_PARAMETER;
        *out = nullptr;
        WqlQuery query;
        HRESULT hr = Parse(language, text, query);
        if (FAILED(hr)) return hr;
        CRepository* repo = CurrentRepository();
        if (!repo) return WBEM_E_TRANSPORT_FAILURE;
        std::vector<std::shared_ptr<const CInstance>> items;
        for (auto& instance : repo->Instances(m_ns, query.className))
            if (Matches(query.where.get(), *instance)) items.push_back(instance);
        *out = MakeQueryEnum(std::move(items));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR language, const BSTR text, long, IWbemContext*,
                                                    IEnumWbemClassObject** out) override {
        if (!out) return WBEM_E_INVALID_PARAMETER;
        *out = nullptr;
        WqlQuery query;
        HRESULT hr = Parse(language, text, query);
        if (FAILED(hr)) return hr;
        // Only creation events of polled classes: they need WITHIN and the class they watch.
        if (!EqualNoCase(query.className, u"__InstanceCreationEvent")) return WBEM_E_INVALID_CLASS;
        // For a query on __InstanceCreationEvent WITHIN 5 WHERE TargetInstance ISA 'Win32_Process'
        // this yields Win32_Process. Without a class there would be nothing to poll.
        std::u16string target = IsaClass(query.where.get());
        if (target.empty() || query.withinSeconds == 0) return WBEM_E_INVALID_QUERY;
        *out = MakeEventEnum(m_ns, std::move(query));
        return S_OK;
    }
    // Like a query on the class with no conditions: the instances go into a fixed list unfiltered.
    HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR className, long, IWbemContext*,
                                                 IEnumWbemClassObject** out) override {
        if (!className || !out) return WBEM_E_INVALID_PARAMETER;
        CRepository* repo = CurrentRepository();
        if (!repo) return WBEM_E_TRANSPORT_FAILURE;
        *out = MakeQueryEnum(repo->Instances(m_ns, className));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR path, long, IWbemContext*,
                                             IWbemCallResult** result) override {
        if (result) *result = nullptr;
        if (!path) return WBEM_E_INVALID_PARAMETER;
        CRepository* repo = CurrentRepository();
        if (!repo) return WBEM_E_TRANSPORT_FAILURE;
        // The path is relative to this namespace and in the form "Class.Key='value'". The
        // repository parses it, and its code goes back unchanged.
        return repo->DeleteInstance(m_ns, path);
    }

    HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE QueryObjectSink(long, IWbemObjectSink**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE GetObject(const BSTR, long, IWbemContext*, IWbemClassObject**,
                                        IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR, long, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject*, long, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject*, long, IWbemContext*,
                                            IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR, long, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR, long, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR, long, IWbemContext*,
                                              IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR, long, IWbemContext*,
                                                   IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject*, long, IWbemContext*,
                                          IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject*, long, IWbemContext*,
                                               IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR, long, IWbemContext*,
                                                  IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR, long, IWbemContext*,
                                                      IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR, const BSTR, long, IWbemContext*,
                                             IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR, const BSTR, long, IWbemContext*,
                                                         IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR, const BSTR, long, IWbemContext*, IWbemClassObject*,
                                         IWbemClassObject**, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR, const BSTR, long, IWbemContext*, IWbemClassObject*,
                                              IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

private:
    // Common entry check of both query methods. A null string is a bad parameter, a language other
    // than WQL is refused before the text is looked at, and the language name may be in any case.
    static HRESULT Parse(const BSTR language, const BSTR text, WqlQuery& query) {
        if (!language || !text) return WBEM_E_INVALID_PARAMETER;
        if (!EqualNoCase(language, u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
        return ParseWql(text, query);
    }
    std::u16string m_ns;
};

class CLocator final : public com::CUnknownImpl<com::Exposes<IWbemLocator, IID_IWbemLocator>> {
public:
    // Only the resource and output arguments are used, and the connection goes to the calling
    // thread's own machine. Availability is checked again here because a locator may have been
    // created earlier; a missing service is reported before a missing namespace.
    HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR resource, const BSTR, const BSTR, const BSTR, long,
                                            const BSTR, IWbemContext*, IWbemServices** out) override {
        if (!out) return WBEM_E_INVALID_PARAMETER;
        *out = nullptr;
        if (!resource) return WBEM_E_INVALID_NAMESPACE;
        CRepository* repo = CurrentRepository();
        if (!repo || !repo->Available()) return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
        std::u16string ns = NormalizeNamespace(resource);
        if (!repo->Exists(ns)) return WBEM_E_INVALID_NAMESPACE;
        *out = MakeServices(ns);
        return S_OK;
    }
};

HRESULT CreateLocator(REFIID riid, void** ppv) {
    CRepository* repo = CurrentRepository();
    // The machine switch: WMI's service is disabled, nothing of it can be created.
    if (!repo || !repo->Available()) return HRESULT_FROM_WIN32(1058 /* ERROR_SERVICE_DISABLED */);
    auto* locator = new CLocator;
    // QueryInterface takes the caller's reference and the Release drops the one from construction.
    // If the interface is not supported, that Release destroys the locator.
    HRESULT hr = locator->QueryInterface(riid, ppv);
    locator->Release();
    return hr;
}

// Plain text for PrintQuery. Unlike GetObjectText it leaves strings unquoted and writes a null as
// (null), and an object shows as its class name in braces.
std::u16string ValueText(const CValue& v) {
    switch (v.kind) {
        case CValue::Null:
            return u"(null)";
        case CValue::Int: {
            std::string n = std::to_string(v.i);
            return std::u16string(n.begin(), n.end());
        }
        case CValue::Bool:
            return v.b ? u"TRUE" : u"FALSE";
        case CValue::String:
            return v.s;
        case CValue::Object:
            return u"{" + (v.obj ? v.obj->className : u"") + u"}";
    }
    return u"";
}

}  // namespace

// The caller owns the first reference of the returned object, as with the other Make functions
// below.
IWbemClassObject* MakeClassObject(std::shared_ptr<const CInstance> instance) {
    return new CClassObject(std::move(instance));
}
IWbemServices* MakeServices(const std::u16string& nameSpace) {
    return new CServices(nameSpace);
}
IEnumWbemClassObject* MakeQueryEnum(std::vector<std::shared_ptr<const CInstance>> items) {
    return new CQueryEnum(std::move(items));
}
IEnumWbemClassObject* MakeEventEnum(const std::u16string& nameSpace, WqlQuery query) {
    // The class must be read before the query is moved, since the move takes the condition tree
    // with it. Doing both within the argument list would leave their order open.
    std::u16string target = IsaClass(query.where.get());
    return new CEventEnum(nameSpace, std::move(query), target);
}

// Registration does not depend on a machine; CreateLocator checks the service each time a client
// asks for a locator.
void RegisterLocatorClass() {
    com::RegisterBuiltinClass(CLSID_WbemLocator, CreateLocator);
}

// Appends to the output without clearing it, and every error return comes before the first append.
// The checks run from the outside in: machine, service, namespace, query text, class. A known
// class without matches therefore gives S_OK and no text.
HRESULT PrintQuery(const std::u16string& nameSpace, const std::u16string& text, std::u16string& out) {
    core::CMachine* m = core::CurrentMachine();
    if (!m) return E_UNEXPECTED;
    CRepository* repo = Repository(*m);
    if (!repo->Available()) return HRESULT_FROM_WIN32(1058 /* ERROR_SERVICE_DISABLED */);
    std::u16string ns = NormalizeNamespace(nameSpace);
    if (!repo->Exists(ns)) return WBEM_E_INVALID_NAMESPACE;
    WqlQuery query;
    HRESULT hr = ParseWql(text, query);
    if (FAILED(hr)) return hr;
    if (!repo->KnownClass(ns, query.className)) return WBEM_E_INVALID_CLASS;
    for (const auto& instance : repo->Instances(ns, query.className)) {
        if (!Matches(query.where.get(), *instance)) continue;
        if (!query.fields.empty()) {
            // Named properties: one line an instance with just their values, in the query's order.
            std::u16string line;
            for (const auto& f : query.fields) {
                const CValue* v = nullptr;
                // Looks only at stored properties, by name in any case. A field the instance lacks
                // prints as (null), the same as a stored null, so each line keeps one entry for
                // each field asked for.
                for (const auto& p : instance->props)
                    if (EqualNoCase(p.first, f)) v = &p.second;
                line += (line.empty() ? u"" : u"  ") + (v ? ValueText(*v) : u"(null)");
            }
            // Selecting Name and SessionId gives a line such as "explorer.exe  1", with two spaces
            // between the values.
            out += line + u"\n";
            continue;
        }
        // For a query with * each instance is a block: the class name, then one indented "name =
        // value" line for each property in stored order.
        out += instance->className + u"\n";
        for (const auto& p : instance->props) out += u"  " + p.first + u" = " + ValueText(p.second) + u"\n";
    }
    return S_OK;
}

}  // namespace kav::wmi
