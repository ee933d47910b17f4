// Text and error helpers shared by the Windows files: conversions
// between the UTF-8 the rest of the program uses and the UTF-16 the system
// speaks, and errors built from the system's own sentences.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace fenn {

// UTF-16 to UTF-8; nothing when `s` is not valid UTF-16 (a lone surrogate).
// An empty `s` gives an empty string.
std::optional<std::string> narrow(std::wstring_view s);

// UTF-8 to UTF-16; nothing when `s` is not valid UTF-8 or holds a NUL, which
// the system would take as the end of the text. An empty `s` gives an empty
// string.
std::optional<std::wstring> wide(std::string_view s);

// The system's own sentence for a Windows error code or HRESULT, or
// "Windows error N" when it has none.
std::string windowsMessage(DWORD code);

// "WHAT OBJECT: <the system's sentence>", carrying `code` in the system
// category so callers can ask what kind of failure it was.
Error windowsError(DWORD code, std::string_view what, std::string_view object);

// The failure as the system reported it: its sentence, and `code` in the
// system category, which the standard library relates to the portable
// conditions (std::errc).
std::unexpected<Error> failWindows(DWORD code);

}  // namespace fenn
