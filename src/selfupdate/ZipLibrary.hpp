#pragma once
#include <zip.h>

#include <string>

namespace orv::selfupdate {

// libzip, loaded with the first bundle it opens: it pulls in the crypto library, whose pages an
// idle bridge does not need.
class ZipLibrary {
public:
    // The loaded library; check error() before use. Safe to call from any thread.
    static const ZipLibrary& get();

    // Empty when every function below is bound.
    const std::string& error() const { return error_; }

    decltype(&::zip_open) open = nullptr;
    decltype(&::zip_discard) discard = nullptr;
    decltype(&::zip_get_num_entries) getNumEntries = nullptr;
    decltype(&::zip_stat_init) statInit = nullptr;
    decltype(&::zip_stat_index) statIndex = nullptr;
    decltype(&::zip_file_get_external_attributes) fileGetExternalAttributes = nullptr;
    decltype(&::zip_fopen_index) fopenIndex = nullptr;
    decltype(&::zip_fread) fread = nullptr;
    decltype(&::zip_fclose) fclose = nullptr;
    decltype(&::zip_get_error) getError = nullptr;
    decltype(&::zip_file_get_error) fileGetError = nullptr;
    decltype(&::zip_error_init_with_code) errorInitWithCode = nullptr;
    decltype(&::zip_error_strerror) errorStrerror = nullptr;
    decltype(&::zip_error_fini) errorFini = nullptr;

private:
    ZipLibrary();

    std::string error_;
};

}  // namespace orv::selfupdate
