// Test machine for definition sets: the settings' installation folder with the built validation
// schema, a definitions folder named by CPSchemaPath, COM on the test thread, and a test handler
// that each item of a matching platform block builds, labelled with the item's text, so a test
// reads which block each object took.
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "../../Configuration/tests/config_fixture.h"
#include "CpsEngine/CpsSchema.h"
#include "CpsEngine/CpsXml.h"
#include "CpsEngine/SchemaMap.h"

// A handler that only remembers what built it.
class CTestCpsHandler : public CCPSPlatform {
public:
    CTestCpsHandler(int nType, CCPSObject* pOwner, const CString& sLabel) : m_sLabel(sLabel) {
        SetTypeAndOwner(nType, pOwner);
    }
    DWORD CheckConsistency(BOOL, BOOL) override { return ERROR_SUCCESS; }
    DWORD GetMonitoredObjects(CList<CCPSMonitoredObject>& list) override {
        CCPSMonitoredObject record;
        record.m_sName = m_sLabel;
        record.m_sObjectGUID = GetOwner()->GetObjectGUID();
        record.m_sCompartmentGUID = GetOwner()->GetCompartmentGUID();
        record.m_nType = GetType();
        list.AddTail(record);
        return ERROR_SUCCESS;
    }
    DWORD HandleEmptyCPSStore(CpsUserData*, const CString&) override { return ERROR_SUCCESS; }
    DWORD DoLogon(CpsUserData*) override { return ERROR_SUCCESS; }
    DWORD DoLogOff(CpsUserData*) override { return ERROR_SUCCESS; }

    CString m_sLabel;
};

// Items whose text is "FAIL" fail with 13, as a handler builder refusing its item would.
inline DWORD BuildTestHandler(CCPSSchema*, int nType, IXMLDOMElement* pItem, CCPSObject* pObject,
                              const CpsItemSwitches&) {
    CString sText;
    CpsNodeText(pItem, &sText);
    if (sText == TEXT("FAIL")) return ERROR_INVALID_DATA;
    return AddCurrentPlatformProperties(pObject, new CTestCpsHandler(nType, pObject, sText));
}

// "Group{Object=label,Object=-}" per group, "-" for an object without handler; groups sorted by
// name, as files list in the file system's order.
inline std::string CpsSummary(const CCPSSchema& set) {
    std::vector<std::string> groups;
    for (POSITION pos = set.m_lCompartments.GetHeadPosition(); pos;) {
        const CCPSCompartment* pGroup = set.m_lCompartments.GetNext(pos);
        std::string out = kav::testing::Narrow(pGroup->GetName().GetString()) + "{";
        bool first = true;
        for (POSITION o = pGroup->GetObjects().GetHeadPosition(); o;) {
            const CCPSObject* pObject = pGroup->GetObjects().GetNext(o);
            if (!first) out += ",";
            first = false;
            const auto* pHandler = static_cast<const CTestCpsHandler*>(pObject->GetHandler());
            out += kav::testing::Narrow(pObject->GetObjectName().GetString()) + "=" +
                   (pHandler ? kav::testing::Narrow(pHandler->m_sLabel.GetString()) : std::string("-"));
        }
        groups.push_back(out + "}");
    }
    std::sort(groups.begin(), groups.end());
    std::string all;
    for (const auto& g : groups) all += (all.empty() ? "" : " ") + g;
    return all;
}

inline std::string HostText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CpsTest : public ConfigTest {
protected:
    static constexpr const char16_t* kDefinitions = u"C:\\Defs";

    void SetUp() override {
        ConfigTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        m_pfnOldBuilder = SetCpsItemBuilder(BuildTestHandler);
        InstallSchema();
        ASSERT_TRUE(CreateDirectoryW(kDefinitions, nullptr));
        SetSchemaPath(kDefinitions);
    }
    void TearDown() override {
        {
            CSingleLock lock(&g_csSchemaMap, TRUE);
            g_oSchemaMap.RemoveAll();
        }
        SetCpsItemBuilder(m_pfnOldBuilder);
        CoUninitialize();
        ConfigTest::TearDown();
    }

    static CString InstalledSchema() {
        return KavConfig::GetInstance().GetInstallationDirectory() + TEXT("\\CPSValidationSchema.xsd");
    }
    void InstallSchema() { WriteTestFile(InstalledSchema(), HostText(KAV_CPS_SCHEMA).c_str()); }
    // CPSchemaPath through policy and a settings reading.
    void SetSchemaPath(const CString& sFolder) {
        PolicyString(TEXT("CPSchemaPath"), sFolder);
        ASSERT_EQ(KavConfig::GetInstance().Reload(), 0u);
    }
    static CString DefinitionFile(const char* name) { return CString(kDefinitions) + TEXT("\\") + CString(kav::testing::Wide(name).c_str()); }
    void WriteDefinition(const char* name, const std::string& text) { WriteTestFile(DefinitionFile(name), text.c_str()); }
    // A file's last-write time set outright, so a test does not depend on the clock's step.
    static void SetWriteTime(const CString& sPath, ULONGLONG nTime) {
        HANDLE h = CreateFileW(sPath, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILETIME t{static_cast<DWORD>(nTime), static_cast<DWORD>(nTime >> 32)};
        EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
        CloseHandle(h);
    }

    static std::string Summary(const CCPSSchema& set) { return CpsSummary(set); }

    PFN_CPS_ITEM_BUILDER m_pfnOldBuilder = nullptr;
};

// A definition file: root GUID, then the body.
inline std::string Definition(const std::string& guid, const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<GroupDefinitions GUID=\"" + guid + "\">\n" + body + "</GroupDefinitions>\n";
}

// One group of objects.
inline std::string Group(const std::string& name, const std::string& guid, const std::string& objects) {
    return "  <Group Name=\"" + name + "\" GUID=\"" + guid + "\">\n" + objects + "  </Group>\n";
}

// One object with one platform block per (attributes, label) pair, each carrying one registry
// value whose text is the label.
inline std::string Object(const std::string& name, const std::string& guid,
                          const std::vector<std::pair<std::string, std::string>>& blocks) {
    std::string out = "    <Object Name=\"" + name + "\" GUID=\"" + guid + "\">\n";
    for (const auto& [attributes, label] : blocks)
        out += "      <Platform " + attributes + "><RegValue><Key>" + label + "</Key></RegValue></Platform>\n";
    return out + "    </Object>\n";
}
