// safePath, the gate every path from a phone passes. Checked here: what it
// accepts is relative and clean (no empty, "." or ".." component), holds no
// NUL, "\" or ":", does not reach the worker's directory under any name
// Windows gives it (case, trailing dots and spaces, the short form), and
// names no Windows device; and the answer does not depend on anything but
// the text (asking twice gives the same answer).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/check.hpp"
#include "transfers/store.hpp"

namespace {

using namespace fenn;

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string_view trimDotsAndSpaces(std::string_view s) {
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
    return s;
}

bool isWorkerDirectoryAlias(std::string_view first) {
    const std::string name = upper(trimDotsAndSpaces(first));
    if (name == upper(transfers::kTopDirectory)) return true;
    // The 8.3 form of ".fenn-transfers": "FENN-T~" and a number.
    if (name.size() <= 7 || !name.starts_with("FENN-T~")) return false;
    return name.find_first_not_of("0123456789", 7) == std::string::npos;
}

bool isDeviceName(std::string_view component) {
    // A device answers to its name with any extension and trailing spaces.
    std::string base = upper(component.substr(0, component.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (auto name : kPlain)
        if (base == name) return true;
    if (base.size() >= 4 && (base.starts_with("COM") || base.starts_with("LPT"))) {
        const std::string_view n = std::string_view(base).substr(3);
        if (n.size() == 1 && n[0] >= '1' && n[0] <= '9') return true;
        if (n == "\u00b9" || n == "\u00b2" || n == "\u00b3") return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const bool accepted = transfers::safePath(path);
    FENN_FUZZ_CHECK(accepted == transfers::safePath(std::string(path)), path);
    if (!accepted) return 0;

    FENN_FUZZ_CHECK(!path.empty() && path.front() != '/', path);
    FENN_FUZZ_CHECK(path.find_first_of(std::string_view("\0\\:", 3)) == std::string_view::npos, path);
    size_t at = 0;
    bool first = true;
    for (;;) {
        const size_t slash = path.find('/', at);
        const std::string_view component = path.substr(at, slash == std::string_view::npos ? slash : slash - at);
        FENN_FUZZ_CHECK(!component.empty() && component != "." && component != "..", path);
        FENN_FUZZ_CHECK(!first || !isWorkerDirectoryAlias(component), path);
        FENN_FUZZ_CHECK(!isDeviceName(component), path);
        first = false;
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return 0;
}
