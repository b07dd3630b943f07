/*
 * Binds libcurl's functions at run time into one table for the whole process, built by the first
 * get(). A failed load or start stays in error_ and is not tried again, since the table is built
 * only once.
 */
#include "platform/net/CurlLibrary.hpp"

#include "platform/runtime/SharedLibrary.hpp"

namespace orv::platform {

const CurlLibrary& CurlLibrary::get() {
    static const CurlLibrary library;
    return library;
}

CurlLibrary::CurlLibrary() {
    SharedLibrary lib("libcurl.so.4");
    decltype(&::curl_global_init) globalInit = nullptr;
    lib.bind(globalInit, "curl_global_init");
    lib.bind(easyInit, "curl_easy_init");
    lib.bind(easySetopt, "curl_easy_setopt");
    lib.bind(easyGetinfo, "curl_easy_getinfo");
    lib.bind(easyCleanup, "curl_easy_cleanup");
    lib.bind(easyStrerror, "curl_easy_strerror");
    lib.bind(slistAppend, "curl_slist_append");
    lib.bind(slistFreeAll, "curl_slist_free_all");
    lib.bind(multiInit, "curl_multi_init");
    lib.bind(multiSetopt, "curl_multi_setopt");
    lib.bind(multiAddHandle, "curl_multi_add_handle");
    lib.bind(multiRemoveHandle, "curl_multi_remove_handle");
    lib.bind(multiSocketAction, "curl_multi_socket_action");
    lib.bind(multiInfoRead, "curl_multi_info_read");
    lib.bind(multiCleanup, "curl_multi_cleanup");
    error_ = lib.error();
    // Starting curl comes last and only without a bind error, because globalInit may still be null
    // otherwise.
    if (error_.empty() && globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) error_ = "curl_global_init failed";
}

}  // namespace orv::platform
