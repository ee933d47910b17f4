// A private OpenSSH server for tests: its own host key, client key, config
// and log in a temporary directory, listening on a free loopback port. It
// runs as the current account and accepts only the client key it made.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace fenn::test {

class SshdRunner {
public:
    // Generates the keys, writes the config and starts sshd; returns once
    // the port accepts connections. The error text carries sshd's log.
    // `extraConfig` (whole lines) is added to the config, e.g. "SetEnv
    // HOME=/tmp/x\n" for a home of the test's own.
    static Result<std::unique_ptr<SshdRunner>> start(std::string extraConfig = {});

    // Stops sshd and removes the directory.
    ~SshdRunner();
    SshdRunner(const SshdRunner&) = delete;
    SshdRunner& operator=(const SshdRunner&) = delete;

    uint16_t port() const { return port_; }
    // The account that may log in (the one running the tests).
    const std::string& user() const { return user_; }
    // Private keys; each public key is beside it with ".pub" appended.
    const std::string& hostKeyPath() const { return hostKey_; }
    const std::string& clientKeyPath() const { return clientKey_; }
    const std::string& directory() const { return dir_; }
    std::string logPath() const { return dir_ + "/sshd.log"; }

private:
    SshdRunner() = default;
    Status launch();
    void stop();

    std::string dir_;
    std::string hostKey_;
    std::string clientKey_;
    std::string user_;
    std::string extraConfig_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace fenn::test
