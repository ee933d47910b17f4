// `fenn-companion` without a subcommand: the desktop application, one per
// user session. `args` are the command-line arguments after the program
// name ("--background" first starts with only the tray icon when this PC
// is registered). Returns the process's exit status.
#pragma once

#include <string>
#include <vector>

namespace fenn::app {

int runDesktop(const std::vector<std::string>& args);

// "--background" counts only as the very first argument.
inline bool startsInBackground(const std::vector<std::string>& args) {
    return !args.empty() && args.front() == "--background";
}

}  // namespace fenn::app
