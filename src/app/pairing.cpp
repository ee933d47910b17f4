/*
 * Turns a pairing text into a QR matrix, draws a matrix with terminal colours and words the
 * countdown. encodeQr() puts the quiet zone into the matrix, so renderTerminal() adds no margin.
 * The functions share no state.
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

Result<QrMatrix> encodeQr(std::string_view text) {
    const std::string copy(text);  // the encoder wants a terminated string
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code) return fail(Error::wrap("Could not display the pairing QR code", Error::fromErrno(errno ? errno : EINVAL)));
    QrMatrix m;
    // A 21-module code becomes 21 + 2 * 4 = 29 wide.
    m.side = code->width + 2 * kQuietZone;
    m.dark.assign(static_cast<size_t>(m.side) * m.side, false);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Only bit 0 of a module's byte tells dark from light; the others are flags of the
            // encoder.
            if (code->data[y * code->width + x] & 1)
                m.dark[static_cast<size_t>(y + kQuietZone) * m.side + x + kQuietZone] = true;
        }
    }
    return m;
}

std::string renderTerminal(const QrMatrix& qr) {
    // Upper half block: foreground paints the upper module, background the
    // lower one. Black 30/40, white 97/107.
    std::string out;
    for (int y = 0; y < qr.side; y += 2) {
        for (int x = 0; x < qr.side; ++x) {
            const bool top = qr.at(x, y);
            // An odd side leaves the last line without a lower row, which is drawn light: 29 rows
            // give 15 lines.
            const bool bottom = y + 1 < qr.side ? qr.at(x, y + 1) : false;
            out += top ? "\x1b[30m" : "\x1b[97m";
            out += bottom ? "\x1b[40m" : "\x1b[107m";
            out += "\u2580";
        }
        out += "\x1b[0m\n";
    }
    return out;
}

std::string expiryLine(int64_t millisLeft) {
    if (millisLeft <= 0) return std::string(kExpiredHint);
    // Whole seconds, rounded down: 65999 ms shows 1:05, and the last 999 ms show 0:00.
    const int64_t s = millisLeft / 1000;
    char buf[96];
    std::snprintf(buf, sizeof buf, "On your phone: + \u2192 Scan QR code.\nExpires in %d:%02d", static_cast<int>(s / 60),
                  static_cast<int>(s % 60));
    return buf;
}

}  // namespace fenn::app
