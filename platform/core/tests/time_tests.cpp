// FILETIME/SYSTEMTIME conversion and validation, local time through the machine's bias, time-zone
// rules with daylight saving, and the machine clock behind GetSystemTime.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/core.h"
#include "core/localeapi.h"
#include "core/timeapi.h"
#include "testing/machinetest.h"

namespace {

SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

std::string Show(const SYSTEMTIME& st) {
    return kav::FormatA("%04u-%02u-%02u %02u:%02u:%02u.%03u dow%u", st.wYear, st.wMonth, st.wDay, st.wHour,
                        st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
}

TEST(TimeConversion, KnownInstantsRoundTrip) {
    const struct {
        SYSTEMTIME st;
        LONGLONG ticks;
        WORD dayOfWeek;
    } cases[] = {
        {St(1601, 1, 1), 0, 1},
        {St(1970, 1, 1), 116444736000000000LL, 4},
        {St(2000, 2, 29, 12, 34, 56, 789), 125963012967890000LL, 2},
        {St(2024, 12, 31, 23, 59, 59, 999), 133801631999990000LL, 2},
        {St(9999, 12, 31), 2650466880000000000LL, 5},
    };
    for (const auto& c : cases) {
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << Show(c.st);
        EXPECT_EQ(kav::FileTimeToInt64(ft), c.ticks) << Show(c.st);
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        SYSTEMTIME expected = c.st;
        expected.wDayOfWeek = c.dayOfWeek;
        EXPECT_EQ(Show(back), Show(expected));
    }
    // The last representable SYSTEMTIME survives the round trip.
    SYSTEMTIME last = St(30827, 12, 31, 23, 59, 59, 999), back;
    FILETIME lastFt;
    ASSERT_TRUE(SystemTimeToFileTime(&last, &lastFt));
    ASSERT_TRUE(FileTimeToSystemTime(&lastFt, &back));
    last.wDayOfWeek = back.wDayOfWeek;
    EXPECT_EQ(Show(back), Show(last));
    // The sub-millisecond part is dropped, as on Windows.
    FILETIME ft = kav::Int64ToFileTime(116444736000000000LL + 9999);
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wMilliseconds, 0);
}

TEST(TimeConversion, InvalidInputIsRejected) {
    const SYSTEMTIME bad[] = {St(1600, 12, 31),
                              St(30828, 1, 1),
                              St(2023, 2, 29),
                              St(1900, 2, 29),
                              St(2024, 13, 1),
                              St(2024, 4, 31),
                              St(2024, 1, 0),
                              St(2024, 1, 1, 24),
                              St(2024, 1, 1, 0, 60),
                              St(2024, 1, 1, 0, 0, 60),
                              St(2024, 1, 1, 0, 0, 0, 1000)};
    for (const auto& st : bad) {
        FILETIME ft;
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << Show(st);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    SYSTEMTIME leap = St(2000, 2, 29);
    leap.wDayOfWeek = 6;  // wrong day of week is ignored
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
    ft = kav::Int64ToFileTime(static_cast<LONGLONG>(0x8000000000000000ull));
    SYSTEMTIME st;
    EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(TimeConversion, CompareAndDosTimes) {
    FILETIME a = kav::Int64ToFileTime(5), b = kav::Int64ToFileTime(0x100000000LL);
    EXPECT_EQ(CompareFileTime(&a, &b), -1);
    EXPECT_EQ(CompareFileTime(&b, &a), 1);
    EXPECT_EQ(CompareFileTime(&a, &a), 0);

    SYSTEMTIME st = St(2019, 6, 15, 13, 45, 31);
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    WORD date, time;
    ASSERT_TRUE(FileTimeToDosDateTime(&ft, &date, &time));
    EXPECT_EQ(date, ((2019 - 1980) << 9) | (6 << 5) | 15);
    FILETIME back;
    ASSERT_TRUE(DosDateTimeToFileTime(date, time, &back));
    ASSERT_TRUE(FileTimeToSystemTime(&back, &st));
    EXPECT_EQ(st.wSecond, 30);  // two-second resolution
    SYSTEMTIME old = St(1979, 12, 31);
    ASSERT_TRUE(SystemTimeToFileTime(&old, &ft));
    EXPECT_FALSE(FileTimeToDosDateTime(&ft, &date, &time));
}

TIME_ZONE_INFORMATION UsEastern() {
    TIME_ZONE_INFORMATION tz{};
    tz.Bias = 300;
    tz.DaylightBias = -60;
    tz.DaylightDate = St(0, 3, 2, 2);  // second Sunday of March, 02:00
    tz.DaylightDate.wDayOfWeek = 0;
    tz.StandardDate = St(0, 11, 1, 2);  // first Sunday of November, 02:00
    tz.StandardDate.wDayOfWeek = 0;
    return tz;
}

TIME_ZONE_INFORMATION SydneyLike() {
    TIME_ZONE_INFORMATION tz{};
    tz.Bias = -600;
    tz.DaylightBias = -60;
    tz.DaylightDate = St(0, 10, 1, 2);  // first Sunday of October
    tz.StandardDate = St(0, 4, 1, 3);   // first Sunday of April
    return tz;
}

TEST(TimeZones, DaylightRulesBothHemispheres) {
    const struct {
        TIME_ZONE_INFORMATION tz;
        SYSTEMTIME utc;
        SYSTEMTIME local;
    } cases[] = {
        {UsEastern(), St(2024, 1, 15, 12), St(2024, 1, 15, 7)},
        {UsEastern(), St(2024, 7, 1, 12), St(2024, 7, 1, 8)},
        {UsEastern(), St(2024, 3, 10, 6, 59), St(2024, 3, 10, 1, 59)},  // just before the change
        {UsEastern(), St(2024, 3, 10, 7, 0), St(2024, 3, 10, 3, 0)},    // 02:00 becomes 03:00
        {UsEastern(), St(2024, 11, 3, 6, 0), St(2024, 11, 3, 1, 0)},    // back to standard
        {SydneyLike(), St(2024, 1, 15, 0), St(2024, 1, 15, 11)},
        {SydneyLike(), St(2024, 7, 15, 0), St(2024, 7, 15, 10)},
    };
    for (const auto& c : cases) {
        SYSTEMTIME local;
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&c.tz, &c.utc, &local));
        SYSTEMTIME expected = c.local;
        expected.wDayOfWeek = local.wDayOfWeek;
        EXPECT_EQ(Show(local), Show(expected)) << Show(c.utc);
        SYSTEMTIME utc;
        ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(&c.tz, &c.local, &utc));
        SYSTEMTIME expectedUtc = c.utc;
        expectedUtc.wDayOfWeek = utc.wDayOfWeek;
        EXPECT_EQ(Show(utc), Show(expectedUtc)) << Show(c.local);
    }
}

class MachineTime : public kav::testing::KavMachineTest {};

TEST_F(MachineTime, LocalTimeFollowsConfiguredBias) {
    Machine().Config().Set("machine", "TimeZoneBias", "-90");  // UTC+01:30
    TIME_ZONE_INFORMATION tz;
    EXPECT_EQ(GetTimeZoneInformation(&tz), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
    EXPECT_EQ(tz.Bias, -90);
    EXPECT_EQ(std::u16string(tz.StandardName), u"UTC+01:30");

    SYSTEMTIME st = St(2024, 12, 31, 23, 0);
    FILETIME utc, local, back;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &utc));
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    ASSERT_TRUE(FileTimeToSystemTime(&local, &st));
    EXPECT_EQ(Show(st), "2025-01-01 00:30:00.000 dow3");
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(CompareFileTime(&back, &utc), 0);

    Machine().Config().Set("machine", "TimeZoneBias", "300");
    ASSERT_EQ(GetTimeZoneInformation(&tz), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
    EXPECT_EQ(std::u16string(tz.StandardName), u"Eastern Standard Time");
    SYSTEMTIME noon = St(2024, 7, 1, 12), shifted;
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &noon, &shifted));
    EXPECT_EQ(shifted.wHour, 7);  // no daylight saving on the machine
}

TEST_F(MachineTime, CurrentTimeComesFromTheMachineClock) {
    Machine().Config().Set("machine", "TimeZoneBias", "-60");
    SYSTEMTIME start = St(2030, 5, 6, 7, 8, 9, 10);
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&start, &ft));
    ASSERT_TRUE(Clock().IsVirtual());
    Clock().SetNow(kav::FileTimeToInt64(ft));
    Clock().AdvanceMs(1000);
    SYSTEMTIME now, local;
    GetSystemTime(&now);
    GetLocalTime(&local);
    FILETIME nowFt;
    GetSystemTimeAsFileTime(&nowFt);
    EXPECT_EQ(now.wYear, 2030);
    EXPECT_EQ(now.wDayOfWeek, 1);  // a Monday
    EXPECT_EQ(local.wHour, now.wHour + 1);
    EXPECT_EQ(kav::FileTimeToInt64(nowFt), kav::FileTimeToInt64(ft) + 1000 * 10000);
    EXPECT_EQ(now.wSecond, 10);
}

LONGLONG HostNow() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 +
           kav::core::kEpochDelta100ns;
}

// A machine whose clock was set wrong: its time of day runs the offset from the host's (or from
// the virtual clock's start), while its tick count does not move with it.
TEST(MachineClockOffset, TimeOfDayRunsTheOffsetFromTheHost) {
    const auto dir = kav::testing::MakeTempDir("clock-offset");
    const struct {
        const char* config;
        LONGLONG offsetMinutes;
    } rows[] = {{"Clock=real\nClockOffsetMinutes=-90\n", -90},
                {"Clock=virtual\nVirtualStart=133801632000000000\nClockOffsetMinutes=30\n", 30}};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.config);
        const auto root = dir / ("pc" + std::to_string(++n));
        std::filesystem::create_directories(root);
        std::ofstream(root / "machine.ini") << "[machine]\nComputerName=PC1\n" << row.config;
        kav::testing::BootedRoot pc;
        ASSERT_EQ(pc.Boot(root), static_cast<DWORD>(ERROR_SUCCESS));
        const LONGLONG offset = row.offsetMinutes * 60 * kav::core::k100nsPerSecond;
        const LONGLONG base = pc.machine->Clock().IsVirtual() ? 133801632000000000LL : HostNow();
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        // Real time moves on between the two readings; a minute covers a loaded host.
        EXPECT_NEAR(static_cast<double>(kav::FileTimeToInt64(now) - base), static_cast<double>(offset),
                    60.0 * kav::core::k100nsPerSecond);
        EXPECT_LT(GetTickCount64(), 60u * 1000u);  // counted from the boot, whatever the time of day
    }
    std::filesystem::remove_all(dir);
}

std::u16string DateText(LCID lcid, DWORD flags, const SYSTEMTIME& st, LPCWSTR format = nullptr) {
    WCHAR buf[128];
    int n = GetDateFormatW(lcid, flags, &st, format, buf, 128);
    return n > 0 ? std::u16string(buf, n - 1) : u"<error>";
}

std::u16string TimeText(LCID lcid, DWORD flags, const SYSTEMTIME& st, LPCWSTR format = nullptr) {
    WCHAR buf[128];
    int n = GetTimeFormatW(lcid, flags, &st, format, buf, 128);
    return n > 0 ? std::u16string(buf, n - 1) : u"<error>";
}

TEST(DateTimeFormat, LocalePicturesAndCustomFormats) {
    const SYSTEMTIME st = St(2024, 3, 5, 15, 7, 9);  // a Tuesday afternoon
    const struct {
        std::u16string actual;
        const char16_t* expected;
    } cases[] = {
        {DateText(0x409, DATE_SHORTDATE, st), u"3/5/2024"},
        {DateText(0x409, DATE_LONGDATE, st), u"Tuesday, March 5, 2024"},
        {DateText(0x809, DATE_SHORTDATE, st), u"05/03/2024"},
        {DateText(0x407, DATE_SHORTDATE, st), u"05.03.2024"},
        {DateText(0x407, DATE_LONGDATE, st), u"Dienstag, 5. M\u00E4rz 2024"},
        {DateText(0x40C, DATE_LONGDATE, st), u"mardi 5 mars 2024"},
        {DateText(0x409, 0, st, u"yyyy-MM-dd ddd MMM yy 'at' ''q''"), u"2024-03-05 Tue Mar 24 at 'q'"},
        {DateText(0x409, DATE_YEARMONTH, st), u"March 2024"},
        {TimeText(0x409, 0, st), u"3:07:09 PM"},
        {TimeText(0x409, TIME_NOSECONDS, st), u"3:07 PM"},
        {TimeText(0x409, TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT, st), u"15:07:09"},
        {TimeText(0x409, TIME_NOMINUTESORSECONDS, st), u"3 PM"},
        {TimeText(0x407, 0, st), u"15:07:09"},
        {TimeText(0x412, TIME_NOTIMEMARKER, st), u"3:07:09"},  // leading marker and its space dropped
        {TimeText(0x409, 0, St(2024, 1, 1, 0, 5), u"hh:mm t"), u"12:05 A"},
    };
    for (const auto& c : cases) EXPECT_EQ(kav::Utf16ToUtf8(c.actual), kav::Utf16ToUtf8(c.expected));
}

TEST(DateTimeFormat, ErrorsAndSizing) {
    const SYSTEMTIME st = St(2024, 3, 5, 15, 7, 9);
    EXPECT_EQ(GetDateFormatW(0x409, DATE_SHORTDATE, &st, nullptr, nullptr, 0), 9);  // "3/5/2024" + terminator
    WCHAR small[4];
    SetLastError(0);
    EXPECT_EQ(GetDateFormatW(0x409, DATE_SHORTDATE, &st, nullptr, small, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    WCHAR buf[32];
    EXPECT_EQ(GetDateFormatW(0x409, DATE_SHORTDATE | DATE_LONGDATE, &st, nullptr, buf, 32), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    EXPECT_EQ(GetDateFormatW(0x409, DATE_SHORTDATE, &st, u"yyyy", buf, 32), 0);  // flags with a format
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    const SYSTEMTIME bad = St(2023, 2, 30);
    EXPECT_EQ(GetDateFormatW(0x409, 0, &bad, nullptr, buf, 32), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const SYSTEMTIME badTime = St(2024, 1, 1, 25);
    EXPECT_EQ(GetTimeFormatW(0x409, 0, &badTime, nullptr, buf, 32), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetDateFormatEx(u"de-DE", DATE_SHORTDATE, &st, nullptr, buf, 32, nullptr), 11);
    EXPECT_EQ(std::u16string(buf), u"05.03.2024");
}

}  // namespace
