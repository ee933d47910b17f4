/*
 * Builds the command line behind both platforms' sign-in entries.
 */
#include "host/startup.hpp"

namespace fenn::host {

std::string startCommandLine(std::string_view programPath) {
    bool quote = programPath.empty() || programPath.front() == '"';
    // Unsigned, or UTF-8 bytes could compare negative and force quotes.
    for (char c : programPath) quote = quote || static_cast<unsigned char>(c) <= ' ';
    std::string out;
    if (quote) {
        out += '"';
        for (char c : programPath)
            if (c != '"') out += c;
        out += '"';
    } else {
        out = programPath;
    }
    // Must match kBackground on Linux, whose length execValue cuts off.
    out += " --background";
    return out;
}

}  // namespace fenn::host
