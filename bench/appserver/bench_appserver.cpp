// An application-server logon: the logon sequence of a session started for a published
// application, whose definition lists every top folder of the stored profile, side by side with
// `cp -a` of those folders, in fresh processes, several rounds; min/median/max and the ratio
// printed (target: at most 1.3x).
// Usage: bench_appserver [--tree DIR] [--rounds R] [--warmup W] [--dir D]
//   --tree: a tree made by the project's profile-tree generator; without it the generator makes
//   2,000 files of 100 MB in all into D.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../common/store_to_local.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "Common/SecurityHelpers.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "CopyEngine/CopyEngine.h"
#include "Logon/ProcessLogon.h"
#include "logon/logon.h"
#include "security/rpcctx.h"

namespace {

using kav::bench::Clock;
using kav::bench::Die;
using kav::bench::Seconds;

const char16_t kStoreProfile[] = u"C:\\Store\\alice\\KAV_Profile";

std::string HostText(const char* pszPath) {
    std::ifstream in(pszPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A definition file naming every top folder of the stored profile, each copied with its tree.
DWORD WriteDefinitions() {
    std::string xml =
        "<GroupDefinitions GUID=\"{BE0C0000-0000-4000-8000-000000000001}\">"
        "<Group Name=\"Published\" GUID=\"{BE0C0000-0000-4000-8000-000000000002}\">";
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW(CString(kStoreProfile) + TEXT("\\*"), &data);
    if (hFind == INVALID_HANDLE_VALUE) return GetLastError();
    int n = 0;
    do {
        const CString sName = data.cFileName;
        if (sName == TEXT(".") || sName == TEXT("..") || !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        std::string name;
        for (int i = 0; i < sName.GetLength(); ++i) name += static_cast<char>(sName[i]);
        char guid[64];
        std::snprintf(guid, sizeof guid, "{BE0C0000-0000-4000-8000-%012d}", 100 + n++);
        xml += "<Object Name=\"" + name + "\" GUID=\"" + guid + "\"><Platform><Folder><Path>" + name +
               "</Path><Recurse/></Folder></Platform></Object>";
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    xml += "</Group></GroupDefinitions>";
    CreateDirectoryW(TEXT("C:\\Defs"), nullptr);
    const std::string schema = HostText(KAV_CPS_SCHEMA);
    for (const auto& [path, text] :
         {std::pair<CString, const std::string*>(TEXT("C:\\Defs\\published.XML"), &xml),
          {KavConfig::GetInstance().GetInstallationDirectory() + TEXT("\\CPSValidationSchema.xsd"),
           &schema}}) {
        HANDLE h =
            CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        DWORD nWritten = 0;
        const BOOL bOk = WriteFile(h, text->data(), static_cast<DWORD>(text->size()), &nWritten, nullptr);
        CloseHandle(h);
        if (!bOk) return GetLastError();
    }
    return ERROR_SUCCESS;
}

// Files of the stored profile missing from the local one, or of another size (the hive aside).
size_t MissingCopies(const std::string& root) {
    namespace fs = std::filesystem;
    const fs::path store = fs::path(root) / "drives" / "C" / "Store" / "alice" / "KAV_Profile";
    const fs::path local = fs::path(root) / "drives" / "C" / "Users" / "alice";
    size_t missing = 0;
    for (const auto& e : fs::recursive_directory_iterator(store)) {
        if (!e.is_regular_file() || e.path().filename() == "NTUSER.DAT") continue;
        const fs::path copy = local / fs::relative(e.path(), store);
        std::error_code ec;
        if (fs::file_size(copy, ec) != e.file_size() || ec) ++missing;
    }
    return missing;
}

// "import": the host tree below drives/C/Import enters the store through the engine with the
// default user's hive, the account and the definitions (untimed). "logon": the session is
// started (untimed), then the whole logon sequence is timed.
// The optimisation serves domain users: the machine joins a small directory holding alice
// before its first boot as a member (the store path is resolved through the directory).
void JoinDomain(const std::string& root) {
    const std::string directory = root + "/../directory";
    std::filesystem::create_directories(directory);
    std::ofstream(directory + "/directory.ini")
        << "[domain]\nDnsName=corp.example.com\nNetbiosName=CORP\n"
           "Sid=S-1-5-21-1000-2000-3000\n\n[dc:DC1]\nAddress=10.0.0.10\n\n"
           "[user:alice]\nRid=1105\n"
           "DN=CN=Alice,OU=Staff,DC=corp,DC=example,DC=com\npassword=a\n";
    std::ofstream(root + "/machine.ini") << "[machine]\nComputerName=BENCH\nNetbiosDomain=CORP\n"
                                            "DnsDomain=corp.example.com\n[directory]\nPath=" +
                                                directory + "\n";
}

int Child(const std::string& mode, const std::string& root) {
    if (mode == "import") JoinDomain(root);
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) Die("boot", root);
    int rc = 0;
    {
        kav::core::CThreadScope scope(machine->SystemProcess());
        KavConfig& config = KavConfig::GetInstance();
        config.SetProfilesDirectory(TEXT("C:\\Users"));
        config.SetPathToUserStore(TEXT("C:\\Store\\%USERNAME%"));
        config.SetPellamOptimizationEnabled(1);
        config.SetPellamOptimizationDefinitionPath(TEXT("C:\\Defs"));
        config.SetInstallationDirectory(TEXT("C:\\Program Files\\Varnel\\KavService"));
        CreateDirectoryW(TEXT("C:\\Program Files\\Varnel"), nullptr);
        CreateDirectoryW(config.GetInstallationDirectory(), nullptr);
        CreateDirectoryW(TEXT("C:\\Users"), nullptr);
        CreateDirectoryW(TEXT("C:\\Store"), nullptr);
        CreateDirectoryW(TEXT("C:\\Store\\alice"), nullptr);
        if (mode == "import") {
            DWORD result = CopyDirectory(
                TEXT("C:\\Import"), kStoreProfile, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner,
                CString(), kLogFailure, kQuietInfo, nullptr, kKeepStubs, kCopyFiles, kKeepFileTimes, nullptr);
            if (result == ERROR_SUCCESS) result = WriteDefinitions();
            if (result == ERROR_SUCCESS && !CopyFileW(TEXT("C:\\Users\\Default\\NTUSER.DAT"),
                                                      CString(kStoreProfile) + TEXT("\\NTUSER.DAT"), FALSE))
                result = GetLastError();
            if (result != ERROR_SUCCESS) {
                std::fprintf(stderr, "import: %lu\n", static_cast<unsigned long>(result));
                rc = 1;
            }
        } else {
            kav::logon::LogonRequest request;
            request.user = u"alice";
            request.domain = u"CORP";
            request.trusted = true;
            request.remote = true;
            request.initialProgram = u"C:\\Apps\\app.exe";
            DWORD nSession = 0;
            std::shared_ptr<kav::core::KObject> token;
            if (kav::logon::CreateSession(*machine, request, &nSession) != 0 ||
                kav::logon::AuthenticateSession(*machine, nSession, request) != 0 ||
                kav::logon::SessionToken(*machine, nSession, token) != 0)
                Die("session", "alice");
            CTlsUserData tls;
            tls.m_sUser = TEXT("alice");
            tls.m_sDomain = TEXT("CORP");
            tls.m_nSessionID = nSession;
            CString sUser, sDomain;
            if (GetUserInfoFromSessionId(nSession, &tls.m_sSID, &sUser, &sDomain) != ERROR_SUCCESS)
                Die("session SID", "alice");
            g_pTlsUserData = &tls;
            kav::security::BeginRpcCall(token);
            const double c0 = kav::bench::CpuSeconds();
            auto t0 = Clock::now();
            DWORD result = ProcessLogon(&tls, nullptr, nullptr);
            double s = Seconds(t0, Clock::now());
            const double cpu = kav::bench::CpuSeconds() - c0;
            kav::security::EndRpcCall();
            g_pTlsUserData = nullptr;
            // The copy is checked, not only timed: a logon that left files out would look fast.
            if (result == ERROR_SUCCESS && MissingCopies(root) != 0) {
                std::fprintf(stderr, "%zu files not copied\n", MissingCopies(root));
                result = ERROR_PATH_NOT_FOUND;
            }
            if (result != ERROR_SUCCESS) {
                std::fprintf(stderr, "ProcessLogon: %lu\n", static_cast<unsigned long>(result));
                rc = 1;
            }
            std::printf("seconds %.6f\ncpu %.6f\n", s, cpu);
            kav::logon::EndAllSessions(*machine);
        }
        KavConfig::ReleaseInstance();
    }
    kav::ShutdownMachine(machine);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);
    kav::bench::StoreToLocalBench b{
        "appserver", "logon", "Application-server logon of the listed folders", "logon", {"/Users/alice"}};
    b.treeArgs = "--files 2000 --bytes 100000000";
    b.target = 1.3;
    return kav::bench::StoreToLocalMain(argc, argv, b);
}
