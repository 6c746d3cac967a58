// Instances, sessions and system parameters of the engine subset. The subset never recovers,
// logs or makes temporary files, so the path, base-name and recovery parameters are only kept:
// a database that would need recovery is refused at attach instead (JET_errDatabaseDirtyShutdown).
#include <algorithm>

#include "core/kernel.h"
#include "core/strings.h"
#include "ese/boot.h"
#include "ese/internal.h"

using namespace kav::core;
using namespace kav::ese;

namespace kav::ese {

CEngine* Engine() {
    CMachine* machine = CurrentMachine();
    if (!machine) return nullptr;
    static std::mutex creation;
    std::lock_guard<std::mutex> g(creation);
    if (auto* engine = machine->Component<CEngine>()) return engine;
    auto engine = std::make_shared<CEngine>();
    machine->SetComponent(engine);
    return engine.get();
}

bool CEngine::AnyInitialized() const {
    return std::any_of(instances.begin(), instances.end(), [](const auto& i) { return i.second.initialized; });
}

void CEngine::CloseSessionObjects(JET_SESID sesid) {
    std::erase_if(cursors, [sesid](const auto& c) { return c.second.session == sesid; });
    std::erase_if(databases, [sesid](const auto& d) { return d.second.session == sesid; });
}

}  // namespace kav::ese

namespace {

bool IsPathParameter(ULONG paramid) {
    return paramid == JET_paramSystemPath || paramid == JET_paramTempPath || paramid == JET_paramLogFilePath ||
           paramid == JET_paramBaseName || paramid == JET_paramAlternateDatabaseRecoveryPath;
}

// "on"/"off" as the engine spells recovery; anything else is a bad parameter.
JET_ERR ParseRecovery(JET_PCWSTR text, JET_API_PTR& value) {
    if (!text) return JET_errInvalidParameter;
    std::u16string_view v(text, WideLength(text));
    if (EqualNoCase(v, u"on")) value = 1;
    else if (EqualNoCase(v, u"off")) value = 0;
    else return JET_errInvalidParameter;
    return JET_errSuccess;
}

JET_ERR SetPageSize(CEngine& engine, JET_API_PTR value) {
    if (std::find(std::begin(kPageSizes), std::end(kPageSizes), value) == std::end(kPageSizes))
        return JET_errInvalidParameter;
    if (engine.AnyInitialized() && value != engine.pageSize) return JET_errAlreadyInitialized;
    engine.pageSize = static_cast<ULONG>(value);
    return JET_errSuccess;
}

}  // namespace

JET_ERR WINAPI JetSetSystemParameterW(JET_INSTANCE* pinstance, JET_SESID, ULONG paramid, JET_API_PTR lParam,
                                      JET_PCWSTR szParam) {
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::lock_guard<std::mutex> g(engine->lock);
    if (paramid == JET_paramDatabasePageSize) return SetPageSize(*engine, lParam);
    if (!pinstance) return JET_errInvalidParameter;
    auto it = engine->instances.find(*pinstance);
    if (it == engine->instances.end()) return JET_errInvalidInstance;
    Instance& instance = it->second;
    if (paramid == JET_paramRecovery) {
        if (instance.initialized) return JET_errAlreadyInitialized;
        return ParseRecovery(szParam, instance.recovery);
    }
    if (!IsPathParameter(paramid)) return JET_errInvalidParameter;
    if (instance.initialized) return JET_errAlreadyInitialized;
    if (!szParam) return JET_errInvalidParameter;
    instance.paths[paramid] = std::u16string(szParam, WideLength(szParam));
    return JET_errSuccess;
}

JET_ERR WINAPI JetGetSystemParameterW(JET_INSTANCE instance, JET_SESID, ULONG paramid, JET_API_PTR* plParam,
                                      JET_PWSTR szParam, ULONG cbMax) {
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::u16string text;
    {
        std::lock_guard<std::mutex> g(engine->lock);
        if (paramid == JET_paramDatabasePageSize) {
            if (!plParam) return JET_errInvalidParameter;
            *plParam = engine->pageSize;
            return JET_errSuccess;
        }
        if (paramid == JET_paramErrorToString) {
            if (!plParam) return JET_errInvalidParameter;
            text = ErrorText(static_cast<JET_ERR>(static_cast<LONG>(*plParam)));
        } else {
            auto it = engine->instances.find(instance);
            if (it == engine->instances.end()) return JET_errInvalidInstance;
            if (paramid == JET_paramRecovery) {
                text = it->second.recovery ? u"on" : u"off";
            } else if (IsPathParameter(paramid)) {
                text = it->second.paths[paramid];
            } else {
                return JET_errInvalidParameter;
            }
        }
    }
    if (!szParam || cbMax < sizeof(WCHAR)) return JET_errInvalidBufferSize;
    const size_t units = std::min<size_t>(text.size(), cbMax / sizeof(WCHAR) - 1);
    std::copy_n(text.begin(), units, szParam);
    szParam[units] = u'\0';
    return units < text.size() ? JET_wrnBufferTruncated : JET_errSuccess;
}

JET_ERR WINAPI JetCreateInstanceW(JET_INSTANCE* pinstance, JET_PCWSTR szInstanceName) {
    if (!pinstance) return JET_errInvalidParameter;
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::lock_guard<std::mutex> g(engine->lock);
    if (engine->instances.size() >= kMaxInstances) return JET_errTooManyInstances;
    Instance instance;
    if (szInstanceName) instance.name.assign(szInstanceName, WideLength(szInstanceName));
    const JET_INSTANCE id = engine->nextHandle++;
    engine->instances.emplace(id, std::move(instance));
    *pinstance = id;
    return JET_errSuccess;
}

JET_ERR WINAPI JetInit(JET_INSTANCE* pinstance) {
    if (!pinstance) return JET_errInvalidParameter;
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::lock_guard<std::mutex> g(engine->lock);
    auto it = engine->instances.find(*pinstance);
    if (it == engine->instances.end()) return JET_errInvalidInstance;
    if (it->second.initialized) return JET_errAlreadyInitialized;
    it->second.initialized = true;
    return JET_errSuccess;
}

JET_ERR WINAPI JetTerm(JET_INSTANCE instance) {
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::lock_guard<std::mutex> g(engine->lock);
    auto it = engine->instances.find(instance);
    if (it == engine->instances.end()) return JET_errInvalidInstance;
    for (auto s = engine->sessions.begin(); s != engine->sessions.end();) {
        if (s->second.instance != instance) {
            ++s;
            continue;
        }
        engine->CloseSessionObjects(s->first);
        s = engine->sessions.erase(s);
    }
    std::erase_if(engine->attached, [instance](const auto& a) { return a.first.first == instance; });
    engine->instances.erase(it);
    return JET_errSuccess;
}

JET_ERR WINAPI JetBeginSessionW(JET_INSTANCE instance, JET_SESID* psesid, JET_PCWSTR, JET_PCWSTR) {
    if (!psesid) return JET_errInvalidParameter;
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::lock_guard<std::mutex> g(engine->lock);
    auto it = engine->instances.find(instance);
    if (it == engine->instances.end()) return JET_errInvalidInstance;
    if (!it->second.initialized) return JET_errNotInitialized;
    const JET_SESID id = engine->nextHandle++;
    engine->sessions.emplace(id, Session{instance});
    *psesid = id;
    return JET_errSuccess;
}

JET_ERR WINAPI JetEndSession(JET_SESID sesid, JET_GRBIT) {
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::lock_guard<std::mutex> g(engine->lock);
    if (!engine->sessions.count(sesid)) return JET_errInvalidSesid;
    engine->CloseSessionObjects(sesid);
    engine->sessions.erase(sesid);
    return JET_errSuccess;
}

namespace kav::ese {

DWORD OnShutdown(CMachine& machine) {
    auto* engine = machine.Component<CEngine>();
    if (!engine) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> g(engine->lock);
    engine->cursors.clear();
    engine->databases.clear();
    engine->attached.clear();
    engine->sessions.clear();
    engine->instances.clear();
    return ERROR_SUCCESS;
}

}  // namespace kav::ese
