/*
 * Reports on stderr and aborts; the detail is cut at 400 bytes and need not end in a null.
 */
#include "support/check.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fenn::fuzz {

void violated(const char* what, std::string_view detail) {
    std::fprintf(stderr, "==fenn-fuzz== invariant violated: %s%s%.*s\n", what, detail.empty() ? "" : ": ",
                 static_cast<int>(std::min<size_t>(detail.size(), 400)), detail.data());
    std::abort();
}

}  // namespace fenn::fuzz
