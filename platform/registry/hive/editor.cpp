// The in-place hive writer. A key's cells are found through the key itself (`source` and
// `sourceCell` name its nk cell in this image, and only a cell its parent's index lists is
// taken as its own); each is compared with what the key holds and only what differs is
// written. Cells let go are freed after the whole tree is written, so nothing written in one
// pass can land on a cell that pass still reads.
#include "registry/hive/editor.h"

#include <algorithm>
#include <cstring>

#include "registry/hive/bytes.h"

namespace kav::registry::hive {
namespace {

// nk flags the cell keeps from the file; the rest are the key's own (KeyNode::extraFlags).
constexpr WORD kKeyCellFlags = kKeyHiveExit | kKeyHiveEntry | kKeyNoDelete;
// A file larger than this is refused when read (its offsets would not fit), so it may not grow past it.
constexpr size_t kMaxBins = 0x7FFFFFFF - kBaseBlockSize;
// Room added past what a growth needs, so that a run of flushes does not copy the image each time.
constexpr size_t kGrowthSlack = size_t{1} << 20;

struct OutOfRoom {};

size_t CellSizeFor(size_t payload) {
    return (payload + 4 + 7) & ~size_t{7};
}

bool Compressible(const std::u16string& s) {
    for (char16_t c : s)
        if (c > 0xFF) return false;
    return true;
}

size_t NameBytes(const std::u16string& s) {
    return Compressible(s) ? s.size() : s.size() * 2;
}

void PutName(BYTE* p, const std::u16string& name, bool compressed) {
    for (size_t i = 0; i < name.size(); ++i) {
        if (compressed)
            p[i] = static_cast<BYTE>(name[i]);
        else
            Put16(p + 2 * i, name[i]);
    }
}

bool NameEquals(const BYTE* p, size_t len, bool compressed, const std::u16string& name) {
    if ((compressed ? len : len / 2) != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if ((compressed ? p[i] : Get16(p + 2 * i)) != name[i]) return false;
    return true;
}

DWORD NameHash(const std::u16string& name) {
    DWORD h = 0;
    for (char16_t c : name) h = h * 37 + FoldChar(c);
    return h;
}

// The hint an lf leaf carries: the name's first four characters.
DWORD NameHint(const std::u16string& name) {
    BYTE hint[4] = {};
    for (size_t i = 0; i < 4 && i < name.size(); ++i) hint[i] = static_cast<BYTE>(name[i]);
    return Get32(hint);
}

const std::vector<BYTE>& DescriptorOf(const SecurityBlob& blob) {
    return blob && !blob->empty() ? *blob : DefaultKeyDescriptor();
}

// The pages marked, as runs of adjacent pages.
std::vector<DirtyRun> RunsOf(const std::vector<bool>& pages) {
    std::vector<DirtyRun> runs;
    for (size_t index = 0; index < pages.size(); ++index) {
        if (pages[index]) AddDirtyPage(runs, index);
    }
    return runs;
}

}  // namespace

CHiveEditor::CHiveEditor(std::shared_ptr<const CHiveImage> image, bool fileHoldsImage)
    : m_image(std::const_pointer_cast<CHiveImage>(image)), m_shared(std::move(image)) {
    m_dirty.assign(m_image->m_size / kHivePage, !fileHoldsImage);
}

DWORD CHiveEditor::CreateEmpty(const std::u16string& rootName, std::unique_ptr<CHiveEditor>& editor) {
    KeyNode blank;
    blank.name = rootName;
    std::vector<BYTE> bytes;
    DWORD rc = SerializeHive(blank, WriteOptions{}, bytes);
    std::shared_ptr<const CHiveImage> image;
    if (rc == ERROR_SUCCESS) rc = CHiveImage::Open(HiveBytes::Copy(bytes.data(), bytes.size()), image);
    if (rc != ERROR_SUCCESS) return rc;
    editor = std::make_unique<CHiveEditor>(std::move(image), false);
    return ERROR_SUCCESS;
}

const BYTE* CHiveEditor::Data() const {
    return m_image->m_bytes.data.get();
}

size_t CHiveEditor::Size() const {
    return kBaseBlockSize + m_image->m_size;
}

// Every write into the image passes here: the maxima the check found exact may no longer be.
BYTE* CHiveEditor::Bins() {
    m_image->m_maximaKnown.store(false, std::memory_order_relaxed);
    return m_image->m_bytes.data.get() + kBaseBlockSize;
}

const BYTE* CHiveEditor::Bins() const {
    return m_image->m_bytes.data.get() + kBaseBlockSize;
}

size_t CHiveEditor::PayloadSize(DWORD cell) const {
    auto size = static_cast<int32_t>(Get32(Bins() + cell));
    return size < 0 ? static_cast<size_t>(-static_cast<LONGLONG>(size)) - 4 : 0;
}

std::vector<DirtyRun> CHiveEditor::DirtyRuns() const {
    return RunsOf(m_dirty);
}

void CHiveEditor::MarkClean() {
    std::fill(m_dirty.begin(), m_dirty.end(), false);
}

void CHiveEditor::MarkDirty(const std::vector<DirtyRun>& runs) {
    for (const DirtyRun& run : runs)
        for (size_t page = run.offset / kHivePage; page < (run.offset + size_t{run.size}) / kHivePage && page < m_dirty.size();
             ++page)
            m_dirty[page] = true;
}

bool CHiveEditor::Clean() const {
    return std::find(m_dirty.begin(), m_dirty.end(), true) == m_dirty.end();
}

void CHiveEditor::AddCellPages(DWORD cell, std::vector<bool>& pages) const {
    if (cell == kNone || cell >= m_image->m_size) return;
    const size_t size = PayloadSize(cell) + 4;
    for (size_t page = cell / kHivePage, last = (cell + size - 1) / kHivePage;
         page <= last && page < pages.size(); ++page)
        pages[page] = true;
}

// Mirrors the keys SyncKey visits (every key decoded, levels pending or not) and the cells an
// in-place change of a key's time and values writes. Cells are read as SyncKey reads them: the
// image was checked at load and every cell written since is the writer's own.
std::vector<DirtyRun> CHiveEditor::ExpectedWrites(const KeyNode& root) const {
    std::vector<bool> pages(m_dirty.size(), false);
    std::vector<std::pair<const KeyNode*, size_t>> stack{{&root, 0}};
    while (!stack.empty()) {
        auto [key, depth] = stack.back();
        stack.pop_back();
        if (key->isVolatile || depth > kMaxKeyDepth) continue;
        for (const auto& [folded, child] : key->LoadedSubkeys())
            if (!Written(*child)) stack.emplace_back(child.get(), depth + 1);
        const DWORD cell = key->sourceCell;
        if (key->source != m_shared || cell >= m_image->m_size || PayloadSize(cell) < kNkFixed ||
            Get64(At(cell) + 0x04) == key->lastWrite)
            continue;
        AddCellPages(cell, pages);
        if (key->valuesPending) continue;
        const DWORD count = Get32(At(cell) + 0x24), list = Get32(At(cell) + 0x28);
        if (count == 0 || list >= m_image->m_size || PayloadSize(list) / 4 < count) continue;
        AddCellPages(list, pages);
        for (DWORD i = 0; i < count; ++i) {
            const DWORD vk = Get32(At(list) + 4 * i);
            if (vk >= m_image->m_size || PayloadSize(vk) < kVkFixed) continue;
            AddCellPages(vk, pages);
            const DWORD sizeField = Get32(At(vk) + 0x04);
            if (!(sizeField & 0x80000000) && sizeField != 0 && sizeField <= kBigDataSegment)
                AddCellPages(Get32(At(vk) + 0x08), pages);
        }
    }
    return RunsOf(pages);
}

void CHiveEditor::Touch(DWORD offset, size_t size) {
    if (size == 0) return;
    for (size_t page = offset / kHivePage, last = (offset + size - 1) / kHivePage; page <= last; ++page)
        m_dirty[page] = true;
}

void CHiveEditor::Set16(DWORD cell, size_t field, WORD v) {
    BYTE* p = At(cell) + field;
    if (Get16(p) == v) return;
    Put16(p, v);
    Touch(static_cast<DWORD>(cell + 4 + field), 2);
}

void CHiveEditor::Set32(DWORD cell, size_t field, DWORD v) {
    BYTE* p = At(cell) + field;
    if (Get32(p) == v) return;
    Put32(p, v);
    Touch(static_cast<DWORD>(cell + 4 + field), 4);
}

void CHiveEditor::Set64(DWORD cell, size_t field, LONGLONG v) {
    BYTE* p = At(cell) + field;
    if (Get64(p) == v) return;
    Put64(p, v);
    Touch(static_cast<DWORD>(cell + 4 + field), 8);
}

// ---- Cells ----------------------------------------------------------------------------------

// One pass over the cells, when a flush first allocates or frees one (changes written over
// cells of the same size never need it): the free cells, and how many nk cells refer to each
// sk cell. An allocated cell that merely looks like an nk counts too, which can only keep a
// descriptor longer than needed, never free one still in use.
void CHiveEditor::IndexCells() {
    if (m_indexed) return;
    for (const auto& [cell, blob] : m_image->m_security) {
        m_skRefs.emplace(cell, 0);
        m_skByDescriptor.emplace(*blob, cell);
    }
    const BYTE* bins = Bins();
    for (size_t bin = 0; bin < m_image->m_size;) {
        size_t end = bin + Get32(bins + bin + 8);
        for (size_t cell = bin + kBinHeaderSize; cell < end;) {
            auto raw = static_cast<int32_t>(Get32(bins + cell));
            size_t size =
                raw < 0 ? static_cast<size_t>(-static_cast<LONGLONG>(raw)) : static_cast<size_t>(raw);
            if (raw > 0) {
                m_free.emplace(static_cast<DWORD>(cell), static_cast<DWORD>(size));
                m_bySize.emplace(static_cast<DWORD>(size), static_cast<DWORD>(cell));
            } else if (size - 4 >= kNkFixed && memcmp(bins + cell + 4, "nk", 2) == 0) {
                auto it = m_skRefs.find(Get32(bins + cell + 4 + 0x2C));
                if (it != m_skRefs.end()) ++it->second;
            }
            cell += size;
        }
        bin = end;
    }
    m_indexed = true;
}

void CHiveEditor::AddFree(DWORD offset, DWORD size) {
    Put32(Bins() + offset, size);
    Touch(offset, 4);
    m_free.emplace(offset, size);
    m_bySize.emplace(size, offset);
}

// The smallest free cell that fits, split when what is left can be a cell of its own; a new
// bin at the end when none fits. The payload comes back zeroed.
DWORD CHiveEditor::Alloc(size_t payload) {
    IndexCells();
    size_t need = CellSizeFor(payload);
    auto it = m_bySize.lower_bound({static_cast<DWORD>(need), 0});
    if (it == m_bySize.end()) {
        Grow(need);
        it = m_bySize.lower_bound({static_cast<DWORD>(need), 0});
    }
    auto [size, cell] = *it;
    m_bySize.erase(it);
    m_free.erase(cell);
    if (size - need >= 8) {
        AddFree(static_cast<DWORD>(cell + need), static_cast<DWORD>(size - need));
        size = static_cast<DWORD>(need);
    }
    Put32(Bins() + cell, static_cast<DWORD>(-static_cast<int32_t>(size)));
    memset(Bins() + cell + 4, 0, size - 4);
    Touch(cell, size);
    return cell;
}

void CHiveEditor::Grow(size_t cellSize) {
    size_t binSize =
        std::max<size_t>(kHivePage, (cellSize + kBinHeaderSize + kHivePage - 1) & ~(kHivePage - 1));
    size_t start = m_image->m_size;
    if (binSize > kMaxBins - start) throw OutOfRoom{};
    size_t total = kBaseBlockSize + start + binSize;
    if (total > m_image->m_bytes.size) {
        size_t capacity = (total + std::max(kGrowthSlack, start / 8) + kHivePage - 1) & ~(kHivePage - 1);
        HiveBytes bigger = HiveBytes::Allocate(capacity);
        memcpy(bigger.data.get(), m_image->m_bytes.data.get(), kBaseBlockSize + start);
        m_image->m_bytes = std::move(bigger);
        m_image->m_bins = m_image->m_bytes.data.get() + kBaseBlockSize;
        m_image->m_viewOfFile = false;  // the copy is the image's own memory
    }
    BYTE* h = Bins() + start;
    memset(h, 0, binSize);
    memcpy(h, "hbin", 4);
    Put32(h + 4, static_cast<DWORD>(start));
    Put32(h + 8, static_cast<DWORD>(binSize));
    m_image->m_size = start + binSize;
    m_dirty.resize(m_image->m_size / kHivePage, true);
    AddFree(static_cast<DWORD>(start + kBinHeaderSize), static_cast<DWORD>(binSize - kBinHeaderSize));
}

// Frees a cell, merged with the free cells on either side; cells never span bins, so neither
// neighbour found here can lie in another bin.
void CHiveEditor::Free(DWORD cell) {
    IndexCells();
    auto raw = static_cast<int32_t>(Get32(Bins() + cell));
    if (raw >= 0) return;
    auto size = static_cast<DWORD>(-static_cast<LONGLONG>(raw));
    if (auto next = m_free.find(cell + size); next != m_free.end()) {
        m_bySize.erase({next->second, next->first});
        size += next->second;
        m_free.erase(next);
    }
    if (auto prev = m_free.lower_bound(cell); prev != m_free.begin()) {
        --prev;
        if (prev->first + prev->second == cell) {
            m_bySize.erase({prev->second, prev->first});
            cell = prev->first;
            size += prev->second;
            m_free.erase(prev);
        }
    }
    AddFree(cell, size);
}

// ---- The tree ------------------------------------------------------------------------------

bool CHiveEditor::Written(const KeyNode& key) const {
    return key.written && key.source == m_shared;
}

// A key with nothing changed at or below it since this editor last wrote it, still under the
// parent cell its own names (the parent's nk moves when its name outgrows the cell): it and
// its subtree are as their cells hold them, and visiting them would write nothing.
bool CHiveEditor::Unchanged(const KeyNode& key, DWORD parent) const {
    return Written(key) && key.sourceCell < m_image->m_size && PayloadSize(key.sourceCell) >= kNkFixed &&
           Get32(At(key.sourceCell) + 0x10) == parent;
}

DWORD CHiveEditor::Apply(KeyNode& root, const WriteOptions& options) {
    if (m_failed) return ERROR_NOT_ENOUGH_MEMORY;
    const std::u16string& rootName = options.rootName.empty() ? root.name : options.rootName;
    DWORD rc = Validate(root, rootName);
    if (rc != ERROR_SUCCESS) return rc;
    try {
        bool moved = false;
        SyncKey(root, 0, m_image->m_root, rootName, true, moved);
        RunDeferred();
    } catch (const OutOfRoom&) {
        m_failed = true;
        m_deferred.clear();
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    BYTE* b = m_image->m_bytes.data.get();
    Put32(b + 0x04, options.sequence);
    Put32(b + 0x08, options.sequence);
    Put64(b + 0x0C, options.timestamp);
    Put32(b + 0x24, m_image->m_root);
    Put32(b + 0x28, static_cast<DWORD>(m_image->m_size));
    // The base block keeps the last 31 characters of the file name.
    const std::u16string& file = options.fileName;
    std::u16string tail = file.size() > 31 ? file.substr(file.size() - 31) : file;
    memset(b + 0x30, 0, 64);
    for (size_t i = 0; i < tail.size(); ++i) Put16(b + 0x30 + 2 * i, tail[i]);
    Put32(b + 0x1FC, BaseBlockChecksum(b));
    return ERROR_SUCCESS;
}

// What the format cannot hold is refused before anything is written, so that a refused flush
// leaves the image as it was.
DWORD CHiveEditor::Validate(const KeyNode& key, const std::u16string& name) const {
    if (NameBytes(name) > 0xFFFF || key.className.size() > 0xFFFF / 2) return ERROR_INVALID_PARAMETER;
    if (!key.valuesPending) {
        for (const auto& v : key.Values()) {
            // A big value's segment count is 16 bits.
            if (NameBytes(v.name) > 0xFFFF || v.data.size() >= 0x80000000u ||
                v.data.size() > size_t{0xFFFF} * kBigDataSegment)
                return ERROR_INVALID_PARAMETER;
        }
    }
    for (const auto& [folded, child] : key.LoadedSubkeys()) {
        if (child->isVolatile || Written(*child)) continue;
        DWORD rc = Validate(*child, child->name);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

// `old` is the key's nk cell, or kNone for a key the image does not hold yet. `moved` tells the
// parent that its index must be written again (the key's name or cell changed).
DWORD CHiveEditor::SyncKey(KeyNode& key, DWORD parent, DWORD old, const std::u16string& name, bool isRoot,
                           bool& moved) {
    if (old == kNone) {
        moved = true;
        return WriteNewKey(key, parent, name, isRoot);
    }
    DWORD cell = old;
    SyncName(cell, name, isRoot, moved);
    Set64(cell, 0x04, key.lastWrite);
    WORD flags = Get16(At(cell) + 0x02);
    Set16(cell, 0x02, static_cast<WORD>((flags & (kKeyCellFlags | kKeyCompName)) | key.extraFlags));
    if (!isRoot) Set32(cell, 0x10, parent);
    SyncClass(cell, key.className);
    SyncSecurity(cell, key.security);
    // What is still pending on this image is as the cells hold it; pending on another image
    // (a root restored from a file) it is decoded and written.
    if (!key.valuesPending || key.source != m_shared) SyncValues(cell, key.Values());
    // A level looked up by name but not decoded whole still has the image's set of subkeys:
    // those decoded are brought up in their cells, the index stays. Should one of them not
    // sit in its listed cell under its name, the level is decoded and written whole.
    if (key.subkeysPending && key.source == m_shared && !PartialLevelIntact(key, cell)) key.Subkeys();
    if (!key.subkeysPending || key.source != m_shared) {
        SyncSubkeys(key, cell);
    } else {
        if (cell != old) {
            std::vector<DWORD> children;
            m_image->SubkeyCells(cell, children);
            for (DWORD child : children) Set32(child, 0x10, cell);
        }
        for (auto& [folded, child] : key.LoadedSubkeys()) {
            bool childMoved = false;
            if (!Unchanged(*child, cell)) SyncKey(*child, cell, child->sourceCell, child->name, false, childMoved);
        }
    }
    key.source = m_shared;
    key.sourceCell = cell;
    key.written = true;
    return cell;
}

bool CHiveEditor::PartialLevelIntact(const KeyNode& key, DWORD cell) const {
    const SubkeyMap& loaded = key.LoadedSubkeys();
    if (loaded.empty()) return true;
    // The level's index is read once and only the decoded keys' cells are sorted: a merge
    // decodes a few keys of levels thousands wide.
    std::vector<DWORD> decoded;
    decoded.reserve(loaded.size());
    for (const auto& [folded, child] : loaded) {
        if (child->isVolatile || child->source != m_shared) return false;
        decoded.push_back(child->sourceCell);
    }
    std::sort(decoded.begin(), decoded.end());
    if (std::adjacent_find(decoded.begin(), decoded.end()) != decoded.end()) return false;
    std::vector<DWORD> listed;
    m_image->SubkeyCells(cell, listed);
    size_t found = 0;
    for (DWORD c : listed) found += std::binary_search(decoded.begin(), decoded.end(), c);
    if (found != decoded.size()) return false;
    for (const auto& [folded, child] : loaded) {
        const BYTE* p = Bins() + child->sourceCell + 4;
        if (!NameEquals(p + kNkFixed, Get16(p + 0x48), Get16(p + 0x02) & kKeyCompName, child->name))
            return false;
    }
    return true;
}

// A name that no longer fits its nk cell moves the key to a new one; the old is freed alone,
// its lists now belonging to the new cell.
void CHiveEditor::SyncName(DWORD& cell, const std::u16string& name, bool isRoot, bool& moved) {
    const BYTE* p = At(cell);
    if (NameEquals(p + kNkFixed, Get16(p + 0x48), Get16(p + 0x02) & kKeyCompName, name)) return;
    moved = true;
    bool compressed = Compressible(name);
    size_t bytes = compressed ? name.size() : name.size() * 2;
    if (kNkFixed + bytes > PayloadSize(cell)) {
        DWORD fresh = Alloc(kNkFixed + bytes);
        memcpy(At(fresh), At(cell), kNkFixed);
        m_deferred.push_back({Release::Cell, cell, 0});
        cell = fresh;
        if (isRoot) m_image->m_root = cell;
    }
    BYTE* q = At(cell);
    Put16(q + 0x02, static_cast<WORD>((Get16(q + 0x02) & ~kKeyCompName) | (compressed ? kKeyCompName : 0)));
    Put16(q + 0x48, static_cast<WORD>(bytes));
    PutName(q + kNkFixed, name, compressed);
    Touch(cell + 4, kNkFixed + bytes);
}

void CHiveEditor::SyncClass(DWORD cell, const std::u16string& className) {
    const BYTE* p = At(cell);
    size_t classLen = Get16(p + 0x4A);
    DWORD classCell = Get32(p + 0x30);
    // Read as the decoder reads it: a length past its cell reads as no class.
    bool same = className.empty();
    if (classLen != 0 && classCell != kNone && classLen <= PayloadSize(classCell))
        same = NameEquals(At(classCell), classLen & ~size_t{1}, false, className);
    if (same) return;
    if (classCell != kNone) m_deferred.push_back({Release::Cell, classCell, 0});
    DWORD fresh = kNone;
    if (!className.empty()) {
        fresh = Alloc(className.size() * 2);
        PutName(At(fresh), className, false);
    }
    Set32(cell, 0x30, fresh);
    Set16(cell, 0x4A, static_cast<WORD>(className.size() * 2));
}

bool CHiveEditor::SameDescriptor(DWORD sk, const SecurityBlob& blob) const {
    const auto& known = m_image->m_security;
    auto it = std::lower_bound(known.begin(), known.end(), sk,
                               [](const auto& entry, DWORD offset) { return entry.first < offset; });
    if (it == known.end() || it->first != sk) return false;
    return it->second == blob || *it->second == DescriptorOf(blob);
}

void CHiveEditor::SyncSecurity(DWORD cell, const SecurityBlob& blob) {
    DWORD sk = Get32(At(cell) + 0x2C);
    if (SameDescriptor(sk, blob)) return;
    DWORD fresh = RefSecurity(blob);
    Set32(cell, 0x2C, fresh);
    if (sk != kNone) m_deferred.push_back({Release::Security, sk, 0});
}

// Values keep their vk cells where their names stay: changed data is written into the same vk,
// so the value list is written again only when values come or go or change order.
void CHiveEditor::SyncValues(DWORD cell, const std::vector<KeyValue>& values) {
    size_t count = Get32(At(cell) + 0x24);
    DWORD list = Get32(At(cell) + 0x28);
    std::vector<DWORD> old(count);
    for (size_t i = 0; i < count; ++i) old[i] = Get32(At(list) + 4 * i);
    bool same = count == values.size();
    for (size_t i = 0; same && i < count; ++i) same = SameValue(old[i], values[i]);
    if (same) return;

    std::unordered_map<std::u16string, size_t> byName;
    for (size_t i = 0; i < count; ++i) {
        m_image->DecodeValue(old[i], m_scratch);
        byName.emplace(m_scratch.name, i);
    }
    std::vector<bool> kept(count, false);
    std::vector<DWORD> cells;
    cells.reserve(values.size());
    Maxima max;
    for (const auto& v : values) {
        auto it = byName.find(v.name);
        if (it != byName.end() && !kept[it->second]) {
            kept[it->second] = true;
            if (!SameValue(old[it->second], v)) UpdateValue(old[it->second], v);
            cells.push_back(old[it->second]);
        } else {
            cells.push_back(WriteValue(v));
        }
        max.valueName = std::max<DWORD>(max.valueName, static_cast<DWORD>(v.name.size() * 2));
        max.valueData = std::max<DWORD>(max.valueData, static_cast<DWORD>(v.data.size()));
    }
    for (size_t i = 0; i < count; ++i)
        if (!kept[i]) m_deferred.push_back({Release::Value, old[i], 0});
    if (cells != old) {
        DWORD fresh = WriteValueList(cells);
        if (count != 0) m_deferred.push_back({Release::Cell, list, 0});
        Set32(cell, 0x28, fresh);
        Set32(cell, 0x24, static_cast<DWORD>(cells.size()));
    }
    SetMaxima(cell, max, false, true);
}

// Subkeys are compared as sets of cells: the index is written again (sorted by folded name, as
// lookups expect) only when a key came, went, moved or was renamed, so a key merely read keeps
// its index whatever order the file had.
void CHiveEditor::SyncSubkeys(KeyNode& key, DWORD cell) {
    std::vector<DWORD> old;
    m_image->SubkeyCells(cell, old);
    std::vector<DWORD> sortedOld = old;
    std::sort(sortedOld.begin(), sortedOld.end());
    std::vector<std::pair<DWORD, const KeyNode*>> children;
    std::vector<DWORD> kept;
    bool moved = false;
    Maxima max;
    for (auto& [folded, child] : key.Subkeys()) {
        if (child->isVolatile) continue;
        DWORD childOld = child->source == m_shared &&
                                 std::binary_search(sortedOld.begin(), sortedOld.end(), child->sourceCell)
                             ? child->sourceCell
                             : kNone;
        DWORD at = childOld != kNone && Unchanged(*child, cell)
                       ? childOld
                       : SyncKey(*child, cell, childOld, child->name, false, moved);
        if (childOld != kNone) kept.push_back(childOld);
        children.emplace_back(at, child.get());
        max.subkeyName = std::max<DWORD>(max.subkeyName, static_cast<DWORD>(child->name.size() * 2));
        max.subkeyClass = std::max<DWORD>(max.subkeyClass, static_cast<DWORD>(child->className.size() * 2));
    }
    if (!moved && kept.size() == sortedOld.size()) return;
    std::sort(kept.begin(), kept.end());
    for (DWORD gone : sortedOld)
        if (!std::binary_search(kept.begin(), kept.end(), gone))
            m_deferred.push_back({Release::Key, gone, 0});
    if (!old.empty()) m_deferred.push_back({Release::Index, Get32(At(cell) + 0x1C), 0});
    DWORD index = WriteIndex(children);
    Set32(cell, 0x1C, index);
    Set32(cell, 0x14, static_cast<DWORD>(children.size()));
    SetMaxima(cell, max, true, false);
}

// The low 16 bits of the longest-subkey-name field are the length; the rest are flags Windows
// keeps there, left as they are.
void CHiveEditor::SetMaxima(DWORD cell, const Maxima& max, bool subkeys, bool values) {
    if (subkeys) {
        DWORD field = Get32(At(cell) + 0x34);
        Set32(cell, 0x34, (field & 0xFFFF0000u) | (max.subkeyName & 0xFFFF));
        Set32(cell, 0x38, max.subkeyClass);
    }
    if (values) {
        Set32(cell, 0x3C, max.valueName);
        Set32(cell, 0x40, max.valueData);
    }
}

DWORD CHiveEditor::WriteNewKey(KeyNode& key, DWORD parent, const std::u16string& name, bool isRoot) {
    bool compressed = Compressible(name);
    size_t bytes = compressed ? name.size() : name.size() * 2;
    DWORD nk = Alloc(kNkFixed + bytes);
    WriteKeyFields(nk, key, parent, isRoot);
    {
        BYTE* p = At(nk);
        Put16(p + 0x02, static_cast<WORD>(Get16(p + 0x02) | (compressed ? kKeyCompName : 0)));
        Put16(p + 0x48, static_cast<WORD>(bytes));
        PutName(p + kNkFixed, name, compressed);
    }
    if (isRoot) m_image->m_root = nk;
    if (!key.className.empty()) {
        DWORD classCell = Alloc(key.className.size() * 2);
        PutName(At(classCell), key.className, false);
        Set32(nk, 0x30, classCell);
        Set16(nk, 0x4A, static_cast<WORD>(key.className.size() * 2));
    }
    Set32(nk, 0x2C, RefSecurity(key.security));

    // Values and subkeys still pending on an image (another hive's, or this one's under a key it
    // does not own) are read from there, one level at a time, without keeping them.
    Maxima max;
    {
        std::vector<KeyValue> scratch;
        if (key.valuesPending) key.source->ReadValues(key.sourceCell, scratch);
        const std::vector<KeyValue>& values = key.valuesPending ? scratch : key.Values();
        std::vector<DWORD> cells;
        cells.reserve(values.size());
        for (const auto& v : values) {
            cells.push_back(WriteValue(v));
            max.valueName = std::max<DWORD>(max.valueName, static_cast<DWORD>(v.name.size() * 2));
            max.valueData = std::max<DWORD>(max.valueData, static_cast<DWORD>(v.data.size()));
        }
        Set32(nk, 0x28, WriteValueList(cells));
        Set32(nk, 0x24, static_cast<DWORD>(cells.size()));
    }
    std::vector<std::pair<DWORD, const KeyNode*>> children;
    auto add = [&](KeyNode& child) {
        if (child.isVolatile) return;
        DWORD at = WriteNewKey(child, nk, child.name, false);
        children.emplace_back(at, &child);
        max.subkeyName = std::max<DWORD>(max.subkeyName, static_cast<DWORD>(child.name.size() * 2));
        max.subkeyClass = std::max<DWORD>(max.subkeyClass, static_cast<DWORD>(child.className.size() * 2));
    };
    std::vector<KeyNode> pending;
    if (key.subkeysPending) {
        std::vector<DWORD> cells;
        key.source->SubkeyCells(key.sourceCell, cells);
        pending.resize(cells.size());
        std::vector<std::pair<std::u16string, KeyNode*>> sorted;
        sorted.reserve(cells.size());
        // Keys looked up by name are decoded already and may have changed.
        const SubkeyMap& loaded = key.LoadedSubkeys();
        for (size_t i = 0; i < cells.size(); ++i) {
            key.source->ReadKey(key.source, cells[i], pending[i]);
            std::u16string folded = FoldName(pending[i].name);
            auto it = loaded.empty() ? loaded.end() : loaded.find(folded);
            sorted.emplace_back(std::move(folded), it == loaded.end() ? &pending[i] : it->second.get());
        }
        std::sort(sorted.begin(), sorted.end());
        for (auto& [folded, child] : sorted) add(*child);
    } else {
        for (auto& [folded, child] : key.Subkeys()) add(*child);
    }
    if (!children.empty()) {
        Set32(nk, 0x1C, WriteIndex(children));
        Set32(nk, 0x14, static_cast<DWORD>(children.size()));
    }
    SetMaxima(nk, max, true, true);
    key.source = m_shared;
    key.sourceCell = nk;
    key.written = true;
    return nk;
}

void CHiveEditor::WriteKeyFields(DWORD cell, const KeyNode& key, DWORD parent, bool isRoot) {
    BYTE* p = At(cell);
    memcpy(p, "nk", 2);
    WORD flags = key.extraFlags;
    if (isRoot) flags |= kKeyHiveEntry | kKeyNoDelete;
    Put16(p + 0x02, flags);
    Put64(p + 0x04, key.lastWrite);
    Put32(p + 0x10, isRoot ? 0 : parent);
    Put32(p + 0x1C, kNone);
    Put32(p + 0x20, kNone);
    Put32(p + 0x28, kNone);
    Put32(p + 0x2C, kNone);
    Put32(p + 0x30, kNone);
}

bool CHiveEditor::SameValue(DWORD vk, const KeyValue& value) {
    m_image->DecodeValue(vk, m_scratch);
    return m_scratch.type == value.type && m_scratch.name == value.name && m_scratch.data == value.data;
}

DWORD CHiveEditor::WriteValue(const KeyValue& value) {
    DWORD sizeField = 0, offsetField = 0;
    WriteData(value.data, sizeField, offsetField);
    bool compressed = Compressible(value.name);
    size_t nameBytes = compressed ? value.name.size() : value.name.size() * 2;
    DWORD vk = Alloc(kVkFixed + nameBytes);
    BYTE* p = At(vk);
    memcpy(p, "vk", 2);
    Put16(p + 0x02, static_cast<WORD>(nameBytes));
    Put32(p + 0x04, sizeField);
    Put32(p + 0x08, offsetField);
    Put32(p + 0x0C, value.type);
    Put16(p + 0x10, compressed && !value.name.empty() ? kValueCompName : 0);
    PutName(p + kVkFixed, value.name, compressed);
    return vk;
}

// New data of the same cell size as the old overwrites it; otherwise it goes to cells of its
// own and the old ones are freed.
void CHiveEditor::UpdateValue(DWORD vk, const KeyValue& value) {
    DWORD oldSize = Get32(At(vk) + 0x04), oldOffset = Get32(At(vk) + 0x08);
    size_t n = value.data.size();
    bool oldInCell = !(oldSize & 0x80000000) && oldSize != 0;
    if (oldInCell) {
        size_t len = PayloadSize(oldOffset);
        oldInCell = !(oldSize > kBigDataSegment && m_image->m_minor >= 4 && len >= 8 &&
                      memcmp(At(oldOffset), "db", 2) == 0);
    }
    bool newInCell = n > 4 && !(n > kBigDataSegment && m_image->m_minor >= 4);
    if (oldInCell && newInCell && CellSizeFor(n) == PayloadSize(oldOffset) + 4) {
        BYTE* d = At(oldOffset);
        memcpy(d, value.data.data(), n);
        memset(d + n, 0, PayloadSize(oldOffset) - n);
        Touch(oldOffset, PayloadSize(oldOffset) + 4);
        Set32(vk, 0x04, static_cast<DWORD>(n));
    } else {
        DWORD sizeField = 0, offsetField = 0;
        WriteData(value.data, sizeField, offsetField);
        Set32(vk, 0x04, sizeField);
        Set32(vk, 0x08, offsetField);
        m_deferred.push_back({Release::Data, oldOffset, oldSize});
    }
    Set32(vk, 0x0C, value.type);
}

// Up to four bytes live in the vk itself; more than a segment, from hive version 1.4 on, go to
// big data; the rest to one cell.
void CHiveEditor::WriteData(const std::vector<BYTE>& data, DWORD& sizeField, DWORD& offsetField) {
    auto n = static_cast<DWORD>(data.size());
    if (n <= 4) {
        BYTE inl[4] = {};
        if (n) memcpy(inl, data.data(), n);
        offsetField = Get32(inl);
        sizeField = n | 0x80000000;
    } else if (n > kBigDataSegment && m_image->m_minor >= 4) {
        offsetField = WriteBigData(data);
        sizeField = n;
    } else {
        offsetField = Alloc(n);
        memcpy(At(offsetField), data.data(), n);
        sizeField = n;
    }
}

// Every segment cell, the last one included, is allocated at full size as Windows does:
// other readers take a segment's length from its cell, so a short last cell reads short.
DWORD CHiveEditor::WriteBigData(const std::vector<BYTE>& data) {
    std::vector<DWORD> segments;
    for (size_t pos = 0; pos < data.size(); pos += kBigDataSegment) {
        DWORD cell = Alloc(kBigDataSegmentCell - 4);
        memcpy(At(cell), data.data() + pos, std::min(kBigDataSegment, data.size() - pos));
        segments.push_back(cell);
    }
    DWORD list = Alloc(segments.size() * 4);
    for (size_t i = 0; i < segments.size(); ++i) Put32(At(list) + 4 * i, segments[i]);
    DWORD db = Alloc(8);
    BYTE* p = At(db);
    memcpy(p, "db", 2);
    Put16(p + 2, static_cast<WORD>(segments.size()));
    Put32(p + 4, list);
    return db;
}

DWORD CHiveEditor::WriteValueList(const std::vector<DWORD>& cells) {
    if (cells.empty()) return kNone;
    DWORD list = Alloc(cells.size() * 4);
    for (size_t i = 0; i < cells.size(); ++i) Put32(At(list) + 4 * i, cells[i]);
    return list;
}

// Leaves sorted by folded name: lh with name hashes from hive version 1.5 on, lf with the first
// four characters before; under an ri when more than one.
DWORD CHiveEditor::WriteIndex(const std::vector<std::pair<DWORD, const KeyNode*>>& children) {
    if (children.empty()) return kNone;
    bool hashed = m_image->m_minor >= 5;
    std::vector<DWORD> leaves;
    for (size_t start = 0; start < children.size(); start += kMaxLeafEntries) {
        size_t n = std::min(kMaxLeafEntries, children.size() - start);
        DWORD leaf = Alloc(4 + 8 * n);
        BYTE* p = At(leaf);
        memcpy(p, hashed ? "lh" : "lf", 2);
        Put16(p + 2, static_cast<WORD>(n));
        for (size_t i = 0; i < n; ++i) {
            const auto& [cell, child] = children[start + i];
            Put32(p + 4 + 8 * i, cell);
            Put32(p + 8 + 8 * i, hashed ? NameHash(child->name) : NameHint(child->name));
        }
        leaves.push_back(leaf);
    }
    if (leaves.size() == 1) return leaves[0];
    DWORD ri = Alloc(4 + 4 * leaves.size());
    BYTE* p = At(ri);
    memcpy(p, "ri", 2);
    Put16(p + 2, static_cast<WORD>(leaves.size()));
    for (size_t i = 0; i < leaves.size(); ++i) Put32(p + 4 + 4 * i, leaves[i]);
    return ri;
}

// ---- Descriptors ------------------------------------------------------------------------------

// Keys with equal descriptors share one sk cell; a new one joins the circular list of sk cells
// beside the root's. Links are written only into cells known to be sk cells.
DWORD CHiveEditor::RefSecurity(const SecurityBlob& blob) {
    IndexCells();
    const std::vector<BYTE>& sd = DescriptorOf(blob);
    if (auto it = m_skByDescriptor.find(sd); it != m_skByDescriptor.end()) {
        DWORD& refs = m_skRefs[it->second];
        Set32(it->second, 0x0C, ++refs);
        return it->second;
    }
    DWORD sk = Alloc(kSkFixed + sd.size());
    {
        BYTE* p = At(sk);
        memcpy(p, "sk", 2);
        Put32(p + 0x0C, 1);
        Put32(p + 0x10, static_cast<DWORD>(sd.size()));
        memcpy(p + kSkFixed, sd.data(), sd.size());
    }
    DWORD head = kNone;
    if (m_image->m_root != kNone && m_image->m_root < m_image->m_size)
        head = Get32(At(m_image->m_root) + 0x2C);
    if (!m_skRefs.count(head)) head = m_skRefs.empty() ? kNone : m_skRefs.begin()->first;
    DWORD prev = head == kNone ? kNone : Get32(At(head) + 0x08);
    if (head == kNone || !m_skRefs.count(prev)) {
        Set32(sk, 0x04, sk);
        Set32(sk, 0x08, sk);
    } else {
        Set32(sk, 0x04, head);
        Set32(sk, 0x08, prev);
        Set32(prev, 0x04, sk);
        Set32(head, 0x08, sk);
    }
    SecurityBlob kept = blob && !blob->empty() ? blob : std::make_shared<const std::vector<BYTE>>(sd);
    auto& known = m_image->m_security;
    auto at = std::lower_bound(known.begin(), known.end(), sk,
                               [](const auto& entry, DWORD offset) { return entry.first < offset; });
    known.insert(at, {sk, kept});
    m_skByDescriptor.emplace(sd, sk);
    m_skRefs[sk] = 1;
    return sk;
}

void CHiveEditor::DerefSecurity(DWORD sk) {
    IndexCells();
    auto it = m_skRefs.find(sk);
    if (it == m_skRefs.end()) return;
    if (it->second > 1) {
        Set32(sk, 0x0C, --it->second);
        return;
    }
    m_skRefs.erase(it);
    DWORD next = Get32(At(sk) + 0x04), prev = Get32(At(sk) + 0x08);
    if (next != sk && m_skRefs.count(next) && m_skRefs.count(prev)) {
        Set32(prev, 0x04, next);
        Set32(next, 0x08, prev);
    }
    auto& known = m_image->m_security;
    auto at = std::lower_bound(known.begin(), known.end(), sk,
                               [](const auto& entry, DWORD offset) { return entry.first < offset; });
    if (at != known.end() && at->first == sk) {
        if (auto byDescriptor = m_skByDescriptor.find(*at->second);
            byDescriptor != m_skByDescriptor.end() && byDescriptor->second == sk)
            m_skByDescriptor.erase(byDescriptor);
        known.erase(at);
    }
    Free(sk);
}

// ---- Freeing ------------------------------------------------------------------------------------

void CHiveEditor::RunDeferred() {
    for (const Deferred& d : m_deferred) {
        switch (d.what) {
            case Release::Cell:
                Free(d.cell);
                break;
            case Release::Data:
                FreeData(d.size, d.cell);
                break;
            case Release::Value:
                FreeValue(d.cell);
                break;
            case Release::Key:
                FreeKey(d.cell, 0);
                break;
            case Release::Index:
                FreeIndex(d.cell);
                break;
            case Release::Security:
                DerefSecurity(d.cell);
                break;
        }
    }
    m_deferred.clear();
}

// A deleted key's cells, its subtree's included. The image was checked whole or written here,
// so the depth is bounded as keys are.
void CHiveEditor::FreeKey(DWORD nk, size_t depth) {
    if (depth > kMaxKeyDepth || PayloadSize(nk) < kNkFixed) return;
    std::vector<DWORD> children;
    m_image->SubkeyCells(nk, children);
    for (DWORD child : children) FreeKey(child, depth + 1);
    const BYTE* p = At(nk);
    DWORD subkeys = Get32(p + 0x14), index = Get32(p + 0x1C);
    DWORD values = Get32(p + 0x24), list = Get32(p + 0x28);
    DWORD sk = Get32(p + 0x2C), classCell = Get32(p + 0x30);
    WORD classLen = Get16(p + 0x4A);
    if (subkeys != 0) FreeIndex(index);
    if (values != 0) {
        for (DWORD i = 0; i < values; ++i) FreeValue(Get32(At(list) + 4 * i));
        Free(list);
    }
    if (classCell != kNone && classLen != 0) Free(classCell);
    DerefSecurity(sk);
    Free(nk);
}

void CHiveEditor::FreeIndex(DWORD index) {
    if (index == kNone || PayloadSize(index) < 4) return;
    const BYTE* p = At(index);
    if (memcmp(p, "ri", 2) == 0) {
        for (size_t i = 0, n = Get16(p + 2); i < n; ++i) Free(Get32(At(index) + 4 + 4 * i));
    }
    Free(index);
}

void CHiveEditor::FreeValue(DWORD vk) {
    if (PayloadSize(vk) < kVkFixed) return;
    FreeData(Get32(At(vk) + 0x04), Get32(At(vk) + 0x08));
    Free(vk);
}

void CHiveEditor::FreeData(DWORD sizeField, DWORD offset) {
    if ((sizeField & 0x80000000) || sizeField == 0 || offset == kNone) return;
    size_t len = PayloadSize(offset);
    if (sizeField > kBigDataSegment && m_image->m_minor >= 4 && len >= 8 &&
        memcmp(At(offset), "db", 2) == 0) {
        DWORD list = Get32(At(offset) + 4);
        size_t count = Get16(At(offset) + 2);
        for (size_t i = 0; i < count && i < PayloadSize(list) / 4; ++i) Free(Get32(At(list) + 4 * i));
        Free(list);
    }
    Free(offset);
}

}  // namespace kav::registry::hive
