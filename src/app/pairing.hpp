// The pairing code as shown to the user: the QR matrix of the pairing text
// (with its quiet zone) and the countdown line under it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace fenn::app {

inline constexpr std::string_view kFirstHint = "Pair your phone to browse files and open terminals.";
inline constexpr std::string_view kClearedHint = "Pair your iPhone to browse files and open terminals.";
inline constexpr std::string_view kExpiredHint = "Code expired. Choose Pair a phone for a new one.";

// A square of modules, quiet zone included; row-major, true = dark.
struct QrMatrix {
    int side = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return dark[static_cast<size_t>(y) * side + x]; }
};

enum class QrLevel { L, M };

// Error correction level M (the window's), the version chosen by the
// encoder, and a light quiet zone four modules wide on every side.
Result<QrMatrix> encodeQr(std::string_view text, QrLevel level = QrLevel::M);

// The pixels per module of a code of `modules` modules drawn into a picture
// `pictureSide` pixels wide: as many as fit, at least one.
inline int qrModuleSize(int pictureSide, int modules) {
    const int size = modules > 0 ? pictureSide / modules : 1;
    return size < 1 ? 1 : size;
}

// The matrix for a terminal: two module rows per line with half blocks.
// With `colour`, explicit colours, so that it scans on light and dark
// terminals alike; without, dark modules are the blocks (as on paper), and
// no escape code is written.
std::string renderTerminal(const QrMatrix& qr, bool colour = true);

// The pairing code for a terminal `columns` wide: the picture at level M,
// or at level L where M does not fit; when neither fits, no picture and a
// note that says so (the pairing text, printed after it, still works).
struct TerminalCode {
    std::string picture;
    std::string note;
};
Result<TerminalCode> terminalCode(std::string_view text, int columns, bool colour);

// "On your phone: + → Scan QR code.\nExpires in M:SS" for the time left, or
// the expired hint when none is left.
std::string expiryLine(int64_t millisLeft);

}  // namespace fenn::app
