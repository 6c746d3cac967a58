// FILETIME/SYSTEMTIME conversion on the proleptic Gregorian calendar, local time through the
// machine's configured bias (no daylight saving), time-zone-specific conversion with the
// TIME_ZONE_INFORMATION transition rules, and the machine clock's current time.
#include "core/timeapi.h"

#include "core/core.h"
#include "core/kernel.h"

namespace {

// One tick is 100 ns, so a minute is 60 * 10000000 ticks. The LL suffix keeps products with a
// 32-bit bias in 64 bits.
constexpr LONGLONG k100nsPerMinute = 600000000LL;
constexpr LONGLONG k100nsPerDay = 864000000000LL;
constexpr int kMinYear = 1601;
constexpr int kMaxYear = 30827;

// Days from 1970-01-01 to y-m-d (any Gregorian date); the standard era-based algorithm.
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and the
    // leap day falls at the end. For 1601-01-01, y becomes 1600, era 4, yoe 0, doy 306 and doe
    // 306, and the result is 4 * 146097 + 306 - 719468 = -134774.
    y -= m <= 2;
    // Rounds down for negative years too, where plain division would round towards zero and make
    // yoe negative.
    const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

// The inverse of DaysFromCivil: finds the 400-year era, the year in it, then the month counted
// from March. For -134774, z becomes 584694, era 4, doe 306, yoe 0, doy 306 and mp 10, which gives
// day 1 of month 1, and the last line moves the year from 1600 to 1601.
void CivilFromDays(LONGLONG z, LONGLONG& y, unsigned& m, unsigned& d) {
    z += 719468;
    const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days that have passed before dividing by 365. Without these corrections
    // the last days of long runs of years would be counted into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<LONGLONG>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// -134774, the distance between the two epochs. ToTicks subtracts it and FromTicks adds it back,
// so both must use the same value.
const LONGLONG kDays1601 = DaysFromCivil(1601, 1, 1);

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1 to 12, as it indexes the table directly. Callers check the month first.
int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// The order of the tests matters: the month is known to be in range before DaysInMonth uses it as
// an index. wDayOfWeek is not looked at, and a leap second (wSecond 60) is refused.
bool ValidSystemTime(const SYSTEMTIME& st) {
    return st.wYear >= kMinYear && st.wYear <= kMaxYear && st.wMonth >= 1 && st.wMonth <= 12 &&
           st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 &&
           st.wSecond < 60 && st.wMilliseconds < 1000;
}

// Expects a time that ValidSystemTime has accepted. 1601-01-02 00:00:01.500 is 1 day and 1500 ms:
// 864000000000 + 15000000 ticks.
LONGLONG ToTicks(const SYSTEMTIME& st) {
    LONGLONG days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDays1601;
    LONGLONG ms = ((st.wHour * 60LL + st.wMinute) * 60 + st.wSecond) * 1000 + st.wMilliseconds;
    return days * k100nsPerDay + ms * 10000;
}

// Writes `st` only on success. A FILETIME with its top bit set arrives here as a negative count
// and is refused. What is left below a millisecond is dropped, so ToTicks on the result can be up
// to 9999 ticks less than `t`.
bool FromTicks(LONGLONG t, SYSTEMTIME& st) {
    if (t < 0) return false;
    LONGLONG days = t / k100nsPerDay;
    LONGLONG rem = t % k100nsPerDay;
    LONGLONG y;
    unsigned m, d;
    CivilFromDays(days + kDays1601, y, m, d);
    if (y > kMaxYear) return false;
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    LONGLONG ms = rem / 10000;
    st.wMilliseconds = static_cast<WORD>(ms % 1000);
    st.wSecond = static_cast<WORD>(ms / 1000 % 60);
    st.wMinute = static_cast<WORD>(ms / 60000 % 60);
    st.wHour = static_cast<WORD>(ms / 3600000);
    return true;
}

// Minutes to add to local time to get UTC, from the current machine's configuration.
LONG MachineBias() {
    // With no current machine the bias is 0, so local time equals UTC.
    kav::core::CMachine* m = kav::core::CurrentMachine();
    return m ? m->Config().TimeZoneBias() : 0;
}

// Local time (in the zone's clock before the change) of a transition in `year`. Rules with
// wYear == 0 name the n-th (5 = last) weekday of the month; others are one absolute date.
bool TransitionTicks(const SYSTEMTIME& rule, int year, LONGLONG& ticks) {
    if (rule.wMonth < 1 || rule.wMonth > 12) return false;
    SYSTEMTIME st = rule;
    if (rule.wYear == 0) {
        if (rule.wDay < 1 || rule.wDay > 5 || rule.wDayOfWeek > 6) return false;
        LONGLONG first = DaysFromCivil(year, rule.wMonth, 1) - kDays1601;
        // Day 0 of the tick count was a Monday, hence the + 1 to get 0 for Sunday.
        int firstDow = static_cast<int>((first + 1) % 7);
        // The first wanted weekday of the month, then whole weeks on. For the second Sunday of
        // March 2024, the 1st is a Friday (5): 1 + (0 - 5 + 7) % 7 + 7 = 10. For the last Sunday
        // of October 2024, the 1st is a Tuesday (2): 1 + 5 + 28 = 34, past the month's end, so the
        // loop steps back to 27.
        int day = 1 + (rule.wDayOfWeek - firstDow + 7) % 7 + (rule.wDay - 1) * 7;
        while (day > DaysInMonth(year, rule.wMonth)) day -= 7;
        st.wYear = static_cast<WORD>(year);
        st.wDay = static_cast<WORD>(day);
    } else if (rule.wYear != year) {
        // An absolute date holds for its own year alone. In other years InDaylight then answers
        // false, which means standard time.
        return false;
    }
    // The time of day comes straight from the rule and has not been checked yet, nor has the day
    // of an absolute date.
    if (!ValidSystemTime(st)) return false;
    ticks = ToTicks(st);
    return true;
}

// Whether the UTC instant falls in daylight time under `tz`.
bool InDaylight(const TIME_ZONE_INFORMATION& tz, LONGLONG utc) {
    // A zone without transitions, such as the one GetTimeZoneInformation fills in here, stops at
    // this test.
    if (tz.DaylightDate.wMonth == 0 || tz.StandardDate.wMonth == 0) return false;
    SYSTEMTIME st;
    // The rules are per local year, so the year is taken from standard local time: around New Year
    // the UTC year can differ from it.
    if (!FromTicks(utc - (tz.Bias + tz.StandardBias) * k100nsPerMinute, st)) return false;
    LONGLONG start, end;
    if (!TransitionTicks(tz.DaylightDate, st.wYear, start) ||
        !TransitionTicks(tz.StandardDate, st.wYear, end))
        return false;
    // Both transitions are turned into UTC, each with the bias in force just before it. With Bias
    // 300, StandardBias 0 and DaylightBias -60, a start at 02:00 local is 07:00 UTC and an end at
    // 02:00 local is 06:00 UTC.
    start += (tz.Bias + tz.StandardBias) * k100nsPerMinute;  // begins at standard local time
    end += (tz.Bias + tz.DaylightBias) * k100nsPerMinute;    // ends at daylight local time
    // In the southern hemisphere daylight time runs over New Year, so the start comes after the
    // end within one year and the daylight part is what lies outside the gap. The start instant
    // counts as daylight, the end instant as standard.
    return start < end ? (utc >= start && utc < end) : (utc >= start || utc < end);
}

// The machine's zone reports "unknown", which is 0, so success is tested against the invalid id.
bool CurrentZone(TIME_ZONE_INFORMATION& tz) {
    return GetTimeZoneInformation(&tz) != TIME_ZONE_ID_INVALID;
}

// `bias` has the sign of TIME_ZONE_INFORMATION's Bias: -60 is one hour ahead of UTC. It is matched
// exactly, so two entries with one bias would leave the later name in use.
struct ZoneName {
    LONG bias;
    const char16_t* name;
};
// Names Windows gives the common standard-time zones, by bias.
constexpr ZoneName kZoneNames[] = {
    {0, u"Coordinated Universal Time"},
    {-60, u"W. Europe Standard Time"},
    {-120, u"FLE Standard Time"},
    {-180, u"Russian Standard Time"},
    {-240, u"Arabian Standard Time"},
    {-330, u"India Standard Time"},
    {-480, u"China Standard Time"},
    {-540, u"Tokyo Standard Time"},
    {-600, u"AUS Eastern Standard Time"},
    {-720, u"New Zealand Standard Time"},
    {180, u"E. South America Standard Time"},
    {300, u"Eastern Standard Time"},
    {360, u"Central Standard Time"},
    {420, u"Mountain Standard Time"},
    {480, u"Pacific Standard Time"},
    {600, u"Hawaiian Standard Time"},
};

// Copies at most 31 characters, which leaves room for the terminator; a longer name is cut.
// Characters after the terminator are not touched.
void CopyName(WCHAR (&dst)[32], const char16_t* src) {
    size_t i = 0;
    for (; src[i] && i < 31; ++i) dst[i] = src[i];
    dst[i] = 0;
}

// Sets the last error itself, so a caller has just to return FALSE.
bool CheckedOut(const FILETIME* in, void* out) {
    if (!in || !out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

}  // namespace

BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (!CheckedOut(lpFileTime, lpSystemTime)) return FALSE;
    // Converted into a local first, so the caller's structure is unchanged when the conversion
    // fails.
    SYSTEMTIME st;
    if (!FromTicks(kav::FileTimeToInt64(*lpFileTime), st)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpSystemTime = st;
    return TRUE;
}

// wDayOfWeek is ignored, as on Windows.
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    // The null tests come before ValidSystemTime, which reads the structure. A date such as
    // February 30 is refused, not carried over into March.
    if (!lpSystemTime || !lpFileTime || !ValidSystemTime(*lpSystemTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpFileTime = kav::Int64ToFileTime(ToTicks(*lpSystemTime));
    return TRUE;
}

// Applies the machine's one bias whatever the date: with a bias of -180, local time is UTC plus
// 180 minutes. LocalFileTimeToFileTime adds back the same amount, so a round trip is exact while
// the bias stays the same.
BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
    if (!CheckedOut(lpFileTime, lpLocalFileTime)) return FALSE;
    LONGLONG local = kav::FileTimeToInt64(*lpFileTime) - MachineBias() * k100nsPerMinute;
    *lpLocalFileTime = kav::Int64ToFileTime(local);
    return TRUE;
}

BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
    if (!CheckedOut(lpLocalFileTime, lpFileTime)) return FALSE;
    LONGLONG utc = kav::FileTimeToInt64(*lpLocalFileTime) + MachineBias() * k100nsPerMinute;
    *lpFileTime = kav::Int64ToFileTime(utc);
    return TRUE;
}

// A null zone means the machine's own, which has no daylight time. The input is turned into ticks
// before the output is written, so both pointers may name the same structure.
BOOL WINAPI SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                            const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime) {
    TIME_ZONE_INFORMATION tz;
    if (lpTimeZoneInformation)
        tz = *lpTimeZoneInformation;
    else if (!CurrentZone(tz))
        return FALSE;
    if (!lpUniversalTime || !lpLocalTime || !ValidSystemTime(*lpUniversalTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LONGLONG utc = ToTicks(*lpUniversalTime);
    // Exactly one of the two seasonal biases is added. With 300 and -60 in summer the total is
    // 240, so 16:00 UTC becomes 12:00 local.
    LONG bias = tz.Bias + (InDaylight(tz, utc) ? tz.DaylightBias : tz.StandardBias);
    SYSTEMTIME local;
    // The shift can move a time near the start of 1601 to before it, which SYSTEMTIME cannot hold
    // here.
    if (!FromTicks(utc - bias * k100nsPerMinute, local)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpLocalTime = local;
    return TRUE;
}

BOOL WINAPI TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                            const SYSTEMTIME* lpLocalTime, LPSYSTEMTIME lpUniversalTime) {
    TIME_ZONE_INFORMATION tz;
    if (lpTimeZoneInformation)
        tz = *lpTimeZoneInformation;
    else if (!CurrentZone(tz))
        return FALSE;
    if (!lpLocalTime || !lpUniversalTime || !ValidSystemTime(*lpLocalTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LONGLONG local = ToTicks(*lpLocalTime);
    // Assume standard time, then correct if that instant is in daylight time.
    LONGLONG utc = local + (tz.Bias + tz.StandardBias) * k100nsPerMinute;
    // The guess also settles the odd hours. With changes at 02:00 and a 60-minute shift, 01:30 on
    // the autumn day occurs twice and is read as standard time, since the guess falls after the
    // end. 02:30 on the spring day does not exist; it is read with the daylight bias and gives the
    // instant of 01:30 standard time.
    if (InDaylight(tz, utc)) utc = local + (tz.Bias + tz.DaylightBias) * k100nsPerMinute;
    SYSTEMTIME st;
    if (!FromTicks(utc, st)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpUniversalTime = st;
    return TRUE;
}

// Compares as unsigned, so a value with its top bit set sorts as the largest, not as negative.
// Both pointers must be valid, since they are read at once.
LONG WINAPI CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
    ULONGLONG a = static_cast<ULONGLONG>(kav::FileTimeToInt64(*lpFileTime1));
    ULONGLONG b = static_cast<ULONGLONG>(kav::FileTimeToInt64(*lpFileTime2));
    return a < b ? -1 : a > b ? 1 : 0;
}

// The machine has one fixed bias and no daylight saving: the zone id is "unknown".
DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation) {
    if (!lpTimeZoneInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    // Zeroed so that both transition dates have month 0, by which InDaylight knows there is no
    // daylight time, and so that no stale characters follow the names.
    TIME_ZONE_INFORMATION tz{};
    tz.Bias = MachineBias();
    const char16_t* name = nullptr;
    for (const auto& z : kZoneNames)
        if (z.bias == tz.Bias) name = z.name;
    if (name) {
        CopyName(tz.StandardName, name);
    } else {
        // The name shows the offset from UTC, which has the opposite sign to Bias. The sign is
        // printed apart and the rest worked out on the absolute value: a bias of -345 gives
        // "UTC+05:45", and 210 gives "UTC-03:30".
        LONG east = -tz.Bias;
        std::u16string generic = kav::FormatW(u"UTC%c%02d:%02d", east < 0 ? u'-' : u'+',
                                              (east < 0 ? -east : east) / 60, (east < 0 ? -east : east) % 60);
        CopyName(tz.StandardName, generic.c_str());
    }
    CopyName(tz.DaylightName, tz.StandardName);
    *lpTimeZoneInformation = tz;
    return TIME_ZONE_ID_UNKNOWN;
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    if (lpSystemTimeAsFileTime) *lpSystemTimeAsFileTime = kav::Int64ToFileTime(kav::core::NowFileTime());
}

// Reads the same clock as the plain call, so it gives no finer resolution.
void WINAPI GetSystemTimePreciseAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    GetSystemTimeAsFileTime(lpSystemTimeAsFileTime);
}

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    if (lpSystemTime) FromTicks(kav::core::NowFileTime(), *lpSystemTime);
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    // The bias is taken off the tick count, before the split into fields, so that day, month and
    // year carry over: 23:30 UTC with a bias of -60 is 00:30 the next day.
    if (lpSystemTime) FromTicks(kav::core::NowFileTime() - MachineBias() * k100nsPerMinute, *lpSystemTime);
}

// FAT timestamps: 2-second resolution, years 1980 to 2107.
BOOL WINAPI FileTimeToDosDateTime(const FILETIME* lpFileTime, LPWORD lpFatDate, LPWORD lpFatTime) {
    SYSTEMTIME st;
    // FromTicks must come before the year tests, as it fills `st`. The year has 7 bits counted
    // from 1980, hence 2107 as the last one. The seconds are halved with truncation, so 31 is
    // stored as 15 and reads back as 30.
    if (!lpFileTime || !lpFatDate || !lpFatTime || !FromTicks(kav::FileTimeToInt64(*lpFileTime), st) ||
        st.wYear < 1980 || st.wYear > 2107) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpFatDate = static_cast<WORD>(((st.wYear - 1980) << 9) | (st.wMonth << 5) | st.wDay);
    *lpFatTime = static_cast<WORD>((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
    return TRUE;
}

// Date bits are year 7, month 4, day 5; time bits are hour 5, minute 6, half-seconds 5. 0x586F and
// 0x6DAF give 2024-03-15 13:45:30. The fields can hold impossible values, such as month 0 or
// second 62, and SystemTimeToFileTime refuses those, along with a null output.
BOOL WINAPI DosDateTimeToFileTime(WORD wFatDate, WORD wFatTime, LPFILETIME lpFileTime) {
    // Zeroed because the FAT format has no milliseconds, and ValidSystemTime checks that field.
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(1980 + (wFatDate >> 9));
    st.wMonth = static_cast<WORD>((wFatDate >> 5) & 0xF);
    st.wDay = static_cast<WORD>(wFatDate & 0x1F);
    st.wHour = static_cast<WORD>(wFatTime >> 11);
    st.wMinute = static_cast<WORD>((wFatTime >> 5) & 0x3F);
    st.wSecond = static_cast<WORD>((wFatTime & 0x1F) * 2);
    return SystemTimeToFileTime(&st, lpFileTime);
}
