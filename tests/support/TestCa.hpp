#pragma once
#include <string>

#include "support/TempDir.hpp"

namespace orv::test {

// A CA and a server certificate for one IP address (subjectAltName IP), made with the openssl
// CLI in a temporary directory and valid for two days; nothing of it is ever committed.
// Throws when openssl fails.
struct TestCa {
    TempDir dir;
    std::string caFile, certFile, keyFile;

    explicit TestCa(const std::string& ip);
};

}  // namespace orv::test
