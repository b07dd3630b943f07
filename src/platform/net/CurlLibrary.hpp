#pragma once
#include <curl/curl.h>

#include <string>

namespace orv::platform {

// libcurl, loaded and started with the first transfer. With the TLS, Kerberos, LDAP and SSH
// libraries it pulls in it holds about 4 MiB of resident pages, which a bridge that never
// fetches a manifest or a firmware image does not need.
class CurlLibrary {
public:
    // The loaded library; check error() before use. Safe to call from any thread.
    static const CurlLibrary& get();

    // Empty when every function below is bound and curl's global start succeeded.
    const std::string& error() const { return error_; }

    decltype(&::curl_easy_init) easyInit = nullptr;
    decltype(&::curl_easy_setopt) easySetopt = nullptr;
    decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&::curl_easy_strerror) easyStrerror = nullptr;
    decltype(&::curl_slist_append) slistAppend = nullptr;
    decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
    decltype(&::curl_multi_init) multiInit = nullptr;
    decltype(&::curl_multi_setopt) multiSetopt = nullptr;
    decltype(&::curl_multi_add_handle) multiAddHandle = nullptr;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle = nullptr;
    decltype(&::curl_multi_socket_action) multiSocketAction = nullptr;
    decltype(&::curl_multi_info_read) multiInfoRead = nullptr;
    decltype(&::curl_multi_cleanup) multiCleanup = nullptr;

private:
    CurlLibrary();

    std::string error_;
};

}  // namespace orv::platform
