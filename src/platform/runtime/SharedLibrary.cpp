/*
 * Opens a library with dlopen and looks up symbols in it, keeping the text of the first failure in
 * error_.
 */
#include "platform/runtime/SharedLibrary.hpp"

#include <dlfcn.h>

namespace orv::platform {

SharedLibrary::SharedLibrary(const char* soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
        const char* why = ::dlerror();
        error_ = why ? why : std::string(soname) + ": cannot be loaded";
    }
}

void* SharedLibrary::symbol(const char* name) {
    if (!handle_) return nullptr;
    ::dlerror();
    void* p = ::dlsym(handle_, name);
    // Later misses leave the text alone, so error_ still names the first one.
    if (!p && error_.empty()) {
        const char* why = ::dlerror();
        error_ = why ? why : std::string(name) + ": symbol not found";
    }
    return p;
}

}  // namespace orv::platform
