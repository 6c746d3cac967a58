// The read pass under way on the calling thread: the settings it is filling. The thread's own
// reads of the settings see that set (the pass's cross-rules, its log lines, the streaming rows it
// asks for); every other thread keeps the published set until the pass publishes the new one.
#pragma once

#include <memory>

#include "Configuration/KavSettings.h"

class KavConfig;

class KavReadPass {
public:
    // Starts filling a copy of `current` on this thread; the destructor ends it.
    KavReadPass(const KavConfig* pConfig, const KavSettings& current);
    ~KavReadPass();
    KavReadPass(const KavReadPass&) = delete;
    KavReadPass& operator=(const KavReadPass&) = delete;

    // The pass of this thread for this settings object, or null.
    static KavReadPass* Current(const KavConfig* pConfig);
    std::shared_ptr<const KavSettings> Settings() const { return m_pSettings; }
    KavSettings& Filling() { return *m_pSettings; }

private:
    const KavConfig* m_pConfig;
    std::shared_ptr<KavSettings> m_pSettings;
    KavReadPass* m_pOuter;
};
