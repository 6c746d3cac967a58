// Locale information for a table of common locales, and the machine's user and system locales
// ([machine] UserLocale, SystemLocale, UILanguage). Texts are the English-UI values Windows reports.
#include "core/localeapi.h"

#include <cstring>
#include <string>

#include "core/core.h"
#include "core/kernel.h"
#include "core/text.h"
#include "core/timeapi.h"

namespace {

// One row of the locale table. A row is found by lcid (FindLocale) or by name or language
// (FindByName). LocaleValue then turns single fields into LCTYPE answers, while FormatDateOrTime
// feeds the picture fields to ExpandPicture. The rows are positional initializers, so a field
// added, removed or moved here has to be changed at the same place in each row of kLocales.
struct LocaleData {
    // Unique in the table and without a sort id in the high word: Resolve masks its argument with
    // 0xFFFF before the lookup, so a row with high bits set could never be found through it.
    LCID lcid;
    const char16_t* name;  // LOCALE_SNAME
    // Matched against neutral names by FindByName and against CalendarNames::lang by NamesFor, so
    // it does more than answer LOCALE_SISO639LANGNAME. Several rows may share one value, as de-DE,
    // de-CH and de-AT do.
    const char16_t* lang2;
    const char16_t* lang3;
    const char16_t* ctry2;
    const char16_t* ctry3;
    const char16_t* abbrevLang;  // Windows' three-letter name
    const char16_t* engLang;
    const char16_t* nativeLang;
    const char16_t* engCountry;
    const char16_t* nativeCountry;
    // LocaleValue reports this one for LOCALE_IDEFAULTANSICODEPAGE and the OEM page for
    // LOCALE_IDEFAULTCODEPAGE. The two differ in many rows, such as 1252 and 437 for en-US.
    UINT ansiCodePage;
    UINT oemCodePage;
    // Not usable as a key: the invariant row and en-US both hold 1.
    int countryCode;
    const char16_t* decimal;
    const char16_t* thousand;
    const char16_t* list;
    const char16_t* dateSep;
    // The four pictures use the syntax ExpandPicture reads. Letters meant as text have to stand in
    // single quotes, as in d' de 'MMMM, or they would be expanded as fields.
    const char16_t* shortDate;
    const char16_t* longDate;
    const char16_t* timeFormat;
    const char16_t* shortTime;
    int measure;  // 0 metric, 1 U.S.
    const char16_t* currency;
    const char16_t* intlCurrency;
    // Counts from Monday, unlike wDayOfWeek and the day arrays of CalendarNames, which count from
    // Sunday. en-US holds 6 for a week starting on Sunday.
    int firstDay;  // 0 Monday ... 6 Sunday
    // Reported for LOCALE_S1159 and put in place of t or tt in time pictures for hours 0 to 11; pm
    // serves hours 12 to 23.
    const char16_t* am;
    const char16_t* pm;
};

// Rows keep one locale together; the formatter would put each field on its own line.
// clang-format off
constexpr LocaleData kLocales[] = {
    {0x007F, u"", u"iv", u"IVL", u"IV", u"IVC", u"IVL", u"Invariant Language", u"Invariant Language",
     u"Invariant Country", u"Invariant Country", 1252, 437, 1, u".", u",", u",", u"/", u"MM/dd/yyyy",
     u"dddd, dd MMMM yyyy", u"HH:mm:ss", u"HH:mm", 0, u"\u00A4", u"XDR", 0, u"AM", u"PM"},
    {0x0404, u"zh-TW", u"zh", u"zho", u"TW", u"TWN", u"CHT", u"Chinese", u"\u4E2D\u6587", u"Taiwan",
     u"\u53F0\u7063", 950, 950, 886, u".", u",", u",", u"/", u"yyyy/M/d", u"yyyy'\u5E74'M'\u6708'd'\u65E5'",
     u"tt hh:mm:ss", u"tt hh:mm", 0, u"NT$", u"TWD", 6, u"\u4E0A\u5348", u"\u4E0B\u5348"},
    {0x0405, u"cs-CZ", u"cs", u"ces", u"CZ", u"CZE", u"CSY", u"Czech", u"\u010De\u0161tina", u"Czechia",
     u"\u010Cesko", 1250, 852, 420, u",", u"\u00A0", u";", u".", u"dd.MM.yyyy", u"dddd d. MMMM yyyy", u"H:mm:ss",
     u"H:mm", 0, u"K\u010D", u"CZK", 0, u"dop.", u"odp."},
    {0x0406, u"da-DK", u"da", u"dan", u"DK", u"DNK", u"DAN", u"Danish", u"dansk", u"Denmark", u"Danmark", 1252, 850,
     45, u",", u".", u";", u"-", u"dd-MM-yyyy", u"d. MMMM yyyy", u"HH:mm:ss", u"HH:mm", 0, u"kr.", u"DKK", 0, u"",
     u""},
    {0x0407, u"de-DE", u"de", u"deu", u"DE", u"DEU", u"DEU", u"German", u"Deutsch", u"Germany", u"Deutschland",
     1252, 850, 49, u",", u".", u";", u".", u"dd.MM.yyyy", u"dddd, d. MMMM yyyy", u"HH:mm:ss", u"HH:mm", 0,
     u"\u20AC", u"EUR", 0, u"", u""},
    {0x0408, u"el-GR", u"el", u"ell", u"GR", u"GRC", u"ELL", u"Greek", u"\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC",
     u"Greece", u"\u0395\u03BB\u03BB\u03AC\u03B4\u03B1", 1253, 737, 30, u",", u".", u";", u"/", u"d/M/yyyy",
     u"dddd, d MMMM yyyy", u"h:mm:ss tt", u"h:mm tt", 0, u"\u20AC", u"EUR", 0, u"\u03C0\u03BC", u"\u03BC\u03BC"},
    {0x0409, u"en-US", u"en", u"eng", u"US", u"USA", u"ENU", u"English", u"English", u"United States",
     u"United States", 1252, 437, 1, u".", u",", u",", u"/", u"M/d/yyyy", u"dddd, MMMM d, yyyy", u"h:mm:ss tt",
     u"h:mm tt", 1, u"$", u"USD", 6, u"AM", u"PM"},
    {0x040A, u"es-ES_tradnl", u"es", u"spa", u"ES", u"ESP", u"ESP", u"Spanish", u"espa\u00F1ol", u"Spain",
     u"Espa\u00F1a", 1252, 850, 34, u",", u".", u";", u"/", u"dd/MM/yyyy", u"dddd, d' de 'MMMM' de 'yyyy",
     u"H:mm:ss", u"H:mm", 0, u"\u20AC", u"EUR", 0, u"", u""},
    {0x040B, u"fi-FI", u"fi", u"fin", u"FI", u"FIN", u"FIN", u"Finnish", u"suomi", u"Finland", u"Suomi", 1252, 850,
     358, u",", u"\u00A0", u";", u".", u"d.M.yyyy", u"d. MMMM'ta 'yyyy", u"H:mm:ss", u"H:mm", 0, u"\u20AC", u"EUR",
     0, u"ap.", u"ip."},
    {0x040C, u"fr-FR", u"fr", u"fra", u"FR", u"FRA", u"FRA", u"French", u"fran\u00E7ais", u"France", u"France", 1252,
     850, 33, u",", u"\u00A0", u";", u"/", u"dd/MM/yyyy", u"dddd d MMMM yyyy", u"HH:mm:ss", u"HH:mm", 0, u"\u20AC",
     u"EUR", 0, u"", u""},
    {0x040E, u"hu-HU", u"hu", u"hun", u"HU", u"HUN", u"HUN", u"Hungarian", u"magyar", u"Hungary",
     u"Magyarorsz\u00E1g", 1250, 852, 36, u",", u"\u00A0", u";", u".", u"yyyy. MM. dd.", u"yyyy. MMMM d., dddd",
     u"H:mm:ss", u"H:mm", 0, u"Ft", u"HUF", 0, u"de.", u"du."},
    {0x0410, u"it-IT", u"it", u"ita", u"IT", u"ITA", u"ITA", u"Italian", u"italiano", u"Italy", u"Italia", 1252, 850,
     39, u",", u".", u";", u"/", u"dd/MM/yyyy", u"dddd d MMMM yyyy", u"HH:mm:ss", u"HH:mm", 0, u"\u20AC", u"EUR", 0,
     u"", u""},
    {0x0411, u"ja-JP", u"ja", u"jpn", u"JP", u"JPN", u"JPN", u"Japanese", u"\u65E5\u672C\u8A9E", u"Japan",
     u"\u65E5\u672C", 932, 932, 81, u".", u",", u",", u"/", u"yyyy/MM/dd", u"yyyy'\u5E74'M'\u6708'd'\u65E5'",
     u"H:mm:ss", u"H:mm", 0, u"\u00A5", u"JPY", 6, u"\u5348\u524D", u"\u5348\u5F8C"},
    {0x0412, u"ko-KR", u"ko", u"kor", u"KR", u"KOR", u"KOR", u"Korean", u"\uD55C\uAD6D\uC5B4", u"Korea",
     u"\uB300\uD55C\uBBFC\uAD6D", 949, 949, 82, u".", u",", u",", u"-", u"yyyy-MM-dd",
     u"yyyy'\uB144' M'\uC6D4' d'\uC77C' dddd", u"tt h:mm:ss", u"tt h:mm", 0, u"\u20A9", u"KRW", 6, u"\uC624\uC804",
     u"\uC624\uD6C4"},
    {0x0413, u"nl-NL", u"nl", u"nld", u"NL", u"NLD", u"NLD", u"Dutch", u"Nederlands", u"Netherlands", u"Nederland",
     1252, 850, 31, u",", u".", u";", u"-", u"d-M-yyyy", u"dddd d MMMM yyyy", u"HH:mm:ss", u"HH:mm", 0, u"\u20AC",
     u"EUR", 0, u"", u""},
    {0x0414, u"nb-NO", u"nb", u"nob", u"NO", u"NOR", u"NOR", u"Norwegian Bokm\u00E5l", u"norsk bokm\u00E5l",
     u"Norway", u"Norge", 1252, 850, 47, u",", u"\u00A0", u";", u".", u"dd.MM.yyyy", u"d. MMMM yyyy", u"HH:mm:ss",
     u"HH:mm", 0, u"kr", u"NOK", 0, u"a.m.", u"p.m."},
    {0x0415, u"pl-PL", u"pl", u"pol", u"PL", u"POL", u"PLK", u"Polish", u"polski", u"Poland", u"Polska", 1250, 852,
     48, u",", u"\u00A0", u";", u".", u"dd.MM.yyyy", u"dddd, d MMMM yyyy", u"HH:mm:ss", u"HH:mm", 0, u"z\u0142",
     u"PLN", 0, u"", u""},
    {0x0416, u"pt-BR", u"pt", u"por", u"BR", u"BRA", u"PTB", u"Portuguese", u"portugu\u00EAs", u"Brazil", u"Brasil",
     1252, 850, 55, u",", u".", u";", u"/", u"dd/MM/yyyy", u"dddd, d' de 'MMMM' de 'yyyy", u"HH:mm:ss", u"HH:mm", 0,
     u"R$", u"BRL", 6, u"", u""},
    {0x0419, u"ru-RU", u"ru", u"rus", u"RU", u"RUS", u"RUS", u"Russian", u"\u0440\u0443\u0441\u0441\u043A\u0438\u0439",
     u"Russia", u"\u0420\u043E\u0441\u0441\u0438\u044F", 1251, 866, 7, u",", u"\u00A0", u";", u".", u"dd.MM.yyyy",
     u"d MMMM yyyy '\u0433.'", u"H:mm:ss", u"H:mm", 0, u"\u20BD", u"RUB", 0, u"", u""},
    {0x041D, u"sv-SE", u"sv", u"swe", u"SE", u"SWE", u"SVE", u"Swedish", u"svenska", u"Sweden", u"Sverige", 1252, 850,
     46, u",", u"\u00A0", u";", u"-", u"yyyy-MM-dd", u"'den 'd MMMM yyyy", u"HH:mm:ss", u"HH:mm", 0, u"kr", u"SEK",
     0, u"fm", u"em"},
    {0x041F, u"tr-TR", u"tr", u"tur", u"TR", u"TUR", u"TRK", u"Turkish", u"T\u00FCrk\u00E7e", u"Turkey",
     u"T\u00FCrkiye", 1254, 857, 90, u",", u".", u";", u".", u"d.MM.yyyy", u"d MMMM yyyy dddd", u"HH:mm:ss",
     u"HH:mm", 0, u"\u20BA", u"TRY", 0, u"\u00D6\u00D6", u"\u00D6S"},
    {0x0804, u"zh-CN", u"zh", u"zho", u"CN", u"CHN", u"CHS", u"Chinese", u"\u4E2D\u6587", u"China", u"\u4E2D\u56FD",
     936, 936, 86, u".", u",", u",", u"/", u"yyyy/M/d", u"yyyy'\u5E74'M'\u6708'd'\u65E5'", u"H:mm:ss", u"H:mm", 0,
     u"\u00A5", u"CNY", 0, u"\u4E0A\u5348", u"\u4E0B\u5348"},
    {0x0807, u"de-CH", u"de", u"deu", u"CH", u"CHE", u"DES", u"German", u"Deutsch", u"Switzerland", u"Schweiz", 1252,
     850, 41, u".", u"\u2019", u";", u".", u"dd.MM.yyyy", u"dddd, d. MMMM yyyy", u"HH:mm:ss", u"HH:mm", 0, u"CHF",
     u"CHF", 0, u"", u""},
    {0x0809, u"en-GB", u"en", u"eng", u"GB", u"GBR", u"ENG", u"English", u"English", u"United Kingdom",
     u"United Kingdom", 1252, 850, 44, u".", u",", u",", u"/", u"dd/MM/yyyy", u"dd MMMM yyyy", u"HH:mm:ss", u"HH:mm",
     0, u"\u00A3", u"GBP", 0, u"AM", u"PM"},
    {0x080A, u"es-MX", u"es", u"spa", u"MX", u"MEX", u"ESM", u"Spanish", u"espa\u00F1ol", u"Mexico", u"M\u00E9xico",
     1252, 850, 52, u".", u",", u",", u"/", u"dd/MM/yyyy", u"dddd, d' de 'MMMM' de 'yyyy", u"hh:mm:ss tt",
     u"hh:mm tt", 0, u"$", u"MXN", 6, u"a. m.", u"p. m."},
    {0x0816, u"pt-PT", u"pt", u"por", u"PT", u"PRT", u"PTG", u"Portuguese", u"portugu\u00EAs", u"Portugal",
     u"Portugal", 1252, 850, 351, u",", u"\u00A0", u";", u"/", u"dd/MM/yyyy", u"dddd, d' de 'MMMM' de 'yyyy",
     u"HH:mm:ss", u"HH:mm", 0, u"\u20AC", u"EUR", 6, u"", u""},
    {0x0C07, u"de-AT", u"de", u"deu", u"AT", u"AUT", u"DEA", u"German", u"Deutsch", u"Austria",
     u"\u00D6sterreich", 1252, 850, 43, u",", u"\u00A0", u";", u".", u"dd.MM.yyyy", u"dddd, d. MMMM yyyy",
     u"HH:mm:ss", u"HH:mm", 0, u"\u20AC", u"EUR", 0, u"", u""},
    {0x0C09, u"en-AU", u"en", u"eng", u"AU", u"AUS", u"ENA", u"English", u"English", u"Australia", u"Australia",
     1252, 850, 61, u".", u",", u",", u"/", u"d/MM/yyyy", u"dddd, d MMMM yyyy", u"h:mm:ss tt", u"h:mm tt", 0, u"$",
     u"AUD", 0, u"AM", u"PM"},
    {0x0C0A, u"es-ES", u"es", u"spa", u"ES", u"ESP", u"ESN", u"Spanish", u"espa\u00F1ol", u"Spain", u"Espa\u00F1a",
     1252, 850, 34, u",", u".", u";", u"/", u"dd/MM/yyyy", u"dddd, d' de 'MMMM' de 'yyyy", u"H:mm:ss", u"H:mm", 0,
     u"\u20AC", u"EUR", 0, u"", u""},
    {0x1009, u"en-CA", u"en", u"eng", u"CA", u"CAN", u"ENC", u"English", u"English", u"Canada", u"Canada", 1252, 850,
     2, u".", u",", u",", u"-", u"yyyy-MM-dd", u"MMMM d, yyyy", u"h:mm:ss tt", u"h:mm tt", 0, u"$", u"CAD", 6,
     u"a.m.", u"p.m."},
};
// clang-format on

constexpr LCID kFallbackLcid = 0x0409;

// Exact match on the whole LCID: special values and sort ids have to be handled by the caller
// first, as Resolve does. The pointer goes into the constant table, so it stays valid and is not
// to be freed. Null when no row matches.
const LocaleData* FindLocale(LCID lcid) {
    for (const auto& l : kLocales)
        if (l.lcid == lcid) return &l;
    return nullptr;
}

// Two passes, both ignoring case: full names first, so that a specific locale wins, then
// languages. Two-letter names get the second pass even without allowNeutral. Row order in kLocales
// decides the second pass: "pt" gives 0x0416 (pt-BR) because that row stands before 0x0816
// (pt-PT). The invariant row is left out there, so "iv" finds nothing.
const LocaleData* FindByName(const std::u16string& name, bool allowNeutral) {
    for (const auto& l : kLocales)
        if (_wcsicmp(l.name, name.c_str()) == 0) return &l;
    // A neutral name ("de") stands for the language's first specific locale in the table.
    if (allowNeutral || name.size() == 2)
        for (const auto& l : kLocales)
            if (l.lcid != LOCALE_INVARIANT && _wcsicmp(l.lang2, name.c_str()) == 0) return &l;
    return nullptr;
}

// The result always has a row in kLocales, because a configured LCID without one is replaced by
// kFallbackLcid. The callers rely on this, so the fallback's own row must stay in the table.
LCID ConfiguredLocale(bool user) {
    kav::core::CMachine* m = kav::core::CurrentMachine();
    // Without a current machine both the user and the system locale are 0x0409.
    LCID lcid = m ? (user ? m->Config().UserLocale() : m->Config().SystemLocale()) : kFallbackLcid;
    // The configured value is compared unmasked, so one that carries a sort id in its high word
    // also ends in the fallback.
    return FindLocale(lcid) ? lcid : kFallbackLcid;
}

// One setting serves the user, system and thread UI language calls. The user locale's language is
// handed over as the default. Unlike ConfiguredLocale, the configured value is not checked against
// kLocales, so callers may get a language that has no row.
LANGID ConfiguredUiLanguage() {
    kav::core::CMachine* m = kav::core::CurrentMachine();
    LANGID def = LANGIDFROMLCID(ConfiguredLocale(true));
    // The setting is read as a DWORD and cut to its low 16 bits, so 0x00010409 would give 0x0409.
    return m ? static_cast<LANGID>(m->Config().GetDword("machine", "UILanguage", def)) : def;
}

// The special LCIDs stand for the machine's locales; sort ids in the high word are accepted.
const LocaleData* Resolve(LCID lcid) {
    // The special values are compared before the high word is masked off, and each is replaced by
    // a locale that is known to have a row. Only an ordinary LCID can therefore make this function
    // return null.
    switch (lcid) {
        case LOCALE_NEUTRAL:
        case LOCALE_USER_DEFAULT:
        case LOCALE_CUSTOM_DEFAULT:
        case LOCALE_CUSTOM_UNSPECIFIED:
        case LOCALE_CUSTOM_UI_DEFAULT:
            lcid = ConfiguredLocale(true);
            break;
        case LOCALE_SYSTEM_DEFAULT:
            lcid = ConfiguredLocale(false);
            break;
        default:
            break;
    }
    // Drops the sort id: 0x00010407 finds the row of 0x0407, de-DE.
    return FindLocale(lcid & 0xFFFF);
}

// Four lower-case hex digits with leading zeros and no prefix, the form used for language ids:
// 0x0409 gives "0409".
std::u16string Hex4(DWORD v) {
    return kav::FormatW(u"%04x", v);
}
std::u16string Dec(DWORD v) {
    return kav::FormatW(u"%u", v);
}

// The value of one LCTYPE as text, and as a number where it has one. False: unknown LCTYPE.
bool LocaleValue(const LocaleData& l, LCTYPE type, std::u16string& text, DWORD* number) {
    // The number pointer doubles as the mode. Null means the caller wants text; non-null means it
    // wants a DWORD, and then only the types in the first switch can succeed. The flag bits must
    // already be stripped from type, or no case label would match.
    DWORD n = 0;
    bool numeric = true;
    switch (type) {
        case LOCALE_ILANGUAGE:
        case LOCALE_IDEFAULTLANGUAGE:
            // The text is hexadecimal while the number is the plain value: for en-US "0409" as
            // text and 1033 as a number.
            n = LANGIDFROMLCID(l.lcid);
            text = Hex4(n);
            break;
        case LOCALE_ICOUNTRY:
        case LOCALE_IDEFAULTCOUNTRY:
            n = static_cast<DWORD>(l.countryCode);
            text = Dec(n);
            break;
        case LOCALE_IDEFAULTCODEPAGE:
            n = l.oemCodePage;
            text = Dec(n);
            break;
        case LOCALE_IDEFAULTANSICODEPAGE:
            n = l.ansiCodePage;
            text = Dec(n);
            break;
        case LOCALE_IMEASURE:
            n = static_cast<DWORD>(l.measure);
            text = Dec(n);
            break;
        case LOCALE_IDIGITS:
            // Two decimals and a leading zero are the same for every locale here, so they have no
            // column in the table.
            n = 2;
            text = u"2";
            break;
        case LOCALE_ILZERO:
            n = 1;
            text = u"1";
            break;
        case LOCALE_IFIRSTDAYOFWEEK:
            n = static_cast<DWORD>(l.firstDay);
            text = Dec(n);
            break;
        default:
            // Not a numeric type, or not a known one; the second switch tells these two apart.
            numeric = false;
            break;
    }
    if (numeric) {
        if (number) *number = n;
        return true;
    }
    if (number) return false;  // LOCALE_RETURN_NUMBER asked of a text value
    // Gives "English (United States)" for en-US. The localized and the English display name are
    // the same text because the UI language these texts are written for is English.
    const std::u16string display = std::u16string(l.engLang) + u" (" + l.engCountry + u")";
    switch (type) {
        case LOCALE_SLOCALIZEDDISPLAYNAME:
        case LOCALE_SENGLISHDISPLAYNAME:
            text = display;
            return true;
        case LOCALE_SNATIVEDISPLAYNAME:
            text = std::u16string(l.nativeLang) + u" (" + l.nativeCountry + u")";
            return true;
        case LOCALE_SABBREVLANGNAME:
            text = l.abbrevLang;
            return true;
        case LOCALE_SNATIVELANGNAME:
            text = l.nativeLang;
            return true;
        case LOCALE_SLOCALIZEDCOUNTRYNAME:
        case LOCALE_SENGCOUNTRY:
            text = l.engCountry;
            return true;
        case LOCALE_SABBREVCTRYNAME:
            text = l.ctry3;
            return true;
        case LOCALE_SNATIVECTRYNAME:
            text = l.nativeCountry;
            return true;
        case LOCALE_SENGLANGUAGE:
            text = l.engLang;
            return true;
        case LOCALE_SLIST:
            text = l.list;
            return true;
        case LOCALE_SDECIMAL:
            text = l.decimal;
            return true;
        case LOCALE_STHOUSAND:
            text = l.thousand;
            return true;
        case LOCALE_SGROUPING:
            // Digit groups of three, with the final 0 meaning that the last group size repeats, as
            // in 1,234,567.
            text = u"3;0";
            return true;
        case LOCALE_SNATIVEDIGITS:
            text = u"0123456789";
            return true;
        case LOCALE_SCURRENCY:
            text = l.currency;
            return true;
        case LOCALE_SINTLSYMBOL:
            text = l.intlCurrency;
            return true;
        case LOCALE_SDATE:
            text = l.dateSep;
            return true;
        case LOCALE_STIME:
            text = u":";
            return true;
        case LOCALE_SSHORTDATE:
            text = l.shortDate;
            return true;
        case LOCALE_SLONGDATE:
            text = l.longDate;
            return true;
        case LOCALE_STIMEFORMAT:
            text = l.timeFormat;
            return true;
        case LOCALE_SSHORTTIME:
            text = l.shortTime;
            return true;
        case LOCALE_S1159:
            text = l.am;
            return true;
        case LOCALE_S2359:
            text = l.pm;
            return true;
        case LOCALE_SISO639LANGNAME:
            text = l.lang2;
            return true;
        case LOCALE_SISO3166CTRYNAME:
            text = l.ctry2;
            return true;
        case LOCALE_SISO639LANGNAME2:
            text = l.lang3;
            return true;
        case LOCALE_SISO3166CTRYNAME2:
            text = l.ctry3;
            return true;
        case LOCALE_SNAME:
            text = l.name;
            return true;
        case LOCALE_SPARENT:
            // The parent of a specific locale is its neutral language, "de" for de-DE. The
            // invariant locale is kept apart so that its "iv" code is not reported as a parent.
            text = l.lcid == LOCALE_INVARIANT ? u"" : l.lang2;
            return true;
        default:
            return false;
    }
}

// Win32 rule for string results: the count includes the terminator; 0 asks for the size.
int DeliverString(const std::u16string& s, LPWSTR buffer, int cch) {
    // "en-US" has five characters, so needed is 6: cch 0 returns 6 without touching the buffer,
    // cch 5 fails, and cch 6 copies and returns 6. Callers reject negative counts and null buffers
    // with a nonzero count before they get here.
    int needed = static_cast<int>(s.size()) + 1;
    if (cch == 0) return needed;
    // Nothing is written on failure; a text that does not fit is not truncated.
    if (cch < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // c_str() ends in a terminator, so copying needed characters brings it along. The count is in
    // bytes for memcpy: 12 for "en-US".
    std::memcpy(buffer, s.c_str(), needed * sizeof(WCHAR));
    return needed;
}

}  // namespace

// Checks the arguments, resolves the locale, lets LocaleValue produce the value and then delivers
// it as text or as a raw DWORD. Returns the count of WCHARs written or needed, or 0 with the last
// error set.
int WINAPI GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData) {
    // A null buffer is fine with a count of 0, the size query. Negative counts are stopped here
    // because DeliverString would report them as a buffer that is too small.
    if (cchData < 0 || (cchData > 0 && !lpLCData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const LocaleData* l = Resolve(Locale);
    if (!l) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Has to be taken from LCType itself, since the next line removes the flag.
    const bool asNumber = LCType & LOCALE_RETURN_NUMBER;
    // These bits modify the request and are not part of the type, so they go before the switch in
    // LocaleValue. The values come straight from the table, so LOCALE_NOUSEROVERRIDE makes no
    // difference to the result.
    LCTYPE type = LCType & ~(LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP | LOCALE_RETURN_NUMBER);
    std::u16string text;
    DWORD number = 0;
    // Fails for an unknown type and also for a text type combined with LOCALE_RETURN_NUMBER; both
    // end in ERROR_INVALID_FLAGS.
    if (!LocaleValue(*l, type, text, asNumber ? &number : nullptr)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    if (!asNumber) return DeliverString(text, lpLCData, cchData);
    // The number goes into the buffer as a DWORD: two WCHARs.
    constexpr int kDwordChars = sizeof(DWORD) / sizeof(WCHAR);
    // The size query comes after LocaleValue, so an unsupported type fails even when only the size
    // is asked for.
    if (cchData == 0) return kDwordChars;
    if (cchData < kDwordChars) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Copied as bytes because the caller's buffer is typed as WCHAR. There is no terminator in
    // this form.
    std::memcpy(lpLCData, &number, sizeof(DWORD));
    return kDwordChars;
}

int WINAPI GetLocaleInfoEx(LPCWSTR lpLocaleName, LCTYPE LCType, LPWSTR lpLCData, int cchData) {
    // A null name means the user's locale and an empty one the invariant locale. On failure the
    // last error is already set by this call, so the 0 is simply passed on; no row has LCID 0,
    // which keeps 0 free as the failure value.
    LCID lcid = LocaleNameToLCID(lpLocaleName, LOCALE_ALLOW_NEUTRAL_NAMES);
    if (lcid == 0) return 0;
    return GetLocaleInfoW(lcid, LCType, lpLCData, cchData);
}

LCID WINAPI GetUserDefaultLCID() {
    return ConfiguredLocale(true);
}
LCID WINAPI GetSystemDefaultLCID() {
    return ConfiguredLocale(false);
}
// A LANGID is the low word of the LCID, so 0x0409 serves as both for en-US.
LANGID WINAPI GetUserDefaultLangID() {
    return LANGIDFROMLCID(ConfiguredLocale(true));
}
LANGID WINAPI GetSystemDefaultLangID() {
    return LANGIDFROMLCID(ConfiguredLocale(false));
}
LANGID WINAPI GetUserDefaultUILanguage() {
    return ConfiguredUiLanguage();
}
// The same setting as for the user: the machine has a single UI language.
LANGID WINAPI GetSystemDefaultUILanguage() {
    return ConfiguredUiLanguage();
}
// There is no locale per thread here; each thread sees the machine's user locale.
LCID WINAPI GetThreadLocale() {
    return ConfiguredLocale(true);
}
LANGID WINAPI GetThreadUILanguage() {
    return ConfiguredUiLanguage();
}

// ConfiguredLocale yields an LCID that has a row, so the only failures left are a bad buffer
// argument or one that is too small. A count of 0 asks for the size.
int WINAPI GetUserDefaultLocaleName(LPWSTR lpLocaleName, int cchLocaleName) {
    return LCIDToLocaleName(ConfiguredLocale(true), lpLocaleName, cchLocaleName, 0);
}

int WINAPI GetSystemDefaultLocaleName(LPWSTR lpLocaleName, int cchLocaleName) {
    return LCIDToLocaleName(ConfiguredLocale(false), lpLocaleName, cchLocaleName, 0);
}

int WINAPI LCIDToLocaleName(LCID Locale, LPWSTR lpName, int cchName, DWORD dwFlags) {
    // LOCALE_ALLOW_NEUTRAL_NAMES is accepted but does not change the result, since each row holds
    // one name; other flag bits are refused.
    if (cchName < 0 || (cchName > 0 && !lpName) || (dwFlags & ~LOCALE_ALLOW_NEUTRAL_NAMES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Resolve also maps the special LCIDs, so LOCALE_USER_DEFAULT yields the name of the
    // configured user locale.
    const LocaleData* l = Resolve(Locale);
    if (!l) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return DeliverString(l->name, lpName, cchName);
}

// The inverse of LCIDToLocaleName, and the way in for the Ex functions of this area. Returns 0
// with ERROR_INVALID_PARAMETER for unknown names and flags.
LCID WINAPI LocaleNameToLCID(LPCWSTR lpName, DWORD dwFlags) {
    if (dwFlags & ~LOCALE_ALLOW_NEUTRAL_NAMES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Has to come before the string is built, because constructing a std::u16string from a null
    // pointer is undefined.
    if (!lpName) return ConfiguredLocale(true);
    std::u16string name(lpName);
    if (name.empty()) return LOCALE_INVARIANT;
    // This special name is compared with its exact case, while FindByName ignores case for
    // ordinary names.
    if (name == LOCALE_NAME_SYSTEM_DEFAULT) return ConfiguredLocale(false);
    const LocaleData* l = FindByName(name, dwFlags & LOCALE_ALLOW_NEUTRAL_NAMES);
    if (!l) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return l->lcid;
}

// Exactly one of the two flags has to be given; both together are refused. The lookup goes
// straight to the table without Resolve, so special LCIDs are not translated first. The last error
// is left alone.
BOOL WINAPI IsValidLocale(LCID Locale, DWORD dwFlags) {
    return (dwFlags == LCID_INSTALLED || dwFlags == LCID_SUPPORTED) && FindLocale(Locale & 0xFFFF) != nullptr;
}

// ---- Date and time formatting ----------------------------------------------------------------------
namespace {

// Month and day names for one language, shared by all its locales: de-DE, de-CH and de-AT use the
// same entry. Months are indexed by wMonth - 1 and days by wDayOfWeek, so the order inside the
// arrays is fixed.
struct CalendarNames {
    const char16_t* lang;  // ISO 639 code the names serve
    const char16_t* months[12];
    const char16_t* monthsAbbrev[12];
    const char16_t* days[7];  // Sunday first
    const char16_t* daysAbbrev[7];
};

// clang-format off
constexpr CalendarNames kNames[] = {
    {u"en",
     {u"January", u"February", u"March", u"April", u"May", u"June", u"July", u"August", u"September", u"October",
      u"November", u"December"},
     {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"},
     {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"},
     {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"}},
    {u"de",
     {u"Januar", u"Februar", u"M\u00E4rz", u"April", u"Mai", u"Juni", u"Juli", u"August", u"September", u"Oktober",
      u"November", u"Dezember"},
     {u"Jan", u"Feb", u"M\u00E4r", u"Apr", u"Mai", u"Jun", u"Jul", u"Aug", u"Sep", u"Okt", u"Nov", u"Dez"},
     {u"Sonntag", u"Montag", u"Dienstag", u"Mittwoch", u"Donnerstag", u"Freitag", u"Samstag"},
     {u"So", u"Mo", u"Di", u"Mi", u"Do", u"Fr", u"Sa"}},
    {u"fr",
     {u"janvier", u"f\u00E9vrier", u"mars", u"avril", u"mai", u"juin", u"juillet", u"ao\u00FBt", u"septembre",
      u"octobre", u"novembre", u"d\u00E9cembre"},
     {u"janv.", u"f\u00E9vr.", u"mars", u"avr.", u"mai", u"juin", u"juil.", u"ao\u00FBt", u"sept.", u"oct.", u"nov.",
      u"d\u00E9c."},
     {u"dimanche", u"lundi", u"mardi", u"mercredi", u"jeudi", u"vendredi", u"samedi"},
     {u"dim.", u"lun.", u"mar.", u"mer.", u"jeu.", u"ven.", u"sam."}},
};
// clang-format on

const CalendarNames& NamesFor(const LocaleData& l) {
    // Languages without an entry, and the invariant locale with its "iv", get the first one, so
    // English has to stay at the front of kNames. A long date for it-IT therefore has the Italian
    // order with English names.
    for (const auto& n : kNames)
        if (std::u16string(n.lang) == l.lang2) return n;
    return kNames[0];
}

// Lets the conversion to FILETIME judge the date. The time fields are cleared in a copy first, so
// that a date-only request does not fail over an hour or minute the caller left unset.
bool ValidDate(const SYSTEMTIME& st) {
    SYSTEMTIME probe = st;
    probe.wHour = probe.wMinute = probe.wSecond = probe.wMilliseconds = 0;
    FILETIME ft;
    return SystemTimeToFileTime(&probe, &ft) != FALSE;
}

// Day of week from the date itself (callers' wDayOfWeek is not trusted).
WORD DayOfWeek(const SYSTEMTIME& st) {
    SYSTEMTIME probe = st;
    probe.wHour = probe.wMinute = probe.wSecond = probe.wMilliseconds = 0;
    FILETIME ft;
    SYSTEMTIME back;
    // The round trip through FILETIME fills in the weekday: 5 March 2024 comes back with 2,
    // Tuesday. The 0 on failure keeps the result a valid index into the day arrays;
    // FormatDateOrTime has already refused such dates.
    if (!SystemTimeToFileTime(&probe, &ft) || !FileTimeToSystemTime(&ft, &back)) return 0;
    return back.wDayOfWeek;
}

SYSTEMTIME CurrentLocalTime() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return st;
}

// Expands a date or time picture. Runs of one pattern letter form a field; text in single quotes
// is literal ('' is a quote); everything else is copied. Fields the time flags leave out are
// dropped together with the separator before them (or after them, for a leading field).
std::u16string ExpandPicture(const std::u16string& picture, const SYSTEMTIME& st, const LocaleData& l,
                             bool isTime, DWORD timeFlags) {
    const CalendarNames& names = NamesFor(l);
    std::u16string out;
    size_t lastFieldEnd = 0;     // output length after the last field, to drop separators with a field
    bool dropSeparator = false;  // a leading field was dropped: its following separator goes too
    for (size_t i = 0; i < picture.size();) {
        WCHAR c = picture[i];
        // Must be tested before the single-quote case below, which would otherwise take the first
        // of the two quotes as the start of a literal.
        if (c == u'\'' && i + 1 < picture.size() && picture[i + 1] == u'\'') {
            if (!dropSeparator) out += u'\'';  // '' outside quotes is a quote too
            i += 2;
            continue;
        }
        if (c == u'\'') {
            // Copies up to the closing quote, taking a doubled quote as one quote character. With
            // d' de 'MMMM on 5 March and English names this gives "5 de March". Without a closing
            // quote the rest of the picture is literal: j stops at the end, i passes it and the
            // outer loop ends.
            size_t j = i + 1;
            for (; j < picture.size(); ++j) {
                if (picture[j] != u'\'') {
                    out += picture[j];
                } else if (j + 1 < picture.size() && picture[j + 1] == u'\'') {
                    out += u'\'';
                    ++j;
                } else {
                    break;
                }
            }
            i = j + 1;
            continue;
        }
        // The set depends on the kind of picture, so an M in a time picture or an h in a date
        // picture is copied as plain text.
        const std::u16string letters = isTime ? u"hHmst" : u"dMyg";
        if (letters.find(c) == std::u16string::npos) {
            if (!dropSeparator) out += c;
            ++i;
            continue;
        }
        size_t n = 1;
        while (i + n < picture.size() && picture[i + n] == c) ++n;
        i += n;
        bool skip = false;
        if (isTime) {
            // TIME_NOMINUTESORSECONDS drops both m and s, TIME_NOSECONDS only s, and
            // TIME_NOTIMEMARKER the t field.
            skip = ((timeFlags & (TIME_NOSECONDS | TIME_NOMINUTESORSECONDS)) && c == u's') ||
                   ((timeFlags & TIME_NOMINUTESORSECONDS) && c == u'm') ||
                   ((timeFlags & TIME_NOTIMEMARKER) && c == u't');
        }
        if (skip) {
            // Cuts back everything added since the last kept field. With h:mm:ss tt and
            // TIME_NOSECONDS at 9:05, the output "9:05:" shrinks to "9:05", and the space and
            // marker then follow as "9:05 AM".
            out.resize(lastFieldEnd);  // the separator before a dropped field goes with it
            // With nothing kept so far there is no separator in front to remove, so the one behind
            // goes instead: tt h:mm without its marker starts directly with the hour and not with
            // a space.
            dropSeparator = lastFieldEnd == 0;
            continue;
        }
        dropSeparator = false;
        std::u16string field;
        switch (c) {
            case u'd':
                // One or two letters give the day of the month, three the short weekday and four
                // or more the full one. ValidDate has been passed by then, which also keeps wMonth
                // - 1 inside the month arrays below.
                if (n == 1)
                    field = kav::FormatW(u"%u", st.wDay);
                else if (n == 2)
                    field = kav::FormatW(u"%02u", st.wDay);
                else
                    field = n == 3 ? names.daysAbbrev[DayOfWeek(st)] : names.days[DayOfWeek(st)];
                break;
            case u'M':
                if (n == 1)
                    field = kav::FormatW(u"%u", st.wMonth);
                else if (n == 2)
                    field = kav::FormatW(u"%02u", st.wMonth);
                else
                    field = n == 3 ? names.monthsAbbrev[st.wMonth - 1] : names.months[st.wMonth - 1];
                break;
            case u'y':
                // For 2005, y gives "5", yy gives "05", and three or more letters give "2005".
                if (n == 1)
                    field = kav::FormatW(u"%u", st.wYear % 100);
                else if (n == 2)
                    field = kav::FormatW(u"%02u", st.wYear % 100);
                else
                    field = kav::FormatW(u"%04u", st.wYear);
                break;
            case u'g':
                field = u"A.D.";
                break;
            case u'h':
            case u'H': {
                bool twelve = c == u'h' && !(timeFlags & TIME_FORCE24HOURFORMAT);
                // On the 12-hour clock hours 0 and 12 both show as 12, and 13 shows as 1.
                // TIME_FORCE24HOURFORMAT makes h act like H but leaves the marker in place unless
                // TIME_NOTIMEMARKER is given too.
                unsigned hour = twelve ? (st.wHour % 12 == 0 ? 12 : st.wHour % 12) : st.wHour;
                field = kav::FormatW(n == 1 ? u"%u" : u"%02u", hour);
                break;
            }
            case u'm':
                field = kav::FormatW(n == 1 ? u"%u" : u"%02u", st.wMinute);
                break;
            case u's':
                field = kav::FormatW(n == 1 ? u"%u" : u"%02u", st.wSecond);
                break;
            case u't': {
                std::u16string marker = st.wHour < 12 ? l.am : l.pm;
                // A single t takes the first character only, so "AM" becomes "A". An empty marker
                // is fine, since substr(0, 1) accepts a string of length zero.
                field = n == 1 ? marker.substr(0, 1) : marker;
                break;
            }
            default:
                break;
        }
        out += field;
        lastFieldEnd = out.size();
    }
    return out;
}

// Common path of the date and time calls. The checks run in the order buffer, locale, flags, then
// date or time, which decides the error reported when several arguments are bad. Only then is the
// picture chosen, expanded and delivered.
int FormatDateOrTime(LCID locale, DWORD flags, const SYSTEMTIME* when, LPCWSTR format, LPWSTR out, int cch,
                     bool isTime) {
    if (cch < 0 || (cch > 0 && !out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const LocaleData* l = Resolve(locale);
    if (!l) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Removed before the check against the allowed flags, which would refuse it. The pictures come
    // from the table in either case.
    flags &= ~LOCALE_NOUSEROVERRIDE;
    // The reading-direction, layout and alternate-calendar flags are accepted for dates but do not
    // alter the text.
    const DWORD allowed =
        isTime ? (TIME_NOMINUTESORSECONDS | TIME_NOSECONDS | TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT)
               : (DATE_SHORTDATE | DATE_LONGDATE | DATE_YEARMONTH | DATE_MONTHDAY | DATE_LTRREADING |
                  DATE_RTLREADING | DATE_AUTOLAYOUT | DATE_USE_ALT_CALENDAR);
    const DWORD pictures = DATE_SHORTDATE | DATE_LONGDATE | DATE_YEARMONTH | DATE_MONTHDAY;
    // A date picture comes from the format or from exactly one of the picture flags.
    int chosen = __builtin_popcount(flags & pictures);
    // The picture count is checked for dates only, because Win32 gives DATE_ and TIME_ flags the
    // same bit values: TIME_NOSECONDS would count as DATE_LONGDATE. With a format any picture flag
    // is an error; without one, none at all is allowed and selects the short date.
    if ((flags & ~allowed) || (!isTime && (format ? chosen != 0 : chosen > 1))) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // A null pointer means now, in local time. The value is taken once, so all fields of the
    // result belong to the same moment.
    SYSTEMTIME st = when ? *when : CurrentLocalTime();
    // Each kind checks only its own half of the structure. A time request may leave the date
    // fields unset because ExpandPicture does not read them for a time picture.
    bool valid = isTime ? (st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000)
                        : ValidDate(st);
    if (!valid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A caller's format wins over the locale's pictures. The year-month and month-day pictures are
    // fixed and only their month names follow the locale.
    std::u16string picture;
    if (format)
        picture = format;
    else if (isTime)
        picture = l->timeFormat;
    else if (flags & DATE_LONGDATE)
        picture = l->longDate;
    else if (flags & DATE_YEARMONTH)
        picture = u"MMMM yyyy";
    else if (flags & DATE_MONTHDAY)
        picture = u"MMMM d";
    else
        picture = l->shortDate;
    return DeliverString(ExpandPicture(picture, st, *l, isTime, isTime ? flags : 0), out, cch);
}

}  // namespace

// The size query, the last error and the return value follow DeliverString, as for GetTimeFormatW:
// the count includes the terminator and 0 means failure.
int WINAPI GetDateFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCWSTR lpFormat,
                          LPWSTR lpDateStr, int cchDate) {
    return FormatDateOrTime(Locale, dwFlags, lpDate, lpFormat, lpDateStr, cchDate, false);
}

int WINAPI GetTimeFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCWSTR lpFormat,
                          LPWSTR lpTimeStr, int cchTime) {
    return FormatDateOrTime(Locale, dwFlags, lpTime, lpFormat, lpTimeStr, cchTime, true);
}

int WINAPI GetDateFormatEx(LPCWSTR lpLocaleName, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCWSTR lpFormat,
                           LPWSTR lpDateStr, int cchDate, LPCWSTR lpCalendar) {
    // Turns the name into an LCID and reuses the LCID version. A neutral name such as "de" is
    // formatted with the language's first row, de-DE.
    LCID lcid = LocaleNameToLCID(lpLocaleName, LOCALE_ALLOW_NEUTRAL_NAMES);
    if (lcid == 0) return 0;
    return GetDateFormatW(lcid, dwFlags, lpDate, lpFormat, lpDateStr, cchDate);
}

int WINAPI GetTimeFormatEx(LPCWSTR lpLocaleName, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCWSTR lpFormat,
                           LPWSTR lpTimeStr, int cchTime) {
    // The same name rules as for dates: null selects the user's locale, and an unknown name
    // returns 0 with the last error already set by LocaleNameToLCID.
    LCID lcid = LocaleNameToLCID(lpLocaleName, LOCALE_ALLOW_NEUTRAL_NAMES);
    if (lcid == 0) return 0;
    return GetTimeFormatW(lcid, dwFlags, lpTime, lpFormat, lpTimeStr, cchTime);
}
