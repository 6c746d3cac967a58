// Test machines for the user store: PC1 (booted by the fixture) and, on demand, PC2 share the
// user store \\store\profiles$, a folder outside both roots; alice's store folder is made.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "Common/tests/shared_store_fixture.h"
#include "support/host_spawn.h"
#include "UserStore/KavUserStore.h"

inline const CString kAliceStore = TEXT("\\\\store\\profiles$\\alice");

class UserStoreTest : public SharedStoreTest {
protected:
    std::filesystem::path HostStore() const { return m_store / "alice"; }

    void WriteHostFile(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string ReadHostFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The change list as text (UTF-16LE without byte-order mark, narrowed for comparison).
    std::string ChangeListText() {
        std::string bytes = ReadHostFile(HostStore() / "Pending" / "ItemChanges.txt");
        std::string text;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += bytes[i + 1] ? '?' : bytes[i];
        return text;
    }
    void WriteChangeList(const std::u16string& text) {
        std::filesystem::create_directories(HostStore() / "Pending");
        std::ofstream(HostStore() / "Pending" / "ItemChanges.txt", std::ios::binary)
            .write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size() * 2));
    }

    // Every entry below a folder with its content (folders: "<dir>"), for "nothing changed".
    static std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
        std::map<std::string, std::string> out;
        for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it);
             ++it) {
            std::string rel = std::filesystem::relative(it->path(), root).string();
            if (it->is_symlink()) {
                out[rel] = "<link>";
                it.disable_recursion_pending();
            } else if (it->is_directory()) {
                out[rel] = "<dir>";
            } else {
                out[rel] = ReadHostFile(it->path());
            }
        }
        return out;
    }

};

// PC2 as a second Linux process (store_peer), for holders that another process owns or that die.
class TwoProcessTest : public UserStoreTest {
protected:
    bool StartPeer(kav::testing::CHelperProcess& peer, std::vector<std::string> words) {
        std::vector<std::string> args = {
            KAV_STORE_PEER, (TempDir() / ("PC2-" + std::to_string(m_peers++))).string(), m_store.string()};
        args.insert(args.end(), words.begin(), words.end());
        return peer.Start(args);
    }
    int m_peers = 0;
};
