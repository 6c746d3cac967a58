// REGF reader and writer. The reader checks every offset and length against its cell and
// every cell against its hive bin before touching it, lets each cell be reached once to break
// cycles and amplification, and fails with ERROR_BADDB on anything it cannot account for.
#include "registry/hive/regf.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/text.h"
#include "core/threadkept.h"
#include "registry/hive/bytes.h"
#include "registry/hive/hivelog.h"

namespace kav::registry {

char16_t FoldCharBeyondAscii(char16_t c) {
    return kav::ToUpperW(c);
}

void FoldUnits(const char16_t* from, size_t n, char16_t* to) {
    // Four units at a time while they are ASCII, each lower-case letter taken 0x20 down to its
    // capital in one step: every unit is below 0x80, so the sums stay inside their own 16 bits.
    constexpr uint64_t kUnits = 0x0001000100010001ULL;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint64_t w;
        memcpy(&w, from + i, sizeof w);
        if (w & (0xFF80 * kUnits)) {
            for (size_t k = i; k < i + 4; ++k) to[k] = FoldChar(from[k]);
            continue;
        }
        const uint64_t fromA = w + (0x80 - u'a') * kUnits;      // bit 7 set: at least 'a'
        const uint64_t pastZ = w + (0x80 - u'z' - 1) * kUnits;  // bit 7 set: above 'z'
        w -= (fromA & ~pastZ & (0x80 * kUnits)) >> 2;
        memcpy(to + i, &w, sizeof w);
    }
    for (; i < n; ++i) to[i] = FoldChar(from[i]);
}

void FoldNameInto(const std::u16string& name, std::u16string& out) {
    out.resize(name.size());
    FoldUnits(name.data(), name.size(), out.data());
}

std::u16string FoldName(const std::u16string& name) {
    std::u16string out;
    FoldNameInto(name, out);
    return out;
}

ULONGLONG NewKeyId() {
    static std::atomic<ULONGLONG> next{0};
    return ++next;
}

void KeyNode::DecodeValues() const {
    if (!valuesPending) return;
    source->ReadValues(sourceCell, m_values);
    valuesPending = false;
    m_valueIndex.reset();
}

std::vector<KeyValue>& KeyNode::Values() const {
    DecodeValues();
    m_valueIndex.reset();
    return m_values;
}

namespace {

// A walk opening keys one by one finds each key in a level still in the image and lets it go at
// its close: the key's node (its name's buffer included) and its map entry (its folded name's
// buffer included) are kept per thread for the next keys found, holding nothing of the tree
// meanwhile. A few of each, as the levels of a walk close one after another before it opens its
// next key.
constexpr size_t kSpares = 8;

std::vector<std::shared_ptr<KeyNode>>& SpareNodes() {
    return kav::core::ThreadKept<std::vector<std::shared_ptr<KeyNode>>, struct SpareKeyNodes>::Mine();
}

std::vector<SubkeyMap::node_type>& SpareEntries() {
    return kav::core::ThreadKept<std::vector<SubkeyMap::node_type>, struct SpareSubkeyEntries>::Mine();
}

}  // namespace

std::shared_ptr<KeyNode> KeyNode::DecodeChild(DWORD cell) const {
    std::shared_ptr<KeyNode> node;
    if (auto& spares = SpareNodes(); !spares.empty()) {
        node = std::move(spares.back());
        spares.pop_back();
    } else {
        node = std::make_shared<KeyNode>();
    }
    source->ReadKey(source, cell, *node);
    node->parent = const_cast<KeyNode*>(this);
    node->hive = hive;
    node->deleted = deleted;
    node->id = source->KeyId(cell);
    return node;
}

void KeyNode::LetGo(std::shared_ptr<KeyNode> node) {
    // Only a node nothing else can reach: no other reference, and no subkeys pointing back at it.
    if (!node || node.use_count() != 1 || !node->m_subkeys.empty()) return;
    auto& spares = SpareNodes();
    if (spares.size() >= kSpares) return;
    node->Recycle();
    spares.push_back(std::move(node));
}

void KeyNode::Recycle() {
    // Each field as a node made afresh has it, the name's and class's buffers kept for the next
    // key decoded; the subkeys are empty already (LetGo). The descriptor too is kept: the next
    // key mostly shares it, and ReadKey then takes it again without two atomic operations (a
    // spare holds at most one interned blob; nothing reads a spare before ReadKey sets it).
    name.clear();
    className.clear();
    lastWrite = 0;
    isVolatile = false;
    extraFlags = 0;
    parent = nullptr;
    hive = nullptr;
    deleted = false;
    id = 0;
    subkeyVersion = 0;
    written = false;
    source.reset();
    sourceCell = 0;
    valuesPending = subkeysPending = false;
    m_values.clear();
    m_valueIndex.reset();
}

SubkeyMap& KeyNode::Subkeys() const {
    if (subkeysPending) {
        std::vector<DWORD> cells;
        source->SubkeyCells(sourceCell, cells);
        const bool someLoaded = !m_subkeys.empty();
        for (DWORD cell : cells) {
            auto node = DecodeChild(cell);
            std::u16string folded = FoldName(node->name);
            // Leaves are sorted by folded name, so the hint at the end makes each insert O(1).
            // A key already looked up by name stays the node it is.
            if (someLoaded)
                m_subkeys.try_emplace(std::move(folded), std::move(node));
            else
                m_subkeys.emplace_hint(m_subkeys.end(), std::move(folded), std::move(node));
        }
        subkeysPending = false;
    }
    return m_subkeys;
}

const std::shared_ptr<KeyNode>* KeyNode::FindFolded(const std::u16string& folded, DWORD hint) const {
    if (auto it = m_subkeys.find(folded); it != m_subkeys.end()) return &it->second;
    if (!subkeysPending) return nullptr;
    DWORD cell = hint != hive::kNone && source->CompareName(hint, folded) == 0
                     ? hint
                     : source->FindSubkey(sourceCell, folded);
    if (cell == hive::kNone) return nullptr;
    return AddFound(folded, cell);
}

const std::shared_ptr<KeyNode>* KeyNode::FindEnumerated(DWORD cell, const char16_t* name,
                                                        size_t maxChars) const {
    if (!subkeysPending || cell == kNoCell || !name) return nullptr;
    const size_t n = source->ExactName(cell, name);
    if (n == 0 || n > maxChars) return nullptr;
    std::u16string& folded = kav::core::ThreadKept<std::u16string, struct EnumeratedName>::Mine();
    folded.resize(n);
    FoldUnits(name, n, folded.data());
    // A key found by name before and still held is taken as it is, not decoded again.
    if (auto it = m_subkeys.find(folded); it != m_subkeys.end()) return &it->second;
    return AddFound(folded, cell);
}

const std::shared_ptr<KeyNode>* KeyNode::AddFound(const std::u16string& folded, DWORD cell) const {
    auto& spares = SpareEntries();
    if (spares.empty()) return &m_subkeys.emplace(folded, DecodeChild(cell)).first->second;
    SubkeyMap::node_type entry = std::move(spares.back());
    spares.pop_back();
    entry.key() = folded;
    entry.mapped() = DecodeChild(cell);
    return &m_subkeys.insert(std::move(entry)).position->second;
}

size_t KeyNode::SubkeyCount() const {
    return subkeysPending ? source->SubkeyCount(sourceCell) : m_subkeys.size();
}

void KeyNode::SubkeyMaxima(DWORD& nameChars, DWORD& classChars) const {
    nameChars = classChars = 0;
    // While the level is pending, its keys are the image's with their names and classes.
    if (subkeysPending) return source->SubkeyMaxima(sourceCell, nameChars, classChars);
    for (const auto& [folded, child] : m_subkeys) {
        nameChars = std::max<DWORD>(nameChars, static_cast<DWORD>(child->name.size()));
        classChars = std::max<DWORD>(classChars, static_cast<DWORD>(child->className.size()));
    }
}

bool KeyNode::ReleaseDecoded() {
    if (!source || deleted) return false;
    // Nothing decoded below: as nothing in the hive changed, what is not pending has none in
    // the image either, and the key already reads as its cell does.
    if (m_subkeys.empty() && m_values.empty() && !m_valueIndex) return true;
    // Levels below are let go even where this one must stay, so that a later try walks only
    // what is still held.
    bool all = true;
    for (auto& [folded, child] : m_subkeys)
        if (child->hive != hive || !child->ReleaseDecoded() || child.use_count() != 1) all = false;
    if (!all) return false;
    m_subkeys.clear();
    subkeysPending = source->SubkeyCount(sourceCell) != 0;
    std::vector<KeyValue>().swap(m_values);
    m_valueIndex.reset();
    valuesPending = source->ValueCount(sourceCell) != 0;
    return true;
}

bool KeyNode::ForgetFound(const KeyNode& child, long holders) {
    if (!subkeysPending) return false;
    // A pending level holds only the keys looked up, mostly one or two.
    if (m_subkeys.size() <= 4) {
        for (auto it = m_subkeys.begin(); it != m_subkeys.end(); ++it) {
            if (it->second.get() != &child) continue;
            if (it->second.use_count() > holders || !child.source || child.deleted) return false;
            Forget(it);
            return true;
        }
        return false;
    }
    std::u16string& folded = kav::core::ThreadKept<std::u16string, struct FoldedChildName>::Mine();
    folded.assign(child.name);
    for (auto& c : folded) c = FoldChar(c);
    auto it = m_subkeys.find(folded);
    if (it == m_subkeys.end() || it->second.get() != &child || it->second.use_count() > holders ||
        !child.source || child.deleted)
        return false;
    Forget(it);
    return true;
}

void KeyNode::Forget(SubkeyMap::iterator it) const {
    SubkeyMap::node_type entry = m_subkeys.extract(it);
    LetGo(std::move(entry.mapped()));
    if (auto& spares = SpareEntries(); spares.size() < kSpares) spares.push_back(std::move(entry));
}

void KeyNode::DropSource() {
    valuesPending = subkeysPending = false;
    source.reset();
}

namespace {

// Below this many values a scan is as quick as the index and costs no memory.
constexpr size_t kIndexedValues = 32;

DWORD FoldedHash(const std::u16string& name) {
    DWORD h = 2166136261u;  // FNV-1a over the folded units
    for (char16_t c : name) {
        h ^= FoldChar(c);
        h *= 16777619u;
    }
    return h;
}

bool FoldedEqual(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    return true;
}

DWORD SlotPosition(ULONGLONG slot) {
    return static_cast<DWORD>(slot);
}
DWORD SlotHash(ULONGLONG slot) {
    return static_cast<DWORD>(slot >> 32);
}

}  // namespace

void KeyNode::BuildValueIndex() const {
    // At most a quarter full when built, rebuilt at half: an append rehashes its share once.
    size_t size = 64;
    while (size < m_values.size() * 4) size *= 2;
    if (!m_valueIndex) m_valueIndex = std::make_unique<std::vector<ULONGLONG>>();
    m_valueIndex->assign(size, 0);
    for (size_t pos = 0; pos < m_values.size(); ++pos) IndexValue(pos);
}

void KeyNode::IndexValue(size_t pos) const {
    std::vector<ULONGLONG>& slots = *m_valueIndex;
    if (m_values.size() * 2 > slots.size()) return BuildValueIndex();
    ULONGLONG hash = FoldedHash(m_values[pos].name);
    size_t mask = slots.size() - 1;
    size_t i = hash & mask;
    while (SlotPosition(slots[i]) != 0) i = (i + 1) & mask;
    slots[i] = hash << 32 | (pos + 1);
}

KeyValue* KeyNode::FindValue(const std::u16string& valueName) {
    DecodeValues();
    if (!m_valueIndex) {
        if (m_values.size() <= kIndexedValues) {
            for (auto& v : m_values)
                if (FoldedEqual(v.name, valueName)) return &v;
            return nullptr;
        }
        BuildValueIndex();
    }
    const std::vector<ULONGLONG>& slots = *m_valueIndex;
    DWORD hash = FoldedHash(valueName);
    size_t mask = slots.size() - 1;
    for (size_t i = hash & mask; SlotPosition(slots[i]) != 0; i = (i + 1) & mask) {
        ULONGLONG slot = slots[i];
        KeyValue& v = m_values[SlotPosition(slot) - 1];
        if (SlotHash(slot) == hash && FoldedEqual(v.name, valueName)) return &v;
    }
    return nullptr;
}

KeyValue& KeyNode::AddValue(KeyValue value) {
    DecodeValues();
    m_values.push_back(std::move(value));
    if (m_valueIndex) IndexValue(m_values.size() - 1);
    return m_values.back();
}

void KeyNode::EraseValue(const KeyValue& value) {
    DecodeValues();
    size_t pos = static_cast<size_t>(&value - m_values.data());
    if (m_valueIndex) {
        std::vector<ULONGLONG>& slots = *m_valueIndex;
        size_t mask = slots.size() - 1;
        size_t i = FoldedHash(value.name) & mask;
        while (SlotPosition(slots[i]) != pos + 1) i = (i + 1) & mask;
        // Backward shift: an entry further along the run moves into the hole unless its home
        // slot lies after the hole, so that every entry stays reachable from its home.
        for (size_t j = (i + 1) & mask; SlotPosition(slots[j]) != 0; j = (j + 1) & mask) {
            size_t home = SlotHash(slots[j]) & mask;
            bool homeAfterHole = i <= j ? (home > i && home <= j) : (home > i || home <= j);
            if (homeAfterHole) continue;
            slots[i] = slots[j];
            i = j;
        }
        slots[i] = 0;
        // The values after it move up one place.
        for (auto& slot : slots)
            if (SlotPosition(slot) > pos + 1) --slot;
    }
    m_values.erase(m_values.begin() + static_cast<std::ptrdiff_t>(pos));
}

size_t KeyNode::ValueCount() const {
    return valuesPending ? source->ValueCount(sourceCell) : m_values.size();
}

const KeyValue* KeyNode::PeekValue(size_t index, KeyValue& scratch) const {
    if (!valuesPending) return index < m_values.size() ? &m_values[index] : nullptr;
    if (index >= source->ValueCount(sourceCell)) return nullptr;
    source->ReadValue(sourceCell, index, scratch);
    return &scratch;
}

bool KeyNode::PeekValueInPlace(size_t index, hive::ValueInPlace& value) const {
    return valuesPending && source->ValueBytes(sourceCell, index, value);
}

const KeyValue* KeyNode::PeekValue(const std::u16string& valueName, KeyValue& scratch) const {
    if (!valuesPending) return const_cast<KeyNode*>(this)->FindValue(valueName);
    size_t index = source->FindValue(sourceCell, FoldName(valueName));
    return index == SIZE_MAX ? nullptr : PeekValue(index, scratch);
}

void KeyNode::ValueMaxima(DWORD& nameChars, DWORD& dataBytes) const {
    nameChars = dataBytes = 0;
    if (valuesPending) return source->ValueMaxima(sourceCell, nameChars, dataBytes);
    for (const auto& v : m_values) {
        nameChars = std::max<DWORD>(nameChars, static_cast<DWORD>(v.name.size()));
        dataBytes = std::max<DWORD>(dataBytes, static_cast<DWORD>(v.data.size()));
    }
}

void KeyNode::Counts(KeyCounts& out) const {
    out = KeyCounts{};
    // The parts still in the image from one look-up of its cell; those decoded as they are.
    if (subkeysPending || valuesPending) source->Counts(sourceCell, subkeysPending, valuesPending, out);
    if (!subkeysPending) {
        out.subkeys = static_cast<DWORD>(m_subkeys.size());
        SubkeyMaxima(out.nameChars, out.classChars);
    }
    if (!valuesPending) {
        out.values = static_cast<DWORD>(m_values.size());
        ValueMaxima(out.valueNameChars, out.dataBytes);
    }
}

KeyNode* KeyNode::FindSubkey(const std::u16string& keyName) const {
    const std::shared_ptr<KeyNode>* found = FindFolded(FoldName(keyName));
    return found ? found->get() : nullptr;
}

}  // namespace kav::registry

namespace kav::registry::hive {
namespace {

constexpr WORD kKeyVolatile = 0x0001;
constexpr WORD kKeyKnownFlags = kKeyVolatile | kKeyHiveExit | kKeyHiveEntry | kKeyNoDelete | kKeyCompName;

std::u16string DecodeName(const BYTE* p, size_t len, bool compressed) {
    std::u16string s;
    if (compressed) {
        s.resize(len);
        for (size_t i = 0; i < len; ++i) s[i] = p[i];  // one Latin-1 byte per character
    } else {
        s.resize(len / 2);
        for (size_t i = 0; i < len / 2; ++i) s[i] = Get16(p + 2 * i);
    }
    return s;
}

// DecodeName into a string whose buffer is reused.
// Flattened: every look-up and enumeration decodes a name here, and the string's resize left
// out of line costs more than the copy of a short name.
[[gnu::flatten]] void DecodeNameInto(const BYTE* p, size_t len, bool compressed, std::u16string& s) {
    if (compressed) {
        s.resize(len);
        for (size_t i = 0; i < len; ++i) s[i] = p[i];
    } else {
        s.resize(len / 2);
        for (size_t i = 0; i < len / 2; ++i) s[i] = Get16(p + 2 * i);
    }
}

// Data of this size in a cell that starts "db" is a big-data header, from hive version 1.4 on.
[[gnu::always_inline]] inline bool IsBigData(DWORD dataSize, DWORD minor, const BYTE* cell, size_t len) {
    return dataSize > kBigDataSegment && minor >= 4 && len >= 8 && memcmp(cell, "db", 2) == 0;
}

bool Compressible(const std::u16string& s) {
    for (char16_t c : s)
        if (c > 0xFF) return false;
    return true;
}

// Two bits per 4-byte slot of a hive's bins: whether a cell starts there, and whether it was
// reached. Side by side, a reference costs one memory access for both. The words come from
// spares kept between checks: a load checks tens of megabytes, fresh pages for its bitmaps cost
// a fault each, and the logoff loads three hives one after another. Spares are kept for hives
// from kMinSpareHive up to kMaxSpareHive: the words of a smaller one go back to the heap, which
// keeps them for what the load allocates next (the keys a walk decodes) instead of taking fresh
// pages; larger ones the heap would give back to the host. Words for a large hive are taken in
// whole huge pages (HiveBytes), so the first check of a process faults a few of them in rather
// than a page per 4 KB.
class CSlotBits {
public:
    static constexpr uint64_t kStart = 1, kClaimed = 2;

    explicit CSlotBits(size_t slots) {
        const size_t bytes = (slots + 31) / 32 * sizeof(uint64_t);
        {
            std::lock_guard<std::mutex> g(SpareLock());
            auto& spares = Spares();
            if (!spares.empty()) {
                m_buffer = std::move(spares.back());
                spares.pop_back();
            }
        }
        if (m_buffer.size < bytes || !m_buffer.data) m_buffer = HiveBytes::Allocate(bytes);
        m_words = reinterpret_cast<uint64_t*>(m_buffer.data.get());
        memset(m_words, 0, bytes);
    }
    ~CSlotBits() {
        // A byte covers 16 bytes of hive.
        if (m_buffer.size * 16 < kMinSpareHive || m_buffer.size * 16 > kMaxSpareHive) return;
        std::lock_guard<std::mutex> g(SpareLock());
        auto& spares = Spares();
        if (spares.size() < kSpares) spares.push_back(std::move(m_buffer));
    }
    CSlotBits(const CSlotBits&) = delete;
    CSlotBits& operator=(const CSlotBits&) = delete;

    void Set(size_t slot, uint64_t bit) { m_words[slot / 32] |= bit << (2 * (slot % 32)); }
    // Sets `bit` for the slot when `need` is set and `bit` is not; false otherwise.
    bool Mark(size_t slot, uint64_t need, uint64_t bit) {
        uint64_t& word = m_words[slot / 32];
        const unsigned shift = 2 * (slot % 32);
        const uint64_t have = word >> shift;
        if ((have & need) != need || (have & bit)) return false;
        word |= bit << shift;
        return true;
    }

private:
    static constexpr size_t kSpares = 2;                        // two checks at a time
    static constexpr size_t kMinSpareHive = size_t{2} << 20;    // 128 KB, as the heap maps apart
    static constexpr size_t kMaxSpareHive = size_t{256} << 20;  // 16 MB of spares at most
    static std::mutex& SpareLock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<HiveBytes>& Spares() {
        static std::vector<HiveBytes> spares;
        return spares;
    }
    HiveBytes m_buffer;
    uint64_t* m_words = nullptr;
};

// The bins' bytes at `offset` in an overlay's pages as read (HiveOverlay::reads): a cell read
// from its start is whole there.
[[gnu::always_inline]] inline const BYTE* OverlayAt(const BYTE* const* pages, size_t offset) {
    return pages[offset / kHivePage] + offset % kHivePage;
}

const BYTE* const* ReadPages(const HiveOverlay& overlay) {
    return overlay.reads.empty() ? overlay.pages.data() + 1 : overlay.reads.data();
}

// Bounds: every cell but an sk cell may be reached once (a second reference is a cycle, a
// shared leaf or a fan-out bomb, none of which Windows writes), and offsets must name cell
// starts, so checking is linear in the file. The check keeps two bitmaps of one bit per 4 bytes
// of hive, one subkey offset list per level being checked and one blob per sk cell; decoding
// later holds each byte of the file at most a few times over (a key node of about 300 bytes
// stands for an nk cell of at least 80), whatever sizes and counts the file claims.
// `kPaged`: the bins lie in an overlay's pages (OverlayAt), else in one piece.
template <bool kPaged>
class CHiveChecker {
public:
    CHiveChecker(const BYTE* bins, const BYTE* const* pages, size_t size, DWORD minor)
        : m_bins(bins), m_pages(pages), m_size(size), m_minor(minor), m_slots(size / 4) {}

    DWORD IndexBins() {
        size_t pos = 0, fetched = 0;
        while (pos < m_size) {
            // The processor's own read-ahead stops at each 4 KB page, so every bin would start
            // with a wait for memory: the pages ahead are asked for while this one is read.
            for (; fetched < m_size && fetched < pos + kReadAhead; fetched += kHivePage) {
                const BYTE* page = At(fetched);
                for (size_t line = 0; line < kHivePage; line += 64) __builtin_prefetch(page + line);
            }
            // A bin in one piece has its cells read from its start; one in an overlay's pages
            // may lie in several places, each cell's size read where the cell starts.
            const BYTE* h = At(pos);
            if (memcmp(h, "hbin", 4) != 0 || Get32(h + 4) != pos) return ERROR_BADDB;
            DWORD binSize = Get32(h + 8);
            if (binSize < 4096 || binSize % 4096 != 0 || binSize > m_size - pos) return ERROR_BADDB;
            // Cells tile the bin; their starts are the only offsets a reference may name. The
            // overlay finds its cells by these same rules (HiveBytes::SetOverlay).
            size_t end = pos + binSize;
            for (size_t cell = pos + kBinHeaderSize; cell < end;) {
                LONGLONG cellSize = static_cast<int32_t>(Get32(kPaged ? At(cell) : h + (cell - pos)));
                if (cellSize < 0) cellSize = -cellSize;
                if (cellSize < 8 || cellSize % 4 != 0 || static_cast<ULONGLONG>(cellSize) > end - cell)
                    return ERROR_BADDB;
                m_slots.Set(cell / 4, CSlotBits::kStart);
                cell += static_cast<size_t>(cellSize);
            }
            pos = end;
        }
        return ERROR_SUCCESS;
    }

    DWORD CheckTree(DWORD rootOffset) { return CheckKey(rootOffset, 0); }

    // Whether every subkey index met lists its keys in folded-name order.
    bool AllSorted() const { return m_allSorted; }
    // The keys whose stored maxima (of a key with subkeys or values) are not what their subkeys'
    // and values' cells give, with those, sorted by cell.
    std::vector<KeyMaxima> TakeMaxima() {
        std::sort(m_maxima.begin(), m_maxima.end(),
                  [](const KeyMaxima& a, const KeyMaxima& b) { return a.cell < b.cell; });
        return std::move(m_maxima);
    }

    // The sk cells met, decoded once each, sorted by offset.
    std::vector<std::pair<DWORD, SecurityBlob>> TakeSecurity() {
        std::vector<std::pair<DWORD, SecurityBlob>> out(m_security.begin(), m_security.end());
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return out;
    }

private:
    // Locates an allocated cell (`len`: its payload size) and claims it: every cell but an sk
    // cell has one referrer, so a second reference fails, as does an offset not at a cell start.
    [[gnu::always_inline]] bool Claim(DWORD offset, const BYTE*& payload, size_t& len) {
        if (offset == kNone || offset % 4 != 0 || offset >= m_size ||
            !m_slots.Mark(offset / 4, CSlotBits::kStart, CSlotBits::kClaimed))
            return false;
        int32_t size = static_cast<int32_t>(Get32(At(offset)));
        if (size >= 0) return false;  // free cell referenced as data
        payload = At(offset) + 4;
        len = static_cast<size_t>(-static_cast<LONGLONG>(size)) - 4;
        return true;
    }

    DWORD CheckKey(DWORD offset, size_t depth) {
        const BYTE* p;
        size_t len;
        if (depth > kMaxKeyDepth || !Claim(offset, p, len) || len < kNkFixed || memcmp(p, "nk", 2) != 0)
            return ERROR_BADDB;

        WORD flags = Get16(p + 0x02);
        size_t nameLen = Get16(p + 0x48), classLen = Get16(p + 0x4A);
        bool compressed = flags & kKeyCompName;
        if (nameLen > len - kNkFixed || (!compressed && nameLen % 2 != 0)) return ERROR_BADDB;

        DWORD valueNameChars = 0, dataBytes = 0;
        DWORD rc = CheckClass(Get32(p + 0x30), classLen);
        if (rc == ERROR_SUCCESS) rc = CheckSecurity(Get32(p + 0x2C));
        if (rc == ERROR_SUCCESS)
            rc = CheckValues(Get32(p + 0x28), Get32(p + 0x24), valueNameChars, dataBytes);
        if (rc != ERROR_SUCCESS) return rc;
        bool exact =
            Get32(p + 0x24) == 0 || (Get32(p + 0x3C) == valueNameChars * 2 && Get32(p + 0x40) == dataBytes);

        DWORD subkeyCount = Get32(p + 0x14);
        if (subkeyCount == 0) {
            if (!exact) m_maxima.push_back({offset, 0, 0, valueNameChars, dataBytes});
            return ERROR_SUCCESS;
        }
        // Each subkey is an nk cell of its own: more than the file holds is a lie, refused
        // before anything is collected.
        if (subkeyCount > m_size / (kNkFixed + 4)) return ERROR_BADDB;
        // This key's subkeys lie in m_children from `first` on, above its parents' and below its
        // subkeys' own, which each subkey's check takes off again: one buffer for the whole
        // tree, not one allocation per key. Read by index: a subkey's check may move it.
        const size_t first = m_children.size();
        rc = CheckList(Get32(p + 0x1C), true, subkeyCount, first);
        if (rc != ERROR_SUCCESS || m_children.size() - first != subkeyCount) return ERROR_BADDB;
        // Two subkeys with one name are refused. Leaves are sorted by folded name, so comparing
        // neighbours suffices; a file that is not sorted has its names sorted here instead.
        bool sorted = true;
        DWORD nameChars = 0, classChars = 0;
        for (size_t i = first; i < first + subkeyCount; ++i) {
            // The next sibling's cell is asked for while this subkey's are checked.
            if (i + 1 < first + subkeyCount && m_children[i + 1] < m_size)
                __builtin_prefetch(At(m_children[i + 1]));
            rc = CheckKey(m_children[i], depth + 1);
            if (rc != ERROR_SUCCESS) return rc;
            if (sorted && i > first && CompareFoldedNames(m_children[i - 1], m_children[i]) >= 0)
                sorted = false;
            SubkeyMaximaOf(m_children[i], nameChars, classChars);
        }
        // The low 16 bits of the longest-name field are the length; Windows keeps flags above.
        if ((Get32(p + 0x34) & 0xFFFF) != nameChars * 2 || Get32(p + 0x38) != classChars * 2) exact = false;
        if (!exact) m_maxima.push_back({offset, nameChars, classChars, valueNameChars, dataBytes});
        if (!sorted) {
            m_allSorted = false;
            std::vector<std::u16string> names(subkeyCount);
            for (size_t i = 0; i < subkeyCount; ++i) FoldedName(m_children[first + i], names[i]);
            std::sort(names.begin(), names.end());
            if (std::adjacent_find(names.begin(), names.end()) != names.end()) return ERROR_BADDB;
        }
        m_children.erase(m_children.begin() + static_cast<ptrdiff_t>(first), m_children.end());
        return ERROR_SUCCESS;
    }

    // Adds a checked subkey's name and class to its parent's maxima, in characters, as
    // CHiveImage::SubkeyMaxima counts them (a class whose cell is missing reads as none).
    void SubkeyMaximaOf(DWORD nk, DWORD& nameChars, DWORD& classChars) const {
        const BYTE* c = At(nk) + 4;
        const DWORD nameBytes = Get16(c + 0x48), classLen = Get16(c + 0x4A);
        nameChars = std::max<DWORD>(nameChars, Get16(c + 0x02) & kKeyCompName ? nameBytes : nameBytes / 2);
        if (classLen != 0 && Get32(c + 0x30) != kNone) classChars = std::max<DWORD>(classChars, classLen / 2);
    }

    // Compares the names of two nk cells already checked, ignoring case, in place: every subkey
    // of a hive passes here at load.
    int CompareFoldedNames(DWORD a, DWORD b) const {
        const BYTE* pa = At(a) + 4;
        const BYTE* pb = At(b) + 4;
        const bool ca = Get16(pa + 0x02) & kKeyCompName, cb = Get16(pb + 0x02) & kKeyCompName;
        const size_t na = ca ? Get16(pa + 0x48) : Get16(pa + 0x48) / 2;
        const size_t nb = cb ? Get16(pb + 0x48) : Get16(pb + 0x48) / 2;
        const BYTE* sa = pa + kNkFixed;
        const BYTE* sb = pb + kNkFixed;
        size_t i = 0;
        // Neighbours in a sorted leaf mostly share a long prefix: equal bytes fold alike, so
        // only where they differ is folding needed. Eight bytes are compared at a time, the
        // first that differs found from the lowest differing bit.
        if (ca && cb) {
            const size_t n = std::min(na, nb);
            if constexpr (std::endian::native == std::endian::little) {
                for (; i + 8 <= n; i += 8) {
                    uint64_t x, y;
                    memcpy(&x, sa + i, 8);
                    memcpy(&y, sb + i, 8);
                    if (x != y) {
                        i += static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;
                        break;
                    }
                }
            }
            while (i < n && sa[i] == sb[i]) ++i;
        }
        for (size_t n = std::min(na, nb); i < n; ++i) {
            char16_t x = FoldChar(ca ? sa[i] : Get16(sa + 2 * i));
            char16_t y = FoldChar(cb ? sb[i] : Get16(sb + 2 * i));
            if (x != y) return x < y ? -1 : 1;
        }
        return na < nb ? -1 : na > nb ? 1 : 0;
    }

    // The folded name of an nk cell already checked.
    void FoldedName(DWORD offset, std::u16string& out) const {
        const BYTE* p = At(offset) + 4;
        size_t nameLen = Get16(p + 0x48);
        DecodeNameInto(p + kNkFixed, nameLen, Get16(p + 0x02) & kKeyCompName, out);
        for (auto& c : out) c = FoldChar(c);
    }

    DWORD CheckClass(DWORD offset, size_t classLen) {
        if (offset == kNone || classLen == 0) return ERROR_SUCCESS;
        const BYTE* p;
        size_t len;
        if (!Claim(offset, p, len) || classLen > len) return ERROR_BADDB;
        return ERROR_SUCCESS;
    }

    // sk cells are shared by design; each is decoded once and its blob shared.
    DWORD CheckSecurity(DWORD offset) {
        // Most keys share their parent's descriptor: the last one met is the usual answer.
        if (offset == kNone || offset == m_lastSecurity) return ERROR_SUCCESS;
        if (m_security.count(offset)) {
            m_lastSecurity = offset;
            return ERROR_SUCCESS;
        }
        const BYTE* p;
        size_t len;
        if (!Claim(offset, p, len) || len < kSkFixed || memcmp(p, "sk", 2) != 0) return ERROR_BADDB;
        DWORD sdLen = Get32(p + 0x10);
        if (sdLen > len - kSkFixed) return ERROR_BADDB;
        m_security.emplace(offset,
                           std::make_shared<const std::vector<BYTE>>(p + kSkFixed, p + kSkFixed + sdLen));
        m_lastSecurity = offset;
        return ERROR_SUCCESS;
    }

    // `nameChars` and `dataBytes` get the longest value name and data, as
    // CHiveImage::ValueMaxima counts them.
    DWORD CheckValues(DWORD listOffset, DWORD count, DWORD& nameChars, DWORD& dataBytes) {
        if (count == 0) return ERROR_SUCCESS;
        const BYTE* p;
        size_t len;
        if (!Claim(listOffset, p, len) || count > len / 4) return ERROR_BADDB;
        for (DWORD i = 0; i < count; ++i) {
            DWORD rc = CheckValue(Get32(p + 4 * i), nameChars, dataBytes);
            if (rc != ERROR_SUCCESS) return rc;
        }
        return ERROR_SUCCESS;
    }

    DWORD CheckValue(DWORD offset, DWORD& nameChars, DWORD& dataBytes) {
        const BYTE* p;
        size_t len;
        if (!Claim(offset, p, len) || len < kVkFixed || memcmp(p, "vk", 2) != 0) return ERROR_BADDB;
        size_t nameLen = Get16(p + 0x02);
        bool compressed = Get16(p + 0x10) & kValueCompName;
        if (nameLen > len - kVkFixed || (!compressed && nameLen % 2 != 0)) return ERROR_BADDB;
        nameChars = std::max<DWORD>(nameChars, static_cast<DWORD>(compressed ? nameLen : nameLen / 2));
        DWORD dataSize = Get32(p + 0x04);
        if (dataSize & 0x80000000) {  // resident: up to four bytes kept in the offset field itself
            if ((dataSize & 0x7FFFFFFF) > 4) return ERROR_BADDB;
            dataBytes = std::max<DWORD>(dataBytes, dataSize & 0x7FFFFFFF);
            return ERROR_SUCCESS;
        }
        dataBytes = std::max(dataBytes, dataSize);
        if (dataSize == 0) return ERROR_SUCCESS;
        const BYTE* d;
        size_t dlen;
        if (!Claim(Get32(p + 0x08), d, dlen)) return ERROR_BADDB;
        if (IsBigData(dataSize, m_minor, d, dlen)) return CheckBigData(d, dataSize);
        return dataSize > dlen ? ERROR_BADDB : ERROR_SUCCESS;
    }

    // The claimed size is checked against what the segments hold.
    DWORD CheckBigData(const BYTE* db, DWORD dataSize) {
        size_t count = Get16(db + 2);
        const BYTE* list;
        size_t listLen;
        if (!Claim(Get32(db + 4), list, listLen) || count > listLen / 4) return ERROR_BADDB;
        size_t held = 0;
        for (size_t i = 0; i < count && held < dataSize; ++i) {
            const BYTE* seg;
            size_t segLen;
            if (!Claim(Get32(list + 4 * i), seg, segLen)) return ERROR_BADDB;
            held += std::min({segLen, kBigDataSegment, dataSize - held});
        }
        return held == dataSize ? ERROR_SUCCESS : ERROR_BADDB;
    }

    // Appends the key offsets of a subkey index to m_children, at most `limit` past `first`; an
    // ri holds leaves, never another ri.
    DWORD CheckList(DWORD offset, bool allowIndex, size_t limit, size_t first) {
        const BYTE* p;
        size_t len;
        if (!Claim(offset, p, len) || len < 4) return ERROR_BADDB;
        size_t count = Get16(p + 2);
        const size_t room = limit - (m_children.size() - first);
        if (memcmp(p, "lf", 2) == 0 || memcmp(p, "lh", 2) == 0) {
            if (count > (len - 4) / 8 || count > room) return ERROR_BADDB;
            for (size_t i = 0; i < count; ++i) m_children.push_back(Get32(p + 4 + 8 * i));
            return ERROR_SUCCESS;
        }
        if (count > (len - 4) / 4) return ERROR_BADDB;
        if (memcmp(p, "li", 2) == 0) {
            if (count > room) return ERROR_BADDB;
            for (size_t i = 0; i < count; ++i) m_children.push_back(Get32(p + 4 + 4 * i));
            return ERROR_SUCCESS;
        }
        if (memcmp(p, "ri", 2) != 0 || !allowIndex) return ERROR_BADDB;
        for (size_t i = 0; i < count; ++i) {
            DWORD rc = CheckList(Get32(p + 4 + 4 * i), false, limit, first);
            if (rc != ERROR_SUCCESS) return rc;
        }
        return ERROR_SUCCESS;
    }

    static constexpr size_t kReadAhead = 16384;

    const BYTE* At(size_t offset) const {
        if constexpr (kPaged) return OverlayAt(m_pages, offset);
        return m_bins + offset;
    }

    const BYTE* m_bins;
    const BYTE* const* m_pages;  // an overlay's pages of the bins, or null
    size_t m_size;
    DWORD m_minor;
    CSlotBits m_slots;              // per 4-byte slot: a cell starts here, the cell was already reached
    std::vector<DWORD> m_children;  // the subkeys of the keys being checked, root first
    std::unordered_map<DWORD, SecurityBlob> m_security;
    DWORD m_lastSecurity = kNone;  // an sk cell already in m_security
    bool m_allSorted = true;
    std::vector<KeyMaxima> m_maxima;
};

}  // namespace

// Decoding trusts what the check established; the bounds tests left guard only against a
// caller's misuse, never against the file. Inline: every read of a key or value passes here
// several times.
template <bool kPaged>
[[gnu::always_inline]] inline const BYTE* CHiveImage::PayloadOf(DWORD cell, size_t& len) const {
    if (cell == kNone || cell > m_size - 8) {
        len = 0;
        return nullptr;
    }
    const BYTE* c = kPaged ? OverlayAt(m_pages, cell) : m_bins + cell;
    int32_t size = static_cast<int32_t>(Get32(c));
    len = size < 0 ? static_cast<size_t>(-static_cast<LONGLONG>(size)) - 4 : 0;
    return c + 4;
}

[[gnu::always_inline]] inline const BYTE* CHiveImage::Payload(DWORD cell, size_t& len) const {
    return m_pages ? PayloadOf<true>(cell, len) : PayloadOf<false>(cell, len);
}

void CHiveImage::ReadName(DWORD cell, std::u16string& name) const {
    size_t len;
    const BYTE* p = Payload(cell, len);
    if (len < kNkFixed) return name.clear();
    DecodeNameInto(p + kNkFixed, Get16(p + 0x48), Get16(p + 0x02) & kKeyCompName, name);
}

void CHiveImage::ReadKey(const std::shared_ptr<const CHiveImage>& self, DWORD cell, KeyNode& key) const {
    size_t len;
    const BYTE* p = Payload(cell, len);
    if (len < kNkFixed) return;
    WORD flags = Get16(p + 0x02);
    DecodeNameInto(p + kNkFixed, Get16(p + 0x48), flags & kKeyCompName, key.name);
    key.lastWrite = Get64(p + 0x04);
    key.isVolatile = flags & kKeyVolatile;
    key.extraFlags = flags & ~kKeyKnownFlags;
    size_t classLen = Get16(p + 0x4A), classCellLen;
    const BYTE* c = Payload(Get32(p + 0x30), classCellLen);
    if (classLen != 0 && c && classLen <= classCellLen)
        DecodeNameInto(c, classLen & ~size_t{1}, false, key.className);
    DWORD sk = Get32(p + 0x2C);
    auto it = std::lower_bound(m_security.begin(), m_security.end(), sk,
                               [](const auto& entry, DWORD offset) { return entry.first < offset; });
    if (it == m_security.end() || it->first != sk)
        key.security.reset();
    else if (key.security != it->second)  // else a recycled node's, kept (KeyNode::Recycle)
        key.security = it->second;
    key.valuesPending = Get32(p + 0x24) != 0;
    key.subkeysPending = Get32(p + 0x14) != 0;
    // Kept even when nothing is pending, so that decoded keys can be let go again.
    key.source = self;
    key.sourceCell = cell;
}

void CHiveImage::ReadKeySummary(DWORD cell, std::u16string* name, std::u16string* className,
                                LONGLONG& lastWrite) const {
    size_t len;
    const BYTE* p = Payload(cell, len);
    if (className) className->clear();
    if (len < kNkFixed) {
        if (name) name->clear();
        lastWrite = 0;
        return;
    }
    if (name) DecodeNameInto(p + kNkFixed, Get16(p + 0x48), Get16(p + 0x02) & kKeyCompName, *name);
    lastWrite = Get64(p + 0x04);
    size_t classLen = Get16(p + 0x4A), classCellLen;
    if (className && classLen != 0) {
        const BYTE* c = Payload(Get32(p + 0x30), classCellLen);
        if (c && classLen <= classCellLen) DecodeNameInto(c, classLen & ~size_t{1}, false, *className);
    }
}

void CHiveImage::KeyNameInPlace(DWORD cell, NameInPlace& name, LONGLONG& lastWrite) const {
    size_t len;
    const BYTE* p = Payload(cell, len);
    if (len < kNkFixed) {
        name = NameInPlace{};
        lastWrite = 0;
        return;
    }
    const bool compressed = Get16(p + 0x02) & kKeyCompName;
    const size_t bytes = Get16(p + 0x48);
    name = NameInPlace{p + kNkFixed, compressed ? bytes : bytes / 2, compressed};
    lastWrite = Get64(p + 0x04);
}

size_t CHiveImage::SubkeyCount(DWORD cell) const {
    size_t len;
    const BYTE* p = Payload(cell, len);
    return len < kNkFixed ? 0 : Get32(p + 0x14);
}

ULONGLONG CHiveImage::KeyId(DWORD cell) const {
    return (1ULL << 63) | (m_serial << 32) | cell;
}

size_t CHiveImage::ValueCount(DWORD cell) const {
    size_t len;
    const BYTE* p = Payload(cell, len);
    return len < kNkFixed ? 0 : Get32(p + 0x24);
}

void CHiveImage::ReadValue(DWORD cell, size_t index, KeyValue& value) const {
    size_t len, listLen;
    const BYTE* p = Payload(cell, len);
    const BYTE* list = len < kNkFixed ? nullptr : Payload(Get32(p + 0x28), listLen);
    if (!list || index >= listLen / 4) return;
    DecodeValue(Get32(list + 4 * index), value);
}

// Inline: every value read in place or decoded passes here.
template <bool kPaged>
[[gnu::always_inline]] inline bool CHiveImage::VkInPlace(DWORD vk, ValueInPlace& value,
                                                         const BYTE*& bigData) const {
    size_t len;
    const BYTE* v = PayloadOf<kPaged>(vk, len);
    if (len < kVkFixed) return false;
    const size_t nameBytes = Get16(v + 0x02);
    value.compressed = Get16(v + 0x10) & kValueCompName;
    value.name = v + kVkFixed;
    value.nameChars = value.compressed ? nameBytes : nameBytes / 2;
    value.type = Get32(v + 0x0C);
    value.data = bigData = nullptr;
    value.dataSize = 0;
    const DWORD dataSize = Get32(v + 0x04);
    if (dataSize & 0x80000000) {
        value.data = v + 0x08;
        value.dataSize = std::min<DWORD>(dataSize & 0x7FFFFFFF, 4);
        return true;
    }
    if (dataSize == 0) return true;
    size_t dlen;
    const BYTE* d = PayloadOf<kPaged>(Get32(v + 0x08), dlen);
    if (!d) return true;
    if (IsBigData(dataSize, m_minor, d, dlen)) {
        bigData = d;
        value.dataSize = dataSize;
        return true;
    }
    value.data = d;
    value.dataSize = std::min<size_t>(dataSize, dlen);
    return true;
}

template <bool kPaged>
[[gnu::always_inline]] inline bool CHiveImage::ValueBytesOf(DWORD cell, size_t index, ValueInPlace& value) const {
    size_t len, listLen;
    const BYTE* p = PayloadOf<kPaged>(cell, len);
    const BYTE* list = len < kNkFixed ? nullptr : PayloadOf<kPaged>(Get32(p + 0x28), listLen);
    if (!list || index >= Get32(p + 0x24) || index >= listLen / 4) return false;
    const BYTE* bigData;
    return VkInPlace<kPaged>(Get32(list + 4 * index), value, bigData) && !bigData;
}

bool CHiveImage::ValueBytes(DWORD cell, size_t index, ValueInPlace& value) const {
    return m_pages ? ValueBytesOf<true>(cell, index, value) : ValueBytesOf<false>(cell, index, value);
}

void NameInPlace::CopyTo(char16_t* to) const {
    if (compressed)
        for (size_t i = 0; i < chars; ++i) to[i] = bytes[i];
    else
        for (size_t i = 0; i < chars; ++i) to[i] = Get16(bytes + 2 * i);
}

void ValueInPlace::CopyName(char16_t* to) const {
    NameInPlace{name, nameChars, compressed}.CopyTo(to);
}

void CHiveImage::ReadValues(DWORD cell, std::vector<KeyValue>& values) const {
    size_t count = ValueCount(cell);
    values.resize(count);
    for (size_t i = 0; i < count; ++i) ReadValue(cell, i, values[i]);
}

size_t CHiveImage::FindValue(DWORD cell, const std::u16string& folded) const {
    size_t len, listLen;
    const BYTE* p = Payload(cell, len);
    const BYTE* list = len < kNkFixed ? nullptr : Payload(Get32(p + 0x28), listLen);
    if (!list) return SIZE_MAX;
    for (size_t i = 0, n = std::min<size_t>(Get32(p + 0x24), listLen / 4); i < n; ++i) {
        size_t vlen;
        const BYTE* v = Payload(Get32(list + 4 * i), vlen);
        if (vlen < kVkFixed) continue;
        size_t nameBytes = Get16(v + 0x02);
        bool compressed = Get16(v + 0x10) & kValueCompName;
        if ((compressed ? nameBytes : nameBytes / 2) != folded.size()) continue;
        const BYTE* name = v + kVkFixed;
        size_t k = 0;
        while (k < folded.size() && FoldChar(compressed ? name[k] : Get16(name + 2 * k)) == folded[k]) ++k;
        if (k == folded.size()) return i;
    }
    return SIZE_MAX;
}

void CHiveImage::Counts(DWORD cell, bool subkeys, bool values, KeyCounts& out) const {
    size_t len;
    const BYTE* p = Payload(cell, len);
    if (len < kNkFixed) return;
    // Until the first write, the maxima the check found: those stored in the key's cell, or for a
    // key whose stored ones are wrong, those it kept. After it, the subkeys' and values' cells.
    const bool known = m_maximaKnown.load(std::memory_order_relaxed);
    const KeyMaxima* kept = nullptr;
    if (known && !m_maxima.empty()) {
        auto it = std::lower_bound(m_maxima.begin(), m_maxima.end(), cell,
                                   [](const KeyMaxima& m, DWORD at) { return m.cell < at; });
        if (it != m_maxima.end() && it->cell == cell) kept = &*it;
    }
    if (subkeys && (out.subkeys = Get32(p + 0x14)) != 0) {
        if (kept) {
            out.nameChars = kept->nameChars;
            out.classChars = kept->classChars;
        } else if (known) {
            // The low 16 bits of the longest-name field are the length; Windows keeps flags above.
            out.nameChars = (Get32(p + 0x34) & 0xFFFF) / 2;
            out.classChars = Get32(p + 0x38) / 2;
        } else {
            ScanSubkeyMaxima(cell, out.nameChars, out.classChars);
        }
    }
    if (values && (out.values = Get32(p + 0x24)) != 0) {
        if (kept) {
            out.valueNameChars = kept->valueNameChars;
            out.dataBytes = kept->dataBytes;
        } else if (known) {
            out.valueNameChars = Get32(p + 0x3C) / 2;
            out.dataBytes = Get32(p + 0x40);
        } else {
            ScanValueMaxima(p, out.valueNameChars, out.dataBytes);
        }
    }
}

void CHiveImage::ValueMaxima(DWORD cell, DWORD& nameChars, DWORD& dataBytes) const {
    KeyCounts counts;
    Counts(cell, false, true, counts);
    nameChars = counts.valueNameChars;
    dataBytes = counts.dataBytes;
}

void CHiveImage::ScanValueMaxima(const BYTE* nk, DWORD& nameChars, DWORD& dataBytes) const {
    size_t listLen;
    const BYTE* list = Payload(Get32(nk + 0x28), listLen);
    if (!list) return;
    for (size_t i = 0, n = std::min<size_t>(Get32(nk + 0x24), listLen / 4); i < n; ++i) {
        size_t vlen;
        const BYTE* v = Payload(Get32(list + 4 * i), vlen);
        if (vlen < kVkFixed) continue;
        size_t nameBytes = Get16(v + 0x02);
        nameChars = std::max<DWORD>(
            nameChars, static_cast<DWORD>(Get16(v + 0x10) & kValueCompName ? nameBytes : nameBytes / 2));
        // The check made every non-resident size fit its cell or segments, so this is the
        // length decoding gives.
        DWORD dataSize = Get32(v + 0x04);
        dataBytes = std::max<DWORD>(
            dataBytes, dataSize & 0x80000000 ? std::min<DWORD>(dataSize & 0x7FFFFFFF, 4) : dataSize);
    }
}

void CHiveImage::DecodeValue(DWORD vk, KeyValue& value) const {
    value.data.clear();
    ValueInPlace in;
    const BYTE* d;
    if (!(m_pages ? VkInPlace<true>(vk, in, d) : VkInPlace<false>(vk, in, d))) return;
    value.name.resize(in.nameChars);
    in.CopyName(value.name.data());
    value.type = in.type;
    if (!d) {
        value.data.assign(in.data, in.data + in.dataSize);
        return;
    }
    const size_t dataSize = in.dataSize;
    size_t count = Get16(d + 2), listLen;
    const BYTE* list = Payload(Get32(d + 4), listLen);
    if (!list) return;
    value.data.reserve(dataSize);
    for (size_t i = 0; i < count && i < listLen / 4 && value.data.size() < dataSize; ++i) {
        size_t segLen;
        const BYTE* seg = Payload(Get32(list + 4 * i), segLen);
        size_t take = std::min({segLen, kBigDataSegment, dataSize - value.data.size()});
        if (seg) value.data.insert(value.data.end(), seg, seg + take);
    }
}

void CHiveImage::SubkeyCells(DWORD cell, std::vector<DWORD>& cells) const {
    cells.clear();
    size_t len;
    const BYTE* p = Payload(cell, len);
    if (len < kNkFixed) return;
    cells.reserve(Get32(p + 0x14));  // the check found the index holding exactly this many
    auto leaf = [&](DWORD offset, bool allowIndex, auto& self) -> void {
        size_t llen;
        const BYTE* l = Payload(offset, llen);
        if (!l || llen < 4) return;
        size_t count = Get16(l + 2);
        if (memcmp(l, "lf", 2) == 0 || memcmp(l, "lh", 2) == 0) {
            for (size_t i = 0; i < count && i < (llen - 4) / 8; ++i) cells.push_back(Get32(l + 4 + 8 * i));
        } else if (memcmp(l, "li", 2) == 0) {
            for (size_t i = 0; i < count && i < (llen - 4) / 4; ++i) cells.push_back(Get32(l + 4 + 4 * i));
        } else if (memcmp(l, "ri", 2) == 0 && allowIndex) {
            for (size_t i = 0; i < count && i < (llen - 4) / 4; ++i) self(Get32(l + 4 + 4 * i), false, self);
        }
    };
    leaf(Get32(p + 0x1C), true, leaf);
}

namespace {

// Eight ASCII bytes folded as FoldChar folds each: a-z less 0x20. The high bit of a byte plus
// 0x1F is set from 'a' up, of a byte plus 0x05 from past 'z' up; no byte carries into the next.
uint64_t FoldAscii8(uint64_t x) {
    const uint64_t lower = (x + 0x1F1F1F1F1F1F1F1FULL) & ~(x + 0x0505050505050505ULL) & 0x8080808080808080ULL;
    return x - (lower >> 2);
}

// The number of leading units of a compressed (Latin-1) name that equal `folded`'s once folded,
// eight at a time while both are ASCII; the rest, from where they differ or leave ASCII, is left
// to the unit-by-unit comparison.
size_t SameAsciiPrefix(const BYTE* name, const char16_t* folded, size_t n) {
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            uint64_t x, a, b;
            memcpy(&x, name + i, 8);
            memcpy(&a, folded + i, 8);
            memcpy(&b, folded + i + 4, 8);
            if ((x & 0x8080808080808080ULL) != 0 || ((a | b) & 0xFF80FF80FF80FF80ULL) != 0) break;
            // Each unit of `folded` to its low byte, four to a half.
            a = (a | (a >> 8)) & 0x0000FFFF0000FFFFULL;
            a = (a | (a >> 16)) & 0x00000000FFFFFFFFULL;
            b = (b | (b >> 8)) & 0x0000FFFF0000FFFFULL;
            b = (b | (b >> 16)) & 0x00000000FFFFFFFFULL;
            const uint64_t diff = FoldAscii8(x) ^ (a | (b << 32));
            if (diff != 0) return i + static_cast<size_t>(__builtin_ctzll(diff)) / 8;
        }
    }
    return i;
}

}  // namespace

int CHiveImage::CompareName(DWORD nk, const std::u16string& folded) const {
    size_t len;
    const BYTE* p = Payload(nk, len);
    if (len < kNkFixed) return -1;
    size_t bytes = Get16(p + 0x48);
    bool compressed = Get16(p + 0x02) & kKeyCompName;
    const BYTE* name = p + kNkFixed;
    size_t n = compressed ? bytes : bytes / 2;
    const size_t m = std::min(n, folded.size());
    // Every look-up by name compares here, mostly ASCII names stored compressed.
    for (size_t i = compressed ? SameAsciiPrefix(name, folded.data(), m) : 0; i < m; ++i) {
        char16_t c = FoldChar(compressed ? name[i] : Get16(name + 2 * i));
        if (c != folded[i]) return c < folded[i] ? -1 : 1;
    }
    return n < folded.size() ? -1 : n > folded.size() ? 1 : 0;
}

size_t CHiveImage::ExactName(DWORD nk, const char16_t* name) const {
    size_t len;
    const BYTE* p = Payload(nk, len);
    if (len < kNkFixed) return 0;
    const size_t bytes = Get16(p + 0x48);
    const BYTE* s = p + kNkFixed;
    // A unit of `name` is read only once every unit before it matched one of the cell's that is
    // neither a terminator nor a backslash, so the read never passes `name`'s end.
    if (Get16(p + 0x02) & kKeyCompName) {
        // Mostly compressed names: their terminators and backslashes looked for all at once.
        if (memchr(s, 0, bytes) || memchr(s, '\\', bytes)) return 0;
        for (size_t i = 0; i < bytes; ++i)
            if (name[i] != s[i]) return 0;
        return name[bytes] == 0 ? bytes : 0;
    }
    const size_t n = bytes / 2;
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = Get16(s + 2 * i);
        if (c != name[i] || c == 0 || c == u'\\') return 0;
    }
    return name[n] == 0 ? n : 0;
}

namespace {

// One leaf of a subkey index: where its entries start, how many, and the bytes between them.
struct Leaf {
    const BYTE* entries;
    size_t count;
    size_t stride;
    bool hashed;  // lh: each entry's second word is its key's name hash
    DWORD At(size_t i) const { return Get32(entries + stride * i); }
};

}  // namespace

DWORD CHiveImage::FindSubkey(DWORD cell, const std::u16string& folded) const {
    size_t len;
    const BYTE* p = Payload(cell, len);
    if (len < kNkFixed || Get32(p + 0x14) == 0) return kNone;
    std::vector<Leaf>& leaves = kav::core::ThreadKept<std::vector<Leaf>>::Mine();
    leaves.clear();
    auto addLeaf = [&](DWORD offset, bool allowIndex, auto& self) -> void {
        size_t llen;
        const BYTE* l = Payload(offset, llen);
        if (!l || llen < 4) return;
        size_t count = Get16(l + 2);
        if (memcmp(l, "lf", 2) == 0 || memcmp(l, "lh", 2) == 0) {
            count = std::min(count, (llen - 4) / 8);
            if (count) leaves.push_back({l + 4, count, 8, l[1] == 'h'});
        } else if (memcmp(l, "li", 2) == 0) {
            count = std::min(count, (llen - 4) / 4);
            if (count) leaves.push_back({l + 4, count, 4, false});
        } else if (memcmp(l, "ri", 2) == 0 && allowIndex) {
            for (size_t i = 0; i < count && i < (llen - 4) / 4; ++i) self(Get32(l + 4 + 4 * i), false, self);
        }
    };
    addLeaf(Get32(p + 0x1C), true, addLeaf);
    if (!m_sortedIndexes) {
        for (const Leaf& leaf : leaves)
            for (size_t i = 0; i < leaf.count; ++i)
                if (CompareName(leaf.At(i), folded) == 0) return leaf.At(i);
        return kNone;
    }
    // The last leaf whose first key does not sort after the name, then the key within it.
    size_t lo = 0, hi = leaves.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (CompareName(leaves[mid].At(0), folded) <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return kNone;
    const Leaf& leaf = leaves[lo - 1];
    // The leaf's hashes lie side by side, where each step of a search by name reads another
    // key's cell: an entry whose hash matches is tried first. The hashes come from the file, so
    // a name found is still compared, and one not found this way is searched for by name.
    if (leaf.hashed) {
        DWORD hash = 0;
        for (char16_t c : folded) hash = hash * 37 + c;
        for (size_t i = 0; i < leaf.count; ++i)
            if (Get32(leaf.entries + 8 * i + 4) == hash && CompareName(leaf.At(i), folded) == 0)
                return leaf.At(i);
    }
    lo = 0, hi = leaf.count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int order = CompareName(leaf.At(mid), folded);
        if (order == 0) return leaf.At(mid);
        if (order < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return kNone;
}

void CHiveImage::SubkeyMaxima(DWORD cell, DWORD& nameChars, DWORD& classChars) const {
    KeyCounts counts;
    Counts(cell, true, false, counts);
    nameChars = counts.nameChars;
    classChars = counts.classChars;
}

void CHiveImage::ScanSubkeyMaxima(DWORD cell, DWORD& nameChars, DWORD& classChars) const {
    std::vector<DWORD>& cells = kav::core::ThreadKept<std::vector<DWORD>, struct StoredMaximaCells>::Mine();
    SubkeyCells(cell, cells);
    for (DWORD nk : cells) {
        size_t len;
        const BYTE* p = Payload(nk, len);
        if (len < kNkFixed) continue;
        size_t bytes = Get16(p + 0x48);
        nameChars = std::max<DWORD>(nameChars,
                                    static_cast<DWORD>(Get16(p + 0x02) & kKeyCompName ? bytes : bytes / 2));
        // As ReadKey decodes it: a class longer than its cell reads as none.
        size_t classLen = Get16(p + 0x4A), classCellLen;
        if (classLen != 0 && Payload(Get32(p + 0x30), classCellLen) && classLen <= classCellLen)
            classChars = std::max<DWORD>(classChars, static_cast<DWORD>(classLen / 2));
    }
}

HiveBytes HiveBytes::Copy(const BYTE* from, size_t size) {
    HiveBytes out = Allocate(size);
    if (size) memcpy(out.data.get(), from, size);
    return out;
}

DWORD CHiveImage::Open(HiveBytes bytes, std::shared_ptr<const CHiveImage>& image, HiveHeader* header) {
    const BYTE* data = bytes.overlay ? bytes.overlay->pages[0] : bytes.data.get();
    size_t size = bytes.size;
    if (data == nullptr || size < kBaseBlockSize || memcmp(data, "regf", 4) != 0) return ERROR_BADDB;
    if (Get32(data + 0x1FC) != BaseBlockChecksum(data)) return ERROR_BADDB;
    DWORD major = Get32(data + 0x14), minor = Get32(data + 0x18);
    if (major != 1 || minor < 3 || minor > 6 || Get32(data + 0x1C) != 0 || Get32(data + 0x20) != 1)
        return ERROR_BADDB;
    DWORD binsSize = Get32(data + 0x28);
    if (binsSize == 0 || binsSize % 4096 != 0 || binsSize > size - kBaseBlockSize) return ERROR_BADDB;

    auto out = std::shared_ptr<CHiveImage>(new CHiveImage());
    auto check = [&](auto&& checker) -> DWORD {
        DWORD rc = checker.IndexBins();
        if (rc == ERROR_SUCCESS) rc = checker.CheckTree(Get32(data + 0x24));
        if (rc != ERROR_SUCCESS) return rc;
        out->m_security = checker.TakeSecurity();
        out->m_sortedIndexes = checker.AllSorted();
        out->m_maxima = checker.TakeMaxima();
        out->m_maximaKnown.store(true, std::memory_order_relaxed);
        return ERROR_SUCCESS;
    };
    const BYTE* bins = bytes.data.get() + kBaseBlockSize;
    DWORD rc = bytes.overlay ? check(CHiveChecker<true>(bins, ReadPages(*bytes.overlay), binsSize, minor))
                             : check(CHiveChecker<false>(bins, nullptr, binsSize, minor));
    if (rc != ERROR_SUCCESS) return rc;
    if (header) {
        header->primarySequence = Get32(data + 0x04);
        header->secondarySequence = Get32(data + 0x08);
        header->timestamp = Get64(data + 0x0C);
        header->minorVersion = minor;
        std::u16string name = DecodeName(data + 0x30, 64, false);
        header->fileName = name.substr(0, name.find(u'\0'));
    }
    static std::atomic<ULONGLONG> serial{0};
    out->m_serial = ++serial & 0x7FFFFFFF;
    out->m_minor = minor;
    out->m_root = Get32(data + 0x24);
    out->m_size = binsSize;
    out->m_viewOfFile = bytes.IsView();
    out->m_bytes = std::move(bytes);
    // A view reaches no further than the image: the file's bytes past it (slack a writer left)
    // go when a flush cuts the file to the image, and a page of the view past the file's end may
    // not be touched. Growth then copies the image, and a detach copies the image alone.
    if (out->m_viewOfFile) out->m_bytes.size = std::min(out->m_bytes.size, kBaseBlockSize + size_t{binsSize});
    out->m_bins = out->m_bytes.data.get() + kBaseBlockSize;
    out->m_overlay = std::move(out->m_bytes.overlay);
    if (out->m_overlay) out->m_pages = ReadPages(*out->m_overlay);
    image = std::move(out);
    return ERROR_SUCCESS;
}

void HiveBytes::SetOverlay(std::shared_ptr<HiveOverlay> taken, size_t imageSize) {
    const BYTE* const* pages = taken->pages.data() + 1;  // of the bins
    const size_t pageCount = taken->pages.size() - 1;
    const size_t bins = std::min(size_t{Get32(taken->pages[0] + 0x28)}, pageCount * kHivePage);
    // The pages to read from a copy, each with where the last cell starting in it ends, found
    // first so that one allocation takes them all. Cells are found as the load's check tiles a
    // bin, by the same rules (CHiveChecker::IndexBins), so every cell it reads is among those
    // seen here: where a bin does not tile the check refuses the hive, and the rest is left.
    struct Reach {
        size_t page = 0, end = 0;
        bool apart = false;  // a cell starting in the page runs on into a page lying elsewhere
    };
    std::vector<Reach> copied;
    size_t copyBytes = 0;
    auto follows = [&](size_t page) { return pages[page] == pages[page - 1] + kHivePage; };
    auto keep = [&](const Reach& r) {
        if (!r.apart) return;
        copied.push_back(r);
        copyBytes += r.end - r.page * kHivePage;
    };
    bool tiled = true;
    for (size_t pos = 0; tiled && pos < bins;) {
        const BYTE* h = pages[pos / kHivePage];
        const DWORD binSize = Get32(h + 8);
        if (memcmp(h, "hbin", 4) != 0 || Get32(h + 4) != pos || binSize < kHivePage || binSize % kHivePage != 0 ||
            binSize > bins - pos)
            break;
        const size_t end = pos + binSize;
        bool whole = true;
        for (size_t page = pos / kHivePage + 1; page < end / kHivePage && whole; ++page) whole = follows(page);
        Reach reach{pos / kHivePage};
        for (size_t cell = pos + kBinHeaderSize; !whole && cell < end;) {
            LONGLONG cellSize = static_cast<int32_t>(Get32(OverlayAt(pages, cell)));
            if (cellSize < 0) cellSize = -cellSize;
            if (cellSize < 8 || cellSize % 4 != 0 || static_cast<ULONGLONG>(cellSize) > end - cell) {
                tiled = false;
                break;
            }
            if (cell / kHivePage != reach.page) {
                keep(reach);
                reach = {cell / kHivePage};
            }
            reach.end = cell + static_cast<size_t>(cellSize);
            for (size_t page = cell / kHivePage + 1; page * kHivePage < reach.end && !reach.apart; ++page)
                reach.apart = !follows(page);
            cell = reach.end;
        }
        if (tiled) keep(reach);
        pos = end;
    }
    if (!copied.empty()) {
        HiveBytes copy = Allocate(copyBytes);
        BYTE* to = copy.data.get();
        taken->reads.assign(pages, pages + pageCount);
        for (const Reach& r : copied) {
            taken->reads[r.page] = to;
            for (size_t at = r.page * kHivePage; at < r.end;) {
                const size_t piece = std::min(r.end - at, kHivePage - at % kHivePage);
                memcpy(to, OverlayAt(pages, at), piece);
                to += piece;
                at += piece;
            }
        }
        taken->sources.push_back(std::move(copy));
    }
    overlay = std::move(taken);
    size = imageSize;
}


namespace {
// Lays cells out into hive bins, appending after room left for the base block; a cell that does
// not fit the current bin closes it with a free cell and opens a bin large enough. Offsets are
// from the start of the bins.
class CCellWriter {
public:
    explicit CCellWriter(size_t expected) {
        m_buf.reserve(kBaseBlockSize + expected);
        m_buf.resize(kBaseBlockSize, 0);
    }
    DWORD Alloc(size_t payload) {
        size_t total = (payload + 4 + 7) & ~size_t{7};
        if (m_pos + total > m_binEnd) OpenBin(total);
        DWORD offset = static_cast<DWORD>(m_pos);
        Put32(Bins() + offset, static_cast<DWORD>(-static_cast<int32_t>(total)));
        m_pos += total;
        return offset;
    }
    BYTE* At(DWORD cell) { return Bins() + cell + 4; }  // payload; valid until the next Alloc
    // The whole image, base block left zero for the caller.
    std::vector<BYTE> Finish() {
        CloseBin();
        return std::move(m_buf);
    }
    void SetTimestamp(LONGLONG t) { m_timestamp = t; }

private:
    BYTE* Bins() { return m_buf.data() + kBaseBlockSize; }
    void OpenBin(size_t need) {
        CloseBin();
        size_t size = std::max<size_t>(4096, (need + kBinHeaderSize + 4095) & ~size_t{4095});
        size_t start = m_buf.size() - kBaseBlockSize;
        m_buf.resize(m_buf.size() + size, 0);
        BYTE* h = Bins() + start;
        memcpy(h, "hbin", 4);
        Put32(h + 4, static_cast<DWORD>(start));
        Put32(h + 8, static_cast<DWORD>(size));
        if (start == 0) Put64(h + 0x14, m_timestamp);
        m_pos = start + kBinHeaderSize;
        m_binEnd = start + size;
    }
    void CloseBin() {
        if (m_pos < m_binEnd) Put32(Bins() + m_pos, static_cast<DWORD>(m_binEnd - m_pos));
        m_pos = m_binEnd;
    }

    std::vector<BYTE> m_buf;
    size_t m_pos = 0;
    size_t m_binEnd = 0;
    LONGLONG m_timestamp = 0;
};

// The values to write: those decoded, or those still in the image, decoded into `scratch`
// without keeping them, so that a flush does not pull undecoded keys into memory.
const std::vector<KeyValue>& ValuesOf(const KeyNode& key, std::vector<KeyValue>& scratch) {
    if (!key.valuesPending) return key.Values();
    key.source->ReadValues(key.sourceCell, scratch);
    return scratch;
}

// What the cells of the tree under `key` take, near enough to size the output once: bins then
// add their headers and the free tails that end them. Keys from an image count as that image's
// size, once (`image`), plus what was decoded from it and may have grown since.
size_t EstimateCells(const KeyNode& key, const CHiveImage*& image) {
    auto cell = [](size_t payload) { return (payload + 4 + 7) & ~size_t{7}; };
    size_t total = 0;
    if (key.source) {
        if (image != key.source.get()) total += key.source->BinsSize();
        image = key.source.get();
    } else {
        total += cell(kNkFixed + key.name.size() * 2) + cell(key.className.size() * 2);
    }
    if (!key.valuesPending) {
        const auto& values = key.Values();
        total += cell(values.size() * 4);
        for (const auto& v : values) {
            total += cell(kVkFixed + v.name.size() * 2);
            if (v.data.size() > kBigDataSegment)
                total += (v.data.size() / kBigDataSegment + 1) * (kBigDataSegmentCell + 4) + 16;
            else if (v.data.size() > 4)
                total += cell(v.data.size());
        }
    }
    {
        const auto& subkeys = key.LoadedSubkeys();
        if (!key.subkeysPending) total += cell(4 + 8 * subkeys.size());
        for (const auto& [folded, child] : subkeys)
            if (!child->isVolatile) total += EstimateCells(*child, image);
    }
    return total;
}

class CHiveWriter {
public:
    CHiveWriter(LONGLONG timestamp, size_t expected) : m_cells(expected) { m_cells.SetTimestamp(timestamp); }

    DWORD WriteTree(const KeyNode& root, const std::u16string* rootName, DWORD& rootOffset) {
        m_rootName = rootName;
        DWORD rc = WriteKey(root, 0, true, rootOffset);
        if (rc == ERROR_SUCCESS) LinkSecurity();
        return rc;
    }
    std::vector<BYTE> Finish() { return m_cells.Finish(); }

private:
    struct Maxima {
        DWORD subkeyName = 0, subkeyClass = 0, valueName = 0, valueData = 0;
    };

    DWORD WriteKey(const KeyNode& key, DWORD parent, bool isRoot, DWORD& offset) {
        const std::u16string& name = isRoot && m_rootName ? *m_rootName : key.name;
        bool compressed = Compressible(name);
        size_t nameBytes = compressed ? name.size() : name.size() * 2;
        if (nameBytes > 0xFFFF || key.className.size() > 0xFFFF / 2) return ERROR_INVALID_PARAMETER;
        offset = m_cells.Alloc(kNkFixed + nameBytes);
        {
            BYTE* p = m_cells.At(offset);
            memcpy(p, "nk", 2);
            WORD flags = key.extraFlags | (compressed ? kKeyCompName : 0);
            if (isRoot) flags |= kKeyHiveEntry | kKeyNoDelete;
            Put16(p + 0x02, flags);
            Put64(p + 0x04, key.lastWrite);
            Put32(p + 0x10, parent);
            Put32(p + 0x18, 0);
            Put32(p + 0x1C, kNone);
            Put32(p + 0x20, kNone);
            Put32(p + 0x28, kNone);
            Put32(p + 0x30, kNone);
            Put16(p + 0x48, static_cast<WORD>(nameBytes));
            Put16(p + 0x4A, static_cast<WORD>(key.className.size() * 2));
            WriteName(p + kNkFixed, name, compressed);
        }
        DWORD security = WriteSecurity(key.security);
        DWORD classCell =
            key.className.empty() ? kNone : WriteBytes(key.className.data(), key.className.size() * 2);
        Maxima max;
        DWORD valueList = kNone;
        std::vector<KeyValue> scratch;
        const std::vector<KeyValue>& values = ValuesOf(key, scratch);
        const auto valueCount = static_cast<DWORD>(values.size());
        DWORD rc = WriteValues(values, valueList, max);
        if (rc != ERROR_SUCCESS) return rc;
        scratch = {};

        // Subkeys still in the image are decoded one level at a time and let go once written.
        std::vector<KeyNode> pending;
        std::vector<const KeyNode*> order;
        if (key.subkeysPending) {
            std::vector<DWORD> cells;
            key.source->SubkeyCells(key.sourceCell, cells);
            pending.resize(cells.size());
            std::vector<std::pair<std::u16string, const KeyNode*>> sorted;
            // Keys looked up by name are decoded already and may have changed.
            const SubkeyMap& loaded = key.LoadedSubkeys();
            for (size_t i = 0; i < cells.size(); ++i) {
                key.source->ReadKey(key.source, cells[i], pending[i]);
                std::u16string folded = FoldName(pending[i].name);
                auto it = loaded.empty() ? loaded.end() : loaded.find(folded);
                sorted.emplace_back(std::move(folded), it == loaded.end() ? &pending[i] : it->second.get());
            }
            std::sort(sorted.begin(), sorted.end());
            for (auto& [folded, child] : sorted) order.push_back(child);
        } else {
            for (const auto& [folded, child] : key.Subkeys()) order.push_back(child.get());
        }
        std::vector<std::pair<DWORD, const KeyNode*>> children;
        for (const KeyNode* child : order) {
            if (child->isVolatile) continue;
            DWORD childOffset;
            rc = WriteKey(*child, offset, false, childOffset);
            if (rc != ERROR_SUCCESS) return rc;
            children.emplace_back(childOffset, child);
            max.subkeyName = std::max<DWORD>(max.subkeyName, static_cast<DWORD>(child->name.size() * 2));
            max.subkeyClass =
                std::max<DWORD>(max.subkeyClass, static_cast<DWORD>(child->className.size() * 2));
        }
        DWORD subkeyList = children.empty() ? kNone : WriteSubkeyIndex(children);

        BYTE* p = m_cells.At(offset);
        Put32(p + 0x14, static_cast<DWORD>(children.size()));
        Put32(p + 0x1C, subkeyList);
        Put32(p + 0x24, valueCount);
        Put32(p + 0x28, valueList);
        Put32(p + 0x2C, security);
        Put32(p + 0x30, classCell);
        Put32(p + 0x34, max.subkeyName);
        Put32(p + 0x38, max.subkeyClass);
        Put32(p + 0x3C, max.valueName);
        Put32(p + 0x40, max.valueData);
        return ERROR_SUCCESS;
    }

    static void WriteName(BYTE* p, const std::u16string& name, bool compressed) {
        for (size_t i = 0; i < name.size(); ++i) {
            if (compressed)
                p[i] = static_cast<BYTE>(name[i]);
            else
                Put16(p + 2 * i, name[i]);
        }
    }

    DWORD WriteBytes(const void* data, size_t size) {
        DWORD cell = m_cells.Alloc(size);
        if (size) memcpy(m_cells.At(cell), data, size);
        return cell;
    }

    DWORD WriteValues(const std::vector<KeyValue>& values, DWORD& list, Maxima& max) {
        if (values.empty()) return ERROR_SUCCESS;
        std::vector<DWORD> cells;
        cells.reserve(values.size());
        for (const auto& value : values) {
            size_t nameBytes = Compressible(value.name) ? value.name.size() : value.name.size() * 2;
            if (nameBytes > 0xFFFF || value.data.size() >= 0x80000000u) return ERROR_INVALID_PARAMETER;
            cells.push_back(WriteValue(value));
            max.valueName = std::max<DWORD>(max.valueName, static_cast<DWORD>(value.name.size() * 2));
            max.valueData = std::max<DWORD>(max.valueData, static_cast<DWORD>(value.data.size()));
        }
        list = m_cells.Alloc(cells.size() * 4);
        BYTE* p = m_cells.At(list);
        for (size_t i = 0; i < cells.size(); ++i) Put32(p + 4 * i, cells[i]);
        return ERROR_SUCCESS;
    }

    DWORD WriteValue(const KeyValue& value) {
        bool compressed = Compressible(value.name);
        size_t nameBytes = compressed ? value.name.size() : value.name.size() * 2;
        DWORD size = static_cast<DWORD>(value.data.size());
        DWORD dataField = 0;
        if (size <= 4) {
            BYTE inl[4] = {};
            if (size) memcpy(inl, value.data.data(), size);
            dataField = Get32(inl);
            size |= 0x80000000;
        } else if (size > kBigDataSegment) {
            dataField = WriteBigData(value.data);
        } else {
            dataField = WriteBytes(value.data.data(), size);
        }
        DWORD cell = m_cells.Alloc(kVkFixed + nameBytes);
        BYTE* p = m_cells.At(cell);
        memcpy(p, "vk", 2);
        Put16(p + 0x02, static_cast<WORD>(nameBytes));
        Put32(p + 0x04, size);
        Put32(p + 0x08, dataField);
        Put32(p + 0x0C, value.type);
        Put16(p + 0x10, compressed && !value.name.empty() ? kValueCompName : 0);
        WriteName(p + kVkFixed, value.name, compressed);
        return cell;
    }

    // Every segment cell, the last one included, is allocated at full size as Windows does:
    // other readers take a segment's length from its cell, so a short last cell reads short.
    DWORD WriteBigData(const std::vector<BYTE>& data) {
        std::vector<DWORD> segments;
        for (size_t pos = 0; pos < data.size(); pos += kBigDataSegment) {
            DWORD cell = m_cells.Alloc(kBigDataSegmentCell - 4);
            size_t n = std::min(kBigDataSegment, data.size() - pos);
            memcpy(m_cells.At(cell), data.data() + pos, n);
            memset(m_cells.At(cell) + n, 0, kBigDataSegmentCell - 4 - n);
            segments.push_back(cell);
        }
        DWORD list = m_cells.Alloc(segments.size() * 4);
        for (size_t i = 0; i < segments.size(); ++i) Put32(m_cells.At(list) + 4 * i, segments[i]);
        DWORD db = m_cells.Alloc(8);
        BYTE* p = m_cells.At(db);
        memcpy(p, "db", 2);
        Put16(p + 2, static_cast<WORD>(segments.size()));
        Put32(p + 4, list);
        return db;
    }

    // Subkey leaves are lh (hash leaf) cells sorted by folded name, under an ri when large.
    DWORD WriteSubkeyIndex(const std::vector<std::pair<DWORD, const KeyNode*>>& children) {
        std::vector<DWORD> leaves;
        for (size_t start = 0; start < children.size(); start += kMaxLeafEntries) {
            size_t n = std::min(kMaxLeafEntries, children.size() - start);
            DWORD leaf = m_cells.Alloc(4 + 8 * n);
            BYTE* p = m_cells.At(leaf);
            memcpy(p, "lh", 2);
            Put16(p + 2, static_cast<WORD>(n));
            for (size_t i = 0; i < n; ++i) {
                Put32(p + 4 + 8 * i, children[start + i].first);
                Put32(p + 8 + 8 * i, NameHash(children[start + i].second->name));
            }
            leaves.push_back(leaf);
        }
        if (leaves.size() == 1) return leaves[0];
        DWORD ri = m_cells.Alloc(4 + 4 * leaves.size());
        BYTE* p = m_cells.At(ri);
        memcpy(p, "ri", 2);
        Put16(p + 2, static_cast<WORD>(leaves.size()));
        for (size_t i = 0; i < leaves.size(); ++i) Put32(p + 4 + 4 * i, leaves[i]);
        return ri;
    }

    static DWORD NameHash(const std::u16string& name) {
        DWORD h = 0;
        for (char16_t c : name) h = h * 37 + FoldChar(c);
        return h;
    }

    DWORD WriteSecurity(const SecurityBlob& blob) {
        const std::vector<BYTE>& sd = blob && !blob->empty() ? *blob : DefaultKeyDescriptor();
        auto it = m_skByDescriptor.find(sd);
        if (it != m_skByDescriptor.end()) {
            ++m_skRefs[it->second];
            return m_skCells[it->second];
        }
        DWORD cell = m_cells.Alloc(kSkFixed + sd.size());
        BYTE* p = m_cells.At(cell);
        memcpy(p, "sk", 2);
        Put32(p + 0x10, static_cast<DWORD>(sd.size()));
        memcpy(p + kSkFixed, sd.data(), sd.size());
        m_skByDescriptor.emplace(sd, m_skCells.size());
        m_skCells.push_back(cell);
        m_skRefs.push_back(1);
        return cell;
    }

    // sk cells form a circular doubly linked list and carry their reference counts.
    void LinkSecurity() {
        size_t n = m_skCells.size();
        for (size_t i = 0; i < n; ++i) {
            BYTE* p = m_cells.At(m_skCells[i]);
            Put32(p + 0x04, m_skCells[(i + 1) % n]);
            Put32(p + 0x08, m_skCells[(i + n - 1) % n]);
            Put32(p + 0x0C, m_skRefs[i]);
        }
    }

    CCellWriter m_cells;
    const std::u16string* m_rootName = nullptr;
    std::map<std::vector<BYTE>, size_t> m_skByDescriptor;
    std::vector<DWORD> m_skCells;
    std::vector<DWORD> m_skRefs;
};

void AppendSid(std::vector<BYTE>& out, BYTE authority, std::initializer_list<DWORD> subs) {
    out.push_back(1);
    out.push_back(static_cast<BYTE>(subs.size()));
    for (int i = 0; i < 5; ++i) out.push_back(0);
    out.push_back(authority);
    for (DWORD s : subs) {
        BYTE b[4];
        Put32(b, s);
        out.insert(out.end(), b, b + 4);
    }
}

std::vector<BYTE> BuildDefaultDescriptor() {
    constexpr DWORD kKeyAllAccess = 0xF003F, kKeyRead = 0x20019;
    struct AceSpec {
        DWORD mask;
        BYTE authority;
        std::initializer_list<DWORD> subs;
    };
    const AceSpec aces[] = {{kKeyAllAccess, 5, {18}}, {kKeyAllAccess, 5, {32, 544}}, {kKeyRead, 1, {0}}};
    std::vector<BYTE> acl(8, 0);
    for (const auto& a : aces) {
        std::vector<BYTE> sid;
        AppendSid(sid, a.authority, a.subs);
        size_t start = acl.size();
        acl.resize(start + 8);
        acl[start] = 0;      // ACCESS_ALLOWED_ACE_TYPE
        acl[start + 1] = 2;  // CONTAINER_INHERIT_ACE
        Put16(&acl[start + 2], static_cast<WORD>(8 + sid.size()));
        Put32(&acl[start + 4], a.mask);
        acl.insert(acl.end(), sid.begin(), sid.end());
    }
    acl[0] = 2;
    Put16(&acl[2], static_cast<WORD>(acl.size()));
    Put16(&acl[4], 3);
    std::vector<BYTE> sd(20, 0);
    sd[0] = 1;
    Put16(&sd[2], 0x8004);  // SE_SELF_RELATIVE | SE_DACL_PRESENT
    Put32(&sd[16], 20);     // DACL
    sd.insert(sd.end(), acl.begin(), acl.end());
    Put32(&sd[4], static_cast<DWORD>(sd.size()));  // owner
    AppendSid(sd, 5, {32, 544});
    Put32(&sd[8], static_cast<DWORD>(sd.size()));  // group
    AppendSid(sd, 5, {18});
    return sd;
}

}  // namespace

const std::vector<BYTE>& DefaultKeyDescriptor() {
    static const std::vector<BYTE> sd = BuildDefaultDescriptor();
    return sd;
}

namespace {

void DecodeAll(const KeyNode& key) {
    key.Values();
    for (const auto& [folded, child] : key.Subkeys()) DecodeAll(*child);
}

}  // namespace

DWORD LoadHiveImage(HiveBytes bytes, std::shared_ptr<KeyNode>& root, HiveHeader* header,
                    std::shared_ptr<const CHiveImage>* kept) {
    std::shared_ptr<const CHiveImage> image;
    DWORD rc = CHiveImage::Open(std::move(bytes), image, header);
    if (rc != ERROR_SUCCESS) return rc;
    auto node = std::make_shared<KeyNode>();
    image->ReadKey(image, image->RootCell(), *node);
    node->id = NewKeyId();
    root = std::move(node);
    if (kept) *kept = std::move(image);
    return ERROR_SUCCESS;
}

DWORD ParseHive(const BYTE* data, size_t size, std::shared_ptr<KeyNode>& root, HiveHeader* header) {
    if (data == nullptr) return ERROR_BADDB;
    std::shared_ptr<KeyNode> node;
    DWORD rc = LoadHiveImage(HiveBytes::Copy(data, size), node, header);
    if (rc != ERROR_SUCCESS) return rc;
    DecodeAll(*node);
    root = std::move(node);
    return ERROR_SUCCESS;
}

DWORD SerializeHive(const KeyNode& root, const WriteOptions& options, std::vector<BYTE>& out) {
    const CHiveImage* source = nullptr;
    size_t expected = EstimateCells(root, source);
    CHiveWriter writer(options.timestamp, expected + expected / 8 + 65536);
    DWORD rootOffset = 0;
    DWORD rc = writer.WriteTree(root, options.rootName.empty() ? nullptr : &options.rootName, rootOffset);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<BYTE> image = writer.Finish();
    if (image.size() > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;

    BYTE* b = image.data();
    memcpy(b, "regf", 4);
    Put32(b + 0x04, options.sequence);
    Put32(b + 0x08, options.sequence);
    Put64(b + 0x0C, options.timestamp);
    Put32(b + 0x14, 1);
    Put32(b + 0x18, 5);
    Put32(b + 0x1C, 0);
    Put32(b + 0x20, 1);
    Put32(b + 0x24, rootOffset);
    Put32(b + 0x28, static_cast<DWORD>(image.size() - kBaseBlockSize));
    Put32(b + 0x2C, 1);
    // The base block keeps the last 31 characters of the file name.
    std::u16string name = options.fileName.size() > 31 ? options.fileName.substr(options.fileName.size() - 31)
                                                       : options.fileName;
    for (size_t i = 0; i < name.size(); ++i) Put16(b + 0x30 + 2 * i, name[i]);
    Put32(b + 0x1FC, BaseBlockChecksum(b));
    out = std::move(image);
    return ERROR_SUCCESS;
}

}  // namespace kav::registry::hive
