// Win32 base types, constants and macros the system is written against.
// WCHAR is char16_t: Windows strings are UTF-16 and so are ours. Literals go
// through TEXT() so the same source builds against the real SDK headers.
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define APIENTRY
#define CALLBACK
#define STDMETHODCALLTYPE
// C linkage keeps the exported name free of C++ mangling, so that it can be looked up by its plain
// name.
#define STDAPI extern "C" HRESULT
#define WINBASEAPI
#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define VOID void

// `##` pastes the prefix onto the argument as written, so it must be a string or character
// literal; a macro name passed here is not expanded first.
#define TEXT(s) u##s
#define _T(s) u##s

typedef uint8_t BYTE, UCHAR, UINT8, *PBYTE, *LPBYTE, *PUCHAR;
typedef uint16_t WORD, USHORT, UINT16, *PWORD, *LPWORD, *PUSHORT;
// A fixed 32-bit type, not `unsigned long`, which is 64 bits wide on 64-bit Linux and would change
// structure layouts. LONG below follows the same rule.
typedef uint32_t DWORD, ULONG, UINT32, DWORD32, *PDWORD, *LPDWORD, *PULONG;
typedef int32_t LONG, INT32, *PLONG, *LPLONG;
typedef int16_t SHORT, INT16;
typedef int8_t INT8;
typedef int INT, *PINT, *LPINT;
typedef unsigned int UINT, *PUINT;
typedef int64_t LONGLONG, INT64, LONG64, *PLONGLONG;
typedef uint64_t ULONGLONG, UINT64, DWORD64, ULONG64, QWORD, DWORDLONG, *PULONGLONG, *PDWORD64;
// An int, not a C++ bool: nonzero values other than 1 also mean true, so test it for nonzero and
// do not compare it with TRUE.
typedef int BOOL, *PBOOL, *LPBOOL;
typedef unsigned char BOOLEAN, *PBOOLEAN;
typedef float FLOAT;
typedef double DOUBLE;
typedef char CHAR, *PCHAR, *LPSTR, *PSTR;
typedef const char *LPCSTR, *PCSTR, *LPCCH;
typedef char* LPCH;
// Two bytes, unlike wchar_t on Linux, so the wide functions of the C library cannot take these
// strings.
typedef char16_t WCHAR, *PWCHAR, *LPWCH, *LPWSTR, *PWSTR, *PZZWSTR;
typedef const char16_t *LPCWSTR, *PCWSTR, *PCZZWSTR, *LPCWCH;
typedef WCHAR TCHAR, *LPTSTR;
typedef const WCHAR* LPCTSTR;
// Wide enough for a pointer on any target; a LONG or DWORD would cut a 64-bit pointer in half.
typedef intptr_t INT_PTR, LONG_PTR, SSIZE_T, *PLONG_PTR;
typedef uintptr_t UINT_PTR, ULONG_PTR, DWORD_PTR, SIZE_T, *PULONG_PTR, *PSIZE_T, *PDWORD_PTR;
typedef void *PVOID, *LPVOID, *HANDLE, **PHANDLE, **LPHANDLE;
typedef const void* LPCVOID;
typedef LONG HRESULT;
typedef LONG NTSTATUS, *PNTSTATUS;
typedef LONG LSTATUS;
typedef DWORD ACCESS_MASK, *PACCESS_MASK;
typedef DWORD LCID;
typedef WORD LANGID;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;
typedef DWORD COLORREF;

// Gives each handle name its own structure type, so that passing an HKEY where an HWND is wanted
// does not compile. A plain HANDLE is void* and accepts any of them without a cast.
#define DECLARE_KAV_HANDLE(name) \
    struct name##__ {            \
        int unused;              \
    };                           \
    typedef struct name##__* name
DECLARE_KAV_HANDLE(HKEY);
DECLARE_KAV_HANDLE(HINSTANCE);
DECLARE_KAV_HANDLE(HWND);
DECLARE_KAV_HANDLE(HDESK);
DECLARE_KAV_HANDLE(HWINSTA);
DECLARE_KAV_HANDLE(SC_HANDLE);
DECLARE_KAV_HANDLE(SERVICE_STATUS_HANDLE);
typedef HKEY* PHKEY;
typedef HINSTANCE HMODULE;
typedef HANDLE HLOCAL, HGLOBAL;
typedef LONG_PTR(WINAPI* FARPROC)();

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL nullptr
#endif

#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
// Goes through LONG_PTR so that -1 fills the whole pointer. It is not null, so a null test does
// not catch it.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define ANYSIZE_ARRAY 1

// The first argument is the low part: MAKEWORD(0x34, 0x12) is 0x1234. MAKELONG is built the same
// way from two words.
#define MAKEWORD(a, b) ((WORD)(((BYTE)((DWORD_PTR)(a)&0xff)) | ((WORD)((BYTE)((DWORD_PTR)(b)&0xff))) << 8))
#define MAKELONG(a, b) ((LONG)(((WORD)((DWORD_PTR)(a)&0xffff)) | ((DWORD)((WORD)((DWORD_PTR)(b)&0xffff))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l)&0xffff))
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w)&0xff))
#define HIBYTE(w) ((BYTE)((DWORD_PTR)(w) >> 8))
// Carries a 16-bit number in a pointer's place. Such a value must not be dereferenced;
// IS_INTRESOURCE tells it from a real string by the zero bits above the low 16.
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
// The primary language takes the low 10 bits and the sublanguage the 6 above: MAKELANGID(0x09,
// 0x01) is 0x0409.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(lgid) ((WORD)(lgid)&0x3ff)
#define SUBLANGID(lgid) ((WORD)(lgid) >> 10)
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01
// For true arrays. A pointer, including an array parameter, compiles too but gives a count
// unrelated to the elements.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define _countof(a) (sizeof(a) / sizeof((a)[0]))
#define UNREFERENCED_PARAMETER(p) (void)(p)

// Two 32-bit halves, so its alignment is 4, not 8. Join the halves by shifting instead of casting
// the pointer to a 64-bit one.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// wDayOfWeek counts from 0 for Sunday, while wMonth and wDay count from 1.
typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// The halves overlay QuadPart with the low one first, which fits a little-endian machine. HighPart
// is signed, as it holds the sign of the whole.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID, IID, CLSID, *LPGUID, *LPIID, *LPCLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
inline bool operator==(const GUID& a, const GUID& b) {
    // The members fill 16 bytes with no padding, and the last 8 are compared as raw bytes.
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
#define IsEqualGUID(a, b) ((a) == (b))
#define IsEqualIID(a, b) ((a) == (b))
#define IsEqualCLSID(a, b) ((a) == (b))

typedef struct _UNICODE_STRING {
    // Divide by sizeof(WCHAR) to get the character count. Buffer need not end in a terminator, so
    // read it by this length.
    USHORT Length;  // bytes, without terminator
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        // The 64-bit file position in two halves, sharing its room with Pointer.
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// HRESULT and NTSTATUS helpers.
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
// Tests the sign bit alone, so S_FALSE (1) counts as success; compare with S_OK where the two
// differ in meaning.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
#define SCODE_CODE(sc) ((sc)&0xFFFF)
#define FACILITY_WIN32 7
#define FACILITY_ITF 4
#define FACILITY_NULL 0
#define FACILITY_RPC 1
#define FACILITY_DISPATCH 2
#define FACILITY_STORAGE 3
// The severity goes to bit 31, the facility to bit 16 and up, the code to the low 16 bits: (1, 7,
// 5) gives 0x80070005.
#define MAKE_HRESULT(sev, fac, code) \
    ((HRESULT)(((unsigned long)(sev) << 31) | ((unsigned long)(fac) << 16) | ((unsigned long)(code))))
inline HRESULT HRESULT_FROM_WIN32(unsigned long x) {
    // 0 stays S_OK, and a value that is already a failing HRESULT is negative and passes
    // unchanged, so converting twice does no harm. A plain error code is wrapped: 5 becomes
    // 0x80070005.
    return (HRESULT)(x) <= 0 ? (HRESULT)(x) : (HRESULT)(((x)&0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}
// The top two bits are the severity. Success and informational (0 and 1) leave the value
// non-negative and pass here; warnings and errors (2 and 3) do not.
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#define NT_INFORMATION(status) ((((ULONG)(status)) >> 30) == 1)
#define NT_WARNING(status) ((((ULONG)(status)) >> 30) == 2)
#define NT_ERROR(status) ((((ULONG)(status)) >> 30) == 3)

#include "core/winerror.h"
