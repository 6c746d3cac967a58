// Host half of module loading: dlopen of project plug-ins. Each emulated process gets its
// own copy of a plug-in's globals, as Windows gives each process its own DLL data: a second
// concurrent load of one image goes through a private copy of the file.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "core/host_linux.h"

namespace kav::core {

namespace {
std::mutex g_lock;
std::map<std::string, int> g_loaded;   // image -> live loads
std::map<void*, std::string> g_copies;  // handle -> private copy to remove on unload
std::map<void*, std::string> g_images;  // handle -> image
int g_copySerial = 0;
}  // namespace

void* CLinuxHost::LoadImage(const std::string& image, std::string* error) {
    std::lock_guard<std::mutex> g(g_lock);
    std::string path = image;
    std::string copy;
    if (g_loaded[image] > 0) {
        auto dir = std::filesystem::temp_directory_path() / ("kavmod-" + std::to_string(getpid()));
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        copy = (dir / (std::to_string(++g_copySerial) + "-" + std::filesystem::path(image).filename().string())).string();
        std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            if (error) *error = ec.message();
            return nullptr;
        }
        path = copy;
    }
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        if (error) *error = dlerror();
        if (!copy.empty()) std::filesystem::remove(copy);
        return nullptr;
    }
    g_loaded[image]++;
    g_images[h] = image;
    if (!copy.empty()) g_copies[h] = copy;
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
    auto it = g_copies.find(handle);
    if (it != g_copies.end()) {
        std::error_code ec;
        std::filesystem::remove(it->second, ec);
        g_copies.erase(it);
    }
}

}  // namespace kav::core
