// Plays a registered computer's part at the connection service for tests:
// keeps the control socket open, records what arrives on it, and serves
// each session request by opening the attach socket and relaying it to a
// local TCP port (or echoing the phone's bytes back).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace fenn::test {

class TestComputer {
public:
    // `service` is "http://127.0.0.1:PORT" (or https). Returns once the
    // control socket got "ready". `targetPort` 0 echoes sessions.
    static Result<std::unique_ptr<TestComputer>> start(std::string service, std::string deviceID,
                                                       std::string hostToken, uint16_t targetPort = 0);
    // Closes every socket and stops the thread.
    ~TestComputer();
    TestComputer(const TestComputer&) = delete;
    TestComputer& operator=(const TestComputer&) = delete;

    // The text messages after "ready", in order.
    std::vector<std::string> controlMessages() const;
    int sessionsStarted() const;
    int sessionsEnded() const;
    // True once the control socket has ended (the service closed it).
    bool controlEnded() const;
    // Waits until `count` control messages arrived; false on timeout.
    bool waitForMessages(size_t count, std::chrono::milliseconds timeout) const;

    struct State;

private:
    explicit TestComputer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace fenn::test
