// The registry item readers: a definition set loaded without a test builder builds the registry
// handlers with their parts, switches, exclusions and default blocks.
#include <string>

#include "CpsEngine/CpsRegistryHandlers.h"
#include "CpsEngine/tests/cps_fixture.h"

namespace {

using kav::testing::Narrow;

// Each test writes a definition file and loads it through Load, then fetches the built handlers by
// the position of their object in the file and compares their parts.
class RegistryReaderTest : public CpsTest {
protected:
    void SetUp() override {
        CpsTest::SetUp();
        // Has to follow the base SetUp, so that nothing set there replaces the null builder.
        SetCpsItemBuilder(nullptr);  // the readers build the real handlers
    }
    // Loads one definition file of one group with the given objects.
    void Load(const std::string& objects) {
        WriteDefinition("a.xml", Definition("{F1}", Group("G", "{G}", objects)));
        m_set = new CCPSSchema(kDefinitions);
        m_set->Init();
        // The accessors below take the head of this list, so exactly one group is their
        // precondition.
        ASSERT_EQ(m_set->m_lCompartments.GetCount(), 1);
    }
    const CCPSCompartment* TheGroup() const { return m_set->m_lCompartments.GetHead(); }
    // Counts from 0 in the order of the file; an index past the end gives nullptr.
    CCPSObject* ObjectAt(int n) const {
        POSITION pos = TheGroup()->GetObjects().FindIndex(n);
        return pos ? TheGroup()->GetObjects().GetAt(pos) : nullptr;
    }
    // Gives nullptr for a missing object, for an object without a handler and for a handler of
    // another type, so one null check in a test covers all three.
    template <class T>
    T* HandlerAt(int n) const {
        CCPSObject* pObject = ObjectAt(n);
        return pObject ? dynamic_cast<T*>(pObject->GetHandler()) : nullptr;
    }
    // Puts a ';' after each entry, the last one included, and keeps the list's order, which the
    // expected strings rely on.
    static std::string Items(const CList<CString>& list) {
        std::string out;
        for (POSITION pos = list.GetHeadPosition(); pos;) out += Narrow(list.GetNext(pos).GetString()) + ";";
        return out;
    }

    CPtr<CCPSSchema> m_set;
};

// The Platform element carries no condition, so the item is read whatever the machine; the GUID
// doubles as the name.
std::string One(const std::string& guid, const std::string& platform) {
    return "    <Object Name=\"" + guid + "\" GUID=\"" + guid + "\"><Platform>" + platform +
           "</Platform></Object>\n";
}

TEST_F(RegistryReaderTest, ItemsBecomeHandlersWithTheirPartsSwitchesAndExclusions) {
    Load(One("{K1}",
             "<Virtualization><DoNotVirtualize><Variable>!qvr_programfiles!</Variable></DoNotVirtualize>"
             "</Virtualization>"
             "<RegKey><Key>Software\\Vendor\\App\\</Key><ExcludeSubKeys><Exclude>Cache</Exclude>"
             "<Exclude>Sub\\Cache</Exclude></ExcludeSubKeys><ExcludeValues><Exclude>Sub\\Size</Exclude>"
             "</ExcludeValues><Merge/><Recurse/></RegKey>") +
         One("{K2}",
             "<RegKey><Key>TopLevel</Key><ExcludeSubKeys><Exclude>x</Exclude></ExcludeSubKeys></RegKey>") +
         One("{V1}",
             "<RegValue><Key>Software\\Vendor</Key><ValueName>v</ValueName><Type>reg_dword</Type>"
             "<Default>5</Default><Delete>false</Delete></RegValue>") +
         One("{V2}", "<RegValue><Key>K</Key><Type>REG_DWOR</Type></RegValue>") +
         One("{V3}", "<RegValue><Key>K</Key><Type>REG_NONE</Type></RegValue>"));
    // All five are kept, the one with the misspelt type "REG_DWOR" included: an unknown type does
    // not stop the reading.
    ASSERT_EQ(TheGroup()->GetObjects().GetCount(), 5);

    auto* pKey = HandlerAt<CCPSRegistryKeyProperties>(0);
    ASSERT_NE(pKey, nullptr);
    EXPECT_EQ(pKey->GetType(), CPS_TYPE_REGISTRY_KEY);
    // "Software\Vendor\App\" loses its trailing backslash and is split at the last one left, into
    // the path "Software\Vendor" and the name "App".
    EXPECT_EQ(pKey->GetRegistryPath(), CString(TEXT("Software\\Vendor")));
    EXPECT_EQ(pKey->GetName(), CString(TEXT("App")));
    EXPECT_EQ(pKey->GetMerge(), 1u);
    EXPECT_EQ(pKey->GetRecurse(), 1u);
    EXPECT_EQ(pKey->GetDelete(), 0u);
    // Only the variable named under DoNotVirtualize is switched off; the other stays NOT_SET, so
    // the group's switch can still decide it.
    EXPECT_EQ(pKey->GetProgramFilesSwitch(), CPS_SWITCH_OFF);
    EXPECT_EQ(pKey->GetWinDirSwitch(), CPS_SWITCH_NOT_SET);
    // "TopLevel" has no backslash, so all of it is the name and the path is empty.
    EXPECT_EQ(HandlerAt<CCPSRegistryKeyProperties>(1)->GetRegistryPath(), CString());
    // The exclusions of all objects are gathered in lists of the set, each prefixed with its key's
    // full path: "Cache" under "Software\Vendor\App" becomes "Software\Vendor\App\Cache". Excluded
    // values go to a list apart from the subkeys.
    EXPECT_EQ(Items(m_set->m_lRegistryKeyExclusions),
              "Software\\Vendor\\App\\Cache;Software\\Vendor\\App\\Sub\\Cache;TopLevel\\x;");
    EXPECT_EQ(Items(m_set->m_lRegistryValueExclusions), "Software\\Vendor\\App\\Sub\\Size;");

    auto* pValue = HandlerAt<CCPSRegistryValueProperties>(2);
    ASSERT_NE(pValue, nullptr);
    EXPECT_EQ(pValue->GetType(), CPS_TYPE_REGISTRY_VALUE);
    EXPECT_EQ(pValue->GetKeyPath(), CString(TEXT("Software\\Vendor")));
    EXPECT_EQ(pValue->GetValueName(), CString(TEXT("v")));
    // The type was written "reg_dword", so type names are read without regard to case.
    EXPECT_EQ(pValue->GetRegistryType(), REG_DWORD);
    EXPECT_EQ(pValue->GetDelete(), 1u);  // a Delete counts by its presence
    EXPECT_EQ(ObjectAt(2)->GetDelete(), 1u);
    // The element said "false" and still counts, and the flag travels from the handler to the
    // object and on to the group.
    EXPECT_EQ(TheGroup()->GetHoldsDelete(), 1u);
    // An unrecognised type gets a value of its own, distinct from REG_NONE, which the next object
    // names explicitly.
    EXPECT_EQ(HandlerAt<CCPSRegistryValueProperties>(3)->GetRegistryType(), CPS_VALUE_UNKNOWN);
    EXPECT_EQ(HandlerAt<CCPSRegistryValueProperties>(4)->GetRegistryType(), REG_NONE);
}

TEST_F(RegistryReaderTest, DefaultBlockBecomesTheKeysDefaultHandlers) {
    Load(One("{K1}",
             "<RegKey><Key>Software\\App</Key><Default>"
             "<RegValue><ValueName>a</ValueName><Type>REG_DWORD</Type></RegValue>"
             "<RegValue><ValueName>b</ValueName></RegValue>"
             "<RegValue><ValueName>c</ValueName><Type>REG_NONE</Type></RegValue>"
             "<RegKey><Key>Sub</Key><RegValue><ValueName>d</ValueName><Type>reg_sz</Type></RegValue>"
             "<RegKey><Key>Deeper</Key></RegKey></RegKey>"
             "</Default></RegKey>"));
    auto* pKey = HandlerAt<CCPSRegistryKeyProperties>(0);
    ASSERT_NE(pKey, nullptr);
    std::string values;
    for (POSITION pos = pKey->GetDefaultValues().GetHeadPosition(); pos;) {
        const CCPSRegistryValueProperties* p = pKey->GetDefaultValues().GetNext(pos);
        values += Narrow(p->GetValueName().GetString()) + "=" + std::to_string(p->GetRegistryType()) + ";";
        // A default value lies in the key that holds it, so it carries no path of its own.
        EXPECT_TRUE(p->GetKeyPath().IsEmpty());
    }
    // REG_DWORD is 4. In a default block a missing type and REG_NONE end alike in 9999, whereas a
    // RegValue item outside one keeps REG_NONE.
    EXPECT_EQ(values, "a=4;b=9999;c=9999;");
    ASSERT_EQ(pKey->GetDefaultKeys().GetCount(), 1);
    const CCPSRegistryKeyProperties* pSub = pKey->GetDefaultKeys().GetHead();
    EXPECT_EQ(pSub->GetName(), CString(TEXT("Sub")));
    // Merge, Recurse and Delete were not given for the nested key, so all three have to be 0.
    EXPECT_EQ(pSub->GetMerge() + pSub->GetRecurse() + pSub->GetDelete(), 0u);
    ASSERT_EQ(pSub->GetDefaultValues().GetCount(), 1);
    EXPECT_EQ(pSub->GetDefaultValues().GetHead()->GetRegistryType(), REG_SZ);
    // Nested keys are read recursively: Deeper hangs under Sub, not beside it in the outer key's
    // list.
    ASSERT_EQ(pSub->GetDefaultKeys().GetCount(), 1);
    EXPECT_EQ(pSub->GetDefaultKeys().GetHead()->GetName(), CString(TEXT("Deeper")));
}

// A key that names nothing fails its consistency check: the object keeps no handler and the
// reading of the group stops there.
TEST_F(RegistryReaderTest, KeyOfOnlyBackslashesIsRefused) {
    // The literal is three backslashes in the file; with those stripped no name is left.
    Load(One("{K1}", "<RegKey><Key>\\\\\\</Key></RegKey>") +
         One("{K2}", "<RegKey><Key>Software\\App</Key></RegKey>"));
    // K2 is well formed but comes after the refused key, so it never reaches the group.
    ASSERT_EQ(TheGroup()->GetObjects().GetCount(), 1);
    // The refused object itself stays in the group, so callers have to expect objects without a
    // handler.
    EXPECT_EQ(ObjectAt(0)->GetHandler(), nullptr);
    EXPECT_EQ(LogLinesWith(
                  u"CCPSRegistryKeyProperties::CheckConsistency: Consistency check failed, name is empty."),
              1);
}

}  // namespace
