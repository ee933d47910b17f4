// The pairing code on a terminal: drawn for the width it has, read back by
// a real QR decoder (zbarimg) from a picture of the characters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/pairing.hpp"
#include "remote/client.hpp"

namespace fs = std::filesystem;

namespace fenn::app {
namespace {

// Builds the text that both tests encode. The fields are fixed, so the code's size changes only
// with the service and name passed in.
std::string pairingText(std::string service, std::string name) {
    remote::Invitation inv;
    inv.Version = 1;
    inv.Service = std::move(service);
    inv.DeviceID = "11111111-2222-4333-8444-555555555555";
    inv.Invitation = "0123456789abcdefghijABCDEFGHIJ-_0123456789a";
    inv.ExpiresAt = 4102444800000;
    inv.Name = std::move(name);
    inv.Username = "ann";
    inv.Fingerprint = "SHA256:0123456789abcdefghijABCDEFGHIJ+/0123456789a";
    // The second argument comes from ExpiresAt, not from the real clock, so the result does not
    // depend on the day the test runs.
    auto code = remote::Code(inv, inv.ExpiresAt - 60000);
    EXPECT_TRUE(code);
    // EXPECT_TRUE lets the function go on after a failure, so an empty result must not be
    // dereferenced here.
    return code ? *code : std::string();
}

// The picture's modules, two rows per line, from either form: colour codes
// around upper half blocks, or the four block characters alone.
std::vector<std::vector<bool>> modules(const std::string& picture) {
    std::vector<std::vector<bool>> rows;
    size_t at = 0;
    while (at < picture.size()) {
        std::vector<bool> top, bottom;
        while (at < picture.size() && picture[at] != '\n') {
            auto take = [&](std::string_view s) {
                if (picture.compare(at, s.size(), s) != 0) return false;
                at += s.size();
                return true;
            };
            // The colour state starts afresh for each character, so the coloured form has to
            // repeat its codes before every half block. True means a dark module.
            bool t = false, b = false, coloured = false;
            if (take("\x1b[30m")) t = coloured = true; else if (take("\x1b[97m")) coloured = true;
            if (take("\x1b[40m")) b = true; else if (take("\x1b[107m")) b = false;
            // A reset code takes up no column, so nothing is pushed for it.
            if (take("\x1b[0m")) continue;
            // Without colour the glyph alone decides: a lower half block gives top false, bottom
            // true. With colour the upper half block keeps what the codes set, so codes 30 and 107
            // give top true, bottom false.
            if (take("\u2588")) t = b = true;
            else if (take("\u2584")) b = true, t = false;
            else if (take("\u2580")) { if (!coloured) t = true, b = false; }
            else if (take(" ")) t = b = false;
            else ADD_FAILURE() << "unexpected byte " << int(picture[at++]);
            top.push_back(t);
            bottom.push_back(b);
        }
        // Steps over the newline. After a last line without one, this passes the end and the loop
        // stops.
        ++at;
        rows.push_back(top);
        rows.push_back(bottom);
    }
    return rows;
}

// Writes the modules as a grey-scale picture, 4 pixels a module, and reads
// it with zbarimg.
std::string decode(const std::vector<std::vector<bool>>& rows, const fs::path& file) {
    const int scale = 4;
    // The width comes from the first row, so no other row may be shorter. With scale 4, pixel row
    // 7 reads module row 1.
    const int h = static_cast<int>(rows.size()), w = rows.empty() ? 0 : static_cast<int>(rows[0].size());
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << w * scale << " " << h * scale << "\n255\n";
    for (int y = 0; y < h * scale; ++y)
        for (int x = 0; x < w * scale; ++x) out.put(rows[y / scale][x / scale] ? '\0' : '\xff');
    // Closing flushes the picture to disk before the other process opens it.
    out.close();
    std::string got;
    FILE* p = ::popen(("/usr/bin/zbarimg --raw -q " + file.string() + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return got;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
    ::pclose(p);
    while (!got.empty() && got.back() == '\n') got.pop_back();
    return got;
}

// Columns as the terminal counts them: one per character.
size_t widestLine(const std::string& picture, bool colour) {
    // Counting bytes would be wrong, as escapes and block characters take several each. Each line
    // goes through modules() instead, and the length of its top row is the column count.
    size_t widest = 0;
    size_t start = 0;
    while (start < picture.size()) {
        size_t end = picture.find('\n', start);
        if (end == std::string::npos) end = picture.size();
        const auto cells = modules(picture.substr(start, end - start) + "\n");
        widest = std::max(widest, cells.empty() ? 0 : cells[0].size());
        // Also checks the form: every line must contain an escape in colour, and none in plain.
        EXPECT_EQ(colour, picture.substr(start, end - start).find('\x1b') != std::string::npos);
        start = end + 1;
    }
    return widest;
}

TEST(TerminalCode, FitsEightyColumnsAndScansInBothForms) {
    // The process id keeps runs at the same time from sharing picture files.
    const fs::path dir = fs::temp_directory_path() / ("fenn-qr-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string text = pairingText("https://connect.fenn.app", "Office PC");
    // At level M this code is wider than 80 columns; level L makes it fit.
    ASSERT_GT(encodeQr(text)->side, 80);
    for (bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "colour" : "plain");
        auto code = terminalCode(text, 80, colour);
        ASSERT_TRUE(code);
        EXPECT_TRUE(code->note.empty());
        EXPECT_LE(widestLine(code->picture, colour), 80u);
        // The full round trip: characters to modules, modules to picture, picture back to the
        // original text.
        EXPECT_EQ(decode(modules(code->picture), dir / (colour ? "colour.pgm" : "plain.pgm")), text);
    }
    // A wide terminal keeps the window's level.
    auto wide = terminalCode(text, 200, false);
    ASSERT_TRUE(wide);
    // One column per module, so the width equals the side at the default level.
    EXPECT_EQ(widestLine(wide->picture, false), static_cast<size_t>(encodeQr(text)->side));
    fs::remove_all(dir);
}

TEST(TerminalCode, TooNarrowATerminalGetsANoteInsteadOfAPicture) {
    const std::string text = pairingText("https://connect.fenn.app", "Office PC");
    auto code = terminalCode(text, 60, true);
    ASSERT_TRUE(code);
    EXPECT_TRUE(code->picture.empty());
    // Taken from the encoder, so the expected note follows the real size at level L.
    const int needed = encodeQr(text, QrLevel::L)->side;
    EXPECT_EQ(code->note, "The QR code needs " + std::to_string(needed) +
                              " columns and this terminal has 60: widen it to scan the code, or enter the "
                              "pairing text below on your phone.");
}

}  // namespace
}  // namespace fenn::app
