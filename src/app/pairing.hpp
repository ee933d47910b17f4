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

// Error correction level M, the version chosen by the encoder, and a light
// quiet zone four modules wide on every side.
Result<QrMatrix> encodeQr(std::string_view text);

// The pixels per module of a code of `modules` modules drawn into a picture
// `pictureSide` pixels wide: as many as fit, at least one.
inline int qrModuleSize(int pictureSide, int modules) {
    const int size = modules > 0 ? pictureSide / modules : 1;
    return size < 1 ? 1 : size;
}

// The matrix for a terminal: two module rows per line with half blocks and
// explicit colours, so it scans on light and dark terminals alike.
std::string renderTerminal(const QrMatrix& qr);

// "On your phone: + → Scan QR code.\nExpires in M:SS" for the time left, or
// the expired hint when none is left.
std::string expiryLine(int64_t millisLeft);

}  // namespace fenn::app
