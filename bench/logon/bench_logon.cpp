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

// "import": the host tree below drives/C/Import enters the store through the engine with the
// default user's hive (untimed), so its files carry the metadata the machine keeps. "logon": the
// user's session is started (untimed), then the whole logon sequence is timed.
int Child(const std::string& mode, const std::string& root) {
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
    return kav::bench::StoreToLocalMain(argc, argv, {"logon", "logon", "Logon of a stored profile onto an empty machine", "logon", {"/Users/alice", "/Users/alice.kav.unmanaged", "/Users/floor"}, "walk"});
}
