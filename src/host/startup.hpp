// Start at sign-in: a per-user entry that starts the running program with
// "--background". Two entry names exist, "Fenn" and the older
// "Fenn Companion"; either one switches the option on, and writing the
// option always removes the older one.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace fenn::host {

// Whether the option is on. Never fails: an unreadable entry counts as off.
bool startupEnabled();

// Turns the option on (for the running program) or off.
Status setStartup(bool enable);
// The same with the program's path given, for a program other than the
// running one.
Status setStartup(bool enable, const std::string& programPath);

// The start command line: the program path (in double quotes, inner double
// quotes dropped, when it is empty, holds a character at or below the
// blank, or begins with a double quote), a blank, "--background".
std::string startCommandLine(std::string_view programPath);

}  // namespace fenn::host
