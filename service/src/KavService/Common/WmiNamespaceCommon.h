// WmiNamespaceCommon: one WMI namespace connection on the calling thread: COM initialised,
// process COM security set, locator created, namespace connected, proxy security set. All of it
// is undone on release. Initialise, use and release on the same thread.
#pragma once

#include "kavplatform.h"

class WmiNamespaceCommon {
public:
    WmiNamespaceCommon() = default;
    ~WmiNamespaceCommon() { Uninitialise(); }
    WmiNamespaceCommon(const WmiNamespaceCommon&) = delete;
    WmiNamespaceCommon& operator=(const WmiNamespaceCommon&) = delete;

    // 1 when connected. *pbLocatorCreated tells "WMI unusable" (0) from "namespace unreachable" (1).
    int Initialise(const WCHAR* pszNamespace, int* pbLocatorCreated);
    void Uninitialise();

    IWbemLocator* m_pLocator = nullptr;
    IWbemServices* m_pServices = nullptr;
    BOOL m_bComInitialised = FALSE;
};
