// How a fuzz target reports a broken invariant: a message, then abort(),
// so that libFuzzer saves the input as a crash.
#pragma once

#include <string_view>

namespace fenn::fuzz {

[[noreturn]] void violated(const char* what, std::string_view detail = {});

#define FENN_FUZZ_CHECK(cond, detail)                         \
    do {                                                      \
        if (!(cond)) ::fenn::fuzz::violated(#cond, (detail)); \
    } while (0)

}  // namespace fenn::fuzz
