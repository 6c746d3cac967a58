// CString (UTF-16) and CStringA (UTF-8): reference-counted, copy-on-write strings passed by value,
// with the class library's member names and semantics. Out-of-range reads return 0 and
// out-of-range writes are ignored rather than raising, so bad indexes never bring a service down.
#pragma once

#include <atomic>
#include <cstdarg>
#include <type_traits>

#include "core/wintypes.h"

template <class C>
class CStringT {
public:
    typedef C XCHAR;
    typedef C* PXSTR;
    typedef const C* PCXSTR;
    typedef std::conditional_t<sizeof(C) == 2, char, char16_t> YCHAR;
    typedef const YCHAR* PCYSTR;

    CStringT() noexcept : m_p(Nil()) {}
    CStringT(const CStringT& s) noexcept;
    CStringT(CStringT&& s) noexcept : m_p(s.m_p) { s.m_p = Nil(); }
    CStringT(PCXSTR psz);  // MAKEINTRESOURCE(id) loads string resource id
    CStringT(PCXSTR pch, int length);
    CStringT(PCYSTR psz);  // UTF-8 <-> UTF-16 (the ANSI code page is UTF-8 here)
    CStringT(PCYSTR pch, int length);
    CStringT(const CStringT<YCHAR>& s);
    CStringT(C ch, int repeat = 1);
    CStringT(std::nullptr_t) noexcept : m_p(Nil()) {}
    ~CStringT() { Release(); }

    CStringT& operator=(const CStringT& s) noexcept;
    CStringT& operator=(CStringT&& s) noexcept;
    CStringT& operator=(PCXSTR psz);
    CStringT& operator=(PCYSTR psz);
    CStringT& operator=(const CStringT<YCHAR>& s);
    CStringT& operator=(C ch);

    CStringT& operator+=(const CStringT& s) { return Append(s.m_p, s.GetLength()); }
    CStringT& operator+=(PCXSTR psz);
    CStringT& operator+=(PCYSTR psz) { return *this += CStringT(psz); }
    CStringT& operator+=(C ch) { return Append(&ch, 1); }

    int GetLength() const noexcept { return Head()->length; }
    bool IsEmpty() const noexcept { return GetLength() == 0; }
    void Empty();
    PCXSTR GetString() const noexcept { return m_p; }
    operator PCXSTR() const noexcept { return m_p; }
    C GetAt(int index) const noexcept { return index >= 0 && index < GetLength() ? m_p[index] : C(0); }
    C operator[](int index) const noexcept { return GetAt(index); }
    void SetAt(int index, C ch);
    int GetAllocLength() const noexcept { return Head()->capacity; }

    void SetString(PCXSTR psz);
    void SetString(PCXSTR pch, int length);
    CStringT& Append(PCXSTR pch, int length);
    void Append(PCXSTR psz) { *this += psz; }
    void Append(const CStringT& s) { *this += s; }
    void AppendChar(C ch) { Append(&ch, 1); }

    CStringT Left(int count) const;
    CStringT Right(int count) const;
    CStringT Mid(int first) const { return Mid(first, GetLength()); }
    CStringT Mid(int first, int count) const;
    CStringT SpanIncluding(PCXSTR set) const;
    CStringT SpanExcluding(PCXSTR set) const;

    int Find(C ch, int start = 0) const noexcept;
    int Find(PCXSTR sub, int start = 0) const noexcept;
    int ReverseFind(C ch) const noexcept;
    int FindOneOf(PCXSTR set) const noexcept;

    int Compare(PCXSTR psz) const noexcept;
    int CompareNoCase(PCXSTR psz) const noexcept;
    // The user locale's sort order (ordinal for narrow strings).
    int Collate(PCXSTR psz) const noexcept;
    int CollateNoCase(PCXSTR psz) const noexcept;

    CStringT& MakeUpper();
    CStringT& MakeLower();
    CStringT& MakeReverse();
    CStringT& Trim();
    CStringT& Trim(C target);
    CStringT& Trim(PCXSTR targets);
    CStringT& TrimLeft();
    CStringT& TrimLeft(C target);
    CStringT& TrimLeft(PCXSTR targets);
    CStringT& TrimRight();
    CStringT& TrimRight(C target);
    CStringT& TrimRight(PCXSTR targets);

    // Each returns the number of replacements or removals.
    int Replace(C oldChar, C newChar);
    int Replace(PCXSTR oldText, PCXSTR newText);
    int Remove(C ch);
    // Both return the new length.
    int Insert(int index, C ch);
    int Insert(int index, PCXSTR psz);
    int Delete(int index, int count = 1);

    // Next token after `start`; `start` becomes -1 and the result empty when none is left.
    CStringT Tokenize(PCXSTR tokens, int& start) const;

    // Direct buffer access: the string is unshared until ReleaseBuffer.
    PXSTR GetBuffer();
    PXSTR GetBuffer(int minLength);
    PXSTR GetBufferSetLength(int length);
    void ReleaseBuffer(int newLength = -1);
    void ReleaseBufferSetLength(int newLength) { ReleaseBuffer(newLength); }
    void Preallocate(int length);
    void FreeExtra() {}

    void Format(PCXSTR format, ...);
    void AppendFormat(PCXSTR format, ...);
    void FormatV(PCXSTR format, va_list args);
    void AppendFormatV(PCXSTR format, va_list args);
    // Message-table style inserts (%1, %2!d!) over FormatMessageW; wide strings only.
    void FormatMessage(PCXSTR format, ...);
    // String resource of the module (null: the program's own). False leaves the string as it was.
    BOOL LoadString(UINT id) { return LoadString(nullptr, id); }
    BOOL LoadString(HINSTANCE instance, UINT id);

    friend bool operator==(const CStringT& a, const CStringT& b) noexcept {
        return a.GetLength() == b.GetLength() && a.Compare(b.m_p) == 0;
    }
    friend bool operator==(const CStringT& a, PCXSTR b) noexcept { return a.Compare(b) == 0; }
    friend bool operator==(PCXSTR a, const CStringT& b) noexcept { return b.Compare(a) == 0; }
    friend bool operator!=(const CStringT& a, const CStringT& b) noexcept { return !(a == b); }
    friend bool operator!=(const CStringT& a, PCXSTR b) noexcept { return !(a == b); }
    friend bool operator!=(PCXSTR a, const CStringT& b) noexcept { return !(a == b); }
    friend bool operator<(const CStringT& a, const CStringT& b) noexcept { return a.Compare(b.m_p) < 0; }
    friend bool operator<(const CStringT& a, PCXSTR b) noexcept { return a.Compare(b) < 0; }
    friend bool operator<(PCXSTR a, const CStringT& b) noexcept { return b.Compare(a) > 0; }
    friend bool operator>(const CStringT& a, const CStringT& b) noexcept { return a.Compare(b.m_p) > 0; }
    friend bool operator>(const CStringT& a, PCXSTR b) noexcept { return a.Compare(b) > 0; }
    friend bool operator>(PCXSTR a, const CStringT& b) noexcept { return b.Compare(a) < 0; }
    friend bool operator<=(const CStringT& a, const CStringT& b) noexcept { return !(b < a); }
    friend bool operator<=(const CStringT& a, PCXSTR b) noexcept { return a.Compare(b) <= 0; }
    friend bool operator>=(const CStringT& a, const CStringT& b) noexcept { return !(a < b); }
    friend bool operator>=(const CStringT& a, PCXSTR b) noexcept { return a.Compare(b) >= 0; }

    friend CStringT operator+(const CStringT& a, const CStringT& b) {
        CStringT r(a);
        r += b;
        return r;
    }
    friend CStringT operator+(const CStringT& a, PCXSTR b) {
        CStringT r(a);
        r += b;
        return r;
    }
    friend CStringT operator+(PCXSTR a, const CStringT& b) {
        CStringT r(a);
        r += b;
        return r;
    }
    friend CStringT operator+(const CStringT& a, C b) {
        CStringT r(a);
        r += b;
        return r;
    }
    friend CStringT operator+(C a, const CStringT& b) {
        CStringT r(a);
        r += b;
        return r;
    }

private:
    struct Header {
        std::atomic<long> refs;  // negative: the static empty string
        int length;
        int capacity;
        bool locked;  // GetBuffer outstanding: copies must not share
    };
    static Header* HeaderOf(PXSTR p) noexcept { return reinterpret_cast<Header*>(p) - 1; }
    Header* Head() const noexcept { return HeaderOf(m_p); }
    static PXSTR Nil() noexcept;
    static PXSTR Allocate(int capacity);
    void Release() noexcept;
    // Makes the buffer unshared with room for `capacity` characters, keeping the text.
    void Prepare(int capacity);
    void SetLength(int length);

    PXSTR m_p;
};

extern template class CStringT<char16_t>;
extern template class CStringT<char>;

typedef CStringT<char16_t> CStringW;
typedef CStringT<char> CStringA;
typedef CStringW CString;
