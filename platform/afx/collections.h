// The class library's collection templates: CArray, CList and CMap (POSITION-based iteration),
// with CStringArray, CStringList and the common typed variants. CMap hashes keys as the class
// library does (strings case-sensitively) and iterates bucket by bucket, so orders match.
#pragma once

#include <stdexcept>
#include <utility>
#include <vector>

#include "afx/cstring.h"

// Supplies growable arrays, linked lists and hash maps that check their indexes and positions,
// over std::vector or individually allocated nodes. A POSITION is never dereferenced as this empty
// struct: lists and maps cast their own node addresses to and from it, so it has meaning only for
// the container that issued it. Iteration takes a start position and passes it to a get-next call,
// which returns the current item and advances the position until it is null. Maps find a bucket
// with HashKey and confirm the match with CompareElements, so both must agree on which keys are
// equal.
struct __POSITION {};
typedef __POSITION* POSITION;
// Differs from null, which means the end, so a map can report that it has entries without
// searching for the first one yet.
#define BEFORE_START_POSITION ((POSITION)-1L)

// ---- Hashing ---------------------------------------------------------------------------------
template <class KEY>
inline UINT HashKey(KEY key) {
    // Example for a key wider than 4 bytes: 0x1000000020 gives 2 from its low part and 1 from its
    // high part, so the hash is 3. In the narrow case the shift gives any 16 consecutive integers
    // starting at a multiple of 16 the same hash.
    if constexpr (std::is_pointer_v<KEY>)
        return static_cast<UINT>(reinterpret_cast<DWORD_PTR>(key) >> 4);
    else if constexpr (sizeof(KEY) > 4)
        return static_cast<UINT>(static_cast<ULONGLONG>(key) >> 4) ^
               static_cast<UINT>(static_cast<ULONGLONG>(key) >> 36);
    else
        return static_cast<UINT>(static_cast<DWORD_PTR>(key) >> 4);
}
// Each step computes hash * 33 + character in wrapping unsigned arithmetic. For "ab" that is 97 *
// 33 + 98 = 3299, which falls in bucket 1 of 17. Null hashes to 0, the same as an empty string.
template <class C>
inline UINT HashString(const C* key) {
    UINT hash = 0;
    if (key)
        while (*key) hash = (hash << 5) + hash + static_cast<UINT>(*key++);
    return hash;
}
// Without the string specialisations the pointer branch would hash the address, and equal text in
// two buffers would land in different buckets. CMap calls HashKey with its ARG_KEY spelled out, so
// a specialisation must match that type exactly, reference included.
template <>
inline UINT HashKey<LPCWSTR>(LPCWSTR key) {
    return HashString(key);
}
template <>
inline UINT HashKey<LPCSTR>(LPCSTR key) {
    return HashString(key);
}
template <>
inline UINT HashKey<const CStringW&>(const CStringW& key) {
    return HashString(key.GetString());
}
template <>
inline UINT HashKey<const CStringA&>(const CStringA& key) {
    return HashString(key.GetString());
}
template <>
inline UINT HashKey<CStringW>(CStringW key) {
    return HashString(key.GetString());
}

// Equality used by CList::Find and the CMap searches. A specialisation that treats more keys as
// equal needs a HashKey that gives those keys the same hash.
template <class T, class ARG>
inline bool CompareElements(const T* a, const ARG* b) {
    return *a == *b;
}

// ---- CArray ----------------------------------------------------------------------------------
// Indexes out of range throw std::out_of_range, as the class library raises on them.
template <class TYPE, class ARG_TYPE = const TYPE&>
class CArray {
public:
    CArray() = default;
    INT_PTR GetSize() const { return static_cast<INT_PTR>(m_data.size()); }
    INT_PTR GetCount() const { return GetSize(); }
    // Gives -1 for an empty array, so a loop running up to and including this bound does nothing.
    INT_PTR GetUpperBound() const { return GetSize() - 1; }
    bool IsEmpty() const { return m_data.empty(); }
    // Shrinking destroys the tail, growing adds value-initialised elements, and a negative size
    // empties the array. growBy has no effect.
    void SetSize(INT_PTR newSize, INT_PTR growBy = -1) {
        m_data.resize(newSize < 0 ? 0 : static_cast<size_t>(newSize));
    }
    void RemoveAll() { m_data.clear(); }
    void FreeExtra() { m_data.shrink_to_fit(); }

    const TYPE& GetAt(INT_PTR i) const { return m_data.at(Index(i)); }
    TYPE& ElementAt(INT_PTR i) { return m_data.at(Index(i)); }
    void SetAt(INT_PTR i, ARG_TYPE e) { m_data.at(Index(i)) = e; }
    const TYPE& operator[](INT_PTR i) const { return GetAt(i); }
    TYPE& operator[](INT_PTR i) { return ElementAt(i); }
    const TYPE* GetData() const { return m_data.data(); }
    // The pointer holds only until an operation reallocates or resizes the storage.
    TYPE* GetData() { return m_data.data(); }

    // Writing index 5 of a 2-element array makes the size 6, with elements 2 to 4
    // value-initialised.
    void SetAtGrow(INT_PTR i, ARG_TYPE e) {
        if (i < 0) throw std::out_of_range("CArray index");
        if (static_cast<size_t>(i) >= m_data.size()) m_data.resize(static_cast<size_t>(i) + 1);
        m_data[static_cast<size_t>(i)] = e;
    }
    INT_PTR Add(ARG_TYPE e) {
        m_data.push_back(e);
        return GetSize() - 1;
    }
    // Returns the old size, which is the index of the first appended element.
    INT_PTR Append(const CArray& src) {
        INT_PTR old = GetSize();
        if (&src == this) {
            // vector::insert may not take its source range from the vector being changed, so
            // appending an array to itself goes through a copy.
            std::vector<TYPE> copy(m_data);
            m_data.insert(m_data.end(), copy.begin(), copy.end());
        } else {
            m_data.insert(m_data.end(), src.m_data.begin(), src.m_data.end());
        }
        return old;
    }
    void Copy(const CArray& src) {
        if (&src != this) m_data = src.m_data;
    }
    // Inserting past the end grows the array first, as the class library does.
    void InsertAt(INT_PTR i, ARG_TYPE e, INT_PTR count = 1) {
        if (i < 0 || count < 0) throw std::out_of_range("CArray index");
        TYPE value(e);  // e may refer into this array
        // Inserting 2 copies at index 5 of a 3-element array first grows it to 5, then ends with 7
        // elements. With a count of 0 the growth still happens.
        if (static_cast<size_t>(i) > m_data.size()) m_data.resize(static_cast<size_t>(i));
        m_data.insert(m_data.begin() + i, static_cast<size_t>(count), value);
    }
    void InsertAt(INT_PTR start, const CArray* src) {
        if (start < 0 || !src) throw std::out_of_range("CArray index");
        // Copied before the resize, because src may be this array and its elements could move.
        std::vector<TYPE> copy(src->m_data);
        if (static_cast<size_t>(start) > m_data.size()) m_data.resize(static_cast<size_t>(start));
        m_data.insert(m_data.begin() + start, copy.begin(), copy.end());
    }
    // The whole range must exist or nothing is removed: RemoveAt(2, 2) on 3 elements throws
    // because 4 > 3.
    void RemoveAt(INT_PTR i, INT_PTR count = 1) {
        if (i < 0 || count < 0 || static_cast<size_t>(i + count) > m_data.size())
            throw std::out_of_range("CArray index");
        m_data.erase(m_data.begin() + i, m_data.begin() + i + count);
    }

    // Range-for support.
    auto begin() { return m_data.begin(); }
    auto end() { return m_data.end(); }
    auto begin() const { return m_data.begin(); }
    auto end() const { return m_data.end(); }

private:
    // Rejects negative indexes; at() in the callers rejects those past the end.
    size_t Index(INT_PTR i) const {
        if (i < 0) throw std::out_of_range("CArray index");
        return static_cast<size_t>(i);
    }
    std::vector<TYPE> m_data;
};

// ---- CList -----------------------------------------------------------------------------------
template <class TYPE, class ARG_TYPE = const TYPE&>
class CList {
    struct Node {
        Node* next;
        Node* prev;
        TYPE data;
    };

public:
    CList() = default;
    // blockSize is ignored, as each node is allocated separately.
    explicit CList(INT_PTR blockSize) {}
    // The list owns its nodes through raw pointers, so a memberwise copy would delete them twice.
    CList(const CList&) = delete;
    CList& operator=(const CList&) = delete;
    ~CList() { RemoveAll(); }

    INT_PTR GetCount() const { return m_count; }
    INT_PTR GetSize() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }

    TYPE& GetHead() { return Checked(m_head)->data; }
    const TYPE& GetHead() const { return Checked(m_head)->data; }
    TYPE& GetTail() { return Checked(m_tail)->data; }
    const TYPE& GetTail() const { return Checked(m_tail)->data; }

    // Throws on an empty list. The value is moved out first because Unlink deletes the node.
    TYPE RemoveHead() {
        Node* n = Checked(m_head);
        TYPE value(std::move(n->data));
        Unlink(n);
        return value;
    }
    TYPE RemoveTail() {
        Node* n = Checked(m_tail);
        TYPE value(std::move(n->data));
        Unlink(n);
        return value;
    }
    POSITION AddHead(ARG_TYPE e) { return Link(new Node{m_head, nullptr, TYPE(e)}, nullptr, m_head); }
    POSITION AddTail(ARG_TYPE e) { return Link(new Node{nullptr, m_tail, TYPE(e)}, m_tail, nullptr); }
    // Walks the other list from its tail so its order survives: adding 1, 2 in front of 3 gives 1,
    // 2, 3.
    void AddHead(const CList* other) {
        for (POSITION p = other->GetTailPosition(); p;) AddHead(other->GetPrev(p));
    }
    void AddTail(const CList* other) {
        for (POSITION p = other->GetHeadPosition(); p;) AddTail(other->GetNext(p));
    }
    void RemoveAll() {
        for (Node* n = m_head; n;) {
            Node* next = n->next;
            delete n;
            n = next;
        }
        m_head = m_tail = nullptr;
        m_count = 0;
    }

    POSITION GetHeadPosition() const { return Pos(m_head); }
    POSITION GetTailPosition() const { return Pos(m_tail); }
    // Advances pos before returning the current element, and leaves it null after the last. A
    // caller can therefore keep the old position, step past it, and then remove that element.
    TYPE& GetNext(POSITION& pos) {
        Node* n = At(pos);
        pos = Pos(n->next);
        return n->data;
    }
    const TYPE& GetNext(POSITION& pos) const {
        Node* n = At(pos);
        pos = Pos(n->next);
        return n->data;
    }
    TYPE& GetPrev(POSITION& pos) {
        Node* n = At(pos);
        pos = Pos(n->prev);
        return n->data;
    }
    const TYPE& GetPrev(POSITION& pos) const {
        Node* n = At(pos);
        pos = Pos(n->prev);
        return n->data;
    }
    TYPE& GetAt(POSITION pos) { return At(pos)->data; }
    const TYPE& GetAt(POSITION pos) const { return At(pos)->data; }
    void SetAt(POSITION pos, ARG_TYPE e) { At(pos)->data = e; }
    void RemoveAt(POSITION pos) { Unlink(At(pos)); }

    // A null position means the head here, and the tail in InsertAfter, instead of throwing.
    POSITION InsertBefore(POSITION pos, ARG_TYPE e) {
        if (!pos) return AddHead(e);
        Node* at = At(pos);
        return Link(new Node{at, at->prev, TYPE(e)}, at->prev, at);
    }
    POSITION InsertAfter(POSITION pos, ARG_TYPE e) {
        if (!pos) return AddTail(e);
        Node* at = At(pos);
        return Link(new Node{at->next, at, TYPE(e)}, at, at->next);
    }
    // Searches after `startAfter` (from the head when null).
    POSITION Find(ARG_TYPE value, POSITION startAfter = nullptr) const {
        // Passing the last hit back in finds the next match. A null result must end such a loop,
        // since passing null starts again at the head.
        Node* n = startAfter ? At(startAfter)->next : m_head;
        for (; n; n = n->next)
            if (CompareElements(&n->data, &value)) return Pos(n);
        return nullptr;
    }
    // Walks from the head, so the cost grows with the index; an index out of range gives null.
    POSITION FindIndex(INT_PTR index) const {
        if (index < 0 || index >= m_count) return nullptr;
        Node* n = m_head;
        while (index--) n = n->next;
        return Pos(n);
    }

private:
    static POSITION Pos(Node* n) { return reinterpret_cast<POSITION>(n); }
    // Rejects only null and the start marker. Any other value is taken as a node, so it must come
    // from this list and its element must not have been removed.
    static Node* At(POSITION pos) {
        if (!pos || pos == BEFORE_START_POSITION) throw std::out_of_range("CList position");
        return reinterpret_cast<Node*>(pos);
    }
    static Node* Checked(Node* n) {
        if (!n) throw std::out_of_range("CList is empty");
        return n;
    }
    // Every insertion ends here. A missing neighbour means the node becomes the new head or tail,
    // so both ends and the count stay in step with the chain.
    POSITION Link(Node* n, Node* prev, Node* next) {
        n->prev = prev;
        n->next = next;
        (prev ? prev->next : m_head) = n;
        (next ? next->prev : m_tail) = n;
        ++m_count;
        return Pos(n);
    }
    // Joins the neighbours, or moves the head or tail, before freeing the node. Positions of other
    // elements stay valid.
    void Unlink(Node* n) {
        (n->prev ? n->prev->next : m_head) = n->next;
        (n->next ? n->next->prev : m_tail) = n->prev;
        delete n;
        --m_count;
    }

    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    INT_PTR m_count = 0;
};

// ---- CMap ------------------------------------------------------------------------------------
template <class KEY, class ARG_KEY, class VALUE, class ARG_VALUE>
class CMap {
public:
    class CPair {
    public:
        // Const because the entry's bucket was chosen from this key; changing it in place would
        // make the entry unfindable.
        const KEY key;
        VALUE value;

    protected:
        // value() makes a new entry start as null or zero for pointer and number types.
        explicit CPair(ARG_KEY k) : key(k), value() {}
        friend class CMap;
    };

    explicit CMap(INT_PTR blockSize = 10) {}
    CMap(const CMap&) = delete;
    CMap& operator=(const CMap&) = delete;
    ~CMap() { RemoveAll(); }

    INT_PTR GetCount() const { return m_count; }
    INT_PTR GetSize() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }
    UINT GetHashTableSize() const { return m_hashSize; }
    // Sets the bucket count; only before the first insertion, as the class library requires.
    void InitHashTable(UINT hashSize, BOOL allocNow = TRUE) {
        if (m_count == 0 && hashSize > 0) {
            // A map emptied by RemoveKey still holds its old bucket vector. Dropping it makes the
            // next insertion allocate one that matches the new m_hashSize, which is used as the
            // modulus.
            m_buckets.clear();
            m_hashSize = hashSize;
        }
    }

    // On a miss, value is left untouched.
    BOOL Lookup(ARG_KEY key, VALUE& value) const {
        const Assoc* a = Find(key);
        if (!a) return FALSE;
        value = a->pair.value;
        return TRUE;
    }
    const CPair* PLookup(ARG_KEY key) const {
        const Assoc* a = Find(key);
        return a ? &a->pair : nullptr;
    }
    // The pointer stays valid across later insertions, since entries are never moved, and ends
    // when its entry is removed.
    CPair* PLookup(ARG_KEY key) {
        Assoc* a = Find(key);
        return a ? &a->pair : nullptr;
    }
    // Inserts a value-initialised entry when the key is absent, so even a read through it can grow
    // the map; use Lookup or PLookup to test for a key.
    VALUE& operator[](ARG_KEY key) {
        if (Assoc* a = Find(key)) return a->pair.value;
        if (m_buckets.empty()) m_buckets.assign(m_hashSize, nullptr);
        UINT b = HashKey<ARG_KEY>(key) % m_hashSize;
        // New entries go to the front of their bucket. WORD keys 1 and 2 both hash to 0, so after
        // adding them in that order iteration yields 2, then 1.
        Assoc* a = new Assoc{m_buckets[b], CPair(key)};
        m_buckets[b] = a;
        ++m_count;
        return a->pair.value;
    }
    void SetAt(ARG_KEY key, ARG_VALUE value) { (*this)[key] = value; }
    BOOL RemoveKey(ARG_KEY key) {
        if (m_buckets.empty()) return FALSE;
        KEY k(key);
        // link addresses the pointer that leads to the current entry, either the bucket slot or
        // the previous entry's next, so removing the first entry needs no special case.
        Assoc** link = &m_buckets[HashKey<ARG_KEY>(key) % m_hashSize];
        for (; *link; link = &(*link)->next) {
            if (CompareElements(&(*link)->pair.key, &k)) {
                Assoc* dead = *link;
                *link = dead->next;
                delete dead;
                --m_count;
                return TRUE;
            }
        }
        return FALSE;
    }
    void RemoveAll() {
        for (Assoc*& head : m_buckets) {
            while (head) {
                Assoc* next = head->next;
                delete head;
                head = next;
            }
        }
        // The bucket count in m_hashSize is kept, and the next insertion allocates the vector
        // again.
        m_buckets.clear();
        m_count = 0;
    }

    POSITION GetStartPosition() const { return m_count ? BEFORE_START_POSITION : nullptr; }
    void GetNextAssoc(POSITION& next, KEY& key, VALUE& value) const {
        // The start marker is resolved to the first occupied bucket only here.
        const Assoc* a = next == BEFORE_START_POSITION ? FirstFrom(0) : reinterpret_cast<const Assoc*>(next);
        if (!a) throw std::out_of_range("CMap position");
        key = a->pair.key;
        value = a->pair.value;
        // Follows the chain, then rehashes the key to find where to resume: WORD key 32 hashes to
        // 2, so the search goes on from bucket 3. As next already names the following entry, the
        // entry just returned may be removed, but removing the following one leaves next dangling.
        const Assoc* n = a->next ? a->next : FirstFrom(HashKey<ARG_KEY>(a->pair.key) % m_hashSize + 1);
        next = reinterpret_cast<POSITION>(const_cast<Assoc*>(n));
    }

private:
    struct Assoc {
        Assoc* next;
        CPair pair;
    };
    const Assoc* FirstFrom(UINT bucket) const {
        for (UINT b = bucket; b < m_buckets.size(); ++b)
            if (m_buckets[b]) return m_buckets[b];
        return nullptr;
    }
    Assoc* Find(ARG_KEY key) const {
        if (m_buckets.empty()) return nullptr;
        // Converts the argument to the stored type, so an LPCWSTR probe is compared as a CString,
        // by text and not by address.
        KEY k(key);
        for (Assoc* a = m_buckets[HashKey<ARG_KEY>(key) % m_hashSize]; a; a = a->next)
            if (CompareElements(&a->pair.key, &k)) return a;
        return nullptr;
    }

    std::vector<Assoc*> m_buckets;
    // The table never grows by itself; more entries only lengthen the chains, so large maps should
    // call InitHashTable first.
    UINT m_hashSize = 17;
    INT_PTR m_count = 0;
};

// ---- Typed collections -------------------------------------------------------------------------
class CStringArray : public CArray<CString, const CString&> {
public:
    // Declaring Add here hides the base overload, so both forms are restated and forwarded, each
    // returning the new index.
    INT_PTR Add(const CString& s) { return CArray::Add(s); }
    INT_PTR Add(LPCWSTR s) { return CArray::Add(CString(s)); }
};
typedef CList<CString, const CString&> CStringList;
typedef CArray<DWORD, DWORD> CDWordArray;
typedef CArray<WORD, WORD> CWordArray;
typedef CArray<BYTE, BYTE> CByteArray;
typedef CArray<UINT, UINT> CUIntArray;
// The pointer collections hold bare void* values, so removing an element never frees what it
// points to.
typedef CArray<void*, void*> CPtrArray;
typedef CList<void*, void*> CPtrList;
typedef CMap<CString, LPCWSTR, CString, LPCWSTR> CMapStringToString;
typedef CMap<CString, LPCWSTR, void*, void*> CMapStringToPtr;
typedef CMap<void*, void*, void*, void*> CMapPtrToPtr;
typedef CMap<WORD, WORD, void*, void*> CMapWordToPtr;
