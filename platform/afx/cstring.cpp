// CStringT: one heap block per distinct text (header, then the characters and a terminator), shared
// between copies by an atomic reference count and copied before the first write.
#include "afx/cstring.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "core/core.h"
#include "core/text.h"

namespace {

// Implements the string template for char16_t and char text. m_p points at the characters, and the
// header just in front of them holds the count, length, capacity and locked flag. In-place edits
// call Prepare first, write through m_p, and end with SetLength when the length changes. Text
// copied in from a pointer goes through SetString, which builds a new block before dropping the
// old one. The empty string is a static block that Release and the copy constructor recognise by
// its negative count. Between GetBuffer and ReleaseBuffer the locked flag makes copies take a
// block of their own.
template <class C>
size_t Length(const C* s) {
    if (!s) return 0;
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// A null set contains nothing, and the terminator is not a member, so searching for 0 gives false.
template <class C>
bool Contains(const C* set, C c) {
    if (!set) return false;
    for (; *set; ++set)
        if (*set == c) return true;
    return false;
}

template <class C>
bool IsSpace(C c) {
    // The narrow test accepts the space and codes 9 to 13. Bytes of multi-byte UTF-8 characters
    // fall outside both, so trimming cannot cut into one.
    if constexpr (sizeof(C) == 2)
        return iswspace(static_cast<WCHAR>(c)) != 0;
    else
        return c == ' ' || (c >= '\t' && c <= '\r');
}

template <class C>
C Upper(C c) {
    if constexpr (sizeof(C) == 2)
        return kav::ToUpperW(c);
    else
        return c >= 'a' && c <= 'z' ? static_cast<C>(c - 32) : c;
}

template <class C>
C Lower(C c) {
    if constexpr (sizeof(C) == 2)
        return kav::ToLowerW(c);
    else
        return c >= 'A' && c <= 'Z' ? static_cast<C>(c + 32) : c;
}

// The unnamed pointer is passed as null and serves just to name the target character type in the
// call.
std::u16string Convert(const char* s, size_t n, char16_t*) {
    return kav::Utf8ToUtf16(std::string_view(s, n));
}
std::string Convert(const char16_t* s, size_t n, char*) {
    return kav::Utf16ToUtf8(std::u16string_view(s, n));
}

// The limit is half of INT_MAX, 1073741823 characters. A length that passes can be grown by half
// in Prepare and still fit an int.
int CheckedLength(size_t n) {
    if (n > static_cast<size_t>(std::numeric_limits<int>::max() / 2)) throw std::bad_alloc();
    return static_cast<int>(n);
}

}  // namespace

// One static block per character type. The text directly follows the header, so HeaderOf finds it
// just as it does for a heap block. The count of -1 also keeps Prepare from treating the block as
// unshared and writing into it.
template <class C>
typename CStringT<C>::PXSTR CStringT<C>::Nil() noexcept {
    struct Block {
        Header header;
        C text[4];
    };
    static Block nil = {{-1, 0, 0, false}, {0}};
    return nil.text;
}

// The caller receives the single reference. The length starts at 0, so whoever fills the block
// must set it. The extra character is for the terminator: capacity 7 in UTF-16 takes 16 bytes
// after the header.
template <class C>
typename CStringT<C>::PXSTR CStringT<C>::Allocate(int capacity) {
    void* block = std::malloc(sizeof(Header) + (static_cast<size_t>(capacity) + 1) * sizeof(C));
    if (!block) throw std::bad_alloc();
    Header* h = new (block) Header{1, 0, capacity, false};
    PXSTR p = reinterpret_cast<PXSTR>(h + 1);
    p[0] = 0;
    return p;
}

// The shared empty block has a negative count and is never freed; GCC cannot see that through
// the atomic and warns about freeing a static.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
template <class C>
void CStringT<C>::Release() noexcept {
    Header* h = Head();
    if (h->refs.load(std::memory_order_relaxed) < 0) return;
    // fetch_sub returns the count before the decrement, so 1 means this was the last owner. The
    // acquire-release order makes the other owners' use of the block finish before it is freed.
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        h->~Header();
        std::free(h);
    }
}
#pragma GCC diagnostic pop

// Must run before any write to m_p, and may move the buffer, so pointers taken earlier are stale
// afterwards. Pass at least the current length to keep the whole text: when a new block is needed,
// the copy is cut to the requested capacity.
template <class C>
void CStringT<C>::Prepare(int capacity) {
    Header* h = Head();
    // Acquire pairs with the decrement in Release, so a former sharer has finished with the
    // characters before they are changed in place.
    bool unique = h->refs.load(std::memory_order_acquire) == 1;
    if (unique && capacity <= h->capacity) return;
    // An unshared buffer grows by at least half to keep repeated appends cheap: with capacity 20
    // and 21 needed, it becomes 30. A block copied because it was shared gets the requested size,
    // with 7 as the minimum.
    int grown = unique ? std::max(capacity, h->capacity + h->capacity / 2) : capacity;
    PXSTR p = Allocate(std::max(grown, 7));
    int keep = std::min(h->length, capacity);
    std::memcpy(p, m_p, static_cast<size_t>(keep) * sizeof(C));
    p[keep] = 0;
    HeaderOf(p)->length = keep;
    // The old block is given up after its text has been copied; if Allocate throws, the string is
    // still unchanged.
    Release();
    m_p = p;
}

// Call after Prepare, with a length no larger than the capacity: it writes to the block without
// checking whether it is shared.
template <class C>
void CStringT<C>::SetLength(int length) {
    Head()->length = length;
    m_p[length] = 0;
}

template <class C>
CStringT<C>::CStringT(const CStringT& s) noexcept : m_p(s.m_p) {
    Header* h = Head();
    if (h->refs.load(std::memory_order_relaxed) < 0) return;
    if (h->locked) {
        // The owner is writing through GetBuffer: take a private copy.
        m_p = Nil();
        SetString(s.m_p, s.GetLength());
        return;
    }
    // Relaxed order is enough because s already holds a reference, so the block cannot disappear
    // during the increment.
    h->refs.fetch_add(1, std::memory_order_relaxed);
}

template <class C>
CStringT<C>::CStringT(PCXSTR psz) : m_p(Nil()) {
    // A resource id is a small number in place of an address, so it must be recognised before
    // Length would read through it. If the resource does not load, the string stays empty.
    if (psz && IS_INTRESOURCE(psz)) {
        LoadString(LOWORD(psz));
        return;
    }
    SetString(psz, CheckedLength(Length(psz)));
}

template <class C>
CStringT<C>::CStringT(PCXSTR pch, int length) : m_p(Nil()) {
    SetString(pch, length);
}

template <class C>
CStringT<C>::CStringT(PCYSTR psz) : m_p(Nil()) {
    if (psz && IS_INTRESOURCE(psz)) {
        LoadString(LOWORD(psz));
        return;
    }
    if (!psz) return;
    auto converted = Convert(psz, Length(psz), static_cast<C*>(nullptr));
    SetString(converted.data(), CheckedLength(converted.size()));
}

template <class C>
CStringT<C>::CStringT(PCYSTR pch, int length) : m_p(Nil()) {
    // A negative length has to be turned away before the cast to size_t, where it would become
    // huge.
    if (!pch || length <= 0) return;
    auto converted = Convert(pch, static_cast<size_t>(length), static_cast<C*>(nullptr));
    SetString(converted.data(), CheckedLength(converted.size()));
}

// Passes the stored length along instead of measuring up to the first terminator.
template <class C>
CStringT<C>::CStringT(const CStringT<YCHAR>& s) : CStringT(s.GetString(), s.GetLength()) {}

template <class C>
CStringT<C>::CStringT(C ch, int repeat) : m_p(Nil()) {
    if (repeat <= 0) return;
    Prepare(repeat);
    std::fill(m_p, m_p + repeat, ch);
    SetLength(repeat);
}

template <class C>
CStringT<C>& CStringT<C>::operator=(const CStringT& s) noexcept {
    if (this != &s) {
        // The copy takes its reference first; after the swap its destructor releases the old
        // block.
        CStringT copy(s);
        std::swap(m_p, copy.m_p);
    }
    return *this;
}

template <class C>
CStringT<C>& CStringT<C>::operator=(CStringT&& s) noexcept {
    if (this != &s) {
        Release();
        m_p = s.m_p;
        // The source is left as a valid empty string, so its destructor has nothing to free.
        s.m_p = Nil();
    }
    return *this;
}

template <class C>
CStringT<C>& CStringT<C>::operator=(PCXSTR psz) {
    SetString(psz);
    return *this;
}

template <class C>
CStringT<C>& CStringT<C>::operator=(PCYSTR psz) {
    // The conversion finishes before the current text is given up, so psz may depend on that text.
    CStringT converted(psz);
    std::swap(m_p, converted.m_p);
    return *this;
}

template <class C>
CStringT<C>& CStringT<C>::operator=(const CStringT<YCHAR>& s) {
    CStringT converted(s);
    std::swap(m_p, converted.m_p);
    return *this;
}

template <class C>
CStringT<C>& CStringT<C>::operator=(C ch) {
    SetString(&ch, 1);
    return *this;
}

template <class C>
CStringT<C>& CStringT<C>::operator+=(PCXSTR psz) {
    // Unlike the constructor, appending does not load resources: an id adds nothing.
    if (psz && IS_INTRESOURCE(psz)) return *this;
    return Append(psz, CheckedLength(Length(psz)));
}

template <class C>
void CStringT<C>::Empty() {
    Release();
    m_p = Nil();
}

template <class C>
void CStringT<C>::SetAt(int index, C ch) {
    // An index equal to the length is refused too, which protects the terminator.
    if (index < 0 || index >= GetLength()) return;
    Prepare(GetLength());
    m_p[index] = ch;
}

template <class C>
void CStringT<C>::SetString(PCXSTR psz) {
    // An id counts as null here and empties the string; it is not loaded.
    if (psz && IS_INTRESOURCE(psz)) psz = nullptr;
    SetString(psz, CheckedLength(Length(psz)));
}

// Null or a length of zero or less empties the string. The new block has exactly the requested
// capacity; spare room in the old one is not reused.
template <class C>
void CStringT<C>::SetString(PCXSTR pch, int length) {
    if (!pch || length <= 0) {
        Empty();
        return;
    }
    // The source may be this string's own buffer: build apart, then swap.
    PXSTR p = Allocate(length);
    std::memcpy(p, pch, static_cast<size_t>(length) * sizeof(C));
    p[length] = 0;
    HeaderOf(p)->length = length;
    Release();
    m_p = p;
}

template <class C>
CStringT<C>& CStringT<C>::Append(PCXSTR pch, int length) {
    if (!pch || length <= 0) return *this;
    int old = GetLength();
    // Appending part of itself: remember the offset, the buffer may move.
    ptrdiff_t self = pch >= m_p && pch <= m_p + old ? pch - m_p : -1;
    // The sum is formed in size_t and checked there, because two int lengths could overflow an
    // int.
    Prepare(CheckedLength(static_cast<size_t>(old) + static_cast<size_t>(length)));
    if (self >= 0) pch = m_p + self;
    std::memmove(m_p + old, pch, static_cast<size_t>(length) * sizeof(C));
    SetLength(old + length);
    return *this;
}

// Out-of-range arguments are clamped. With length 5, Mid(3, 10) becomes 2 characters from index 3,
// and Mid(9, 1) is empty.
template <class C>
CStringT<C> CStringT<C>::Mid(int first, int count) const {
    int len = GetLength();
    if (first < 0) first = 0;
    if (count < 0) count = 0;
    if (first > len) first = len;
    // Added in 64 bits, since first plus a count near INT_MAX would overflow an int.
    if (static_cast<long long>(first) + count > len) count = len - first;
    // The whole string is returned as a copy that can share the block instead of duplicating the
    // text.
    if (first == 0 && count == len) return *this;
    return CStringT(m_p + first, count);
}

template <class C>
CStringT<C> CStringT<C>::Left(int count) const {
    return Mid(0, count);
}

template <class C>
CStringT<C> CStringT<C>::Right(int count) const {
    int len = GetLength();
    if (count < 0) count = 0;
    if (count > len) count = len;
    return Mid(len - count, count);
}

// Length of the leading run made of characters in set. A null set gives an empty result here and
// the whole string in SpanExcluding.
template <class C>
CStringT<C> CStringT<C>::SpanIncluding(PCXSTR set) const {
    int n = 0;
    while (n < GetLength() && Contains(set, m_p[n])) ++n;
    return Left(n);
}

template <class C>
CStringT<C> CStringT<C>::SpanExcluding(PCXSTR set) const {
    int n = 0;
    while (n < GetLength() && !Contains(set, m_p[n])) ++n;
    return Left(n);
}

template <class C>
int CStringT<C>::Find(C ch, int start) const noexcept {
    // A negative start begins at the end, so nothing is found.
    for (int i = start < 0 ? GetLength() : start; i < GetLength(); ++i)
        if (m_p[i] == ch) return i;
    return -1;
}

// start may equal the length, which lets empty text match there; an empty sub matches at start
// itself.
template <class C>
int CStringT<C>::Find(PCXSTR sub, int start) const noexcept {
    int len = GetLength();
    if (!sub || start < 0 || start > len) return -1;
    int n = static_cast<int>(Length(sub));
    for (int i = start; i + n <= len; ++i)
        if (std::memcmp(m_p + i, sub, static_cast<size_t>(n) * sizeof(C)) == 0) return i;
    return -1;
}

template <class C>
int CStringT<C>::ReverseFind(C ch) const noexcept {
    for (int i = GetLength() - 1; i >= 0; --i)
        if (m_p[i] == ch) return i;
    return -1;
}

template <class C>
int CStringT<C>::FindOneOf(PCXSTR set) const noexcept {
    for (int i = 0; i < GetLength(); ++i)
        if (Contains(set, m_p[i])) return i;
    return -1;
}

// Null compares as empty text. The walk ends at the first terminator and ignores stored lengths,
// which is why operator== for two strings checks the lengths as well.
template <class C>
int CStringT<C>::Compare(PCXSTR psz) const noexcept {
    static const C empty[1] = {0};
    const C* a = m_p;
    const C* b = psz ? psz : empty;
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (!*a) return 0;
    }
}

// Both sides in lower case, as the runtime's case-insensitive compare does.
template <class C>
int CStringT<C>::CompareNoCase(PCXSTR psz) const noexcept {
    static const C empty[1] = {0};
    const C* a = m_p;
    const C* b = psz ? psz : empty;
    for (;; ++a, ++b) {
        // Folding to lower case affects order as well as equality: in narrow text '_' (95) sorts
        // before 'A', which is compared as 'a' (97).
        C ca = Lower(*a), cb = Lower(*b);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (!ca) return 0;
    }
}

template <class C>
int CStringT<C>::Collate(PCXSTR psz) const noexcept {
    if constexpr (sizeof(C) == 2) {
        static const C empty[1] = {0};
        // CompareStringW reports 1, 2 or 3 for less, equal and greater; subtracting CSTR_EQUAL (2)
        // turns that into -1, 0 or 1.
        return CompareStringW(LOCALE_USER_DEFAULT, 0, m_p, -1, psz ? psz : empty, -1) - CSTR_EQUAL;
    } else {
        return Compare(psz);
    }
}

template <class C>
int CStringT<C>::CollateNoCase(PCXSTR psz) const noexcept {
    if constexpr (sizeof(C) == 2) {
        static const C empty[1] = {0};
        return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, m_p, -1, psz ? psz : empty, -1) -
               CSTR_EQUAL;
    } else {
        return CompareNoCase(psz);
    }
}

template <class C>
CStringT<C>& CStringT<C>::MakeUpper() {
    // Leaving early spares the empty string a heap block, which Prepare would allocate for it.
    if (IsEmpty()) return *this;
    Prepare(GetLength());
    for (int i = 0; i < GetLength(); ++i) m_p[i] = Upper(m_p[i]);
    return *this;
}

template <class C>
CStringT<C>& CStringT<C>::MakeLower() {
    if (IsEmpty()) return *this;
    Prepare(GetLength());
    for (int i = 0; i < GetLength(); ++i) m_p[i] = Lower(m_p[i]);
    return *this;
}

template <class C>
CStringT<C>& CStringT<C>::MakeReverse() {
    if (IsEmpty()) return *this;
    Prepare(GetLength());
    std::reverse(m_p, m_p + GetLength());
    return *this;
}

// Assigns a shorter copy only when something was trimmed; otherwise the block stays shared. The
// other trims work the same way, and null targets trim nothing.
template <class C>
CStringT<C>& CStringT<C>::TrimRight() {
    int n = GetLength();
    while (n > 0 && IsSpace(m_p[n - 1])) --n;
    if (n != GetLength()) *this = Left(n);
    return *this;
}

template <class C>
CStringT<C>& CStringT<C>::TrimRight(C target) {
    int n = GetLength();
    while (n > 0 && m_p[n - 1] == target) --n;
    if (n != GetLength()) *this = Left(n);
    return *this;
}

template <class C>
CStringT<C>& CStringT<C>::TrimRight(PCXSTR targets) {
    int n = GetLength();
    while (n > 0 && Contains(targets, m_p[n - 1])) --n;
    if (n != GetLength()) *this = Left(n);
    return *this;
}

template <class C>
CStringT<C>& CStringT<C>::TrimLeft() {
    int n = 0;
    while (n < GetLength() && IsSpace(m_p[n])) ++n;
    if (n) *this = Mid(n);
    return *this;
}

template <class C>
CStringT<C>& CStringT<C>::TrimLeft(C target) {
    int n = 0;
    while (n < GetLength() && m_p[n] == target) ++n;
    if (n) *this = Mid(n);
    return *this;
}

template <class C>
CStringT<C>& CStringT<C>::TrimLeft(PCXSTR targets) {
    int n = 0;
    while (n < GetLength() && Contains(targets, m_p[n])) ++n;
    if (n) *this = Mid(n);
    return *this;
}

// Trimming the right end first means an all-blank string is already empty when TrimLeft runs.
template <class C>
CStringT<C>& CStringT<C>::Trim() {
    return TrimRight().TrimLeft();
}

template <class C>
CStringT<C>& CStringT<C>::Trim(C target) {
    return TrimRight(target).TrimLeft(target);
}

template <class C>
CStringT<C>& CStringT<C>::Trim(PCXSTR targets) {
    return TrimRight(targets).TrimLeft(targets);
}

template <class C>
int CStringT<C>::Replace(C oldChar, C newChar) {
    int count = 0;
    for (int i = 0; i < GetLength(); ++i) {
        if (m_p[i] != oldChar) continue;
        // Unsharing waits for the first match, so a string without oldChar keeps its shared block.
        if (count++ == 0) Prepare(GetLength());
        m_p[i] = newChar;
    }
    return count;
}

// Scans the original text and builds the result apart, so inserted text is not searched again and
// both arguments may point into this string. Replacing "aa" with "b" in "aaa" gives "ba" and
// returns 1. A null newText deletes the matches.
template <class C>
int CStringT<C>::Replace(PCXSTR oldText, PCXSTR newText) {
    int oldLen = static_cast<int>(Length(oldText));
    if (oldLen == 0) return 0;
    int newLen = static_cast<int>(Length(newText));
    std::basic_string<C> out;
    int count = 0;
    int i = 0;
    for (int at = Find(oldText, 0); at >= 0; at = Find(oldText, i)) {
        out.append(m_p + i, m_p + at);
        if (newLen) out.append(newText, newText + newLen);
        i = at + oldLen;
        ++count;
    }
    if (count == 0) return 0;
    out.append(m_p + i, m_p + GetLength());
    SetString(out.data(), CheckedLength(out.size()));
    return count;
}

template <class C>
int CStringT<C>::Remove(C ch) {
    int kept = 0;
    int len = GetLength();
    // Checked first so that a string without ch is not copied.
    if (Find(ch) < 0) return 0;
    Prepare(len);
    for (int i = 0; i < len; ++i)
        if (m_p[i] != ch) m_p[kept++] = m_p[i];
    SetLength(kept);
    return len - kept;
}

// A zero ch makes an empty string, so nothing is inserted.
template <class C>
int CStringT<C>::Insert(int index, C ch) {
    C one[2] = {ch, 0};
    return Insert(index, one);
}

template <class C>
int CStringT<C>::Insert(int index, PCXSTR psz) {
    int len = GetLength();
    // An index below zero inserts at the front, one past the end appends.
    index = std::clamp(index, 0, len);
    int n = static_cast<int>(Length(psz));
    if (n == 0) return len;
    std::basic_string<C> inserted(psz, psz + n);  // psz may point into this string
    Prepare(CheckedLength(static_cast<size_t>(len) + n));
    // The tail moves first to open the gap: inserting "cd" at 2 in "abef" shifts "ef" from 2 to 4.
    std::memmove(m_p + index + n, m_p + index, static_cast<size_t>(len - index) * sizeof(C));
    std::memcpy(m_p + index, inserted.data(), static_cast<size_t>(n) * sizeof(C));
    SetLength(len + n);
    return len + n;
}

template <class C>
int CStringT<C>::Delete(int index, int count) {
    int len = GetLength();
    if (index < 0) index = 0;
    if (count <= 0 || index >= len) return len;
    if (count > len - index) count = len - index;
    Prepare(len);
    // For "abcdef", index 1 and count 2, the 3 characters from index 3 move to index 1, giving
    // "adef" with length 4.
    std::memmove(m_p + index, m_p + index + count, static_cast<size_t>(len - index - count) * sizeof(C));
    SetLength(len - count);
    return len - count;
}

template <class C>
CStringT<C> CStringT<C>::Tokenize(PCXSTR tokens, int& start) const {
    int len = GetLength();
    if (start < 0) {
        start = -1;
        return CStringT();
    }
    // No delimiters: the rest of the string, and `start` is left as it was.
    if (!tokens || !*tokens) {
        if (start < len) return Mid(start);
    } else {
        int i = start;
        while (i < len && Contains(tokens, m_p[i])) ++i;
        if (i < len) {
            int end = i;
            while (end < len && !Contains(tokens, m_p[end])) ++end;
            // Steps over the delimiter that ended the token. For "a,,b" split at ",", start goes
            // 0, 2, 5 while "a" and "b" are returned; the next call finds nothing and sets -1.
            // Empty tokens are skipped.
            start = end + 1;
            return Mid(i, end - i);
        }
    }
    start = -1;
    return CStringT();
}

template <class C>
typename CStringT<C>::PXSTR CStringT<C>::GetBuffer() {
    return GetBuffer(0);
}

template <class C>
typename CStringT<C>::PXSTR CStringT<C>::GetBuffer(int minLength) {
    // Asking for at least the current length keeps the text. The static empty block is replaced by
    // a heap block here, so the flag below is not set on it.
    Prepare(std::max(minLength, GetLength()));
    Head()->locked = true;
    return m_p;
}

template <class C>
typename CStringT<C>::PXSTR CStringT<C>::GetBufferSetLength(int length) {
    if (length < 0) length = 0;
    PXSTR p = GetBuffer(length);
    SetLength(length);
    return p;
}

// -1 measures up to the terminator the caller wrote (within the buffer's capacity).
template <class C>
void CStringT<C>::ReleaseBuffer(int newLength) {
    Header* h = Head();
    // The static empty block is shared and must not be written, even with a terminator.
    if (h->refs.load(std::memory_order_relaxed) < 0) return;
    if (newLength < 0) {
        newLength = 0;
        while (newLength < h->capacity && m_p[newLength]) ++newLength;
    }
    // Index capacity is the last slot, reserved for the terminator that SetLength writes.
    if (newLength > h->capacity) newLength = h->capacity;
    h->locked = false;
    SetLength(newLength);
}

template <class C>
void CStringT<C>::Preallocate(int length) {
    // Smaller requests are ignored, because Prepare would cut the text of a shared string.
    if (length > GetLength()) Prepare(length);
}

// The result is built apart, so arguments may point into this string's own text. args is used up
// by the call.
template <class C>
void CStringT<C>::FormatV(PCXSTR format, va_list args) {
    std::basic_string<C> out;
    kav::AppendFormatV(out, format, args);
    SetString(out.data(), CheckedLength(out.size()));
}

template <class C>
void CStringT<C>::AppendFormatV(PCXSTR format, va_list args) {
    std::basic_string<C> out;
    kav::AppendFormatV(out, format, args);
    Append(out.data(), CheckedLength(out.size()));
}

template <class C>
void CStringT<C>::Format(PCXSTR format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

template <class C>
void CStringT<C>::AppendFormat(PCXSTR format, ...) {
    va_list args;
    va_start(args, format);
    AppendFormatV(format, args);
    va_end(args);
}

template <class C>
void CStringT<C>::FormatMessage(PCXSTR format, ...) {
    va_list args;
    va_start(args, format);
    if constexpr (sizeof(C) == 2) {
        LPWSTR buffer = nullptr;
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores the address of its own buffer in
        // the variable, hence the cast of a pointer to a pointer. SetString copies the text before
        // LocalFree returns that buffer.
        DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, format, 0, 0,
                                   reinterpret_cast<LPWSTR>(&buffer), 0, &args);
        if (n && buffer)
            SetString(buffer, static_cast<int>(n));
        else
            Empty();
        if (buffer) LocalFree(buffer);
    } else {
        // Narrow inserts would be read as wide strings: the text is taken as written.
        SetString(format);
    }
    va_end(args);
}

template <class C>
BOOL CStringT<C>::LoadString(HINSTANCE instance, UINT id) {
    // A zero-length request returns a pointer to the resource text itself, untruncated.
    const WCHAR* text = nullptr;
    int n = ::LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0);
    if (n <= 0 || !text) return FALSE;
    if constexpr (sizeof(C) == 2) {
        // Resource text need not end with a terminator, so the returned count sets the length.
        SetString(text, n);
    } else {
        std::string narrow = kav::Utf16ToUtf8(std::u16string_view(text, static_cast<size_t>(n)));
        SetString(narrow.data(), CheckedLength(narrow.size()));
    }
    return TRUE;
}

// The member definitions live in this source file, so these two instantiations are what other
// sources link against.
template class CStringT<char16_t>;
template class CStringT<char>;
