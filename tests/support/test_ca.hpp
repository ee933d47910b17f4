// A certificate authority made in memory for TLS tests. Its certificate and
// the server certificates it issues are written as PEM files into a
// temporary directory, removed with the CA.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace fenn::test {

struct CertFiles {
    std::string certFile;  // PEM certificate
    std::string keyFile;   // PEM private key
};

class TestCA {
public:
    static Result<std::unique_ptr<TestCA>> create(const std::string& commonName = "Fenn Test CA");
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    // The CA certificate, PEM.
    const std::string& certFile() const { return caFile_; }
    const std::string& directory() const { return dir_; }

    // A server certificate for `names`: entries that read as IP addresses
    // become IP subject alternative names, the others DNS names.
    Result<CertFiles> issue(const std::vector<std::string>& names);

    // Makes this CA the trusted roots of TLS contexts created afterwards in
    // this process (SSL_CERT_FILE, read when a context loads OpenSSL's
    // default verify paths).
    void trustProcessWide() const;

private:
    struct Keys;
    TestCA() = default;

    std::string dir_;
    std::string caFile_;
    std::unique_ptr<Keys> keys_;
    int issued_ = 0;
};

}  // namespace fenn::test
