// Writes a loaded hive's changes into its image in place, as Windows writes a hive: cells of
// keys, values, lists, classes and descriptors that changed go into free cells (split, merged
// with free neighbours, or in new bins at the end), cells they replace are freed, and every
// other cell keeps its offset and bytes. The pages touched are what a flush logs and writes.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "registry/hive/hivelog.h"
#include "registry/hive/keytree.h"
#include "registry/hive/regf.h"

namespace kav::registry::hive {

class CHiveEditor {
public:
    // Edits `image`, the checked image of a hive's file. `fileHoldsImage` false: the file does
    // not hold these bytes (a replayed or new hive), so every page is dirty until MarkClean.
    CHiveEditor(std::shared_ptr<const CHiveImage> image, bool fileHoldsImage);
    // A hive of one empty root key named `rootName`, for a file yet to be written.
    static DWORD CreateEmpty(const std::u16string& rootName, std::unique_ptr<CHiveEditor>& editor);

    // Brings the image up to the tree under `root` (volatile keys left out): only what differs
    // from the cells is written. Every key written then has the image as `source` and its nk
    // cell as `sourceCell`, which is how the next call knows its cells, and is marked written:
    // the next call passes a marked key and its subtree by, so whoever changes a key after a
    // call clears the mark (KeyNode::MarkChanged). The base block gets options' timestamp,
    // sequence (both), file name and root name.
    // ERROR_INVALID_PARAMETER, with nothing changed, for data the format cannot hold;
    // ERROR_NOT_ENOUGH_MEMORY when the hive would outgrow 32-bit offsets, after which the image
    // holds part of the changes and every later call fails the same way.
    DWORD Apply(KeyNode& root, const WriteOptions& options);

    // The whole image, base block first.
    const BYTE* Data() const;
    size_t Size() const;
    const std::shared_ptr<const CHiveImage>& Image() const { return m_shared; }
    // The pages of the bins changed since the last MarkClean, as runs.
    std::vector<DirtyRun> DirtyRuns() const;
    // The file now holds the image.
    void MarkClean();
    // The file lacks these pages of the bins (a replay at load changed them in the image): the
    // next flush writes them with its own.
    void MarkDirty(const std::vector<DirtyRun>& runs);
    // Whether every page of the image is as the file holds it (nothing written since MarkClean).
    bool Clean() const;
    // The pages of the bins Apply(root) is expected to write in place, as runs: those of the
    // cells of every key under `root` from this image whose last-write time differs from its nk
    // cell's (its nk cell and, with its values decoded, their list, vk and data cells). A guess
    // that costs nothing when wrong: pages outside it are written all the same.
    std::vector<DirtyRun> ExpectedWrites(const KeyNode& root) const;

private:
    enum class Release { Cell, Data, Value, Key, Index, Security };
    struct Deferred {
        Release what;
        DWORD cell;
        DWORD size;  // Data: the vk's size field
    };
    struct Maxima {
        DWORD subkeyName = 0, subkeyClass = 0, valueName = 0, valueData = 0;
    };

    BYTE* Bins();
    const BYTE* Bins() const;
    BYTE* At(DWORD cell) { return Bins() + cell + 4; }  // payload
    const BYTE* At(DWORD cell) const { return Bins() + cell + 4; }
    size_t PayloadSize(DWORD cell) const;
    void AddCellPages(DWORD cell, std::vector<bool>& pages) const;
    void Touch(DWORD offset, size_t size);
    void Set16(DWORD cell, size_t field, WORD v);
    void Set32(DWORD cell, size_t field, DWORD v);
    void Set64(DWORD cell, size_t field, LONGLONG v);

    void IndexCells();
    DWORD Alloc(size_t payload);
    void Grow(size_t cellSize);  // a new bin at the end, holding one free cell
    void AddFree(DWORD offset, DWORD size);
    void Free(DWORD cell);

    bool Written(const KeyNode& key) const;
    bool Unchanged(const KeyNode& key, DWORD parent) const;
    DWORD Validate(const KeyNode& key, const std::u16string& name) const;
    DWORD SyncKey(KeyNode& key, DWORD parent, DWORD old, const std::u16string& name, bool isRoot,
                  bool& moved);
    DWORD WriteNewKey(KeyNode& key, DWORD parent, const std::u16string& name, bool isRoot);
    void SyncName(DWORD& cell, const std::u16string& name, bool isRoot, bool& moved);
    void SyncClass(DWORD cell, const std::u16string& className);
    void SyncSecurity(DWORD cell, const SecurityBlob& blob);
    void SyncValues(DWORD cell, const std::vector<KeyValue>& values);
    void SyncSubkeys(KeyNode& key, DWORD cell);
    // Whether the subkeys of `key` decoded so far (its level still pending on the image) are
    // each in a cell the index at `cell` lists, under the name that cell holds.
    bool PartialLevelIntact(const KeyNode& key, DWORD cell) const;
    void WriteKeyFields(DWORD cell, const KeyNode& key, DWORD parent, bool isRoot);
    DWORD WriteValue(const KeyValue& value);
    void UpdateValue(DWORD vk, const KeyValue& value);
    void WriteData(const std::vector<BYTE>& data, DWORD& sizeField, DWORD& offsetField);
    DWORD WriteBigData(const std::vector<BYTE>& data);
    DWORD WriteIndex(const std::vector<std::pair<DWORD, const KeyNode*>>& children);
    DWORD WriteValueList(const std::vector<DWORD>& cells);
    bool SameValue(DWORD vk, const KeyValue& value);
    bool SameDescriptor(DWORD sk, const SecurityBlob& blob) const;
    void SetMaxima(DWORD cell, const Maxima& max, bool subkeys, bool values);

    DWORD RefSecurity(const SecurityBlob& blob);
    void DerefSecurity(DWORD sk);
    void FreeKey(DWORD nk, size_t depth);
    void FreeIndex(DWORD index);
    void FreeValue(DWORD vk);
    void FreeData(DWORD sizeField, DWORD offset);
    void RunDeferred();

    std::shared_ptr<CHiveImage> m_image;
    std::shared_ptr<const CHiveImage> m_shared;  // the same image, as keys hold it
    std::vector<bool> m_dirty;                   // per page of the bins
    bool m_indexed = false;
    bool m_failed = false;
    std::map<DWORD, DWORD> m_free;               // free cell -> size
    std::set<std::pair<DWORD, DWORD>> m_bySize;  // (size, cell) of the same free cells
    std::map<std::vector<BYTE>, DWORD> m_skByDescriptor;
    std::unordered_map<DWORD, DWORD> m_skRefs;  // sk cell -> keys referring to it
    std::vector<Deferred> m_deferred;           // cells freed once the tree is written
    KeyValue m_scratch;
    std::u16string m_name;
};

}  // namespace kav::registry::hive
