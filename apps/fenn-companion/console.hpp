// The command line's reads from files, standard input and the terminal,
// bounded; one file per platform.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace fenn::cli
