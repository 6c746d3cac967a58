// The registry key handler on one key of 10,000 values of mixed types (strings, expandable
// strings, binary, 32- and 64-bit integers, multi-strings, none). Export: the handler's read of
// the key into the group's data file and its save, against the floor of enumerating the same
// values with RegEnumValueW and saving an equal document with raw libxml2. Import: the handler's
// load of that data file and its writing of the key, against writing the same values with
// RegSetValueExW into one open key. Fresh processes, several rounds alternating which side runs
// first; min/median/max, the ratios and the host's load printed (goal: at most 2x each).
// Usage: bench_cpsregistry [--rounds R] [--warmup W] [--values N] [--dir D]
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/cps_bench_user.h"
#include "../common/store_to_local.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "Common/CallSwitches.h"
#include "Common/RegistryValues.h"
#include "Configuration/KavConfig.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsRegistryHandlers.h"
#include "CpsEngine/CpsStoreDataObj.h"

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::Die;
using kav::bench::RemoveTree;
using kav::bench::Run;
using kav::bench::Seconds;
using kav::bench::Stats;

const CString kGroupGUID = TEXT("{0C1D2E3F-0000-4000-8000-0000000000C1}");
const CString kGroupFolder = TEXT("C:\\CPS\\") + kGroupGUID;
const CString kObjectGUID = TEXT("{0C1D2E3F-0000-4000-8000-0000000000C2}");
constexpr LPCWSTR kExportRoot = TEXT("Software\\BenchA");
constexpr LPCWSTR kImportRoot = TEXT("Software\\BenchB");
constexpr LPCWSTR kKey = TEXT("Settings");

std::vector<BYTE> U16Bytes(const std::u16string& s) {
    const auto* p = reinterpret_cast<const BYTE*>(s.data());
    return std::vector<BYTE>(p, p + s.size() * 2);
}

// The value i of the key: the types in turn.
void MakeValue(int i, std::u16string* pName, DWORD* pType, std::vector<BYTE>* pData) {
    const std::string n = std::to_string(i);
    *pName = u"Value" + std::u16string(n.begin(), n.end());
    switch (i % 7) {
        case 0:
            *pType = REG_SZ;
            *pData = U16Bytes(u"Some setting text " + std::u16string(n.begin(), n.end()) + u'\0');
            break;
        case 1:
            *pType = REG_DWORD;
            pData->assign(reinterpret_cast<const BYTE*>(&i), reinterpret_cast<const BYTE*>(&i) + 4);
            break;
        case 2:
            *pType = REG_BINARY;
            pData->resize(24);
            for (size_t b = 0; b < pData->size(); ++b) (*pData)[b] = static_cast<BYTE>(i * 31 + b);
            break;
        case 3: {
            *pType = REG_QWORD;
            const ULONGLONG q = 0x1234567800000000ull + static_cast<ULONGLONG>(i);
            pData->assign(reinterpret_cast<const BYTE*>(&q), reinterpret_cast<const BYTE*>(&q) + 8);
            break;
        }
        case 4:
            *pType = REG_MULTI_SZ;
            *pData = U16Bytes(std::u16string(u"first\0second\0\0", 14));
            break;
        case 5:
            *pType = REG_EXPAND_SZ;
            *pData = U16Bytes(u"%USERPROFILE%\\Documents\\" + std::u16string(n.begin(), n.end()) + u'\0');
            break;
        default:
            *pType = REG_NONE;
            pData->assign(8, static_cast<BYTE>(i));
            break;
    }
}

std::string Utf8(const WCHAR* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned c = p[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) c = 0x10000 + ((c - 0xD800) << 10) + (p[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6)), out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12)), out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18)), out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)), out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Hex(const BYTE* p, DWORD n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 3);
    for (DWORD i = 0; i < n; ++i) {
        if (i) out += ',';
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// The floor of the export: the values enumerated and an equal document saved with libxml2.
DWORD FloorExport(HKEY hRoot, const std::string& hostFile) {
    HKEY hKey = nullptr;
    DWORD rc = RegOpenKeyExW(hRoot, kKey, 0, KEY_READ, &hKey);
    if (rc) return rc;
    DWORD nValues = 0, cchName = 0, cbData = 0;
    rc = RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nValues, &cchName,
                          &cbData, nullptr, nullptr);
    if (rc) return rc;
    std::vector<WCHAR> name(cchName + 1);
    std::vector<BYTE> data(cbData + 2);
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "Group");
    xmlDocSetRootElement(doc, root);
    xmlNodePtr object = xmlNewChild(root, nullptr, BAD_CAST "Object", nullptr);
    xmlNewProp(object, BAD_CAST "Guid",
               BAD_CAST Utf8(kObjectGUID.GetString(), kObjectGUID.GetLength()).c_str());
    xmlNodePtr key = xmlNewChild(object, nullptr, BAD_CAST "Key", nullptr);
    xmlNewTextChild(key, nullptr, BAD_CAST "Name", BAD_CAST "Settings");
    for (DWORD i = 0; i < nValues && rc == ERROR_SUCCESS; ++i) {
        DWORD cch = static_cast<DWORD>(name.size()), cb = cbData, type = 0;
        rc = RegEnumValueW(hKey, i, name.data(), &cch, nullptr, &type, data.data(), &cb);
        if (rc) break;
        std::string text, word;
        char number[32];
        switch (type) {
            case REG_SZ:
            case REG_EXPAND_SZ: {
                const WCHAR* p = reinterpret_cast<const WCHAR*>(data.data());
                size_t n = 0;
                while (n < cb / 2 && p[n]) ++n;
                text = Utf8(p, n);
                word = type == REG_SZ ? "String" : "ExpandableString";
                break;
            }
            case REG_DWORD:
                std::snprintf(number, sizeof number, "%u", *reinterpret_cast<const unsigned*>(data.data()));
                text = number, word = "Integer";
                break;
            case REG_QWORD:
                std::snprintf(number, sizeof number, "%llu",
                              *reinterpret_cast<const unsigned long long*>(data.data()));
                text = number, word = "LargeInteger";
                break;
            default:
                text = Hex(data.data(), cb);
                word = type == REG_BINARY ? "Binary" : type == REG_MULTI_SZ ? "MultilineString" : "None";
        }
        xmlNodePtr value = xmlNewChild(key, nullptr, BAD_CAST "Value", nullptr);
        xmlNewTextChild(value, nullptr, BAD_CAST "Name", BAD_CAST Utf8(name.data(), cch).c_str());
        xmlNewTextChild(value, nullptr, BAD_CAST "Data", BAD_CAST text.c_str());
        xmlNewTextChild(value, nullptr, BAD_CAST "Type", BAD_CAST word.c_str());
    }
    RegCloseKey(hKey);
    if (rc == ERROR_SUCCESS && xmlSaveFormatFileEnc(hostFile.c_str(), doc, "UTF-8", 1) < 0)
        rc = ERROR_WRITE_FAULT;
    xmlFreeDoc(doc);
    return rc;
}

// "make": the key with its values (untimed, once). "export", "floor-export", "import",
// "floor-import": one timed run each.
int Child(const std::string& mode, const std::string& root, int nValues) {
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) Die("boot", root);
    int rc = 0;
    {
        kav::core::CThreadScope scope(machine->SystemProcess());
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) Die("CoInitializeEx", root);
        HKEY hExport = nullptr, hImport = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kExportRoot, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hExport,
                        nullptr);
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kImportRoot, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hImport,
                        nullptr);
        CCPSCompartment group(TEXT("Bench"), kGroupGUID, TEXT("C:\\Defs\\b.xml"));
        auto* pObject = new CCPSObject(TEXT("Settings"), kObjectGUID, &group);
        group.AddCPSObject(pObject);
        auto* pHandler = new CCPSRegistryKeyProperties(CPS_TYPE_REGISTRY_KEY, pObject, kKey, 0, 0, 0);
        AddCurrentPlatformProperties(pObject, pHandler);
        if (mode == "make") {
            HKEY hKey = nullptr;
            RegCreateKeyExW(hExport, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr);
            for (int i = 0; i < nValues; ++i) {
                std::u16string name;
                DWORD type = 0;
                std::vector<BYTE> data;
                MakeValue(i, &name, &type, &data);
                if (RegSetValueExW(hKey, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())))
                    Die("RegSetValueExW", root);
            }
            RegCloseKey(hKey);
            // The group holds data: the export is not a first migration.
            CreateDirectoryW(TEXT("C:\\CPS"), nullptr);
            CreateDirectoryW(kGroupFolder, nullptr);
            CreateDirectoryW(kGroupFolder + TEXT("\\keep"), nullptr);
        } else {
            // What each side writes is removed before its clock starts.
            if (mode == "import" || mode == "floor-import")
                DeleteRegKey(hImport, kKey, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
            // A first export makes the group's data file; "re-export" replaces the object in it.
            if (mode == "export") DeleteFileW(kGroupFolder + TEXT("\\Data.xml"));
            std::vector<std::u16string> names;
            std::vector<DWORD> types;
            std::vector<std::vector<BYTE>> datas;
            if (mode == "floor-import") {
                for (int i = 0; i < nValues; ++i) {
                    names.emplace_back(), types.push_back(0), datas.emplace_back();
                    MakeValue(i, &names.back(), &types.back(), &datas.back());
                }
            }
            CPSStoreDataObj exportData, importData;
            kav::bench::CBenchCpsUser exporter, importer;
            for (kav::bench::CBenchCpsUser* pUser : {&exporter, &importer}) {
                pUser->m_sProfile = TEXT("C:\\Users\\alice");
                pUser->m_sStore = TEXT("C:\\CPS");
            }
            exporter.m_hKey = hExport;
            exporter.m_pStoreData = &exportData;
            importer.m_hKey = hImport;
            importer.m_pStoreData = &importData;
            const std::string hostFloor = root + "/drives/C/CPS/floor.xml";
            const double c0 = kav::bench::CpuSeconds();
            auto t0 = Clock::now();
            DWORD result = 0;
            if (mode == "export" || mode == "re-export") {
                result = pHandler->DoLogOff(static_cast<ICpsHandlerUser&>(exporter));
                if (result == ERROR_SUCCESS) result = exportData.SaveIfRequired();
            } else if (mode == "floor-export") {
                result = FloorExport(hExport, hostFloor);
            } else if (mode == "import") {
                result = pHandler->DoLogon(static_cast<ICpsHandlerUser&>(importer));
            } else {
                HKEY hKey = nullptr;
                result =
                    RegCreateKeyExW(hImport, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey, nullptr);
                for (size_t i = 0; result == ERROR_SUCCESS && i < names.size(); ++i)
                    result = RegSetValueExW(hKey, names[i].c_str(), 0, types[i], datas[i].data(),
                                            static_cast<DWORD>(datas[i].size()));
                if (hKey) RegCloseKey(hKey);
            }
            const double s = Seconds(t0, Clock::now());
            const double cpu = kav::bench::CpuSeconds() - c0;
            if (result != ERROR_SUCCESS) {
                std::fprintf(stderr, "%s: %lu\n", mode.c_str(), static_cast<unsigned long>(result));
                rc = 1;
            }
            if (mode == "import") {
                DWORD nWritten = 0;
                HKEY hKey = nullptr;
                if (RegOpenKeyExW(hImport, kKey, 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
                    RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nWritten,
                                     nullptr, nullptr, nullptr, nullptr);
                    RegCloseKey(hKey);
                }
                if (nWritten != static_cast<DWORD>(nValues)) {
                    std::fprintf(stderr, "import wrote %lu values\n", static_cast<unsigned long>(nWritten));
                    rc = 1;
                }
            }
            std::printf("seconds %.6f\ncpu %.6f\n", s, cpu);
            exportData.Discard();
            importData.Discard();
        }
        RegCloseKey(hExport);
        RegCloseKey(hImport);
        CoUninitialize();
        KavConfig::ReleaseInstance();
    }
    kav::ShutdownMachine(machine);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3], std::atoi(argv[4]));
    const std::string self = fs::canonical("/proc/self/exe").string();
    size_t rounds = 5, warmup = 1;
    int nValues = 10000;
    fs::path dir = fs::temp_directory_path() / ("kav-bench-cpsregistry-" + std::to_string(getpid()));
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--dir") dir = argv[i + 1];
        if (a == "--rounds") rounds = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        if (a == "--warmup") warmup = std::strtoul(argv[i + 1], nullptr, 10);
        if (a == "--values") nValues = std::max(1, std::atoi(argv[i + 1]));
    }
    RemoveTree(dir.string());
    const std::string root = (dir / "PC1").string();
    fs::create_directories(root);
    std::ofstream(root + "/machine.ini") << "[machine]\nComputerName=BENCH\n";
    const std::string count = std::to_string(nValues);
    Run({self, "--child", "make", root, count});
    std::printf("key: %d values of 7 types in turn; %zu rounds after %zu warm-up, fresh processes\n", nValues,
                rounds, warmup);
    for (const char* verb : {"export", "import"}) {
        const std::string mine = verb, floor = std::string("floor-") + verb;
        Stats tMine, tFloor, ratio, cMine, cFloor, cRatio, load;
        // The import reads what an export wrote.
        if (mine == "import") Run({self, "--child", "export", root, count});
        for (size_t r = 0; r < warmup + rounds; ++r) {
            const double l0 = kav::bench::LoadAverage();
            kav::bench::RunResult ra, rb;
            if (r % 2) {
                rb = Run({self, "--child", floor, root, count});
                ra = Run({self, "--child", mine, root, count});
            } else {
                ra = Run({self, "--child", mine, root, count});
                rb = Run({self, "--child", floor, root, count});
            }
            const double a = ra.seconds, b = rb.seconds;
            const double l = (l0 + kav::bench::LoadAverage()) / 2;
            std::printf(
                "  %s %s %zu: handler %.3fs (cpu %.3fs), floor %.3fs (cpu %.3fs), ratio %.3fx (cpu %.3fx), "
                "load %.1f\n",
                verb, r < warmup ? "warm-up" : "round", r < warmup ? r + 1 : r - warmup + 1, a, ra.cpu, b,
                rb.cpu, a / b, ra.cpu / rb.cpu, l);
            std::fflush(stdout);
            if (r < warmup) continue;
            tMine.Add(a), tFloor.Add(b), ratio.Add(a / b), load.Add(l);
            cMine.Add(ra.cpu), cFloor.Add(rb.cpu), cRatio.Add(ra.cpu / rb.cpu);
        }
        std::printf(
            "registry key %s\n  handler %s\n  floor   %s\n  ratio   %s  (goal <= 2x)\n  cpu: handler %s\n"
            "  cpu: floor   %s\n  cpu: ratio   %s\n  load    %s\n",
            verb, tMine.Text("s").c_str(), tFloor.Text("s").c_str(), ratio.Text("x").c_str(),
            cMine.Text("s").c_str(), cFloor.Text("s").c_str(), cRatio.Text("x").c_str(),
            load.Text("").c_str());
    }
    RemoveTree(dir.string());
    return 0;
}
