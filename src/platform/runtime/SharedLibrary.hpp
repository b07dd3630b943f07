#pragma once
#include <string>

namespace orv::platform {

// A system library opened when first needed rather than at start, for the heavy ones that only
// some requests use (their pages, and those of everything they pull in, stay out of an idle
// bridge). The library stays loaded for the life of the process.
class SharedLibrary {
public:
    // Opens `soname` with every symbol bound now; on failure error() says why.
    explicit SharedLibrary(const char* soname);

    // Sets `fn` to the library's `name`, or to null with error() naming the first one missing.
    template <typename F>
    void bind(F& fn, const char* name) {
        fn = reinterpret_cast<F>(symbol(name));
    }

    // Empty while the library and every bound symbol were found.
    const std::string& error() const { return error_; }

private:
    void* symbol(const char* name);

    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace orv::platform
