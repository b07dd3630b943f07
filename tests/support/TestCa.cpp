/*
 * Builds a throwaway CA and a server certificate by running openssl step by step: the self-signed
 * CA, the server key with its request, then the CA's signature.
 */
#include "support/TestCa.hpp"

#include <cstdlib>
#include <stdexcept>

#include "support/Files.hpp"

namespace orv::test {

namespace {
void run(const std::string& command) {
    // The parentheses make the redirection cover the whole command.
    if (std::system(("(" + command + ") > /dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}
}  // namespace

TestCa::TestCa(const std::string& ip) : TestCa(std::vector<std::string>{ip}) {}

TestCa::TestCa(const std::vector<std::string>& ips) : dir("orv-ca") {
    // The first address also becomes the subject's CN; an empty list throws here.
    const std::string& ip = ips.at(0);
    std::string names;
    for (const auto& a : ips) names += (names.empty() ? "IP:" : ",IP:") + a;
    const auto d = dir.path();
    caFile = (d / "ca.pem").string();
    certFile = (d / "server.pem").string();
    keyFile = (d / "server.key").string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    run("openssl req -x509" + ec + "-keyout " + (d / "ca.key").string() + " -out " + caFile +
        " -days 2 -subj /CN=orv-test-ca -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    run("openssl req" + ec + "-keyout " + keyFile + " -out " + (d / "server.csr").string() + " -subj /CN=" + ip);
    // The extensions go in at signing, through -extfile, since the request carries none of them.
    writeFile(d / "ext.cnf", "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run("openssl x509 -req -in " + (d / "server.csr").string() + " -CA " + caFile + " -CAkey " + (d / "ca.key").string() +
        " -CAcreateserial -out " + certFile + " -days 2 -extfile " + (d / "ext.cnf").string());
}

}  // namespace orv::test
