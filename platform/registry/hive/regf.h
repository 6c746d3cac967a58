// Reader and writer of REGF hive files, the binary format of registry hives: base block,
// hive bins, and nk/vk/sk/lf/lh/li/ri/db cells. The reader expects hostile input; the
// writer lays out a whole hive in one pass.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "registry/hive/hivelog.h"
#include "registry/hive/keytree.h"

namespace kav::registry::hive {

// Limits that keep a hostile file from driving the reader into deep recursion or huge
// allocations. Windows itself refuses keys nested deeper than 512 levels.
constexpr size_t kMaxKeyDepth = 512;
constexpr size_t kBaseBlockSize = 4096;
constexpr size_t kBinHeaderSize = 32;
// Values larger than this go into big-data (db) segments of this size, hive version 1.4 and later.
constexpr size_t kBigDataSegment = 16344;
// Size of each segment cell, header included: the data plus 4 bytes of slack Windows leaves.
constexpr size_t kBigDataSegmentCell = 16352;

struct HiveOverlay;

// A key's longest subkey name and class and value name (characters) and data (bytes), as the
// load's check found them from its subkeys' and values' cells.
struct KeyMaxima {
    DWORD cell;
    DWORD nameChars, classChars, valueNameChars, dataBytes;
};

struct HiveHeader {
    DWORD primarySequence = 0;
    DWORD secondarySequence = 0;
    LONGLONG timestamp = 0;
    DWORD minorVersion = 0;
    std::u16string fileName;  // the tail of the path the hive was last written under
};

// A hive file's bytes, in memory that is not cleared before the read fills it (for a file of
// tens of megabytes, clearing it first costs as much as the read) and, when large, on huge pages.
// Or a view of the file itself (files::MapFileView), made writable before the image is edited
// and detached from the file before anyone but the hive's own flush may write the file.
struct HiveBytesFree {
    bool huge = false;
    size_t mapped = 0;  // the view's length; 0: heap memory
    void operator()(BYTE* p) const;
};
struct HiveBytes {
    using Buffer = std::unique_ptr<BYTE[], HiveBytesFree>;
    Buffer data;
    size_t size = 0;
    // The pages a replay changed, read where they lie instead of in `data` (see HiveOverlay).
    std::shared_ptr<HiveOverlay> overlay;
    static HiveBytes Allocate(size_t size);  // contents undefined
    static HiveBytes Copy(const BYTE* from, size_t size);
    static HiveBytes View(void* address, size_t size);  // takes over a mapped view
    bool IsView() const { return data.get_deleter().mapped != 0; }
    // For a view made writable and not yet written: the base block and the pages of `runs` (of
    // the bins) made its own at once, holding what they show, rather than at a fault each when
    // first written.
    void OwnPages(const std::vector<DirtyRun>& runs) const;
    // Takes `overlay` for the image these bytes hold, `size` bytes of it. Where a cell runs on
    // from a page into one that does not follow it in memory, its page is read from a copy that
    // goes on with the bytes its cells run on into (HiveOverlay::reads), so that every cell
    // reads in one piece. The walk stops at the first bin the load's check refuses, which fails
    // there too.
    void SetOverlay(std::shared_ptr<HiveOverlay> overlay, size_t size);
};

// The pages a log replay changed in a view of a hive file, read where they lie (in the logs'
// views) instead of written into the view: making a page of a view the image's own costs a
// fault and a fresh page, several times what reading it in place does, and a replay changes a
// hundred pages or more of a small hive. They are written into the view only when the image is
// first written or detached from the file.
struct HiveOverlay {
    std::vector<const BYTE*> pages;  // each page of the image, the base block first
    std::unique_ptr<BYTE[]> base;    // the replayed base block, one page
    // Each page of the bins as cells are read from it: where it lies, or, for a page one of whose
    // cells runs on into a page that does not follow it in memory, a copy of it that goes on
    // with the bytes its cells run on into. Empty when every page is read where it lies. Only
    // those pages are copied, not their bins: a fresh page costs more than the copy into it.
    std::vector<const BYTE*> reads;
    std::vector<HiveBytes> sources;  // what the pages lie in: the logs' views, the copies
};

// A name as it lies in a checked image, for a read that copies it out without decoding it.
struct NameInPlace {
    const BYTE* bytes = nullptr;  // Latin-1 when `compressed`, else UTF-16LE
    size_t chars = 0;
    bool compressed = false;
    void CopyTo(char16_t* to) const;  // `chars` units, no terminator
};

// One value as it lies in a checked image, for a read that copies it out: its name's bytes and
// its data's, nothing decoded.
struct ValueInPlace {
    const BYTE* name = nullptr;  // Latin-1 when `compressed`, else UTF-16LE
    size_t nameChars = 0;
    bool compressed = false;
    DWORD type = 0;
    const BYTE* data = nullptr;
    size_t dataSize = 0;
    void CopyName(char16_t* to) const;  // nameChars units, no terminator
};

// A hive image checked whole, kept so that keys decode from its cells on use. Every cell a key
// can reach was checked before the image is accepted, so decoding later cannot meet a bad one.
class CHiveImage {
public:
    // Takes the file's bytes; ERROR_BADDB for anything malformed, and `image` is set only on success.
    static DWORD Open(HiveBytes bytes, std::shared_ptr<const CHiveImage>& image,
                      HiveHeader* header = nullptr);

    DWORD RootCell() const { return m_root; }
    const HiveBytes& Bytes() const { return m_bytes; }
    size_t BinsSize() const { return m_size; }
    // A key's own fields, its values and subkeys left pending on this image.
    void ReadKey(const std::shared_ptr<const CHiveImage>& self, DWORD cell, KeyNode& key) const;
    void ReadName(DWORD cell, std::u16string& name) const;
    void ReadValues(DWORD cell, std::vector<KeyValue>& values) const;
    // The id of the key at `cell`: the same each time the key is decoded from this image, and
    // never one NewKeyId gives.
    ULONGLONG KeyId(DWORD cell) const;
    size_t SubkeyCount(DWORD cell) const;
    // One value of the key, by index in its list, decoded into `value` (its buffers reused).
    size_t ValueCount(DWORD cell) const;
    void ReadValue(DWORD cell, size_t index, KeyValue& value) const;
    // The same value in place; false when there is none or its data lies in segments (a big
    // value), which ReadValue joins.
    bool ValueBytes(DWORD cell, size_t index, ValueInPlace& value) const;
    // The index of the value whose name folds to `folded`, or SIZE_MAX, decoding nothing.
    size_t FindValue(DWORD cell, const std::u16string& folded) const;
    // The longest value name (characters) and data (bytes) of the key, from its vk cells.
    void ValueMaxima(DWORD cell, DWORD& nameChars, DWORD& dataBytes) const;
    // The key's subkey count and maxima (when `subkeys`) and its value count and maxima (when
    // `values`) into `out`, the other part left as it is.
    void Counts(DWORD cell, bool subkeys, bool values, KeyCounts& out) const;
    // The key's subkey cells in index order.
    void SubkeyCells(DWORD cell, std::vector<DWORD>& cells) const;
    // The subkey cell whose name folds to `folded`, or kNone: a binary search of the index when
    // every index of the image is sorted by folded name (as Windows and our writer keep them),
    // else a scan, decoding nothing.
    DWORD FindSubkey(DWORD cell, const std::u16string& folded) const;
    // The longest subkey name and class of the key, in characters, from its subkeys' nk cells.
    void SubkeyMaxima(DWORD cell, DWORD& nameChars, DWORD& classChars) const;
    // What enumerating a subkey gives (its name, class and last-write time), decoding nothing
    // else: a string passed as null is not read (`className` is then left empty).
    void ReadKeySummary(DWORD cell, std::u16string* name, std::u16string* className,
                        LONGLONG& lastWrite) const;
    // The same name where it lies, and the last-write time.
    void KeyNameInPlace(DWORD cell, NameInPlace& name, LONGLONG& lastWrite) const;
    // Whether every subkey index lists its keys in folded-name order, the order enumeration gives.
    bool SortedIndexes() const { return m_sortedIndexes; }
    // Compares the name of the nk cell `nk` with `folded`, ignoring case: <0, 0 or >0.
    int CompareName(DWORD nk, const std::u16string& folded) const;
    // The length of the nk cell's name when `name`, up to its terminator, is that name unit for
    // unit and none of its units is a backslash; 0 otherwise (an empty name never matches).
    size_t ExactName(DWORD nk, const char16_t* name) const;
    // For an image that is a view of its file: gives it memory of its own, so that the file may
    // be written while keys still decode from the image. Once; ERROR_NOT_ENOUGH_MEMORY leaves
    // the image a view.
    DWORD DetachFromFile() const;
    // For an image that is a view of its file: lets the editor write it, each page written then
    // being the image's own while the rest still show the file. The hive's flush writes the file
    // only with pages of the image, so the two never differ where the image shows the file.
    DWORD AllowWrites() const;
    // AllowWrites for an image whose file holds exactly what it shows (no page written since the
    // file was last written from it), with the base block and the pages of `expected` (runs of
    // the bins) made the image's own at once. Replacing a page already shown costs a fault and a
    // translation flush across processors per page, several times the cost of a fresh page on
    // hosts that virtualize page tables; so the view's pages are let go together first (they
    // show the same bytes again when next read) and those expected copied in without a fault
    // each. Other pages are copied when first written, as after AllowWrites.
    DWORD AllowWritesTo(const std::vector<DirtyRun>& expected) const;
    // Writes the pages an overlay holds into the image, those of the view made the image's own
    // at once; after it the image no longer reads its overlay's sources. Before the editor's
    // first write. ERROR_NOT_ENOUGH_MEMORY leaves the overlay in use.
    DWORD SettleOverlay() const;
    bool HasOverlay() const { return m_pages != nullptr; }

private:
    friend class CHiveEditor;  // writes changes into the image in place
    CHiveImage() = default;
    const BYTE* Payload(DWORD cell, size_t& len) const;
    // Payload for an image known to read an overlay (kPaged) or not: a read of several cells
    // asks which once.
    template <bool kPaged>
    const BYTE* PayloadOf(DWORD cell, size_t& len) const;
    template <bool kPaged>
    bool ValueBytesOf(DWORD cell, size_t index, ValueInPlace& value) const;
    // The maxima from the subkeys' and values' cells, for an image whose stored ones do not hold.
    void ScanSubkeyMaxima(DWORD cell, DWORD& nameChars, DWORD& classChars) const;
    void ScanValueMaxima(const BYTE* nk, DWORD& nameChars, DWORD& dataBytes) const;
    void DecodeValue(DWORD vk, KeyValue& value) const;
    // The vk cell `vk` as it lies in the image; false for a cell too short to be one. A value in
    // big-data segments has no data in one piece: `bigData` is then its db cell, else null.
    template <bool kPaged>
    bool VkInPlace(DWORD vk, ValueInPlace& value, const BYTE*& bigData) const;

    HiveBytes m_bytes;
    const BYTE* m_bins = nullptr;
    // The overlay's pages of the bins as read (HiveOverlay::reads), until SettleOverlay. Readers
    // and the writer that settles hold the registry lock, which orders the image's pages before
    // the pointer's clearing.
    mutable const BYTE* const* m_pages = nullptr;
    mutable std::shared_ptr<HiveOverlay> m_overlay;  // let go (its logs unmapped) once settled
    size_t m_size = 0;
    DWORD m_minor = 0;
    DWORD m_root = 0;
    ULONGLONG m_serial = 0;
    std::vector<std::pair<DWORD, SecurityBlob>> m_security;  // by sk cell, sorted
    mutable bool m_viewOfFile = false;
    mutable bool m_writable = false;  // a view of the file the editor may write
    bool m_sortedIndexes = false;     // every subkey index lists its keys in folded-name order
    // No write has touched the image since the check: each key's maxima are those stored in its
    // cell or, for the keys in m_maxima, those the check found, instead of being read from each
    // subkey's and value's cell. Cleared by the editor's first write.
    std::atomic<bool> m_maximaKnown{false};
    std::vector<KeyMaxima> m_maxima;  // the keys whose stored maxima are wrong, by cell
};

// Parses a whole hive image into a tree decoded throughout. ERROR_BADDB for anything
// malformed; `root` is set only on success.
DWORD ParseHive(const BYTE* data, size_t size, std::shared_ptr<KeyNode>& root, HiveHeader* header = nullptr);

// Checks a hive image whole and gives its root key, everything below left in the image.
DWORD LoadHiveImage(HiveBytes bytes, std::shared_ptr<KeyNode>& root, HiveHeader* header = nullptr,
                    std::shared_ptr<const CHiveImage>* image = nullptr);

struct WriteOptions {
    LONGLONG timestamp = 0;
    DWORD sequence = 1;
    std::u16string fileName;
    // The root key's name in the file when it differs from the tree's (a loaded hive's root is
    // named after its mount point but keeps the name it was stored under); empty: root.name.
    std::u16string rootName;
};

// Serializes the tree under `root` (root included, volatile keys left out) into a hive image.
// Returns ERROR_SUCCESS, or ERROR_INVALID_PARAMETER for data the format cannot hold.
DWORD SerializeHive(const KeyNode& root, const WriteOptions& options, std::vector<BYTE>& out);

// The descriptor written for keys that carry none, since every nk cell must point to an sk cell:
// owner Administrators, group SYSTEM, full control to SYSTEM and Administrators, read to Everyone.
const std::vector<BYTE>& DefaultKeyDescriptor();

}  // namespace kav::registry::hive
