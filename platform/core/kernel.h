// The machine, process, thread and kernel-object model that every platform area builds on.
// Platform areas and tests include this; system code never does (it sees only the Win32 API).
// Locking: all waitable-object state is guarded by DispatcherLock(); it is taken last.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/wintypes.h"
#include "core/machineconfig.h"

struct tagMSG;

namespace kav::core {

class CMachine;
class KProcess;
class KThread;
class CClock;
struct IHost;
class CFaultPlan;

enum class ObjectType : int {
    Process = 1,
    Thread,
    Event,
    Mutex,
    Semaphore,
    Timer,
    Section,
    File,
    Key,
    Token,
    FindFile,
    ChangeNotify,
    SCManager,
    Service,
    EventSource,
    Port,
    Module,
    Other,
};

// Base of everything a HANDLE can name. Handles hold shared_ptr references; the
// handle count is kept apart because Windows acts on the last handle close
// (delete-on-close, lock release) while references may live on.
class KObject : public std::enable_shared_from_this<KObject> {
public:
    explicit KObject(ObjectType type) : m_type(type) {}
    virtual ~KObject() = default;
    KObject(const KObject&) = delete;
    KObject& operator=(const KObject&) = delete;

    ObjectType Type() const { return m_type; }
    virtual bool IsWaitable() const { return false; }
    // Called without locks held, on the closing thread, when the last handle in any process closes.
    virtual void OnLastHandleClosed() {}
    // Called for every handle close, before OnLastHandleClosed (file share modes, per-handle state).
    virtual void OnHandleClosed(KProcess& process, HANDLE handle) {}
    // Self-relative security descriptor of the object (files, keys, tokens, services...).
    // Objects that keep their own (named kernel objects, after SetOwnDescriptor) answer from it;
    // objects without security answer ERROR_INVALID_HANDLE.
    virtual DWORD QuerySecurity(std::vector<BYTE>& descriptor);
    virtual DWORD ReplaceSecurity(const std::vector<BYTE>& descriptor);
    // The name the named-object security API knows the object by ("USERS\\<key>" for a registry
    // key), so that a descriptor set through a handle inherits and propagates as one set by name;
    // empty for objects outside a named hierarchy.
    virtual std::u16string SecurityName() const { return u""; }
    // Gives the object its descriptor at creation (events, mutexes, semaphores, timers, sections).
    void SetOwnDescriptor(std::vector<BYTE> descriptor);

    std::atomic<long> m_handleCount{0};
    std::u16string m_name;  // full namespace name when named, else empty

private:
    ObjectType m_type;
    mutable std::mutex m_securityLock;
    bool m_secured = false;
    std::vector<BYTE> m_descriptor;
};

// Descriptors and open-time access checks for the core's kernel objects. The security area sits
// above the core and installs itself here at boot; with none installed (a bare core) objects
// carry an empty descriptor and every open is granted what it asks.
class IObjectSecurity {
public:
    virtual ~IObjectSecurity() = default;
    // The descriptor of a new object of `type`: creatorSd (a SECURITY_ATTRIBUTES descriptor,
    // may be null) completed from the effective token's owner, group and default DACL.
    virtual DWORD AssignDescriptor(ObjectType type, const void* creatorSd, std::vector<BYTE>& out) = 0;
    // Checks the effective token against sd for `desired` (generic rights mapped by the type's
    // generic mapping): ERROR_SUCCESS with the granted mask, or ERROR_ACCESS_DENIED.
    virtual DWORD CheckAccess(ObjectType type, const std::vector<BYTE>& sd, ACCESS_MASK desired,
                              ACCESS_MASK* granted) = 0;
    // `access` with its generic rights (and MAXIMUM_ALLOWED, as all) mapped by the type's mapping.
    virtual ACCESS_MASK MapGenericAccess(ObjectType type, ACCESS_MASK access) = 0;
};
// The provider must outlive every machine that uses it.
void SetObjectSecurityProvider(IObjectSecurity* provider);
// Assigns a new object its descriptor through the provider (empty without one).
DWORD AssignObjectDescriptor(KObject& object, const void* creatorSd);
// The open-by-name check: the access a new handle to `object` gets, or ERROR_ACCESS_DENIED.
DWORD CheckObjectAccess(KObject& object, ACCESS_MASK desired, ACCESS_MASK* granted);
// A creator's unchecked request as the handle keeps it: generic rights mapped by the provider
// (unchanged without one).
ACCESS_MASK MapObjectAccess(ObjectType type, ACCESS_MASK access);
// Whether a handle granted `granted` may be used for `right`; a bare core allows everything.
bool HandleAllows(ObjectType type, ACCESS_MASK granted, ACCESS_MASK right);
// The same against a descriptor that travelled apart from any object (another Linux process's).
DWORD CheckDescriptorAccess(ObjectType type, const std::vector<BYTE>& sd, ACCESS_MASK desired,
                            ACCESS_MASK* granted);

struct WaitBlock;

// An object that WaitForSingleObject/WaitForMultipleObjects accept. All virtuals are
// called with DispatcherLock() held.
class KWaitable : public KObject {
public:
    using KObject::KObject;
    bool IsWaitable() const override { return true; }
    virtual bool IsSignaledLocked(const KThread* waiter) const = 0;
    // Consumes the signal for the waiter: auto-reset, semaphore count, mutex ownership.
    // Returns WAIT_OBJECT_0 or WAIT_ABANDONED.
    virtual DWORD AcquireLocked(KThread* waiter) { return WAIT_OBJECT_0; }
    // Machine time (100 ns units since 1601) when the object turns signaled by itself (timers), or 0.
    virtual LONGLONG DueTimeLocked() const { return 0; }
    // The machine whose clock DueTimeLocked() refers to.
    CMachine* m_clockMachine = nullptr;

    // Wakes every thread blocked on this object so it re-evaluates.
    void WakeWaitersLocked();

    std::vector<WaitBlock*> m_waiters;
};

std::mutex& DispatcherLock();

class KEvent : public KWaitable {
public:
    KEvent(bool manualReset, bool initialState)
        : KWaitable(ObjectType::Event), m_manualReset(manualReset), m_signaled(initialState) {}
    bool IsSignaledLocked(const KThread*) const override { return m_signaled; }
    DWORD AcquireLocked(KThread*) override;
    void Set();    // takes the dispatcher lock
    void Reset();  // takes the dispatcher lock
    void Pulse();
    bool IsSet() const;

    const bool m_manualReset;
    bool m_signaled;
};

class KMutex : public KWaitable {
public:
    KMutex() : KWaitable(ObjectType::Mutex) {}
    bool IsSignaledLocked(const KThread* waiter) const override;
    DWORD AcquireLocked(KThread* waiter) override;
    KThread* m_owner = nullptr;
    DWORD m_recursion = 0;
    bool m_abandoned = false;
};

class KSemaphore : public KWaitable {
public:
    KSemaphore(LONG initial, LONG maximum) : KWaitable(ObjectType::Semaphore), m_count(initial), m_max(maximum) {}
    bool IsSignaledLocked(const KThread*) const override { return m_count > 0; }
    DWORD AcquireLocked(KThread*) override {
        --m_count;
        return WAIT_OBJECT_0;
    }
    LONG m_count;
    const LONG m_max;
};

class KTimer : public KWaitable {
public:
    explicit KTimer(bool manualReset) : KWaitable(ObjectType::Timer), m_manualReset(manualReset) {}
    bool IsSignaledLocked(const KThread*) const override;
    DWORD AcquireLocked(KThread*) override;
    LONGLONG DueTimeLocked() const override { return m_armed ? m_due : 0; }
    const bool m_manualReset;
    bool m_armed = false;
    bool m_signaled = false;
    LONGLONG m_due = 0;     // machine time
    LONGLONG m_period = 0;  // 100 ns, 0 = one-shot
};

// Per-thread Windows state. A Linux thread is a machine thread once it is attached
// (CreateThread does it; tests and tools use CThreadScope).
class KThread : public KWaitable {
public:
    explicit KThread(std::shared_ptr<KProcess> process);
    ~KThread() override;
    bool IsSignaledLocked(const KThread*) const override { return m_exited; }

    DWORD Id() const { return m_id; }
    KProcess& Process() const { return *m_process; }
    CMachine& Machine() const;

    std::shared_ptr<KProcess> m_process;
    DWORD m_id = 0;
    DWORD m_exitCode = STILL_ACTIVE;
    bool m_exited = false;
    // Suspension: a created-suspended thread blocks before its start routine.
    DWORD m_suspendCount = 0;
    bool m_started = false;      // runs a platform-started body (not a CThreadScope attachment)
    bool m_endsProcess = false;  // the process's primary thread: its end ends the process
    // Impersonation token (a security-area object) or null.
    std::shared_ptr<KObject> m_token;
    std::vector<void*> m_tls;
    std::vector<KMutex*> m_ownedMutexes;
    std::deque<tagMSG*> m_messages;
    bool m_hasQueue = false;
    // Per-area state (COM apartment, RPC call context, ...), created by the areas.
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_areaState;
    std::condition_variable m_wake;  // waits, message queue and suspension park on it
};

struct ModuleExport {
    const char* name;
    WORD ordinal;  // 0 when exported by name only
    void* address;
};

// A loaded module: a built-in platform module (exports in a table) or a project plug-in
// (a shared object named by the module's descriptor file in the machine).
struct KModule {
    std::u16string name;         // file name as loaded, e.g. u"kavPerf.dll"
    std::u16string path;         // Windows path, or the bare name for built-ins
    std::string hostImage;       // shared object on the host, empty for built-ins
    void* dlHandle = nullptr;
    std::vector<ModuleExport> exports;
    std::map<WORD, std::string> ordinals;  // ordinal -> export name, from the descriptor
    bool dataFile = false;
    long refs = 0;
    std::map<std::u16string, std::u16string> descriptor;  // "Section\Key" -> value
};

// Guards a few instructions that every call on a handle runs: a mutex would cost several times
// what it guards. Spins while the holder is on a core, then gives the core up.
class CSpinLock {
public:
    void lock() {
        while (m_held.exchange(true, std::memory_order_acquire)) WaitFree();
    }
    void unlock() { m_held.store(false, std::memory_order_release); }

private:
    void WaitFree() const;
    std::atomic<bool> m_held{false};
};

class CHandleTable {
public:
    HANDLE Insert(std::shared_ptr<KObject> object, DWORD access, bool inherit);
    std::shared_ptr<KObject> Lookup(HANDLE handle, DWORD* access = nullptr) const;
    // Removes the entry; returns the object so the caller can run close hooks outside the lock.
    std::shared_ptr<KObject> Remove(HANDLE handle);
    // The same, only when the handle names an object of `type`.
    std::shared_ptr<KObject> Remove(HANDLE handle, ObjectType type);
    std::vector<HANDLE> Handles() const;
    size_t Count() const;
    // Takes every entry out, with its handle value, and refuses new ones from now on: the table
    // of an ended process. The caller runs the close hooks.
    std::vector<std::pair<HANDLE, std::shared_ptr<KObject>>> Close();
    // Calls `fn(object, access)` while the entry is in the table, without a reference to the
    // object (two atomic operations on every call through a handle otherwise). `fn` runs under
    // the spin lock: a few instructions, nothing that blocks or closes a handle. False, and no
    // call, when the handle names nothing.
    template <class F>
    bool Visit(HANDLE handle, F&& fn) const {
        auto v = reinterpret_cast<uintptr_t>(handle);
        if (v == 0 || (v & 3) != 0) return false;
        size_t index = v / 4 - 1;
        std::lock_guard<CSpinLock> g(m_lock);
        if (index >= m_entries.size() || !m_entries[index].object) return false;
        fn(*m_entries[index].object, m_entries[index].access);
        return true;
    }

private:
    struct Entry {
        std::shared_ptr<KObject> object;
        DWORD access = 0;
        bool inherit = false;
    };
    mutable CSpinLock m_lock;  // held only for a slot's read or write, never across a call out
    std::vector<Entry> m_entries;  // handle value = (index + 1) * 4
    std::vector<size_t> m_free;
    bool m_closed = false;  // the process has ended: Insert gives null
};

class KProcess : public KWaitable {
public:
    KProcess(CMachine& machine, DWORD pid);
    ~KProcess() override;
    bool IsSignaledLocked(const KThread*) const override { return m_exited; }

    CMachine& Machine() const { return m_machine; }
    DWORD Id() const { return m_id; }

    CHandleTable m_handles;
    std::u16string m_imagePath;    // Windows path of the program
    std::u16string m_commandLine;
    std::u16string m_currentDirectory;
    std::u16string m_desktop;
    DWORD m_sessionId = 0;
    DWORD m_parentId = 0;
    DWORD m_exitCode = STILL_ACTIVE;
    bool m_exited = false;
    // Under DispatcherLock: an end has begun (its handles are being closed, m_exited follows).
    bool m_ending = false;
    std::shared_ptr<KObject> m_token;  // primary token (security area)

    // Input idle (WaitForInputIdle): set once the program waits for input (GetMessageW or
    // PeekMessageW on an empty queue), or once the machine's tick count reaches m_inputIdleAt,
    // the delay [processes] InputIdleDelayMs of machine.ini after creation (0: idle at once).
    std::shared_ptr<KEvent> m_inputIdle = std::make_shared<KEvent>(true, false);
    ULONGLONG m_inputIdleAt = 0;

    // Environment: names compare without case, order kept as set.
    std::vector<std::pair<std::u16string, std::u16string>> m_environment;
    std::mutex m_envLock;

    std::vector<bool> m_tlsSlots;
    std::mutex m_tlsLock;

    std::vector<std::shared_ptr<KModule>> m_modules;
    std::mutex m_moduleLock;

    std::unordered_map<std::type_index, std::shared_ptr<void>> m_areaState;
    std::mutex m_areaLock;

    // Private namespaces this process made or opened: "<prefix>\X" names X in the namespace
    // whose object path is root. One entry per namespace handle; the newest entry of a prefix wins.
    struct NamespaceAlias {
        std::u16string prefix;  // upper-cased
        std::u16string root;
        HANDLE handle;
    };
    std::vector<NamespaceAlias> m_namespaceAliases;
    std::mutex m_namespaceLock;

private:
    CMachine& m_machine;
    DWORD m_id;
};

// Maps Windows paths to host paths. The files area installs the full resolver;
// the core's fallback maps "X:\a\b" to <root>/drives/X/a/b as written.
class IPathResolver {
public:
    virtual ~IPathResolver() = default;
    // Returns false with a Win32 code in *error when the path cannot be mapped.
    virtual bool ToHostPath(const std::u16string& windowsPath, std::string& hostPath, DWORD* error) = 0;
    // The same for a file the caller is about to read through the host directly (a module
    // descriptor): false with 5 unless the effective token is granted `desired` on it.
    virtual bool ToHostPathChecked(const std::u16string& windowsPath, ACCESS_MASK desired, std::string& hostPath,
                                   DWORD* error) = 0;
};

struct ProcessParams {
    std::u16string imagePath;
    std::u16string commandLine;
    std::u16string currentDirectory;
    DWORD sessionId = 0;
    DWORD parentId = 0;
    std::shared_ptr<KObject> token;
    // Empty: inherit the machine's system environment.
    std::vector<std::pair<std::u16string, std::u16string>> environment;
};

// A running emulated Windows machine: its root folder, configuration, clock, named
// objects, processes and the per-area components (file system, registry, ...).
class CMachine : public std::enable_shared_from_this<CMachine> {
public:
    // Opens (or creates with defaults) the machine root. Areas are booted by kav::BootMachine.
    static std::shared_ptr<CMachine> Create(const std::filesystem::path& root, DWORD* error);
    ~CMachine();

    const std::filesystem::path& Root() const { return m_root; }
    // The root has booted whole before (FirstBootMarker exists): its state files and hives must be
    // there, and one that is missing is damage to report, not a new machine to make.
    bool FirstBootComplete() const { return m_firstBootComplete; }
    void SetFirstBootComplete() { m_firstBootComplete = true; }
    CMachineConfig& Config() { return m_config; }
    CClock& Clock() { return *m_clock; }
    // A virtual clock's time is kept in the root (VirtualClockFile) at shutdown and whenever a
    // test moves it, so the next boot starts after it: a log line or event of an earlier run is
    // never stamped at or after this run's start. No-op on a real clock.
    int SaveVirtualClock();
    // The host every area calls (core/host.h): Linux, or Linux behind a test's fault plan.
    IHost& Host() { return *m_host.load(std::memory_order_acquire); }
    // Puts the plan between the machine and the host from now on; null takes it away.
    void InstallFaults(std::shared_ptr<CFaultPlan> plan);
    std::shared_ptr<CFaultPlan> Faults();

    // Processes. The System process (pid 4) exists from creation.
    std::shared_ptr<KProcess> CreateProcessObject(const ProcessParams& params);
    std::shared_ptr<KProcess> FindProcess(DWORD pid);
    std::vector<std::shared_ptr<KProcess>> Processes();
    std::shared_ptr<KProcess> SystemProcess() { return m_system; }
    void RemoveProcess(DWORD pid);
    std::shared_ptr<KThread> FindThread(DWORD tid);
    void RegisterThread(const std::shared_ptr<KThread>& thread);
    void UnregisterThread(DWORD tid);
    DWORD AllocateId();  // process and thread ids share one space, multiples of 4
    // Threads the platform started (CreateThread, programs, system threads) still running in
    // processes that have not ended. Shutdown waits for them before the areas go, so no thread
    // runs into a torn-down area. Threads of terminated processes are not counted: host threads
    // cannot be stopped, and they never run again once their waits are abandoned.
    size_t RunningProgramThreads();

    // Named objects. name is the full namespace name ("\BaseNamedObjects\X" or
    // "\Sessions\1\BaseNamedObjects\X").
    std::shared_ptr<KObject> LookupNamed(const std::u16string& fullName);
    // Inserts unless a live object has the name; returns the existing one then.
    std::shared_ptr<KObject> InsertNamed(const std::u16string& fullName, std::shared_ptr<KObject> object,
                                         bool* existed);
    // Takes the name from `object` when it still holds it; the object lives on unnamed.
    void RemoveNamed(const std::u16string& fullName, const KObject* object);
    // "Global\X" -> "\BaseNamedObjects\X"; "Local\X" and "X" -> the session's namespace.
    static std::u16string NamespaceName(const std::u16string& name, DWORD sessionId);
    // The caller's view: "<prefix>\X" where the calling process holds a private namespace under
    // that prefix names X in it; any other name as NamespaceName puts it for the process's session.
    static std::u16string CallerObjectName(const std::u16string& name);

    // Path mapping (see IPathResolver).
    IPathResolver& Paths() { return *m_paths; }
    void SetPathResolver(std::shared_ptr<IPathResolver> resolver) { m_paths = std::move(resolver); }

    // Area components, keyed by type: m.Component<CRegistry>(). One found is kept in its type's
    // slot: every file API call asks for the file system, and the map's key hashes the type's
    // name under the lock. The pointer lives as long as before (until ClearComponents).
    template <class T>
    T* Component() {
        const size_t slot = ComponentSlot<T>();
        if (slot < kComponentSlots)
            if (void* p = m_componentSlots[slot].load(std::memory_order_acquire)) return static_cast<T*>(p);
        std::lock_guard<std::mutex> g(m_componentLock);
        auto it = m_components.find(std::type_index(typeid(T)));
        if (it == m_components.end()) return nullptr;
        if (slot < kComponentSlots) m_componentSlots[slot].store(it->second.get(), std::memory_order_release);
        return static_cast<T*>(it->second.get());
    }
    template <class T>
    void SetComponent(std::shared_ptr<T> component) {
        std::lock_guard<std::mutex> g(m_componentLock);
        m_components[std::type_index(typeid(T))] = std::move(component);
        m_componentOrder.push_back(std::type_index(typeid(T)));
        ForgetComponentSlots();
    }
    // Drops components in reverse order of installation (machine shutdown).
    void ClearComponents();

    // Built-in modules provided by the platform (e.g. the Winlogon notification library).
    void RegisterBuiltinModule(const std::u16string& name, std::vector<ModuleExport> exports);
    std::shared_ptr<KModule> FindBuiltinModule(const std::u16string& name);

    // Map of module file names to host shared objects, for project binaries that have
    // no descriptor file in the machine (tests). Keys compare without case.
    void MapModule(const std::u16string& fileName, const std::string& hostImage);
    std::string MappedModule(const std::u16string& fileName);
    // Host code runs only from the project's own build output or a folder machine.ini names in
    // [modules] TrustedImageDir= (';' between several): never a file a user of the machine could
    // have written. ERROR_SUCCESS with the image's real path (every link followed), else
    // ERROR_BAD_EXE_FORMAT, or ERROR_MOD_NOT_FOUND when there is no such file.
    DWORD TrustedImage(const std::string& image, std::string* realPath);

private:
    explicit CMachine(std::filesystem::path root);
    std::filesystem::path m_root;
    bool m_firstBootComplete = false;
    std::atomic<IHost*> m_host;
    std::mutex m_faultLock;
    std::shared_ptr<CFaultPlan> m_faults;
    // Every wrapper ever installed stays alive with the machine: a thread may still be inside one.
    std::vector<std::shared_ptr<IHost>> m_faultHosts;
    CMachineConfig m_config;
    std::unique_ptr<CClock> m_clock;
    std::shared_ptr<IPathResolver> m_paths;

    std::mutex m_lock;
    std::map<DWORD, std::shared_ptr<KProcess>> m_processes;
    std::map<DWORD, std::weak_ptr<KThread>> m_threads;
    std::atomic<DWORD> m_nextId{8};
    std::shared_ptr<KProcess> m_system;

    std::mutex m_nameLock;
    std::map<std::u16string, std::weak_ptr<KObject>> m_named;  // key upper-cased

    std::mutex m_componentLock;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_components;
    std::vector<std::type_index> m_componentOrder;
    // A type's slot number is the process's; a type past the last slot is looked up in the map.
    static constexpr size_t kComponentSlots = 32;
    static size_t NextComponentSlot();
    template <class T>
    static size_t ComponentSlot() {
        static const size_t slot = NextComponentSlot();
        return slot;
    }
    void ForgetComponentSlots();  // under m_componentLock
    std::atomic<void*> m_componentSlots[kComponentSlots] = {};

    std::mutex m_moduleLock;
    std::map<std::u16string, std::shared_ptr<KModule>> m_builtins;  // key upper-cased
    std::map<std::u16string, std::string> m_moduleMap;               // key upper-cased
};

// The calling Linux thread's machine context; null when the thread is not attached.
KThread* CurrentThread();
KProcess* CurrentProcess();
CMachine* CurrentMachine();
std::shared_ptr<KThread> CurrentThreadRef();

// Attaches the calling Linux thread to a process for the scope's lifetime (tests, tools,
// threads the platform starts itself). Nesting is allowed; the previous context returns.
// "<root>/first-boot-complete": written when a machine's first boot has brought every area up.
inline std::filesystem::path FirstBootMarker(const std::filesystem::path& root) {
    return root / "first-boot-complete";
}

// "<root>/virtual-clock": where a virtual clock stood when its machine last shut down or was
// advanced (a FILETIME in decimal, offset not included).
inline std::filesystem::path VirtualClockFile(const std::filesystem::path& root) { return root / "virtual-clock"; }

// Tells the operator why a machine cannot boot from its root (a state file damaged or missing,
// named, with what to do), on standard error, once, where the damage is found.
void ReportRootProblem(const std::string& text);

class CThreadScope {
public:
    explicit CThreadScope(std::shared_ptr<KProcess> process);
    ~CThreadScope();
    CThreadScope(const CThreadScope&) = delete;
    CThreadScope& operator=(const CThreadScope&) = delete;
    KThread& Thread() { return *m_thread; }

private:
    std::shared_ptr<KThread> m_thread;
    std::shared_ptr<KThread> m_previous;
};

// Starts a machine thread in `process` running `body` (platform-internal workers such as
// Winlogon's RPC threads). Returns the thread object; the caller may wait on it.
// With endsProcess, the thread's end also ends the process, with the body's result as exit code,
// after the thread has left the machine: a waiter on the process may tear the machine down at once.
std::shared_ptr<KThread> StartSystemThread(std::shared_ptr<KProcess> process, std::function<DWORD()> body,
                                           bool endsProcess = false);

// Handle helpers for areas. Insert into the current process; on failure SetLastError and null.
HANDLE InsertHandle(std::shared_ptr<KObject> object, DWORD access, bool inherit = false);
// Resolves a handle of the current process (pseudo handles included) to an object of the
// given type; sets ERROR_INVALID_HANDLE and returns null when it does not name one.
std::shared_ptr<KObject> ReferenceHandle(HANDLE handle, ObjectType type, DWORD* access = nullptr);
std::shared_ptr<KObject> ReferenceAnyHandle(HANDLE handle, DWORD* access = nullptr);
// CloseHandle for a handle that must name an object of `type` (RegCloseKey): looked up once.
// ERROR_INVALID_HANDLE, and nothing closed, when it does not.
DWORD CloseHandleOfType(HANDLE handle, ObjectType type);
template <class T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE handle, ObjectType type, DWORD* access = nullptr) {
    return std::static_pointer_cast<T>(ReferenceHandle(handle, type, access));
}

// Machine time helpers (use the current machine's clock; real time without a machine).
LONGLONG NowFileTime();
ULONGLONG NowTickCount64();

// Blocks the current thread until any/all objects are signaled or the timeout (ms) passes.
// Implements WaitForMultipleObjects semantics on objects rather than handles.
DWORD WaitObjects(const std::vector<std::shared_ptr<KWaitable>>& objects, bool waitAll, DWORD timeoutMs);

std::u16string UpperCase(const std::u16string& s);

// The platform's only windows are COM's hidden apartment windows; DispatchMessageW hands every
// message addressed to a window to the handler the COM area installs (none: dropped).
using WindowMessageHandler = LRESULT (*)(const struct tagMSG* msg);
void SetWindowMessageHandler(WindowMessageHandler handler);

}  // namespace kav::core

namespace kav::core {
// Starts a project program as an emulated process: loads the image named by params.imagePath
// (a module descriptor in the machine, or a mapped module), and runs its exported
// `wmain(int, WCHAR**)` on the process's main thread with the parsed command line. The process
// object turns signaled with wmain's result as exit code. Null with *error when the image
// cannot be loaded or has no entry point. *mainThread, when given, receives the primary thread.
std::shared_ptr<KProcess> LaunchProgram(CMachine& machine, const ProcessParams& params, DWORD* error,
                                        std::shared_ptr<KThread>* mainThread = nullptr);
// Ends a process: exit code set, its handle table closed, object signaled, removed from the
// machine's list. Call with no lock held: the close hooks of its handles take their areas' locks.
void EndProcess(KProcess& process, DWORD code);
}  // namespace kav::core
