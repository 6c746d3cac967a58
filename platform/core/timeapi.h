// Time conversion: FILETIME <-> SYSTEMTIME, UTC <-> local time through the machine's time zone,
// and the current time from the machine clock.
#pragma once

#include "core/wintypes.h"

// Biases are minutes to add to local time to get UTC, so zones east of Greenwich have negative
// values. Bias applies all year, and StandardBias or DaylightBias is added on top of it: 300 with
// a DaylightBias of -60 gives 240 in summer. The two dates are transition rules, not plain dates,
// when their wYear is 0. A wMonth of 0 means the zone has no daylight time.
typedef struct _TIME_ZONE_INFORMATION {
    LONG Bias;  // minutes; UTC = local time + Bias
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

// Failure is the all-ones value and "unknown" is 0, so a result must be compared with
// TIME_ZONE_ID_INVALID, not tested for nonzero.
#define TIME_ZONE_ID_INVALID ((DWORD)0xFFFFFFFF)
#define TIME_ZONE_ID_UNKNOWN 0
#define TIME_ZONE_ID_STANDARD 1
#define TIME_ZONE_ID_DAYLIGHT 2

BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);
BOOL WINAPI SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                            const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime);
BOOL WINAPI TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                            const SYSTEMTIME* lpLocalTime, LPSYSTEMTIME lpUniversalTime);
LONG WINAPI CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);
DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
void WINAPI GetSystemTimePreciseAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
BOOL WINAPI FileTimeToDosDateTime(const FILETIME* lpFileTime, LPWORD lpFatDate, LPWORD lpFatTime);
BOOL WINAPI DosDateTimeToFileTime(WORD wFatDate, WORD wFatTime, LPFILETIME lpFileTime);

namespace kav {
// FILETIME as one 64-bit count of 100 ns since 1601 and back.
inline LONGLONG FileTimeToInt64(const FILETIME& ft) {
    // The high half is widened before the shift, which would otherwise overflow 32 bits. The low
    // half is unsigned, so its top bit is not sign-extended over the high half.
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
inline FILETIME Int64ToFileTime(LONGLONG t) {
    FILETIME ft;
    // The cast to DWORD keeps the low 32 bits, and the shift below is done unsigned so that no
    // sign bits are copied in.
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(t));
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(t) >> 32);
    return ft;
}
// Seconds since 1970 (the C runtime's time_t) and FILETIME.
inline LONGLONG FileTimeToUnixSeconds(LONGLONG fileTime) {
    // The constant is 1970-01-01 in FILETIME ticks: 134774 days of 864000000000 ticks. Division
    // truncates towards zero, so half a second before 1970 gives 0, not -1.
    return (fileTime - 116444736000000000LL) / 10000000;
}
inline LONGLONG UnixSecondsToFileTime(LONGLONG seconds) {
    return seconds * 10000000 + 116444736000000000LL;
}
}  // namespace kav
