// Host half of module loading: dlopen of project plug-ins. Each emulated process gets its
// own copy of a plug-in's globals, as Windows gives each process its own DLL data: a second
// concurrent load of one image goes through a private copy of the file, removed as soon as it
// is mapped, so no copy outlives the load; a folder left by a host process that died in between
// goes with the next copy any process makes.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/host_linux.h"
#include "core/internal.h"

namespace kav::core {

namespace {
std::mutex g_lock;
std::map<std::string, int> g_loaded;   // image -> live loads
std::map<void*, std::string> g_images;  // handle -> image

constexpr const char* kCopyPrefix = "kavmod-";

// Removes copy folders of host processes that have ended; ours are "kavmod-<pid>-XXXXXX".
void SweepStaleCopies(const std::filesystem::path& tmp) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kCopyPrefix, 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + std::char_traits<char>::length(kCopyPrefix), nullptr, 10);
        if (pid <= 0 || pid > INT_MAX || pid == getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        // Only real folders of our own user: never follow a link planted in the shared folder.
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

// Copies the image into a fresh private folder (mode 0700, unpredictable name, so no other
// host user can place a file there), loads the copy, and removes file and folder at once:
// the mapping keeps the code.
void* LoadPrivateCopy(const std::string& image, std::string* error) {
    const auto tmp = std::filesystem::temp_directory_path();
    SweepStaleCopies(tmp);
    std::string templ = (tmp / (std::string(kCopyPrefix) + std::to_string(getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) {
        if (error) *error = std::strerror(errno);
        return nullptr;
    }
    const std::filesystem::path dir(templ);
    const auto copy = dir / std::filesystem::path(image).filename();
    std::error_code ec;
    std::filesystem::copy_file(image, copy, ec);
    void* h = ec ? nullptr : dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (error) *error = ec ? ec.message() : h ? "" : dlerror();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return h;
}
}  // namespace

int HostRealPath(const std::string& path, std::string* real, char* type) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return errno;
    struct stat st {};
    if (::stat(buf, &st) != 0) return errno;
    *real = buf;
    *type = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : 'o';
    return 0;
}

void* CLinuxHost::LoadImage(const std::string& image, std::string* error) {
    std::lock_guard<std::mutex> g(g_lock);
    void* h = nullptr;
    if (g_loaded[image] > 0) {
        h = LoadPrivateCopy(image, error);
    } else {
        h = dlopen(image.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h && error) *error = dlerror();
    }
    if (!h) return nullptr;
    g_loaded[image]++;
    g_images[h] = image;
    return h;
}

void* CLinuxHost::Symbol(void* handle, const char* name) { return dlsym(handle, name); }

void CLinuxHost::UnloadImage(void* handle) {
    std::lock_guard<std::mutex> g(g_lock);
    dlclose(handle);
    auto img = g_images.find(handle);
    if (img != g_images.end()) {
        g_loaded[img->second]--;
        g_images.erase(img);
    }
}

}  // namespace kav::core
