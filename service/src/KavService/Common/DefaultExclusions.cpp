// The built-in exclusion rows; immutable, built once on first use.
#include "Common/DefaultExclusions.h"

BOOL DefaultExclusions::Lookup(const CString& sKey, CString& sPath) const {
    for (size_t i = 0; i < m_count; ++i) {
        if (sKey == m_rows[i].key) {
            sPath = m_rows[i].path;
            return TRUE;
        }
    }
    return FALSE;
}

const DefaultExclusions& GetDefaultRegistryExclusions() {
    static const DefaultExclusions::Row rows[] = {
        {TEXT("ExclusionDefaultRegistry01"), TEXT("Software\\Microsoft\\AppV\\Client\\Integration")},
        {TEXT("ExclusionDefaultRegistry02"), TEXT("Software\\Microsoft\\AppV\\Client\\Publishing")},
    };
    static const DefaultExclusions table(rows, ARRAYSIZE(rows));
    return table;
}

const DefaultExclusions& GetDefaultDirectoryExclusions() {
    static const DefaultExclusions::Row rows[] = {
        {TEXT("ExclusionDefaultDir01"), TEXT("!qvr_internetcache!")},
        {TEXT("ExclusionDefaultDir02"),
         TEXT("!qvr_localappdata!\\Google\\Chrome\\User Data\\Default\\Cache")},
        {TEXT("ExclusionDefaultDir03"),
         TEXT("!qvr_localappdata!\\Google\\Chrome\\User Data\\Default\\Cached Theme Images")},
        {TEXT("ExclusionDefaultDir04"),
         TEXT("!qvr_localappdata!\\Google\\Chrome\\User Data\\Default\\JumpListIcons")},
        {TEXT("ExclusionDefaultDir05"),
         TEXT("!qvr_localappdata!\\Google\\Chrome\\User Data\\Default\\JumpListIconsOld")},
        {TEXT("ExclusionDefaultDir06"), TEXT("!qvr_localappdata!\\GroupPolicy")},
        {TEXT("ExclusionDefaultDir07"), TEXT("!qvr_localappdata!\\Microsoft\\AppV")},
        {TEXT("ExclusionDefaultDir08"), TEXT("!qvr_localappdata!\\Microsoft\\Messenger")},
        {TEXT("ExclusionDefaultDir09"), TEXT("!qvr_localappdata!\\Microsoft\\Office\\15.0\\Lync\\Tracing")},
        {TEXT("ExclusionDefaultDir10"), TEXT("!qvr_localappdata!\\Microsoft\\OneNote")},
        {TEXT("ExclusionDefaultDir11"), TEXT("!qvr_localappdata!\\Microsoft\\Outlook")},
        {TEXT("ExclusionDefaultDir12"), TEXT("!qvr_localappdata!\\Microsoft\\Terminal Server Client")},
        {TEXT("ExclusionDefaultDir13"), TEXT("!qvr_localappdata!\\Microsoft\\UEV")},
        {TEXT("ExclusionDefaultDir14"), TEXT("!qvr_localappdata!\\Microsoft\\Windows Live")},
        {TEXT("ExclusionDefaultDir15"), TEXT("!qvr_localappdata!\\Microsoft\\Windows Live Contacts")},
        {TEXT("ExclusionDefaultDir16"),
         TEXT("!qvr_localappdata!\\Microsoft\\Windows\\Application Shortcuts")},
        {TEXT("ExclusionDefaultDir17"), TEXT("!qvr_localappdata!\\Microsoft\\Windows\\Burn")},
        {TEXT("ExclusionDefaultDir18"), TEXT("!qvr_localappdata!\\Microsoft\\Windows\\CD Burning")},
        {TEXT("ExclusionDefaultDir19"), TEXT("!qvr_localappdata!\\Microsoft\\Windows\\Notifications")},
        {TEXT("ExclusionDefaultDir20"), TEXT("!qvr_localappdata!\\Packages")},
        {TEXT("ExclusionDefaultDir21"), TEXT("!qvr_localappdata!\\Sun")},
        {TEXT("ExclusionDefaultDir22"), TEXT("!qvr_localappdata!\\Windows Live")},
        {TEXT("ExclusionDefaultDir23"), TEXT("!qvr_localsettings!\\Temp")},
        {TEXT("ExclusionDefaultDir24"), TEXT("!qvr_roamingappdata!\\Microsoft\\AppV\\Client\\Catalog")},
        {TEXT("ExclusionDefaultDir25"), TEXT("!qvr_roamingappdata!\\Sun\\Java\\Deployment\\cache")},
        {TEXT("ExclusionDefaultDir26"), TEXT("!qvr_roamingappdata!\\Sun\\Java\\Deployment\\log")},
        {TEXT("ExclusionDefaultDir27"), TEXT("!qvr_roamingappdata!\\Sun\\Java\\Deployment\\tmp")},
        {TEXT("ExclusionDefaultDir28"), TEXT("$Recycle.Bin")},
        {TEXT("ExclusionDefaultDir29"), TEXT("AppData\\LocalLow")},
        {TEXT("ExclusionDefaultDir30"), TEXT("Tracing")},
    };
    static const DefaultExclusions table(rows, ARRAYSIZE(rows));
    return table;
}
