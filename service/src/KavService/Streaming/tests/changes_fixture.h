// Test machine for change tracking: user jdoe with the local profile C:\Users\jdoe and the store
// folder C:\Store\jdoe, a streaming state for session 3 holding that store, and helpers that
// feed changes and read the file change list back as text.
#pragma once

#include <string>
#include <vector>

#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "SessionState/tests/session_fixture.h"
#include "Streaming/DriverChangeRecord.h"
#include "Streaming/FileChangePaths.h"
#include "UserStore/KavUserStore.h"

class ChangesTest : public SessionTest {
public:
    struct Step {
        ULONGLONG nFRN;
        DWORD nChange;
        const char16_t* pszSource;
        const char16_t* pszTarget = u"";
        bool bFolder = false;
        bool bSourceExcluded = false;
        bool bTargetExcluded = false;
    };

protected:
    static constexpr const char16_t* kSid = u"S-1-5-21-1-2-3-1001";
    static constexpr const char16_t* kProfile = u"C:\\Users\\jdoe";
    static constexpr const char16_t* kStore = u"C:\\Store\\jdoe";

    void SetUp() override {
        SessionTest::SetUp();
        MakeProfile(kSid, u"jdoe");
        KavConfig& config = KavConfig::GetInstance();
        config.SetProfilesDirectory(u"C:\\Users");
        // The lines the tests look for are written in these classes.
        config.SetLoggingEnabled(1);
        config.SetLogLevelFileSystemNotification(1);
        config.SetLogLevelFileSystemActions(1);
        config.SetLogLevelRegistryActions(1);
        ASSERT_EQ(CreateDirectoryTreeWithAttributes(CString(kStore) + u"\\KAV_Profile", CString(), TRUE, FALSE,
                                                    nullptr),
                  0u);
        ASSERT_NE(Register(u"jdoe", 3, kProfile, &m_dir, kSid), 0u);
        m_store = new KavUserStore(kStore, u"jdoe", kProfile);
        m_jit = new CJitThreadInfo(m_dir->m_nKey, u"jdoe", u"CORP", kSid, 3, kProfile, m_store, nullptr);
        m_jit->SetSemaphores(CreateSemaphoreW(nullptr, 0, 30, nullptr), CreateSemaphoreW(nullptr, 0, 1, nullptr),
                             CreateSemaphoreW(nullptr, 0, 1, nullptr));
        ASSERT_EQ(GetUserDataList().SetJitDataForProfileKey(m_dir->m_nKey, m_jit), 0u);
    }
    void TearDown() override {
        m_jit->StopDriverChangeLogThread();
        m_jit->StopDriverRegChangeLogThread();
        GetUserDataList().SetJitDataForProfileKey(m_dir->m_nKey, nullptr);
        m_jit.Reset();
        m_store.Reset();
        SessionTest::TearDown();
    }

    // A path below the profile unless it is already whole.
    static CString Local(const CString& sPath) {
        if (sPath.IsEmpty() || (sPath.GetLength() > 1 && sPath[1] == u':')) return sPath;
        return CString(kProfile) + u"\\" + sPath;
    }
    static CString Stored(const CString& sRel) { return CString(kStore) + u"\\KAV_Profile\\" + sRel; }
    static FILETIME Time(ULONGLONG n) { return FILETIME{static_cast<DWORD>(n), static_cast<DWORD>(n >> 32)}; }
    static FILETIME Now() {
        FILETIME t;
        GetSystemTimeAsFileTime(&t);
        return t;
    }

    // Each step one event, later steps later in time.
    void Apply(const std::vector<Step>& steps) {
        for (const Step& s : steps)
            m_jit->AddFSChange(s.nFRN, Time(++m_nTime), s.nChange, s.bFolder, Local(s.pszSource), Local(s.pszTarget),
                               s.bSourceExcluded, s.bTargetExcluded);
    }
    // The list as "bits:old>new", in list order.
    std::vector<std::u16string> List() {
        std::vector<std::u16string> out;
        CSingleLock lock(&m_jit->m_csFSChanges, TRUE);
        for (POSITION pos = m_jit->m_oFSChanges.GetHeadPosition(); pos;) {
            const CFSChange& c = *m_jit->m_oFSChanges.GetNext(pos);
            out.push_back(std::u16string(Formatted(u"%x:", c.m_nChange)) + std::u16string(c.m_sOldPath) + u">" +
                          std::u16string(c.m_sNewPath));
        }
        return out;
    }
    static std::string Text(const std::vector<std::u16string>& lines) {
        std::string s;
        for (const auto& l : lines) s += kav::testing::Narrow(l) + "\n";
        return s;
    }
    void MakeFolder(const CString& sPath) {
        ASSERT_EQ(CreateDirectoryTreeWithAttributes(sPath, CString(), TRUE, FALSE, nullptr), 0u);
    }
    static std::string Contents(const CString& sPath) {
        std::vector<BYTE> bytes = ReadWholeFile(sPath);
        return std::string(bytes.begin(), bytes.end());
    }
    ULONGLONG Frn(const CString& sPath) {
        BY_HANDLE_FILE_INFORMATION info{};
        EXPECT_EQ(ReadObjectIdentity(sPath, &info), 0u);
        return FileReferenceNumber(info);
    }

    CPtr<CProfileDirData> m_dir;
    CPtr<KavUserStore> m_store;
    CPtr<CJitThreadInfo> m_jit;
    ULONGLONG m_nTime = 1000;
};
