// Private declarations of the registry area: the machine-wide key tree (CRegistry), hives
// mounted in it (CHive), key handles (KKey), change watchers, the hive-file seam and the
// security seam. Never included outside platform/registry.
#pragma once

#include <condition_variable>
#include <functional>
#include <thread>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel.h"
#include "core/recursivelock.h"
#include "registry/callbacks.h"
#include "registry/hive/editor.h"
#include "registry/hive/hivelog.h"
#include "registry/hive/keytree.h"
#include "registry/hive/regf.h"
#include "registry/registry.h"

namespace kav::registry {

// Key names are at most 255 characters and value names 16383, as on Windows.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

class CHiveFile;

// A hive mounted in the tree, backed by a REGF file (or by nothing for a volatile hive). Its
// fields are under the registry lock, except those a flush owns while it writes (see writing).
class CHive : public std::enable_shared_from_this<CHive> {
public:
    std::u16string mountPath;  // full name, "\REGISTRY\MACHINE\SOFTWARE"
    std::u16string file;       // Windows path of the hive file; empty: memory only
    std::string hostFile;      // where the file lives on the host
    std::shared_ptr<KeyNode> root;
    bool dirty = false;
    // The image holds what the file still lacks (a replay of its logs at load, or a write that
    // failed), with the tree unchanged: the next flush writes it.
    bool unwritten = false;
    // Whether anything in the hive changed since it was loaded. Until then every key below its
    // root is as its image holds it, so keys decoded for a reader may be dropped back into it.
    bool changed = false;
    DWORD sequence = 1;  // the primary file's sequence number as of its last complete write
    long openKeys = 0;   // live key objects inside the hive (unload refuses while any)
    std::shared_ptr<CHiveFile> fileHold;  // keeps the file held unshared while loaded
    // The logs replayed at load, shared for reading only until the first flush writes them: the
    // entries replayed are all the primary has until then, and an overlay of the image may read
    // replayed pages in them.
    std::vector<std::shared_ptr<CHiveFile>> logHolds;
    // The hive's image, which a flush brings up to the tree in place; it knows the pages that
    // differ from the file's last complete write.
    std::unique_ptr<hive::CHiveEditor> editor;
    // The image keys decode from while it is a view of the file: made writable by the first
    // flush, and detached before the file is let go while keys still use it.
    std::shared_ptr<const hive::CHiveImage> fileView;
    int nextLog = 0;  // the log the next flush writes: 0 for .LOG1, 1 for .LOG2
    // After a replay at load, where the first flush appends its entry instead (log -1: nowhere).
    hive::LogTail appendTo;
    std::u16string storedRootName;  // the root key's name in the file, kept through flushes

    // A flush writes the file without the registry lock, so that other hives' users go on
    // meanwhile. The flush that sets `writing` (holding the registry lock) owns the file, the
    // image and the fields only flushes use (unwritten, sequence, editor, fileView, nextLog,
    // appendTo) until it clears it. It takes no other lock before clearing it, so a holder of
    // the registry lock may wait for it; writeLock is taken last, never held while waiting
    // for another lock.
    std::mutex writeLock;
    std::condition_variable writeDone;
    bool writing = false;  // under writeLock
    // Group commit, under writeLock: writes are numbered as they are prepared, and a flush waits
    // only for the write that holds its caller's changes (the one under way when the hive was
    // clean as the flush came, else the next), then answers with that write's result. Many users
    // flushing one hive (the profile list) share one write instead of each waiting for a write of
    // its own behind every change the others made meanwhile.
    uint64_t prepared = 0;          // the last write prepared
    uint64_t ended = 0;             // the last write that ended, well or not
    uint64_t written = 0;           // the last write that ended well
    DWORD failure = ERROR_SUCCESS;  // the code of the last write that failed
    unsigned waiting = 0;           // flushes waiting on writeDone
};

class CRegistry;
struct InPlaceWrite;

// A key handle's object. Each open creates one; the node may be deleted under it, after which
// every call through it answers ERROR_KEY_DELETED.
class KKey : public core::KObject {
public:
    KKey(std::shared_ptr<CRegistry> registry, std::shared_ptr<KeyNode> node, ACCESS_MASK granted);
    ~KKey() override;
    void OnLastHandleClosed() override;
    DWORD QuerySecurity(std::vector<BYTE>& descriptor) override;
    DWORD ReplaceSecurity(const std::vector<BYTE>& descriptor) override;
    std::u16string SecurityName() const override;

    std::shared_ptr<CRegistry> m_registry;  // outlives the machine's component slot
    std::shared_ptr<KeyNode> m_node;
    ACCESS_MASK m_granted;
    CHive* m_hive;  // counted in m_hive->openKeys
    // Enumeration snapshot of subkeys, rebuilt when the key's children change.
    std::vector<std::shared_ptr<KeyNode>> m_enumKeys;
    ULONGLONG m_enumVersion = ~0ULL;
    // The same for a level still in its hive image: the subkeys' cells in index order.
    std::vector<DWORD> m_enumCells;
    DWORD m_lastEnumCell = kNoCell;  // the cell enumerated last, which a walk opens next
    // Whether the last handle closed, under the registry lock. Until then a read call may be
    // using the key without a reference, so an end reached otherwise takes the lock first.
    bool m_closed = false;
};

struct Watcher {
    std::shared_ptr<KeyNode> node;
    bool subtree = false;
    DWORD filter = 0;
    std::shared_ptr<core::KEvent> event;
    const KKey* owner = nullptr;  // closing the watching handle signals and drops the watch
};

enum class Change { Name, LastSet, Attributes, Security };

class CRegistry : public std::enable_shared_from_this<CRegistry> {
public:
    explicit CRegistry(core::CMachine& machine);
    ~CRegistry();

    core::CMachine& Machine() { return m_machine; }
    // Guards the whole tree, hives and watchers. Recursive so that observers called on the
    // changing thread may use the registry API.
    core::CRecursiveLock m_lock;
    using Hold = std::unique_lock<core::CRecursiveLock>;

    // ---- Tree ----------------------------------------------------------------------------
    KeyNode* Root() { return m_root.get(); }
    // Resolves a full name ("\REGISTRY\MACHINE\SOFTWARE\X") or nullptr.
    std::shared_ptr<KeyNode> Lookup(const std::u16string& fullName);
    // The key below `base` at the path whose parts are `folded` (SplitFoldedPath). `hint`: see
    // KeyNode::FindFolded, for the first part.
    std::shared_ptr<KeyNode> FindFolded(KeyNode& base, const std::vector<std::u16string>& folded,
                                        DWORD hint = kNoCell);
    std::u16string FullName(const KeyNode& node) const;
    std::shared_ptr<KeyNode> SharedOf(KeyNode& node);
    std::shared_ptr<KeyNode> NewChild(KeyNode& parent, const std::u16string& name, bool isVolatile,
                                      const std::u16string& className, SecurityBlob security);
    void DeleteSubtree(KeyNode& node);  // detaches from parent, marks deleted
    void Touch(KeyNode& node);          // last-write = machine clock now, hive dirty
    // Marks `parent`'s subkey set changed, so enumeration snapshots of it are rebuilt.
    void SubkeysChanged(KeyNode& parent) {
        parent.subkeyVersion = ++m_generation;
        Changed(parent);
    }
    // Records that a key of `node`'s hive changed (see CHive::changed).
    static void Changed(const KeyNode& node) {
        node.MarkChanged();
        if (node.hive) node.hive->changed = true;
    }

    // ---- Hives -----------------------------------------------------------------------------
    // Mounts the hive file at parent\name. Missing file: an empty hive (file written at once).
    DWORD LoadHive(KeyNode& parent, const std::u16string& name, const std::u16string& file,
                   bool createIfMissing);
    DWORD UnloadHive(KeyNode& mountPoint);
    // Brings the file up to the tree. With `held`, the caller's hold of the registry lock, the
    // lock is let go while the file is written (and while another flush of the hive writes) and
    // held again on return; without it, kept throughout.
    DWORD FlushHive(CHive& hive, Hold* held = nullptr);
    DWORD FlushAll(Hold* held = nullptr);
    void ReleaseFiles();  // machine shutdown: lets go of every hive file
    CHive* HiveMountedAt(const KeyNode& node);
    bool FileLoaded(const std::string& hostFile) const;

    // ---- Notification and observers ------------------------------------------------------------
    void AddWatcher(Watcher w);
    void DropWatchers(const KKey* owner);
    // Signals watchers of `node` (and subtree watchers of its ancestors) whose filter matches.
    void Notify(KeyNode& node, Change change);
    void Observe(RegChangeOp op, KeyNode& node, const std::u16string& valueName = u"");
    // The same with what the short form cannot carry (a status, a disposition, a new name);
    // the key's name and id are filled in from `node`.
    void Observe(RegChangeInfo info, KeyNode& node);

    // Flushes dirty hives every `periodMs` of real time on a System thread, as Windows' lazy
    // writer does, so a host crash loses at most that much. 0 turns it off.
    void StartLazyFlush(DWORD periodMs);
    void StopLazyFlush();

    ULONGLONG NextId() { return NewKeyId(); }
    ULONGLONG AddObserver(RegObserver observer);
    void RemoveObserver(ULONGLONG cookie);

private:
    // A flush's first step, under the registry lock: brings the image up to the tree and lays
    // out the write of the file and of `log` (0: .LOG1, 1: .LOG2).
    DWORD PrepareWrite(CHive& hive, hive::WriteOptions& options, InPlaceWrite& write, int& log);

    core::CMachine& m_machine;
    std::shared_ptr<KeyNode> m_root;
    // Shared: a flush waiting without the registry lock for another's write keeps the hive.
    std::vector<std::shared_ptr<CHive>> m_hives;
    std::list<Watcher> m_watchers;
    ULONGLONG m_generation = 0;
    std::vector<std::pair<ULONGLONG, RegObserver>> m_observers;
    ULONGLONG m_nextCookie = 0;

    // Shared with the flusher thread, which may outlive the registry by a moment.
    struct FlushControl {
        std::mutex lock;
        std::condition_variable wake;
        bool stop = false;
    };
    std::shared_ptr<FlushControl> m_flushControl = std::make_shared<FlushControl>();
    std::thread m_flusher;
};

// The machine's registry, or nullptr before boot / after shutdown.
CRegistry* RegistryOf(core::CMachine& machine);
CRegistry* CurrentRegistry();

// The hives the machine mounts at boot (SYSTEM, SOFTWARE, SAM, SECURITY, the default user's
// .DEFAULT), by full name: they stay mounted while it runs.
bool IsMachineHive(const std::u16string& fullName);

// Splits "A\B\C" into parts; ERROR_BAD_PATHNAME for a leading backslash, ERROR_INVALID_PARAMETER
// for an over-long name. Empty input gives no parts.
DWORD SplitPath(const char16_t* path, std::vector<std::u16string>& parts);
// The same, each part folded as it is copied (FoldName): for look-ups, in one pass over the path.
DWORD SplitFoldedPath(const char16_t* path, std::vector<std::u16string>& folded);

// ---- Hive files (through the files area, as the System process) ------------------------------
DWORD HostPathOf(core::CMachine& machine, const std::u16string& windowsPath, std::string& hostPath);
// ERROR_FILE_NOT_FOUND when absent, ERROR_SHARING_VIOLATION when another holder denies reading.
DWORD ReadHiveFile(core::CMachine& machine, const std::u16string& file, std::vector<BYTE>& data);
// Writes a temporary file beside the target, flushes it, then moves it over the target: for new
// files only, as the move replaces the target's identity, attributes and security.
DWORD WriteHiveFile(core::CMachine& machine, const std::u16string& file, const std::vector<BYTE>& data);
bool HiveFileExists(core::CMachine& machine, const std::u16string& file);
DWORD EnsureParentDirectory(core::CMachine& machine, const std::u16string& file);
// Opens (or with `create`, creates) the file without sharing for as long as `hold` lives.
DWORD HoldHiveFile(core::CMachine& machine, const std::u16string& file, bool create,
                   std::shared_ptr<CHiveFile>& hold);
// The held file's bytes: a view of the file (see CHive::fileView), or read when empty.
DWORD ReadHeldHive(core::CMachine& machine, CHiveFile& hold, hive::HiveBytes& data);
// Replays the logs of the hive `file` onto `bytes`, its primary's: when the image fits the view,
// the pages it changes are read where they lie (an overlay of the view: the logs' views, the
// new base block); else into a copy. `logHolds` keeps the logs open against writers
// (CHive::logHolds). Nothing is written to the files; a log that is there but cannot be opened
// fails the replay.
DWORD ReplayHeldHive(core::CMachine& machine, const std::u16string& file, hive::HiveBytes& bytes,
                     hive::ReplayResult& replay, std::vector<std::shared_ptr<CHiveFile>>& logHolds);
// Deletes a hive file and its logs, as far as they exist.
void RemoveHiveFiles(core::CMachine& machine, const std::u16string& file);

// One flush of a held hive: the new image, the runs of pages that differ from the file, the new
// base block marked as a write in progress, and the log: `logHead`, then the pages of `runs`
// from `image`, then zeros up to `logSize` bytes.
struct InPlaceWrite {
    std::vector<BYTE> logHead;
    size_t logSize = 0;
    size_t logOffset = 0;  // where the log goes in the log file, which ends after it
    const BYTE* image = nullptr;
    size_t imageSize = 0;
    std::vector<hive::DirtyRun> runs;
    std::vector<BYTE> dirtyBase;
};
// `primaryTouched` tells whether the primary file may have changed (false: only the log did).
DWORD WriteHiveInPlace(core::CMachine& machine, CHiveFile& hold, const std::u16string& logFile,
                       const InPlaceWrite& write, bool& primaryTouched);

// ---- Security seam (the security area may be absent; then everything is granted) ----------------
SecurityBlob AssignKeySecurity(const KeyNode* parent, const void* creatorSd);
// One shared blob per distinct descriptor.
SecurityBlob InternDescriptor(std::vector<BYTE> sd);
DWORD CheckKeyAccess(const KeyNode& node, ACCESS_MASK desired, bool backupIntent, ACCESS_MASK* granted);
// What an open with REG_OPTION_BACKUP_RESTORE grants: the key's descriptor and the requested
// access play no part; ERROR_ACCESS_DENIED when neither privilege is enabled.
DWORD BackupRestoreAccess(ACCESS_MASK* granted);
bool HasPrivilege(const char16_t* name);
void RegisterSecurityProvider(CRegistry& registry);
// The effective user's SID string ("S-1-5-21-..."), or empty when unknown.
std::u16string EffectiveUserSid();
// Builds a self-relative descriptor holding only the parts `info` selects.
std::vector<BYTE> SelectDescriptorParts(const std::vector<BYTE>& sd, SECURITY_INFORMATION info);
// Replaces the parts `info` selects in `current` by those of `update`.
// `update` may be self-relative (read within updateLen) or absolute.
DWORD MergeDescriptorParts(const std::vector<BYTE>& current, const void* update, size_t updateLen,
                           SECURITY_INFORMATION info, std::vector<BYTE>& out);
DWORD DescriptorLength(const void* sd, size_t maxLen, size_t& len);

}  // namespace kav::registry
