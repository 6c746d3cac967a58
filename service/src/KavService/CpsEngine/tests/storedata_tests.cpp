// The holder of a group's data file: one load per group, and saves that replace the file whole or
// leave it as it was with the document still marked modified.
#include <memory>

#include "cps_user_fixture.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsStore.h"
#include "CpsEngine/CpsStoreDataObj.h"

namespace {

constexpr const char16_t* kGroupGUID = u"{6B0E5C1A-0001-4000-8000-000000000001}";
constexpr const char kData[] =
    "<?xml version=\"1.0\"?>\n<Group><Object Guid=\"{A}\"><Value><Name>n</Name></Value></Object></Group>\n";

class CpsStoreDataTest : public CpsUserTest {
protected:
    void SetUp() override {
        CpsUserTest::SetUp();
        ASSERT_TRUE(CreateDirectoryW(GroupFolder(), nullptr));
        m_pUser->Init(m_hToken);
        ASSERT_EQ(m_pUser->GetFolder(), CString(kStore));
        m_pGroup = std::make_unique<CCPSCompartment>(TEXT("Group"), kGroupGUID, TEXT("C:\\Defs\\a.xml"));
        for (LPCWSTR pszGUID : {TEXT("{A}"), TEXT("{B}")}) {
            auto* pObject = new CCPSObject(TEXT("Object"), pszGUID, m_pGroup.get());
            ASSERT_EQ(m_pGroup->AddCPSObject(pObject), 0u);
            m_objects.push_back(pObject);
        }
    }
    void TearDown() override {
        m_holder.reset();
        m_pGroup.reset();
        CpsUserTest::TearDown();
    }

    static CString GroupFolder() { return CString(kStore) + TEXT("\\") + kGroupGUID; }
    static CString DataFile() { return GroupFolder() + TEXT("\\Data.xml"); }
    static std::string FileText(const CString& sPath) {
        std::vector<BYTE> bytes = ReadWholeFile(sPath);
        return std::string(bytes.begin(), bytes.end());
    }
    static BOOL Exists(const CString& sPath) { return GetFileAttributesW(sPath) != INVALID_FILE_ATTRIBUTES; }

    // Adds an element under the root of the held document, as a handler's write does.
    void AddElement(const char16_t* pszName) {
        IXMLDOMDocument2* pDocument = m_holder->GetDocument();
        ASSERT_NE(pDocument, nullptr);
        CCpsComRef<IXMLDOMElement> root, element;
        ASSERT_EQ(pDocument->get_documentElement(root.Out()), S_OK);
        CCpsBstr name(pszName);
        ASSERT_EQ(pDocument->createElement(name.Get(), element.Out()), S_OK);
        ASSERT_EQ(root->appendChild(element.Get(), nullptr), S_OK);
        m_holder->SetModified(TRUE);
    }
    // A new document with a root "Group", as the data file's writer makes one for a group without
    // a data file.
    static void NewGroupDocument(CCpsComRef<IXMLDOMDocument2>& document) {
        ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_SERVER, IID_IXMLDOMDocument2,
                                   document.OutVoid()),
                  S_OK);
        CCpsBstr text(TEXT("<Group/>"));
        VARIANT_BOOL bLoaded = VARIANT_FALSE;
        ASSERT_EQ(document->loadXML(text.Get(), &bLoaded), S_OK);
        ASSERT_EQ(bLoaded, VARIANT_TRUE);
    }

    std::unique_ptr<CCPSCompartment> m_pGroup;
    std::vector<CCPSObject*> m_objects;
    std::unique_ptr<CPSStoreDataObj> m_holder = std::make_unique<CPSStoreDataObj>();
};

TEST_F(CpsStoreDataTest, ObjectsOfOneGroupShareTheLoadedDocument) {
    WriteTestFile(DataFile(), kData);
    ASSERT_EQ(m_holder->Load(m_pUser, m_objects[0]), 0u);
    IXMLDOMDocument2* pFirst = m_holder->GetDocument();
    ASSERT_NE(pFirst, nullptr);
    EXPECT_FALSE(m_holder->IsModified());
    EXPECT_EQ(m_holder->GetDataFilePath().CompareNoCase(DataFile()), 0);
    // The file is read once: the second object is served from the held document.
    ASSERT_TRUE(DeleteFileW(DataFile()));
    EXPECT_EQ(m_holder->Load(m_pUser, m_objects[1]), 0u);
    EXPECT_EQ(m_holder->GetDocument(), pFirst);
}

TEST_F(CpsStoreDataTest, LoadFailuresHoldNothingAndLeaveTheFile) {
    // Where the data file should be: nothing, a file of that text, a folder, no group folder.
    enum class Place { kNothing, kText, kFolder, kNoGroupFolder };
    struct Case {
        const char* name;
        Place place;
        const char* text;
        DWORD expected;
    };
    const Case cases[] = {
        {"missing", Place::kNothing, nullptr, ERROR_FILE_NOT_FOUND},
        {"unparsable", Place::kText, "<Group><Object>", ERROR_INVALID_DATA},
        {"not xml", Place::kText, "Data", ERROR_INVALID_DATA},
        // The load opens the file without looking it up first: these still read as no data file.
        {"a folder in its place", Place::kFolder, nullptr, ERROR_FILE_NOT_FOUND},
        {"no group folder", Place::kNoGroupFolder, nullptr, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW(DataFile());
        RemoveDirectoryW(DataFile());
        if (c.place == Place::kText) WriteTestFile(DataFile(), c.text);
        if (c.place == Place::kFolder) {
            ASSERT_TRUE(CreateDirectoryW(DataFile(), nullptr));
        }
        if (c.place == Place::kNoGroupFolder) {
            ASSERT_TRUE(RemoveDirectoryW(GroupFolder()));
        }
        EXPECT_EQ(m_holder->Load(m_pUser, m_objects[0]), c.expected);
        EXPECT_EQ(m_holder->GetDocument(), nullptr);
        EXPECT_TRUE(m_holder->GetDataFilePath().IsEmpty());
        m_holder->Unload();
        if (c.place == Place::kText) {
            EXPECT_EQ(FileText(DataFile()), c.text);
        } else if (c.place == Place::kFolder) {
            EXPECT_NE(GetFileAttributesW(DataFile()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
        } else {
            EXPECT_FALSE(Exists(DataFile()));
        }
        if (c.place == Place::kNoGroupFolder) {
            ASSERT_TRUE(CreateDirectoryW(GroupFolder(), nullptr));
        }
    }
}

TEST_F(CpsStoreDataTest, SaveReplacesTheDataFileWhole) {
    WriteTestFile(DataFile(), kData);
    // A read-only data file of ours is replaced all the same.
    ASSERT_TRUE(SetFileAttributesW(DataFile(), FILE_ATTRIBUTE_READONLY));
    ASSERT_EQ(m_holder->Load(m_pUser, m_objects[0]), 0u);
    EXPECT_EQ(m_holder->SaveIfRequired(), 0u);  // unmodified: nothing written
    EXPECT_EQ(FileText(DataFile()), kData);
    AddElement(u"Added");
    ASSERT_EQ(m_holder->SaveIfRequired(), 0u);
    EXPECT_FALSE(m_holder->IsModified());
    EXPECT_FALSE(Exists(m_holder->GetTemporaryFilePath()));
    // The sibling lies beside the data file, never in the user's local profile.
    EXPECT_EQ(m_holder->GetTemporaryFilePath().Left(GroupFolder().GetLength() + 1), GroupFolder() + TEXT("\\"));
    const std::string saved = FileText(DataFile());
    EXPECT_NE(saved.find("<Added"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Guid=\"{A}\""), std::string::npos) << saved;
    m_holder->Discard();
    ASSERT_EQ(m_holder->Load(m_pUser, m_objects[1]), 0u);
}

TEST_F(CpsStoreDataTest, FailedSaveKeepsTheMarkAndTheOldFile) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> check;
    };
    const Case cases[] = {
        // The rename is refused: a folder with content stands where the data file goes.
        {"data file is a folder",
         [] {
             ASSERT_TRUE(CreateDirectoryW(DataFile(), nullptr));
             WriteTestFile(DataFile() + TEXT("\\kept"), "kept");
         },
         [] { EXPECT_EQ(FileText(DataFile() + TEXT("\\kept")), "kept"); }},
        // The sibling cannot be written: the group folder is gone.
        {"group folder missing", [] { ASSERT_TRUE(RemoveDirectoryW(GroupFolder())); },
         [] { EXPECT_FALSE(Exists(GroupFolder())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCpsComRef<IXMLDOMDocument2> document;
        NewGroupDocument(document);
        m_holder->Attach(document.Get(), m_pUser, m_objects[0]);
        EXPECT_TRUE(m_holder->IsModified());
        c.arrange();
        EXPECT_NE(m_holder->SaveIfRequired(), 0u);
        EXPECT_TRUE(m_holder->IsModified());
        EXPECT_EQ(m_holder->GetDocument(), document.Get());
        EXPECT_FALSE(Exists(m_holder->GetTemporaryFilePath()));
        c.check();
        m_holder->Discard();
        EXPECT_EQ(m_holder->GetDocument(), nullptr);
        if (GetFileAttributesW(DataFile()) & FILE_ATTRIBUTE_DIRECTORY) {
            DeleteFileW(DataFile() + TEXT("\\kept"));
            RemoveDirectoryW(DataFile());
        }
        CreateDirectoryW(GroupFolder(), nullptr);
    }
}

TEST_F(CpsStoreDataTest, UnloadSavesAModifiedDocumentAndDiscardDoesNot) {
    for (bool discard : {false, true}) {
        SCOPED_TRACE(discard ? "discard" : "unload");
        WriteTestFile(DataFile(), kData);
        ASSERT_EQ(m_holder->Load(m_pUser, m_objects[0]), 0u);
        AddElement(u"Added");
        if (discard) m_holder->Discard();
        else m_holder->Unload();
        EXPECT_EQ(m_holder->GetDocument(), nullptr);
        EXPECT_FALSE(m_holder->IsModified());
        EXPECT_EQ(FileText(DataFile()).find("<Added") != std::string::npos, !discard);
        m_holder->Unload();  // nothing held: nothing happens
    }
}

}  // namespace
