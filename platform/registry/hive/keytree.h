// The in-memory key tree shared by the hive codec and the live registry: one node per key
// with its values, class, last-write time and security descriptor. Names are kept as
// written; lookups go through FoldName, the registry's case folding. A key loaded from a hive
// file keeps its values and subkeys as cells of the file's image until they are first used,
// so a load costs one node for the root and a walk only the keys it reaches; a look-up by name
// decodes the one subkey it finds, not its siblings.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/wintypes.h"

namespace kav::registry {

namespace hive {
class CHiveImage;
struct ValueInPlace;
}

// Windows compares key and value names after upcasing each UTF-16 unit through its upcase
// table, the one core's ToUpperW holds and file names use too. Names are mostly ASCII and a
// look-up folds every character it compares, so that part of the table is kept inline.
char16_t FoldCharBeyondAscii(char16_t c);
inline char16_t FoldChar(char16_t c) {
    if (c >= 0x80) return FoldCharBeyondAscii(c);
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}
std::u16string FoldName(const std::u16string& name);
// The same into `out`, whose buffer is reused.
void FoldNameInto(const std::u16string& name, std::u16string& out);
// `n` units of `from` folded into `to` (which may be `from`).
void FoldUnits(const char16_t* from, size_t n, char16_t* to);

// What a key's full query tells of its subkeys and values: their counts and the longest subkey
// name and class and value name (characters) and data (bytes).
struct KeyCounts {
    DWORD subkeys = 0, nameChars = 0, classChars = 0;
    DWORD values = 0, valueNameChars = 0, dataBytes = 0;
};

struct KeyValue {
    std::u16string name;  // empty: the key's default (unnamed) value
    DWORD type = 0;       // any number, kept as stored
    std::vector<BYTE> data;
    bool operator==(const KeyValue&) const = default;
};

using SecurityBlob = std::shared_ptr<const std::vector<BYTE>>;
struct KeyNode;
using SubkeyMap = std::map<std::u16string, std::shared_ptr<KeyNode>>;  // folded name -> key, the index order

class CHive;

constexpr DWORD kNoCell = 0xFFFFFFFF;  // no cell of a hive image

// A fresh object id, unique in the process.
ULONGLONG NewKeyId();

struct KeyNode {
    std::u16string name;
    std::u16string className;
    LONGLONG lastWrite = 0;  // FILETIME, 100 ns since 1601
    SecurityBlob security;   // self-relative descriptor; keys with equal descriptors share one sk cell
    bool isVolatile = false;
    WORD extraFlags = 0;  // nk flags we do not interpret (symbolic link...), written back as read

    // Values in value-list order and subkeys, decoded from the image on first use. Values()
    // hands out the list to change at will, so it drops the values' name index: a look-up made
    // while the reference is still used to change the list would miss. Single changes go
    // through AddValue and EraseValue, which keep the index.
    std::vector<KeyValue>& Values() const;
    SubkeyMap& Subkeys() const;
    // The subkeys decoded so far, decoding nothing: for walks over what the registry holds
    // (deletion marks, adoption) that must not pull a whole hive into memory. While
    // subkeysPending, these are the ones looked up by name; the set of subkeys is then still
    // the image's, since adding, deleting or renaming one decodes the level whole first.
    SubkeyMap& LoadedSubkeys() const { return m_subkeys; }
    // The subkey whose folded name is `folded`, or nullptr; a level still in the image is
    // searched through its subkey index and only the key found is decoded. `hint`, a subkey
    // cell of this level (the one a handle enumerated last, which a walk opens next), is
    // tried before the search.
    const std::shared_ptr<KeyNode>* FindFolded(const std::u16string& folded, DWORD hint = kNoCell) const;
    // The subkey at `cell`, a subkey cell of this level, when the level is still in the image and
    // `name` (a path, NUL-terminated) is exactly that key's name in at most `maxChars` units: a
    // walk opens the key it just enumerated by the name it was given, which needs no split, fold
    // or search. nullptr otherwise, for a look-up by name to answer.
    const std::shared_ptr<KeyNode>* FindEnumerated(DWORD cell, const char16_t* name, size_t maxChars) const;
    size_t SubkeyCount() const;
    // The longest subkey name and class, in characters.
    void SubkeyMaxima(DWORD& nameChars, DWORD& classChars) const;

    // Live-registry state; the codec leaves it alone.
    KeyNode* parent = nullptr;
    CHive* hive = nullptr;  // hive the key is stored in
    bool deleted = false;
    ULONGLONG id = 0;             // stable object id for observers
    ULONGLONG subkeyVersion = 0;  // changes whenever the subkey set does

    KeyValue* FindValue(const std::u16string& valueName);
    KeyValue& AddValue(KeyValue value);      // appended: the list order is the enumeration order
    void EraseValue(const KeyValue& value);  // one of this key's values
    // Reads that leave values still in the image there: the one asked for is decoded into
    // `scratch` (its buffers reused), so a walk over a loaded hive keeps no copy of them.
    // nullptr when there is no such value.
    size_t ValueCount() const;
    const KeyValue* PeekValue(size_t index, KeyValue& scratch) const;
    const KeyValue* PeekValue(const std::u16string& valueName, KeyValue& scratch) const;
    // The value at `index` as it lies in the image, for a read that copies it out without
    // decoding it first; false when the values are decoded, or for a value PeekValue must join.
    bool PeekValueInPlace(size_t index, hive::ValueInPlace& value) const;
    // The longest value name, in characters, and the longest data, in bytes.
    void ValueMaxima(DWORD& nameChars, DWORD& dataBytes) const;
    // Every count and maximum at once, a level still in the image read from its cell once.
    void Counts(KeyCounts& out) const;
    KeyNode* FindSubkey(const std::u16string& keyName) const;

    // Set by the hive writer once the key and every key decoded below it are as its cells in
    // `source` hold them, so that the next write passes the whole subtree by; any change to the
    // key or below it must clear it, on the key and every key above (MarkChanged). A node made
    // or decoded starts without it.
    mutable bool written = false;
    void MarkChanged() const {
        for (const KeyNode* k = this; k; k = k->parent) k->written = false;
    }

    // Where the key's values and subkeys still lie, undecoded (the codec's business).
    mutable std::shared_ptr<const hive::CHiveImage> source;
    DWORD sourceCell = 0;
    mutable bool valuesPending = false;
    mutable bool subkeysPending = false;
    // Drops what is still undecoded, as for a key whose subtree is gone.
    void DropSource();
    // Lets go of the values and subkeys decoded below the key, leaving them pending on its
    // image again, for a hive nothing has changed since its load. Keeps everything and returns
    // false when a key below is still referenced from outside the tree or is not from the image.
    bool ReleaseDecoded();
    // Lets go of `child`, a subkey a look-up by name decoded while this level stayed in the
    // image, so that a reader opening keys one by one holds only those it has open. Only when
    // no more than `holders` references to it remain; false when it stays.
    bool ForgetFound(const KeyNode& child, long holders);
    // Drops a reference to a node; when it was the last, the node is kept emptied for the next
    // key a level still in its image decodes. No weak references to nodes are ever taken.
    static void LetGo(std::shared_ptr<KeyNode> node);

private:
    std::shared_ptr<KeyNode> DecodeChild(DWORD cell) const;
    void Recycle();
    // Decodes the subkey at `cell`, whose folded name is `folded`, into the level's map.
    const std::shared_ptr<KeyNode>* AddFound(const std::u16string& folded, DWORD cell) const;
    void DecodeValues() const;
    void BuildValueIndex() const;
    void IndexValue(size_t pos) const;
    void Forget(SubkeyMap::iterator it) const;

    mutable std::vector<KeyValue> m_values;
    // Name index of a key with many values, so that filling a key costs no look-up over all it
    // holds: open addressing, each slot the folded name's hash (high half) and the value's
    // position + 1 (low half, 0 for an empty slot). Held by pointer, as most keys have none.
    mutable std::unique_ptr<std::vector<ULONGLONG>> m_valueIndex;
    mutable SubkeyMap m_subkeys;
};

}  // namespace kav::registry
