// CKavConfigStrings: one exported settings row (section, key, value) of the effective settings.
#pragma once

#include "kavplatform.h"

class CKavConfigStrings {
public:
    CKavConfigStrings() = default;
    CKavConfigStrings(const CString& sSection, const CString& sKey, const CString& sValue)
        : m_sSection(sSection), m_sKey(sKey), m_sValue(sValue) {}
    CKavConfigStrings(const CString& sSection, const CString& sKey, LONG nValue)
        : m_sSection(sSection), m_sKey(sKey) {
        m_sValue.Format(TEXT("%d"), nValue);
    }

    CString m_sSection;
    CString m_sKey;
    CString m_sValue;
};
