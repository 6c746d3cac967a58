// The machine-wide key tree: \REGISTRY with MACHINE and USER, hives mounted into it, change
// watchers and observers. Every member runs under m_lock, but for a flush's write of its hive's
// files, which lets it go (CHive::writing); hive files are read and written through the files
// area in hivefile.cpp.
#include "registry/internal.h"

#include <algorithm>

#include "core/core.h"
#include "core/threadkept.h"
#include "registry/hive/regf.h"

namespace kav::registry {

CRegistry::CRegistry(core::CMachine& machine) : m_machine(machine) {
    m_root = std::make_shared<KeyNode>();
    m_root->name = u"REGISTRY";
    m_root->isVolatile = true;
    m_root->id = NextId();
    m_root->lastWrite = core::NowFileTime();
    for (const char16_t* name : {u"MACHINE", u"USER"}) NewChild(*m_root, name, true, u"", nullptr);
}

CRegistry::~CRegistry() {
    StopLazyFlush();
}

void CRegistry::StartLazyFlush(DWORD periodMs) {
    if (periodMs == 0 || m_flusher.joinable()) return;
    std::weak_ptr<CRegistry> weak = weak_from_this();
    auto control = m_flushControl;
    auto system = m_machine.SystemProcess();
    m_flusher = std::thread([weak, control, system, periodMs] {
        core::CThreadScope scope(system);
        std::unique_lock<std::mutex> lk(control->lock);
        while (
            !control->wake.wait_for(lk, std::chrono::milliseconds(periodMs), [&] { return control->stop; })) {
            lk.unlock();
            if (auto reg = weak.lock()) {
                Hold g(reg->m_lock);
                reg->FlushAll(&g);  // a failure stays dirty and is tried again next round
            }
            lk.lock();
        }
    });
}

void CRegistry::StopLazyFlush() {
    {
        std::lock_guard<std::mutex> g(m_flushControl->lock);
        m_flushControl->stop = true;
    }
    m_flushControl->wake.notify_all();
    if (!m_flusher.joinable()) return;
    // The last reference may be dropped by the flusher itself; it cannot join itself.
    if (m_flusher.get_id() == std::this_thread::get_id())
        m_flusher.detach();
    else
        m_flusher.join();
}

CRegistry* RegistryOf(core::CMachine& machine) {
    return machine.Component<CRegistry>();
}

CRegistry* CurrentRegistry() {
    core::CMachine* machine = core::CurrentMachine();
    return machine ? RegistryOf(*machine) : nullptr;
}

namespace {

template <bool kFold>
DWORD SplitParts(const char16_t* path, std::vector<std::u16string>& parts) {
    // The parts' strings are reused, so a caller keeping its vector allocates nothing per call.
    size_t count = 0;
    if (path != nullptr && *path == u'\\') return parts.clear(), ERROR_BAD_PATHNAME;
    for (const char16_t* start = path; start;) {
        const char16_t* p = start;
        while (*p != u'\\' && *p != 0) ++p;
        if (p != start) {
            const auto n = static_cast<size_t>(p - start);
            if (n > kMaxKeyNameChars) return parts.clear(), ERROR_INVALID_PARAMETER;
            if (count == parts.size()) parts.emplace_back();
            std::u16string& part = parts[count++];
            if constexpr (kFold) {
                part.resize(n);
                FoldUnits(start, n, part.data());
            } else {
                part.assign(start, n);
            }
        }
        start = *p == 0 ? nullptr : p + 1;
    }
    parts.resize(count);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD SplitPath(const char16_t* path, std::vector<std::u16string>& parts) {
    return SplitParts<false>(path, parts);
}

DWORD SplitFoldedPath(const char16_t* path, std::vector<std::u16string>& folded) {
    return SplitParts<true>(path, folded);
}

std::shared_ptr<KeyNode> CRegistry::SharedOf(KeyNode& node) {
    if (&node == m_root.get()) return m_root;
    if (node.parent) {
        // A key decoded is in its parent's decoded subkeys, whether or not the level is whole.
        auto& loaded = node.parent->LoadedSubkeys();
        auto it = loaded.find(FoldName(node.name));
        if (it != loaded.end() && it->second.get() == &node) return it->second;
    }
    return nullptr;
}

std::shared_ptr<KeyNode> CRegistry::FindFolded(KeyNode& base, const std::vector<std::u16string>& folded,
                                               DWORD hint) {
    if (folded.empty()) return SharedOf(base);
    // Every open passes here: only the key found is shared, and a level still in the image
    // decodes that key alone.
    KeyNode* node = &base;
    const std::shared_ptr<KeyNode>* found = nullptr;
    for (const auto& part : folded) {
        found = node->FindFolded(part, node == &base ? hint : kNoCell);
        if (!found) return nullptr;
        node = found->get();
    }
    return *found;
}

std::shared_ptr<KeyNode> CRegistry::Lookup(const std::u16string& fullName) {
    std::vector<std::u16string> parts;
    if (SplitFoldedPath(fullName.c_str() + (fullName.starts_with(u"\\") ? 1 : 0), parts) != ERROR_SUCCESS ||
        parts.empty())
        return nullptr;
    if (parts[0] != u"REGISTRY") return nullptr;
    parts.erase(parts.begin());
    return FindFolded(*m_root, parts);
}

std::u16string CRegistry::FullName(const KeyNode& node) const {
    std::vector<const KeyNode*> chain;
    for (const KeyNode* k = &node; k; k = k->parent) chain.push_back(k);
    std::u16string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) out += u"\\" + (*it)->name;
    return out;
}

std::shared_ptr<KeyNode> CRegistry::NewChild(KeyNode& parent, const std::u16string& name, bool isVolatile,
                                             const std::u16string& className, SecurityBlob security) {
    auto node = std::make_shared<KeyNode>();
    node->name = name;
    node->className = className;
    node->isVolatile = isVolatile;
    node->security = std::move(security);
    node->parent = &parent;
    node->hive = parent.hive;
    node->id = NextId();
    node->lastWrite = core::NowFileTime();
    Changed(parent);
    parent.Subkeys()[FoldName(name)] = node;
    SubkeysChanged(parent);
    return node;
}

namespace {

void MarkDeleted(KeyNode& node) {
    node.deleted = true;
    node.DropSource();  // keys never decoded have no handle to tell
    for (auto& [folded, child] : node.LoadedSubkeys()) MarkDeleted(*child);
}

void AdoptTree(KeyNode& node, CHive* hive, CRegistry& registry) {
    node.hive = hive;
    node.id = registry.NextId();
    for (auto& [folded, child] : node.LoadedSubkeys()) {
        child->parent = &node;
        AdoptTree(*child, hive, registry);
    }
}

}  // namespace

void CRegistry::DeleteSubtree(KeyNode& node) {
    KeyNode* parent = node.parent;
    std::shared_ptr<KeyNode> keep = SharedOf(node);
    Changed(node);
    MarkDeleted(node);
    if (parent) {
        parent->Subkeys().erase(FoldName(node.name));
        SubkeysChanged(*parent);
        Touch(*parent);
    }
    if (node.hive) node.hive->dirty = true;
}

void CRegistry::Touch(KeyNode& node) {
    node.lastWrite = core::NowFileTime();
    Changed(node);
    if (node.hive && !node.isVolatile) node.hive->dirty = true;
}

// ---- Hives ------------------------------------------------------------------------------------

CHive* CRegistry::HiveMountedAt(const KeyNode& node) {
    for (auto& h : m_hives)
        if (h->root.get() == &node) return h.get();
    return nullptr;
}

bool CRegistry::FileLoaded(const std::string& hostFile) const {
    for (const auto& h : m_hives)
        if (!h->hostFile.empty() && h->hostFile == hostFile) return true;
    return false;
}

DWORD CRegistry::LoadHive(KeyNode& parent, const std::u16string& name, const std::u16string& file,
                          bool createIfMissing) {
    if (parent.FindSubkey(name)) return ERROR_ACCESS_DENIED;  // mount name already in use
    std::string host;
    DWORD rc = HostPathOf(m_machine, file, host);
    if (rc != ERROR_SUCCESS) return rc;
    // The file of a loaded hive is held without sharing: a second load of it is a sharing violation.
    if (FileLoaded(host)) return ERROR_SHARING_VIOLATION;

    auto hive = std::make_shared<CHive>();
    hive->file = file;
    hive->hostFile = host;
    // The file is held from before it is read until the hive is unloaded.
    rc = HoldHiveFile(m_machine, file, false, hive->fileHold);
    hive::HiveBytes bytes;
    if (rc == ERROR_SUCCESS) {
        rc = ReadHeldHive(m_machine, *hive->fileHold, bytes);
        if (rc != ERROR_SUCCESS) return rc;
    }
    // An empty file is a creation killed before its first write ended: the load that made it
    // never returned, so nothing in it was acknowledged, and it is made afresh.
    const bool unfinishedCreation = rc == ERROR_SUCCESS && bytes.size == 0 && createIfMissing;
    bool created = false;
    if ((rc == ERROR_FILE_NOT_FOUND && createIfMissing) || unfinishedCreation) {
        if (!unfinishedCreation) {
            rc = HoldHiveFile(m_machine, file, true, hive->fileHold);
            if (rc != ERROR_SUCCESS) return rc;
        }
        created = true;
        hive->root = std::make_shared<KeyNode>();
        hive->root->name = name;
        hive->root->lastWrite = core::NowFileTime();
        hive->root->security = AssignKeySecurity(&parent, nullptr);
        hive->dirty = true;
        rc = hive::CHiveEditor::CreateEmpty(name, hive->editor);
        if (rc != ERROR_SUCCESS) {
            hive->fileHold.reset();
            RemoveHiveFiles(m_machine, file);
            return rc;
        }
    } else if (rc != ERROR_SUCCESS) {
        return rc;
    } else {
        const bool recovered = hive::NeedsRecovery(bytes.data.get(), bytes.size);
        hive::ReplayResult replay;
        if (recovered) {
            // A write that did not finish: its logs finish it, in the image. The files are left
            // as they are, as they still recover to this image, until a flush writes the pages
            // the replay changed, its entry appended behind the entries replayed.
            rc = ReplayHeldHive(m_machine, file, bytes, replay, hive->logHolds);
            if (rc != ERROR_SUCCESS) return rc;
            hive->appendTo = replay.tail;
        }
        // Keys stay cells of the image until used; the image was checked whole first.
        hive::HiveHeader header;
        std::shared_ptr<const hive::CHiveImage> image;
        rc = hive::LoadHiveImage(std::move(bytes), hive->root, &header, &image);
        if (rc != ERROR_SUCCESS) return rc;
        hive->sequence = header.primarySequence;
        if (image->Bytes().IsView()) hive->fileView = image;
        hive->editor = std::make_unique<hive::CHiveEditor>(std::move(image), true);
        if (recovered && replay.NeedsWrite()) {
            hive->editor->MarkDirty(replay.changed);
            hive->unwritten = true;
        }
    }
    hive->storedRootName = hive->root->name;
    hive->root->name = name;
    hive->root->parent = &parent;
    AdoptTree(*hive->root, hive.get(), *this);
    hive->mountPath = FullName(*hive->root);
    if (hive->dirty) rc = FlushHive(*hive);
    if (rc != ERROR_SUCCESS) {
        // A hive created here and never written whole goes again, so that the next load creates
        // it afresh instead of meeting a damaged file.
        if (created) {
            hive->fileHold.reset();
            RemoveHiveFiles(m_machine, file);
        }
        return rc;
    }
    parent.Subkeys()[FoldName(name)] = hive->root;
    SubkeysChanged(parent);
    m_hives.push_back(std::move(hive));
    return ERROR_SUCCESS;
}

DWORD CRegistry::UnloadHive(KeyNode& mountPoint) {
    auto it =
        std::find_if(m_hives.begin(), m_hives.end(), [&](auto& h) { return h->root.get() == &mountPoint; });
    if (it == m_hives.end()) return ERROR_INVALID_PARAMETER;
    CHive& hive = **it;
    if (hive.openKeys > 0) return ERROR_ACCESS_DENIED;  // handles still open below the mount point
    DWORD rc = FlushHive(hive);
    if (rc != ERROR_SUCCESS) return rc;
    // The file is let go last: an image that outlives the tree must stop being a view of it first.
    std::shared_ptr<CHiveFile> file = std::move(hive.fileHold);
    std::vector<std::shared_ptr<CHiveFile>> logs = std::move(hive.logHolds);
    std::shared_ptr<const hive::CHiveImage> view = std::move(hive.fileView);
    KeyNode* parent = mountPoint.parent;
    MarkDeleted(mountPoint);
    std::shared_ptr<KeyNode> keep = hive.root;
    if (parent) {
        parent->Subkeys().erase(FoldName(mountPoint.name));
        SubkeysChanged(*parent);
    }
    m_hives.erase(it);
    keep.reset();
    if (view && view.use_count() > 1) view->DetachFromFile();
    return ERROR_SUCCESS;
}

namespace {

// Group commit (see CHive::prepared). Returns the number of the write the caller is to make, with
// `writing` set for it, or 0 with `answer` the result of the write that held the caller's changes.
// With `held`, the registry lock is let go while waiting, and held again on return.
uint64_t JoinWrite(CHive& hive, CRegistry::Hold* held, DWORD& answer) {
    // Kept while the lock is let go: an unload meanwhile lets go of the hive, which then goes
    // here, under the lock again, after writeLock.
    std::shared_ptr<CHive> keep;
    // The lock is taken again before writeLock, never after it.
    std::unique_lock<std::mutex> w(hive.writeLock);
    // The write that will hold the caller's changes, all in the tree now: the one under way when
    // nothing changed since it was prepared, else the next. A clean hive with no write under way
    // holds them on disk already.
    uint64_t wanted = hive.prepared + 1;
    if (!hive.dirty && hive.writing)
        wanted = hive.prepared;
    else if (!hive.dirty && !hive.unwritten)
        wanted = 0;
    uint64_t number = 0;
    answer = ERROR_SUCCESS;
    for (;;) {
        // A later write that ended well holds these changes too: a failed write leaves its pages
        // dirty for the next.
        if (hive.written >= wanted) break;
        if (hive.ended >= wanted) {
            answer = hive.failure;
            break;
        }
        if (!hive.writing) {
            // The writes are prepared under the registry lock.
            if (held && !held->owns_lock()) {
                w.unlock();
                held->lock();
                w.lock();
                continue;
            }
            if (!hive.fileHold || !hive.editor) {
                answer = ERROR_INVALID_HANDLE;  // files already let go at shutdown
                break;
            }
            hive.writing = true;
            number = ++hive.prepared;
            break;
        }
        if (held && held->owns_lock()) {
            if (!keep) keep = hive.shared_from_this();
            held->unlock();
        }
        ++hive.waiting;
        hive.writeDone.wait(w);
        --hive.waiting;
    }
    w.unlock();
    if (held && !held->owns_lock()) held->lock();
    return number;
}

// Ends write `number` a flush began (CHive::writing), answering the flushes it held.
void EndWrite(CHive& hive, uint64_t number, DWORD rc) {
    std::lock_guard<std::mutex> w(hive.writeLock);
    hive.writing = false;
    hive.ended = number;
    if (rc == ERROR_SUCCESS)
        hive.written = number;
    else
        hive.failure = rc;
    hive.writeDone.notify_all();
}

}  // namespace

DWORD CRegistry::FlushHive(CHive& hive, Hold* held) {
    if (hive.dirty) hive.changed = true;
    if (hive.hostFile.empty()) return ERROR_SUCCESS;
    DWORD answer = ERROR_SUCCESS;
    const uint64_t number = JoinWrite(hive, held, answer);
    if (number == 0) return answer;
    InPlaceWrite write;
    int log = 0;
    hive::WriteOptions options;
    DWORD rc = PrepareWrite(hive, options, write, log);
    if (rc != ERROR_SUCCESS) {
        EndWrite(hive, number, rc);
        return rc;
    }
    // The tree's changes are in the image now: a change from here on makes the hive dirty again.
    hive.dirty = false;
    if (held) held->unlock();
    // The hive, its file and its image stay while `writing` is set (an unload waits for it), and
    // nothing of them is held beyond it: the unload that waited closes the file at once.
    bool primaryTouched = false;
    rc = WriteHiveInPlace(m_machine, *hive.fileHold, hive.file + (log ? u".LOG2" : u".LOG1"), write,
                          primaryTouched);
    if (rc == ERROR_SUCCESS) {
        hive.editor->MarkClean();
        hive.nextLog = log ^ 1;
        hive.appendTo = hive::LogTail{};
        hive.sequence = options.sequence;
        hive.unwritten = false;
    } else {
        // A failed write keeps every page it meant to write dirty, so the next flush writes them
        // again whatever part reached the file; a primary left part written is finished from
        // the log at the next load.
        hive.unwritten = true;
    }
    EndWrite(hive, number, rc);
    if (held) held->lock();
    return rc;
}

DWORD CRegistry::PrepareWrite(CHive& hive, hive::WriteOptions& options, InPlaceWrite& write, int& log) {
    // The writer edits the image in place. A view of the file is not copied for it: the pages
    // it writes become the image's own, and the file is written only with those pages, so the
    // pages still shared with the file show what the image holds.
    // The flush writes the logs a replay left held (which an overlay may read), and the editor
    // the image itself.
    if (DWORD rc = hive.fileView ? hive.fileView->SettleOverlay() : ERROR_SUCCESS; rc != ERROR_SUCCESS)
        return rc;
    hive.logHolds.clear();
    if (hive.fileView) {
        // With the file holding the whole image, the pages about to be written are made the
        // image's own together rather than at a fault each.
        DWORD rc = hive.editor->Clean()
                       ? hive.fileView->AllowWritesTo(hive.editor->ExpectedWrites(*hive.root))
                       : hive.fileView->AllowWrites();
        if (rc != ERROR_SUCCESS) return rc;
    }
    options.timestamp = core::NowFileTime();
    options.sequence = hive.sequence + 1;
    options.fileName = hive.file;
    options.rootName = hive.storedRootName;
    hive::CHiveEditor& image = *hive.editor;
    DWORD rc = image.Apply(*hive.root, options);
    if (rc != ERROR_SUCCESS) return rc;

    write.image = image.Data();
    write.imageSize = image.Size();
    write.runs = image.DirtyRuns();
    write.logHead = hive::LogHead(write.image, write.imageSize, write.runs, hive.sequence);
    write.logSize = hive::LogSize(write.runs);
    log = hive.nextLog;
    if (hive.appendTo.log >= 0) {
        // The entries just replayed are all the primary has until this write completes.
        log = hive.appendTo.log;
        write.logHead.erase(write.logHead.begin(), write.logHead.begin() + hive::kLogSector);
        write.logSize -= hive::kLogSector;
        write.logOffset = hive.appendTo.offset;
    }
    write.dirtyBase = hive::MarkWriteInProgress(write.image, write.imageSize, hive.sequence);
    return ERROR_SUCCESS;
}

void CRegistry::ReleaseFiles() {
    for (auto& h : m_hives) {
        if (h->fileView) h->fileView->DetachFromFile();
        h->fileView.reset();
        h->fileHold.reset();
        h->logHolds.clear();
    }
}

DWORD CRegistry::FlushAll(Hold* held) {
    // The hives of the moment: with the lock let go while each is written, others may come and
    // go meanwhile.
    const std::vector<std::shared_ptr<CHive>> hives = m_hives;
    DWORD first = ERROR_SUCCESS;
    for (const auto& h : hives) {
        DWORD rc = FlushHive(*h, held);
        if (first == ERROR_SUCCESS) first = rc;
    }
    return first;
}

// ---- Watchers and observers -------------------------------------------------------------------

void CRegistry::AddWatcher(Watcher w) {
    m_watchers.push_back(std::move(w));
}

void CRegistry::DropWatchers(const KKey* owner) {
    for (auto it = m_watchers.begin(); it != m_watchers.end();) {
        if (it->owner == owner) {
            it->event->Set();
            it = m_watchers.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {

DWORD FilterOf(Change change) {
    switch (change) {
        case Change::Name:
            return REG_NOTIFY_CHANGE_NAME;
        case Change::LastSet:
            return REG_NOTIFY_CHANGE_LAST_SET;
        case Change::Attributes:
            return REG_NOTIFY_CHANGE_ATTRIBUTES;
        case Change::Security:
            return REG_NOTIFY_CHANGE_SECURITY;
    }
    return 0;
}

}  // namespace

void CRegistry::Notify(KeyNode& node, Change change) {
    DWORD bit = FilterOf(change);
    for (auto it = m_watchers.begin(); it != m_watchers.end();) {
        bool hit = false;
        if (it->filter & bit) {
            for (const KeyNode* k = &node; k; k = k->parent) {
                if (k == it->node.get()) {
                    hit = k == &node || it->subtree;
                    break;
                }
            }
        }
        // A watch is one-shot: it fires once and the caller arms it again.
        if (hit || it->node->deleted) {
            it->event->Set();
            it = m_watchers.erase(it);
        } else {
            ++it;
        }
    }
}

ULONGLONG CRegistry::AddObserver(RegObserver observer) {
    m_observers.emplace_back(++m_nextCookie, std::move(observer));
    return m_nextCookie;
}

void CRegistry::RemoveObserver(ULONGLONG cookie) {
    std::erase_if(m_observers, [&](auto& o) { return o.first == cookie; });
}

void CRegistry::Observe(RegChangeOp op, KeyNode& node, const std::u16string& valueName) {
    // Every change is reported here, volatile ones included; a key created is marked by
    // NewChild, as a create may only open one that exists, or mount a hive.
    if (op != RegChangeOp::CreateKey) Changed(node);
    if (m_observers.empty()) return;
    RegChangeInfo info{op, {}, 0, valueName};
    if (op == RegChangeOp::CreateKey) info.disposition = REG_CREATED_NEW_KEY;
    Observe(std::move(info), node);
}

void CRegistry::Observe(RegChangeInfo info, KeyNode& node) {
    if (info.op != RegChangeOp::CreateKey) Changed(node);
    if (m_observers.empty()) return;
    info.keyName = FullName(node);
    info.keyId = node.id;
    auto observers = m_observers;  // an observer may add or remove observers
    for (auto& [cookie, fn] : observers) fn(info);
}

ULONGLONG AddRegistryObserver(core::CMachine& machine, RegObserver observer) {
    CRegistry* reg = RegistryOf(machine);
    if (!reg) return 0;
    std::lock_guard<core::CRecursiveLock> g(reg->m_lock);
    return reg->AddObserver(std::move(observer));
}

void RemoveRegistryObserver(core::CMachine& machine, ULONGLONG cookie) {
    CRegistry* reg = RegistryOf(machine);
    if (!reg) return;
    std::lock_guard<core::CRecursiveLock> g(reg->m_lock);
    reg->RemoveObserver(cookie);
}

// ---- Key objects --------------------------------------------------------------------------------

KKey::KKey(std::shared_ptr<CRegistry> registry, std::shared_ptr<KeyNode> node, ACCESS_MASK granted)
    : core::KObject(core::ObjectType::Key),
      m_registry(std::move(registry)),
      m_node(std::move(node)),
      m_granted(granted) {
    m_hive = m_node->hive;
    if (m_hive) ++m_hive->openKeys;
}

KKey::~KKey() {
    // A key whose handles went without a close (a process torn down) may still be in a read
    // call, which holds the lock; a key never handed out still counts in its hive.
    if (m_closed) {
        KeyNode::LetGo(std::move(m_node));
        return;
    }
    std::lock_guard<core::CRecursiveLock> g(m_registry->m_lock);
    if (m_hive) --m_hive->openKeys;
}

void KKey::OnLastHandleClosed() {
    std::lock_guard<core::CRecursiveLock> g(m_registry->m_lock);
    m_registry->DropWatchers(this);
    m_enumKeys.clear();
    // A reader walking a hive key by key leaves nothing decoded behind it: what it read below
    // this key goes back to the image, unless something still uses it or the hive changed.
    // The key itself goes too when only a look-up decoded it and this handle and its parent's
    // level are all that hold it.
    if (m_hive && !m_hive->changed && !m_hive->dirty && m_node->ReleaseDecoded() && m_node->parent &&
        m_node->parent->hive == m_hive)
        m_node->parent->ForgetFound(*m_node, 2);
    if (m_hive) --m_hive->openKeys;
    m_hive = nullptr;
    m_closed = true;
}

DWORD KKey::QuerySecurity(std::vector<BYTE>& descriptor) {
    std::lock_guard<core::CRecursiveLock> g(m_registry->m_lock);
    if (m_node->deleted) return ERROR_KEY_DELETED;
    descriptor = m_node->security ? *m_node->security : hive::DefaultKeyDescriptor();
    return ERROR_SUCCESS;
}

DWORD KKey::ReplaceSecurity(const std::vector<BYTE>& descriptor) {
    std::lock_guard<core::CRecursiveLock> g(m_registry->m_lock);
    if (m_node->deleted) return ERROR_KEY_DELETED;
    m_node->security = InternDescriptor(descriptor);
    if (m_node->hive) m_node->hive->dirty = true;
    m_registry->Notify(*m_node, Change::Security);
    m_registry->Observe(RegChangeOp::SetSecurity, *m_node);
    return ERROR_SUCCESS;
}

std::u16string KKey::SecurityName() const {
    std::lock_guard<core::CRecursiveLock> g(m_registry->m_lock);
    if (m_node->deleted) return u"";
    static const std::pair<std::u16string, std::u16string> roots[] = {
        {u"\\REGISTRY\\MACHINE", u"MACHINE"},
        {u"\\REGISTRY\\USER", u"USERS"},
    };
    const std::u16string full = m_registry->FullName(*m_node);
    const std::u16string folded = FoldName(full);
    for (const auto& [prefix, alias] : roots) {
        const std::u16string foldedPrefix = FoldName(prefix);
        if (folded.rfind(foldedPrefix, 0) == 0 &&
            (folded.size() == foldedPrefix.size() || folded[foldedPrefix.size()] == u'\\'))
            return alias + full.substr(prefix.size());
    }
    return u"";
}

}  // namespace kav::registry
