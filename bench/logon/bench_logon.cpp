// The logon of a user whose profile is in the user store onto a machine that has never seen
// the user, side by side with `cp -a` of the same tree, in fresh processes, several rounds;
// min/median/max and the ratio printed (target: at most 1.2x).
// Usage: bench_logon [--tree DIR] [--rounds R] [--warmup W] [--dir D]
//   --tree: a tree made by the project's profile-tree generator; without it the generator is run
//   (20,000 files, 1 GB) into D. The logon runs in a child process (this program with --child)
//   that boots the machine and starts the user's session first and times only the logon.
//   --warmup: untimed pairs of runs before the rounds (1), so no round meets a cold cache.
//   --floor 1: a third run per round, the platform's own listing walk with CopyFileW over the
//   same tree, to tell what the logon adds from what the platform costs.
//   --refresh P: after each logon, P per mille of the stored files (10, 1%, by default; 0 skips
//   it) are rewritten as another machine's logoff would, and the user logs on again onto the
//   profile the first logon left: the refresh, timed and set against the first logon and against
//   its floor, a listing of every folder of both trees through the platform and nothing else.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/store_to_local.h"
#include "boot/boot.h"
#include "core/core.h"
#include "core/kernel.h"
#include "Common/SecurityHelpers.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "CopyEngine/CopyEngine.h"
#include "Logon/ProcessLogon.h"
#include "Streaming/JitSupport.h"
#include "logon/logon.h"
#include "security/accounts.h"
#include "security/rpcctx.h"

namespace {

namespace fs = std::filesystem;
using kav::bench::Clock;
using kav::bench::Die;
using kav::bench::Run;
using kav::bench::RunResult;
using kav::bench::Seconds;
using kav::bench::Stats;

const char16_t kStoreProfile[] = u"C:\\Store\\alice\\KAV_Profile";

// ---- Child: one import or one logon in a fresh process -------------------------------------

// The platform's own floor for the logon's copy: a listing walk that makes each folder and
// copies each file with CopyFileW, and nothing else (no exclusions, counters, hive steps).
DWORD WalkCopy(const CString& sFrom, const CString& sTo) {
    if (!CreateDirectoryW(sTo, nullptr)) return GetLastError();
    WIN32_FIND_DATAW data{};
    HANDLE hFind = FindFirstFileW(sFrom + TEXT("\\*"), &data);
    if (hFind == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD rc = ERROR_SUCCESS;
    std::vector<CString> folders;
    do {
        const CString sName = data.cFileName;
        if (sName == TEXT(".") || sName == TEXT("..")) continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            folders.push_back(sName);
        else if (!CopyFileW(sFrom + TEXT("\\") + sName, sTo + TEXT("\\") + sName, TRUE))
            rc = GetLastError();
    } while (rc == ERROR_SUCCESS && FindNextFileW(hFind, &data));
    FindClose(hFind);
    for (size_t i = 0; i < folders.size() && rc == ERROR_SUCCESS; ++i)
        rc = WalkCopy(sFrom + TEXT("\\") + folders[i], sTo + TEXT("\\") + folders[i]);
    return rc;
}

// The stored profile's files, the hive's aside, by relative path in order.
void ListStoredFiles(const CString& sFolder, const CString& sRelative, std::vector<CString>& files) {
    WIN32_FIND_DATAW data{};
    HANDLE hFind = FindFirstFileW(sFolder + TEXT("\\*"), &data);
    if (hFind == INVALID_HANDLE_VALUE) return;
    std::vector<CString> folders;
    do {
        const CString sName = data.cFileName;
        if (sName == TEXT(".") || sName == TEXT("..")) continue;
        const CString sPath = sRelative.IsEmpty() ? sName : sRelative + TEXT("\\") + sName;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            folders.push_back(sName);
        else if (!sRelative.IsEmpty() || sName.Left(10).CompareNoCase(TEXT("NTUSER.DAT")) != 0)
            files.push_back(sPath);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    for (const CString& sName : folders)
        ListStoredFiles(sFolder + TEXT("\\") + sName,
                        sRelative.IsEmpty() ? sName : sRelative + TEXT("\\") + sName, files);
}

std::string ChangedList(const std::string& root) {
    return root + "/changed.txt";
}

// "change": every (1000 / permille)th stored file gets new bytes at its start and the time of now,
// as a logoff elsewhere leaves it (a new file renamed over the stored one); the changed paths go
// to a list beside the machine.
DWORD ChangeStore(const std::string& root, unsigned long permille) {
    std::vector<CString> files;
    ListStoredFiles(kStoreProfile, CString(), files);
    std::sort(files.begin(), files.end(),
              [](const CString& a, const CString& b) { return a.Compare(b) < 0; });
    std::ofstream list(ChangedList(root));
    const size_t step = std::max<size_t>(1, 1000 / std::max<unsigned long>(1, permille));
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    for (size_t i = 0; i < files.size(); i += step) {
        const CString sPath = CString(kStoreProfile) + TEXT("\\") + files[i];
        const CString sNew = sPath + TEXT(".kav.new");
        if (!CopyFileW(sPath, sNew, FALSE)) return GetLastError();
        HANDLE h =
            CreateFileW(sNew, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        static const char kBytes[] = "changed elsewhere";
        DWORD nWritten = 0;
        BOOL bOk = WriteFile(h, kBytes, sizeof(kBytes) - 1, &nWritten, nullptr) &&
                   SetFileTime(h, nullptr, nullptr, &now);
        DWORD rc = bOk ? ERROR_SUCCESS : GetLastError();
        CloseHandle(h);
        if (rc == ERROR_SUCCESS && !MoveFileExW(sNew, sPath, MOVEFILE_REPLACE_EXISTING)) rc = GetLastError();
        if (rc != ERROR_SUCCESS) return rc;
        list << std::string(files[i].GetString(), files[i].GetString() + files[i].GetLength()) << "\n";
    }
    return ERROR_SUCCESS;
}

// The refresh's floor: every folder of a tree listed through the platform, each entry's record
// filled, nothing compared. Returns the entries seen.
size_t ListTree(const CString& sFolder) {
    WIN32_FIND_DATAW data{};
    HANDLE hFind = FindFirstFileW(sFolder + TEXT("\\*.*"), &data);
    if (hFind == INVALID_HANDLE_VALUE) return 0;
    size_t n = 0;
    std::vector<CString> folders;
    do {
        const CString sName = data.cFileName;
        if (sName == TEXT(".") || sName == TEXT("..")) continue;
        ++n;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) folders.push_back(sName);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    for (const CString& sName : folders) n += ListTree(sFolder + TEXT("\\") + sName);
    return n;
}

// After a refresh: every changed file arrived, with the store's time.
DWORD CheckChanged(const std::string& root) {
    std::ifstream list(ChangedList(root));
    size_t n = 0;
    for (std::string line; std::getline(list, line); ++n) {
        const CString sRelative(std::u16string(line.begin(), line.end()).c_str());
        WIN32_FILE_ATTRIBUTE_DATA stored{}, local{};
        if (!GetFileAttributesExW(CString(kStoreProfile) + TEXT("\\") + sRelative, GetFileExInfoStandard,
                                  &stored) ||
            !GetFileAttributesExW(CString(TEXT("C:\\Users\\alice\\")) + sRelative, GetFileExInfoStandard,
                                  &local))
            return GetLastError();
        if (CompareFileTime(&stored.ftLastWriteTime, &local.ftLastWriteTime) != 0) {
            std::fprintf(stderr, "refresh: %s not brought down\n", line.c_str());
            return ERROR_INVALID_DATA;
        }
    }
    return n ? ERROR_SUCCESS : ERROR_NO_DATA;
}

// "import": the host tree below drives/C/Import enters the store through the engine with the
// default user's hive (untimed), so its files carry the metadata the machine keeps. "logon": the
// user's session is started (untimed), then the whole logon sequence is timed; "refresh" is the
// same onto the profile an earlier logon left, checked against the "change" list afterwards.
int Child(const std::string& mode, const std::string& root, const std::string& arg) {
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) Die("boot", root);
    int rc = 0;
    {
        kav::core::CThreadScope scope(machine->SystemProcess());
        KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
        CreateDirectoryW(TEXT("C:\\Users"), nullptr);
        CreateDirectoryW(TEXT("C:\\Store"), nullptr);
        CreateDirectoryW(TEXT("C:\\Store\\alice"), nullptr);
        if (mode == "import") {
            DWORD result = CopyDirectory(
                TEXT("C:\\Import"), kStoreProfile, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner,
                CString(), kLogFailure, kQuietInfo, nullptr, kKeepStubs, kCopyFiles, kKeepFileTimes, nullptr);
            if (result == ERROR_SUCCESS &&
                !CopyFileW(TEXT("C:\\Users\\Default\\NTUSER.DAT"), CString(kStoreProfile) + TEXT("\\NTUSER.DAT"),
                           FALSE))
                result = GetLastError();
            if (result == ERROR_SUCCESS)
                result = kav::security::CreateLocalAccount(*machine, u"alice", u"alice-pw", false);
            if (result != ERROR_SUCCESS) {
                std::fprintf(stderr, "import: %lu\n", static_cast<unsigned long>(result));
                rc = 1;
            }
        } else if (mode == "walk") {
            const double c0 = kav::bench::CpuSeconds();
            auto t0 = Clock::now();
            DWORD result = WalkCopy(kStoreProfile, TEXT("C:\\Users\\floor"));
            double s = Seconds(t0, Clock::now());
            const double cpu = kav::bench::CpuSeconds() - c0;
            if (result != ERROR_SUCCESS) {
                std::fprintf(stderr, "walk copy: %lu\n", static_cast<unsigned long>(result));
                rc = 1;
            }
            std::printf("seconds %.6f\ncpu %.6f\n", s, cpu);
        } else if (mode == "list") {
            const double c0 = kav::bench::CpuSeconds();
            auto t0 = Clock::now();
            const size_t n = ListTree(kStoreProfile) + ListTree(TEXT("C:\\Users\\alice"));
            double s = Seconds(t0, Clock::now());
            const double cpu = kav::bench::CpuSeconds() - c0;
            if (n == 0) {
                std::fprintf(stderr, "list: nothing listed\n");
                rc = 1;
            }
            std::printf("seconds %.6f\ncpu %.6f\n", s, cpu);
        } else if (mode == "change") {
            if (DWORD result = ChangeStore(root, std::strtoul(arg.c_str(), nullptr, 10));
                result != ERROR_SUCCESS) {
                std::fprintf(stderr, "change: %lu\n", static_cast<unsigned long>(result));
                rc = 1;
            }
        } else {
            kav::logon::LogonRequest request;
            request.user = u"alice";
            request.domain = u"";
            request.trusted = true;
            DWORD nSession = 0;
            std::shared_ptr<kav::core::KObject> token;
            if (kav::logon::CreateSession(*machine, request, &nSession) != 0 ||
                kav::logon::AuthenticateSession(*machine, nSession, request) != 0 ||
                kav::logon::SessionToken(*machine, nSession, token) != 0)
                Die("session", "alice");
            CTlsUserData tls;
            tls.m_sUser = TEXT("alice");
            tls.m_sDomain = TEXT("BENCH");
            tls.m_nSessionID = nSession;
            tls.m_sUserStoreDir = TEXT("C:\\Store\\alice");
            CString sUser, sDomain;
            if (GetUserInfoFromSessionId(nSession, &tls.m_sSID, &sUser, &sDomain) != ERROR_SUCCESS)
                Die("session SID", "alice");
            g_pTlsUserData = &tls;
            // No driver on this machine: the logon takes the connection as given, as its tests do
            // (without it every managed logon gets a temporary profile and copies nothing).
            InterlockedExchange(&CJitSupport::GetInstance().m_bDriverReady, 1);
            kav::security::BeginRpcCall(token);
            const double c0 = kav::bench::CpuSeconds();
            auto t0 = Clock::now();
            DWORD result = ProcessLogon(&tls, nullptr, nullptr);
            double s = Seconds(t0, Clock::now());
            const double cpu = kav::bench::CpuSeconds() - c0;
            kav::security::EndRpcCall();
            g_pTlsUserData = nullptr;
            if (result != ERROR_SUCCESS) {
                std::fprintf(stderr, "ProcessLogon: %lu\n", static_cast<unsigned long>(result));
                rc = 1;
            }
            if (rc == 0 && mode == "refresh") {
                if (DWORD check = CheckChanged(root); check != ERROR_SUCCESS) {
                    std::fprintf(stderr, "refresh check: %lu\n", static_cast<unsigned long>(check));
                    rc = 1;
                }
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
    if (argc >= 4 && std::string(argv[1]) == "--child")
        return Child(argv[2], argv[3], argc >= 5 ? argv[4] : "");
    kav::bench::StoreToLocalBench bench{"logon",
                                        "logon",
                                        "Logon of a stored profile onto an empty machine",
                                        "logon",
                                        {"/Users/alice", "/Users/alice.kav.unmanaged", "/Users/floor"},
                                        "walk"};
    bench.changeVerb = "change";
    bench.refreshVerb = "refresh";
    bench.listVerb = "list";
    return kav::bench::StoreToLocalMain(argc, argv, bench);
}
