// The fenn-service program started for a test on a free loopback port and
// stopped (SIGTERM, then waited for) when the test is done.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace fenn::test {

class ServiceProcess {
public:
    // Runs `program` with `args` plus "--listen 127.0.0.1:0" and returns
    // once it printed the address it listens on.
    static Result<std::unique_ptr<ServiceProcess>> start(const std::string& program, std::vector<std::string> args);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    const std::string& url() const { return url_; }
    pid_t pid() const { return pid_; }
    // Stops it; its exit status (-1 if it had to be killed).
    int stop();

private:
    ServiceProcess() = default;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string url_;
};

}  // namespace fenn::test
