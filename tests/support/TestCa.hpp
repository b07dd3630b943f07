#pragma once
#include <string>
#include <vector>

#include "support/TempDir.hpp"

namespace orv::test {

// A CA and a server certificate for one IP address (subjectAltName IP), or for several that
// servers of one test share, made with the openssl CLI in a temporary directory and valid for
// two days; nothing of it is ever committed. Throws when openssl fails.
struct TestCa {
    TempDir dir;
    std::string caFile, certFile, keyFile;

    explicit TestCa(const std::string& ip);
    explicit TestCa(const std::vector<std::string>& ips);
};

}  // namespace orv::test
