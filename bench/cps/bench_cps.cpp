// The definition-set cache: 50 definition files (4 groups of 5 objects each, every object with a
// platform block per Windows version and language, 1,000 objects in all) in one folder. Each round
// empties the cache, then two users of the folder take their set: the first loads it (parse,
// validation against the installed schema, matching), the second finds it (goal: at least 20x
// faster, and one load for both). A third user comes after a settings reading, so its lookup first
// compares the cached set with the folder's files. One process, the machine booted before the
// clock starts; min / median / max of each and the ratios.
// Usage: bench_cps [--rounds R] [--files N] [--dir D]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/RegistryValues.h"
#include "Configuration/KavConfig.h"
#include "Configuration/PolicyReaders.h"
#include "CpsEngine/SchemaMap.h"
#include "boot/boot.h"
#include "core/kernel.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A handler that does nothing: the bench times the definitions, not the items.
class CBenchHandler : public CCPSPlatform {
public:
    CBenchHandler(int nType, CCPSObject* pOwner) { SetTypeAndOwner(nType, pOwner); }
    DWORD CheckConsistency(BOOL, BOOL) override { return 0; }
    DWORD GetMonitoredObjects(CList<CCPSMonitoredObject>& list) override {
        CCPSMonitoredObject record;
        record.m_sObjectGUID = GetOwner()->GetObjectGUID();
        list.AddTail(record);
        return 0;
    }
    DWORD HandleEmptyCPSStore(CpsUserData*, const CString&) override { return 0; }
    DWORD DoLogon(CpsUserData*) override { return 0; }
    DWORD DoLogOff(CpsUserData*) override { return 0; }
};

DWORD BuildBenchHandler(CCPSSchema*, int nType, IXMLDOMElement*, CCPSObject* pObject, const CpsItemSwitches&) {
    return AddCurrentPlatformProperties(pObject, new CBenchHandler(nType, pObject));
}

std::string DefinitionFile(int file) {
    std::string text = "<?xml version=\"1.0\"?>\n<GroupDefinitions GUID=\"{F" + std::to_string(file) + "}\">\n";
    for (int g = 0; g < 4; ++g) {
        const std::string group = std::to_string(file) + "-" + std::to_string(g);
        text += "  <Group Name=\"Group " + group + "\" GUID=\"{G" + group + "}\">\n";
        for (int o = 0; o < 5; ++o) {
            const std::string object = group + "-" + std::to_string(o);
            text += "    <Object Name=\"Object " + object + "\" GUID=\"{O" + object + "}\">\n"
                    "      <Platform OSVersionNumber=\"6.1\" OSLanguage=\"de\"><RegValue><Key>Software\\App" +
                    object + "</Key><ValueName>Old</ValueName><Type>REG_SZ</Type></RegValue></Platform>\n"
                    "      <Platform OSVersionNumber=\"10.0|6.3\" OSLanguage=\"en|fr\"><RegValue><Key>Software\\App" +
                    object + "</Key><ValueName>Setting</ValueName><Type>REG_DWORD</Type></RegValue></Platform>\n"
                    "    </Object>\n";
        }
        text += "  </Group>\n";
    }
    return text + "</GroupDefinitions>\n";
}

struct Stats {
    double min, median, max;
};

Stats Of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 10, files = 50;
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--files")) files = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    }
    namespace fs = std::filesystem;
    const fs::path root = fs::path(dir) / ("kav_bench_cps_" + std::to_string(getpid()));
    fs::remove_all(root);
    const fs::path drive = root / "drives" / "C";
    fs::create_directories(drive / "Kav");
    fs::create_directories(drive / "Defs");
    std::ofstream(root / "machine.ini") << "[machine]\nComputerName=BENCH\nClock=virtual\n";
    fs::copy_file(KAV_CPS_SCHEMA, drive / "Kav" / "CPSValidationSchema.xsd");
    for (int f = 0; f < files; ++f) std::ofstream(drive / "Defs" / ("defs" + std::to_string(f) + ".xml")) << DefinitionFile(f);

    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) {
        std::fprintf(stderr, "bench_cps: boot failed (%lu)\n", static_cast<unsigned long>(err));
        return 1;
    }
    int rc = 0;
    {
        kav::core::CThreadScope scope(machine->CreateProcessObject(kav::core::ProcessParams{u"C:\\bench.exe"}));
        KavConfig& config = KavConfig::GetInstance();
        config.SetInstallationDirectory(u"C:\\Kav");
        SetRegStringData(HKEY_LOCAL_MACHINE, g_szPolicyKey, u"CPSchemaPath", u"C:\\Defs", FALSE, FALSE);
        config.Reload();
        SetCpsItemBuilder(BuildBenchHandler);

        std::vector<double> first, second, afterReading;
        LONG loads = 0;
        INT_PTR groups = 0;
        for (int r = 0; r < rounds && rc == 0; ++r) {
            {
                CSingleLock lock(&g_csSchemaMap, TRUE);
                g_oSchemaMap.RemoveAll();
            }
            const LONG before = CSchemaMap::GetLoadCount();
            CPtr<CCPSSchema> user1, user2, user3;
            auto t0 = Clock::now();
            g_oSchemaMap.GetCurrentSchema(&user1);
            auto t1 = Clock::now();
            g_oSchemaMap.GetCurrentSchema(&user2);
            auto t2 = Clock::now();
            g_oSchemaMap.CheckForUpdatedSchemas();
            auto t3 = Clock::now();
            g_oSchemaMap.GetCurrentSchema(&user3);
            auto t4 = Clock::now();
            if (!user1 || user1.Get() != user2.Get() || user2.Get() != user3.Get()) {
                std::fprintf(stderr, "bench_cps: the users did not share one set\n");
                rc = 1;
            }
            loads = CSchemaMap::GetLoadCount() - before;
            groups = user1 ? user1->m_lCompartments.GetCount() : 0;
            first.push_back(Ms(t0, t1));
            second.push_back(Ms(t1, t2));
            afterReading.push_back(Ms(t3, t4));
        }
        const Stats a = Of(first), b = Of(second), c = Of(afterReading);
        std::printf("definition set: %d files, %ld groups, %d rounds; loads for three users: %ld\n", files,
                    static_cast<long>(groups), rounds, static_cast<long>(loads));
        std::printf("first user (load)             min %9.3f  median %9.3f  max %9.3f ms\n", a.min, a.median, a.max);
        std::printf("second user (cached)          min %9.3f  median %9.3f  max %9.3f ms\n", b.min, b.median, b.max);
        std::printf("user after a settings reading min %9.3f  median %9.3f  max %9.3f ms\n", c.min, c.median, c.max);
        std::printf("ratio first / second (median): %.0fx (goal >= 20x)\n", a.median / std::max(b.median, 1e-6));
        std::printf("ratio first / after reading (median): %.0fx\n", a.median / std::max(c.median, 1e-6));
        {
            CSingleLock lock(&g_csSchemaMap, TRUE);
            g_oSchemaMap.RemoveAll();
        }
        KavConfig::ReleaseInstance();
    }
    kav::ShutdownMachine(machine);
    machine.reset();
    fs::remove_all(root);
    return rc;
}
