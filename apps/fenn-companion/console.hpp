// The command line's reads from files, standard input and the terminal,
// bounded; one file per platform.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace fenn::cli {

// A small file (a key or token file): at most `limit` bytes, or `tooLong`.
// A FIFO without a writer does not hold the open.
Result<std::string> readSmallFile(const std::string& path, size_t limit, const Error& tooLong);
// Standard input to its end: at most `limit` bytes, or `tooLong`.
Result<std::string> readStandardInput(size_t limit, const Error& tooLong);
// One line from standard input (without its newline), at most `limit`
// bytes; with `hidden`, a terminal does not echo it.
std::string readInputLine(size_t limit, bool hidden);
bool inputIsTerminal();
bool outputIsTerminal();
// The width of the terminal standard output goes to, or 0 when it is not
// a terminal or does not say.
int terminalColumns();

// Before a command runs: a program started without standard streams (the
// windowed program on Windows, run from a console) writes to the console
// it was started from, when there is one. Nothing to do elsewhere.
void useParentConsole();
// The console twin's way to open the window: starts the windowed program
// beside this one with `args` and returns at once (0, or 1 with the reason
// on standard error). Windows only.
int startWindowedProgram(const std::vector<std::string>& args);
// The program a sign-in start runs: the windowed program, also when the
// command runs in the console twin (whose start would open a console
// window at every sign-in). Empty: the running program itself.
std::string signInProgram();

}  // namespace fenn::cli
