/*
 * Binds libzip's functions at run time into one shared table of pointers. The first call of get()
 * loads the library and fills the table; later calls return the same object, whose error text
 * tells a caller whether the pointers may be used.
 */
#include "selfupdate/ZipLibrary.hpp"

#include "platform/runtime/SharedLibrary.hpp"

namespace orv::selfupdate {

const ZipLibrary& ZipLibrary::get() {
    // C++ runs this initialisation once, and other threads that arrive meanwhile wait for it to
    // finish.
    static const ZipLibrary library;
    return library;
}

ZipLibrary::ZipLibrary() {
    platform::SharedLibrary lib("libzip.so.4");
    lib.bind(open, "zip_open");
    lib.bind(discard, "zip_discard");
    lib.bind(getNumEntries, "zip_get_num_entries");
    lib.bind(statInit, "zip_stat_init");
    lib.bind(statIndex, "zip_stat_index");
    lib.bind(fileGetExternalAttributes, "zip_file_get_external_attributes");
    lib.bind(fopenIndex, "zip_fopen_index");
    lib.bind(fread, "zip_fread");
    lib.bind(fclose, "zip_fclose");
    lib.bind(getError, "zip_get_error");
    lib.bind(fileGetError, "zip_file_get_error");
    lib.bind(errorInitWithCode, "zip_error_init_with_code");
    lib.bind(errorStrerror, "zip_error_strerror");
    lib.bind(errorFini, "zip_error_fini");
    error_ = lib.error();
}

}  // namespace orv::selfupdate
