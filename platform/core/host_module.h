// Host half of module loading (dlopen); see host_module.cpp.
#pragma once

#include <string>

namespace kav::core {
void* HostLoadImage(const std::string& image, std::string* error);
void* HostSymbol(void* handle, const char* name);
void HostUnloadImage(void* handle);
}  // namespace kav::core
