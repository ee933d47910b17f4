/*
 * Turns the pairing text into a QR matrix, draws that matrix as terminal text and words the
 * countdown. The terminal path encodes first, compares the matrix side, quiet zone included, with
 * the column count, and renders only a code that fits. The functions share no state. A failed
 * encoding comes back as an error, while a terminal that is too narrow is a successful result with
 * a note in place of the picture.
 */
#include "app/pairing.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace fenn::app {

namespace {
constexpr int kQuietZone = 4;
}

Result<QrMatrix> encodeQr(std::string_view text, QrLevel level) {
    const std::string copy(text);  // the encoder wants a terminated string
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(copy.c_str(), 0, level == QrLevel::L ? QR_ECLEVEL_L : QR_ECLEVEL_M, QR_MODE_8, 1),
        &QRcode_free);
    // EINVAL stands in when errno is 0, so the error never carries a success code.
    if (!code) return fail(Error::wrap("Could not display the pairing QR code", Error::fromErrno(errno ? errno : EINVAL)));
    QrMatrix m;
    m.side = code->width + 2 * kQuietZone;
    // All modules start light, so the quiet zone needs no drawing: a code 21 wide gives side 29.
    m.dark.assign(static_cast<size_t>(m.side) * m.side, false);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Only the lowest bit tells dark from light; libqrencode keeps other flags in the
            // rest.
            if (code->data[y * code->width + x] & 1)
                m.dark[static_cast<size_t>(y + kQuietZone) * m.side + x + kQuietZone] = true;
        }
    }
    return m;
}

std::string renderTerminal(const QrMatrix& qr, bool colour) {
    std::string out;
    for (int y = 0; y < qr.side; y += 2) {
        for (int x = 0; x < qr.side; ++x) {
            const bool top = qr.at(x, y);
            // QR widths are odd, so the last row has no partner; it counts as light, and at()
            // would read past the matrix.
            const bool bottom = y + 1 < qr.side ? qr.at(x, y + 1) : false;
            if (colour) {
                // Upper half block: the foreground paints the upper module,
                // the background the lower one. Black 30/40, white 97/107.
                out += top ? "\x1b[30m" : "\x1b[97m";
                out += bottom ? "\x1b[40m" : "\x1b[107m";
                out += "\u2580";
            } else {
                out += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
            }
        }
        out += colour ? "\x1b[0m\n" : "\n";
    }
    return out;
}

Result<TerminalCode> terminalCode(std::string_view text, int columns, bool colour) {
    int needed = 0;
    // M comes first; after both fail, needed holds the width for L.
    for (QrLevel level : {QrLevel::M, QrLevel::L}) {
        auto qr = encodeQr(text, level);
        if (!qr) return fail(std::move(qr.error()));
        if (qr->side <= columns) return TerminalCode{renderTerminal(*qr, colour), ""};
        needed = qr->side;
    }
    return TerminalCode{"", "The QR code needs " + std::to_string(needed) + " columns and this terminal has " +
                                std::to_string(columns) + ": widen it to scan the code, or enter the pairing text "
                                "below on your phone."};
}

std::string expiryLine(int64_t millisLeft) {
    if (millisLeft <= 0) return std::string(kExpiredHint);
    // Rounds down: 61999 ms shows 1:01, and the last 999 ms show 0:00.
    const int64_t s = millisLeft / 1000;
    char buf[96];
    std::snprintf(buf, sizeof buf, "On your phone: + \u2192 Scan QR code.\nExpires in %d:%02d", static_cast<int>(s / 60),
                  static_cast<int>(s % 60));
    return buf;
}

}  // namespace fenn::app
