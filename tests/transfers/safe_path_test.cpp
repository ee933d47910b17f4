/*
 * Checks which relative paths a transfer may use and which directory names are skipped. The path
 * table covers the shape of a path, the worker directory under the names Windows would also accept
 * for it, and Windows device names. Many refused entries have an accepted neighbour that differs
 * by a character or by depth, which marks where each rule ends.
 */
#include <gtest/gtest.h>

#include "transfers/store.hpp"

namespace fenn::transfers {
namespace {

// The worker directory is protected only as the first component, so "Backup/.fenn-transfers"
// passes, while device names are refused at any depth.
TEST(SafePath, Table) {
    struct Case {
        // A std::string and not a C string, because one case contains a zero byte and needs its
        // length given.
        std::string path;
        bool ok;
    };
    // Trailing dots and spaces don't disguise a name, since Windows drops them. A device name also
    // counts with an extension, as in "NUL.tar.gz". Digits 1 to 9 and the superscripts one to
    // three make a port name, so "COM10", "LPT0" and "COM" with an acute accent are ordinary
    // names.
    const Case cases[] = {
        // accepted
        {"a.txt", true},
        {"Documents/Reports/2024/q1.pdf", true},
        {"..hidden", true},
        {"..a/b", true},
        {".fenn-transfersX", true},
        {".fenn-transfers-old/file", true},
        {"Backup/.fenn-transfers", true},
        {"Backup/.fenn-transfers/v1/x.job.json", true},
        {"console", true},
        {"CONFIG.SYS", true},
        {"COM10", true},
        {"LPT0", true},
        {"COM\u00b4", true},
        {"NULL", true},
        {"a b/c d", true},
        {".hidden/.x", true},
        // shape
        {"", false},
        {".", false},
        {"/etc/passwd", false},
        {"/", false},
        {"a/", false},
        {"a//b", false},
        {"./a", false},
        {"a/./b", false},
        {"a/.", false},
        {"..", false},
        {"../a", false},
        {"a/..", false},
        {"a/../b", false},
        {"a/b/../../..", false},
        {"a\\b", false},
        {"C:", false},
        {"C:/x", false},
        {"a:b", false},
        {std::string("a\0b", 3), false},
        {".fenn-transfers", false},
        {".fenn-transfers/v1", false},
        {".fenn-transfers/v1/job.json", false},
        // names that reach the worker directory on Windows file systems
        {".FENN-TRANSFERS/v1/x.job.json", false},
        {".Fenn-Transfers", false},
        {".fenn-transfers./v1", false},
        {".fenn-transfers /v1", false},
        {".fenn-transfers. . ./x", false},
        {"FENN-T~1/v1", false},
        {"fenn-t~12", false},
        {"FENN-T~", true},
        {"FENN-T~1a", true},
        {"FENN-T1", true},
        {"docs/FENN-T~1", true},
        {"docs/.FENN-TRANSFERS.", true},
        // device names, at any depth and in any case
        {"NUL", false},
        {"nul", false},
        {"con", false},
        {"a/b/CoN", false},
        {"con/x", false},
        {"PRN", false},
        {"aux.txt", false},
        {"NUL.tar.gz", false},
        {"nul ", false},
        {"NUL  .txt", false},
        {"COM1", false},
        {"com9.log", false},
        {"LPT1", false},
        {"lpt9", false},
        {"COM\u00b9", false},
        {"LPT\u00b2", false},
        {"com\u00b3.txt", false},
        {"CONIN$", false},
        {"conout$", false},
        {"dir/CONOUT$.x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(safePath(c.path), c.ok) << '"' << c.path << '"';
}

TEST(SkipNames, ExactNamesOnly) {
    for (auto n : {".fenn-transfers", ".git", "node_modules", ".build", "__pycache__"}) EXPECT_TRUE(isSkipName(n));
    // The comparison is exact in case and length, so these near misses and the empty name aren't
    // skipped.
    for (auto n : {".GIT", "git", ".gitignore", "node_modules2", "build", ""}) EXPECT_FALSE(isSkipName(n));
}

}  // namespace
}  // namespace fenn::transfers
