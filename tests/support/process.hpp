// What the fixtures that run a server program share: a free loopback port
// to give it, waiting for it to end, and reading its log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/error.hpp"

namespace fenn::test {

// A port on 127.0.0.1 that was free a moment ago (bound, then released).
Result<uint16_t> freeLoopbackPort();

// Waits for the child `pid` to end, through interruptions; its wait status.
int waitForExit(pid_t pid);

// Polls `ready` until it holds (true), the child `pid` exits (false, and
// the child is reaped) or `limit` passes (false, the child left running).
bool awaitReady(pid_t pid, const std::function<bool()>& ready, std::chrono::milliseconds limit, bool& exited);

// Sends `signal`, waits up to `grace` for the child to end, then kills and
// reaps it.
void stopChild(pid_t pid, int signal, std::chrono::milliseconds grace);

// The whole file, or empty when it cannot be read.
std::string readText(const std::string& path);

}  // namespace fenn::test
