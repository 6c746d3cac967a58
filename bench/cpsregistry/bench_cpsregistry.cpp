// The registry key handler on one key of 10,000 values of mixed types (strings, expandable
// strings, binary, 32- and 64-bit integers, multi-strings, none). Export: the handler's read of
// the key into the group's data file and its save, against the floor of enumerating the same
// values with RegEnumValueW and saving an equal document with raw libxml2. Import: the handler's
// load of that data file and its writing of the key, against the mirror floor (the same file
// parsed by raw libxml2, each entry's name, type and data taken from the tree and written with
// RegSetValueExW), and beside it the writes alone (the values prepared before the clock). Fresh
// processes, several rounds rotating which side runs first; min/median/max, the ratios and the
// host's load printed (goal: at most 2x against each verb's floor).
// Keys: the import of one group whose key holds 5,000 sub-keys of one value each (the types in
// turn), against RegCreateKeyExW + RegSetValueExW of the same keys into the same hive, and beside
// it the same import with every log line passing and written at once (as a command-line run,
// the service's start-up and the engine's tests have the log). Each side also runs once counting
// its host calls (a fault plan that fails nothing), printed per key.
// Usage: bench_cpsregistry [--rounds R] [--warmup W] [--values N] [--keys K] [--dir D]
//                          [--only export|import|keys]
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/cps_bench_user.h"
#include "../common/store_to_local.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/faultplan.h"
#include "core/kernel.h"
#include "Common/CallSwitches.h"
#include "Common/Log.h"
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

std::u16string Utf16(const std::string& s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned cp = c;
        size_t n = 1;
        if (c >= 0xF0) cp = c & 0x07, n = 4;
        else if (c >= 0xE0) cp = c & 0x0F, n = 3;
        else if (c >= 0xC0) cp = c & 0x1F, n = 2;
        for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "06,0a,ff" as bytes; false for anything else.
bool UnHex(const std::string& text, std::vector<BYTE>* out) {
    out->clear();
    if (text.empty()) return true;
    if ((text.size() + 1) % 3) return false;
    out->reserve((text.size() + 1) / 3);
    for (size_t i = 0; i < text.size(); i += 3) {
        const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0 || (i + 2 < text.size() && text[i + 2] != ',')) return false;
        out->push_back(static_cast<BYTE>(hi * 16 + lo));
    }
    return true;
}

// The floor of the import, the export floor's mirror: the data file read by the host and parsed
// by libxml2 (whitespace between elements dropped, as the DOM facade drops it), each Value's
// name, data and type taken from the tree, converted by its type and written with
// RegSetValueExW into one open key.
DWORD FloorImport(HKEY hRoot, const std::string& hostFile) {
    std::ifstream in(hostFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    xmlDocPtr doc = text.empty() ? nullptr
                                 : xmlReadMemory(text.data(), static_cast<int>(text.size()), hostFile.c_str(),
                                                 nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (!doc) {
        std::fprintf(stderr, "floor: cannot load %s\n", hostFile.c_str());
        return ERROR_FILE_NOT_FOUND;
    }
    HKEY hKey = nullptr;
    DWORD rc = RegCreateKeyExW(hRoot, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey, nullptr);
    std::vector<xmlNodePtr> stack{xmlDocGetRootElement(doc)};
    std::vector<BYTE> bytes;
    while (rc == ERROR_SUCCESS && !stack.empty()) {
        xmlNodePtr n = stack.back();
        stack.pop_back();
        const bool isValue = n && std::strcmp(reinterpret_cast<const char*>(n->name), "Value") == 0;
        for (xmlNodePtr c = n ? n->children : nullptr; c && !isValue; c = c->next)
            if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
        if (!isValue) continue;
        std::string name, data, type;
        for (xmlNodePtr c = n->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            xmlChar* t = xmlNodeGetContent(c);
            std::string content = t ? reinterpret_cast<const char*>(t) : "";
            xmlFree(t);
            const char* tag = reinterpret_cast<const char*>(c->name);
            if (!std::strcmp(tag, "Name")) name = std::move(content);
            else if (!std::strcmp(tag, "Data")) data = std::move(content);
            else if (!std::strcmp(tag, "Type")) type = std::move(content);
        }
        DWORD regType = REG_NONE;
        if (type == "String" || type == "ExpandableString") {
            regType = type == "String" ? REG_SZ : REG_EXPAND_SZ;
            std::u16string u = Utf16(data);
            u += u'\0';
            const auto* p = reinterpret_cast<const BYTE*>(u.data());
            bytes.assign(p, p + u.size() * 2);
        } else if (type == "Integer") {
            regType = REG_DWORD;
            const DWORD v = static_cast<DWORD>(std::strtoul(data.c_str(), nullptr, 10));
            bytes.assign(reinterpret_cast<const BYTE*>(&v), reinterpret_cast<const BYTE*>(&v) + 4);
        } else if (type == "LargeInteger") {
            regType = REG_QWORD;
            const ULONGLONG v = std::strtoull(data.c_str(), nullptr, 10);
            bytes.assign(reinterpret_cast<const BYTE*>(&v), reinterpret_cast<const BYTE*>(&v) + 8);
        } else {
            regType = type == "Binary" ? REG_BINARY : type == "MultilineString" ? REG_MULTI_SZ : REG_NONE;
            if (!UnHex(data, &bytes)) rc = ERROR_INVALID_DATA;
        }
        const std::u16string uName = Utf16(name);
        if (rc == ERROR_SUCCESS)
            rc = RegSetValueExW(hKey, uName.c_str(), 0, regType, bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    if (hKey) RegCloseKey(hKey);
    xmlFreeDoc(doc);
    return rc;
}

// The name of sub-key i of the keys shape.
std::u16string SubKeyName(int i) {
    const std::string n = std::to_string(i);
    return u"Key" + std::u16string(n.begin(), n.end());
}

// "make": the key with its values, or with `count` sub-keys of one value each for the "keys"
// shape (untimed, once). "export", "floor-export", "import", "import-logged" (every log line
// passing and written at once), "floor-import" (parse and writes), "floor-writes" (the writes
// alone): one timed run each. "count-" before a mode counts the host calls of its timed part.
int Child(std::string mode, const std::string& root, int nValues, const std::string& shape) {
    const bool keys = shape == "keys";
    std::shared_ptr<kav::core::CFaultPlan> counter;
    if (mode.rfind("count-", 0) == 0) {
        mode = mode.substr(6);
        counter = std::make_shared<kav::core::CFaultPlan>();
    }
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
        auto* pHandler =
            new CCPSRegistryKeyProperties(CPS_TYPE_REGISTRY_KEY, pObject, kKey, 0, 0, keys ? 1 : 0);
        AddCurrentPlatformProperties(pObject, pHandler);
        if (mode == "make") {
            HKEY hKey = nullptr;
            RegCreateKeyExW(hExport, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr);
            for (int i = 0; i < nValues; ++i) {
                std::u16string name;
                DWORD type = 0;
                std::vector<BYTE> data;
                MakeValue(i, &name, &type, &data);
                HKEY hTarget = hKey;
                if (keys && RegCreateKeyExW(hKey, SubKeyName(i).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                            nullptr, &hTarget, nullptr))
                    Die("RegCreateKeyExW", root);
                if (RegSetValueExW(hTarget, name.c_str(), 0, type, data.data(),
                                   static_cast<DWORD>(data.size())))
                    Die("RegSetValueExW", root);
                if (hTarget != hKey) RegCloseKey(hTarget);
            }
            RegCloseKey(hKey);
            // The group holds data: the export is not a first migration.
            CreateDirectoryW(TEXT("C:\\CPS"), nullptr);
            CreateDirectoryW(kGroupFolder, nullptr);
            CreateDirectoryW(kGroupFolder + TEXT("\\keep"), nullptr);
        } else {
            // What each side writes is removed before its clock starts.
            const bool writes = mode == "import" || mode == "import-logged" || mode == "floor-import" ||
                                mode == "floor-writes";
            if (writes) DeleteRegKey(hImport, kKey, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
            // A first export makes the group's data file; "re-export" replaces the object in it.
            if (mode == "export") DeleteFileW(kGroupFolder + TEXT("\\Data.xml"));
            std::vector<std::u16string> names, keyNames;
            std::vector<DWORD> types;
            std::vector<std::vector<BYTE>> datas;
            if (mode == "floor-writes") {
                for (int i = 0; i < nValues; ++i) {
                    names.emplace_back(), types.push_back(0), datas.emplace_back();
                    MakeValue(i, &names.back(), &types.back(), &datas.back());
                    if (keys) keyNames.push_back(std::u16string(kKey) + u"\\" + SubKeyName(i));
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
            std::string hostData = root + "/drives/C/CPS/";
            hostData += Utf8(kGroupGUID.GetString(), kGroupGUID.GetLength()) + "/Data.xml";
            // The log as a command-line run and the service's start-up have it: every line
            // passes and is written and flushed at once (the flush switch is on from the start).
            if (mode == "import-logged") g_bReadingConfiguration = 1;
            if (counter) machine->InstallFaults(counter);
            const double c0 = kav::bench::CpuSeconds();
            auto t0 = Clock::now();
            DWORD result = 0;
            if (mode == "export" || mode == "re-export") {
                result = pHandler->DoLogOff(static_cast<ICpsHandlerUser&>(exporter));
                if (result == ERROR_SUCCESS) result = exportData.SaveIfRequired();
            } else if (mode == "floor-export") {
                result = FloorExport(hExport, hostFloor);
            } else if (mode == "import" || mode == "import-logged") {
                result = pHandler->DoLogon(static_cast<ICpsHandlerUser&>(importer));
            } else if (mode == "floor-import") {
                result = FloorImport(hImport, hostData);
            } else if (keys) {
                for (size_t i = 0; result == ERROR_SUCCESS && i < names.size(); ++i) {
                    HKEY hKey = nullptr;
                    result = RegCreateKeyExW(hImport, keyNames[i].c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                             nullptr, &hKey, nullptr);
                    if (result == ERROR_SUCCESS)
                        result = RegSetValueExW(hKey, names[i].c_str(), 0, types[i], datas[i].data(),
                                                static_cast<DWORD>(datas[i].size()));
                    if (hKey) RegCloseKey(hKey);
                }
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
            g_bReadingConfiguration = 0;
            if (counter) {
                uint64_t calls = 0;
                for (int op = 0; op < static_cast<int>(kav::core::HostOp::Count); ++op)
                    calls += counter->Count(static_cast<kav::core::HostOp>(op));
                std::printf("hostcalls %llu\nsyncs %llu\n", static_cast<unsigned long long>(calls),
                            static_cast<unsigned long long>(counter->Count(kav::core::HostOp::Sync)));
            }
            if (result != ERROR_SUCCESS) {
                std::fprintf(stderr, "%s: %lu\n", mode.c_str(), static_cast<unsigned long>(result));
                rc = 1;
            }
            if (writes) {
                DWORD nWritten = 0;
                HKEY hKey = nullptr;
                if (RegOpenKeyExW(hImport, kKey, 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
                    RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, keys ? &nWritten : nullptr, nullptr,
                                     nullptr, keys ? nullptr : &nWritten, nullptr, nullptr, nullptr, nullptr);
                    RegCloseKey(hKey);
                }
                if (nWritten != static_cast<DWORD>(nValues)) {
                    std::fprintf(stderr, "%s wrote %lu %s\n", mode.c_str(),
                                 static_cast<unsigned long>(nWritten), keys ? "keys" : "values");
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

// The child's output, for the fields Run does not read.
std::string Capture(const std::vector<std::string>& args) {
    std::string command;
    for (const auto& a : args) command += "'" + a + "' ";
    FILE* p = popen(command.c_str(), "r");
    if (!p) Die("popen", args[0]);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (pclose(p) != 0) Die("child", args[2]);
    return out;
}

double Field(const std::string& out, const std::string& name) {
    const size_t at = out.find(name);
    return at == std::string::npos ? -1 : std::atof(out.c_str() + at + name.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::string(argv[1]) == "--child")
        return Child(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    const std::string self = fs::canonical("/proc/self/exe").string();
    size_t rounds = 5, warmup = 1;
    int nValues = 10000, nKeys = 5000;
    std::string only;  // "export", "import" or "keys": that row alone
    fs::path dir = fs::temp_directory_path() / ("kav-bench-cpsregistry-" + std::to_string(getpid()));
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--dir") dir = argv[i + 1];
        if (a == "--rounds") rounds = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        if (a == "--warmup") warmup = std::strtoul(argv[i + 1], nullptr, 10);
        if (a == "--values") nValues = std::max(1, std::atoi(argv[i + 1]));
        if (a == "--keys") nKeys = std::max(1, std::atoi(argv[i + 1]));
        if (a == "--only") only = argv[i + 1];
    }
    RemoveTree(dir.string());
    // The values rows on one machine, the keys row on another.
    for (const char* pc : {"PC1", "PC2"}) {
        fs::create_directories(dir / pc);
        std::ofstream((dir / pc / "machine.ini").string()) << "[machine]\nComputerName=BENCH\n";
    }
    if (only != "keys")
        Run({self, "--child", "make", (dir / "PC1").string(), std::to_string(nValues), "values"});
    if (only.empty() || only == "keys")
        Run({self, "--child", "make", (dir / "PC2").string(), std::to_string(nKeys), "keys"});
    std::printf(
        "key: %d values of 7 types in turn; keys: %d sub-keys of one value each; %zu rounds after %zu "
        "warm-up, fresh processes\n",
        nValues, nKeys, rounds, warmup);
    for (const char* verb : {"export", "import", "keys"}) {
        if (!only.empty() && only != verb) continue;
        const std::string mine = verb;
        const bool keys = mine == "keys";
        const std::string shape = keys ? "keys" : "values";
        const std::string root = (dir / (keys ? "PC2" : "PC1")).string();
        const std::string count = std::to_string(keys ? nKeys : nValues);
        // The sides, the handler first, then the goal's floor; the import also times the writes
        // alone, the floor this bench used before the mirror of the export's. The keys row's floor
        // is the writes alone.
        std::vector<std::string> sides{mine, "floor-" + mine};
        if (mine == "import") sides.push_back("floor-writes");
        if (keys) sides = {"import", "floor-writes"};
        const size_t n = sides.size();
        std::vector<Stats> wall(n), cpu(n), ratio(n), cpuRatio(n);
        Stats load;
        // The import reads what an export wrote.
        if (mine != "export") Run({self, "--child", "export", root, count, shape});
        if (keys) {
            // Host calls per key, counted once per side; the import with the log of a
            // command-line run once more, counted and timed (a flushed line per new key).
            for (const std::string side : {"import", "floor-writes", "import-logged"}) {
                const std::string out = Capture({self, "--child", "count-" + side, root, count, shape});
                const double calls = Field(out, "hostcalls "), syncs = Field(out, "syncs ");
                std::printf("  keys %s: %.2f host calls per key, %.4f syncs per key\n", side.c_str(),
                            calls / nKeys, syncs / nKeys);
            }
            const double l0 = kav::bench::LoadAverage();
            const auto logged = Run({self, "--child", "import-logged", root, count, shape});
            std::printf("  keys import-logged: %.3fs (cpu %.3fs), load %.1f\n", logged.seconds, logged.cpu,
                        (l0 + kav::bench::LoadAverage()) / 2);
        }
        for (size_t r = 0; r < warmup + rounds; ++r) {
            const double l0 = kav::bench::LoadAverage();
            std::vector<kav::bench::RunResult> res(n);
            for (size_t k = 0; k < n; ++k) {
                const size_t side = (r + k) % n;  // each side runs first in turn
                res[side] = Run({self, "--child", sides[side], root, count, shape});
            }
            const double l = (l0 + kav::bench::LoadAverage()) / 2;
            std::printf("  %s %s %zu (%s first): handler %.3fs (cpu %.3fs)", verb, r < warmup ? "warm-up" : "round",
                        r < warmup ? r + 1 : r - warmup + 1, sides[r % n].c_str(), res[0].seconds, res[0].cpu);
            for (size_t k = 1; k < n; ++k)
                std::printf(", %s %.3fs (cpu %.3fs) ratio %.3fx (cpu %.3fx)", sides[k].c_str(), res[k].seconds,
                            res[k].cpu, res[0].seconds / res[k].seconds, res[0].cpu / res[k].cpu);
            std::printf(", load %.1f\n", l);
            std::fflush(stdout);
            if (r < warmup) continue;
            load.Add(l);
            for (size_t k = 0; k < n; ++k) {
                wall[k].Add(res[k].seconds), cpu[k].Add(res[k].cpu);
                if (k) ratio[k].Add(res[0].seconds / res[k].seconds), cpuRatio[k].Add(res[0].cpu / res[k].cpu);
            }
        }
        std::printf("registry %s %s\n  handler %s\n  cpu: handler %s\n", keys ? "keys" : "key",
                    keys ? "import" : verb, wall[0].Text("s").c_str(), cpu[0].Text("s").c_str());
        for (size_t k = 1; k < n; ++k) {
            const char* what = keys     ? "(RegCreateKeyExW + RegSetValueExW)"
                               : k == 1 ? "(goal <= 2x)"
                                        : "(the writes alone, beside the goal's floor)";
            std::printf("  %s %s\n  cpu: %s %s\n  ratio against %s %s  %s\n  cpu: ratio against %s %s\n",
                        sides[k].c_str(), wall[k].Text("s").c_str(), sides[k].c_str(), cpu[k].Text("s").c_str(),
                        sides[k].c_str(), ratio[k].Text("x").c_str(), what, sides[k].c_str(),
                        cpuRatio[k].Text("x").c_str());
        }
        std::printf("  load    %s\n", load.Text("").c_str());
    }
    RemoveTree(dir.string());
    return 0;
}
