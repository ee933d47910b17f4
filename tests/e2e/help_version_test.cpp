// --help, -h and --version of the three programs, and the usage they show
// for bad usage, run as the real programs with private homes.
#include <gtest/gtest.h>

#include <filesystem>

#include "process.hpp"

namespace fs = std::filesystem;

namespace fenn::test {
namespace {

// Each test gets a new directory tree whose data and config directories start empty, which lets a
// test detect anything a program writes there.
class HelpAndVersion : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fenn-help-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        for (auto d : {"home", "data", "config"}) fs::create_directories(base_ / d);
    }
    void TearDown() override { fs::remove_all(base_); }

    // `program` must be a path, as runProcess does no PATH search. The child gets no input, and
    // its home, data and config directories lie under base_.
    ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv, "",
                          {{"HOME", (base_ / "home").string()},
                           {"XDG_DATA_HOME", (base_ / "data").string()},
                           {"XDG_CONFIG_HOME", (base_ / "config").string()}});
    }

    fs::path base_;
};

struct Program {
    const char* name;
    std::string path;
};
// The names are matched against the cases below and against the --version output, so they must be
// spelled as the programs print them.
const Program kPrograms[] = {
    {"fenn-companion", FENN_COMPANION},
    {"fenn-service", FENN_SERVICE},
    {"fenn-phone", FENN_PHONE},
};

// An unlisted name gives an empty path, which cannot be started, so a misspelt case fails its
// checks.
std::string pathOf(const std::string& name) {
    for (const auto& p : kPrograms) {
        if (name == p.name) return p.path;
    }
    return "";
}

TEST_F(HelpAndVersion, EveryProgramAnswersHelpAndVersionOnStandardOutput) {
    for (const auto& p : kPrograms) {
        SCOPED_TRACE(p.name);
        auto help = run(p.path, {"--help"});
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_TRUE(help.out.starts_with("usage:")) << help.out;
        EXPECT_EQ(help.err, "");
        auto shortHelp = run(p.path, {"-h"});
        EXPECT_EQ(shortHelp.exitCode, 0);
        EXPECT_EQ(shortHelp.out, help.out);

        auto version = run(p.path, {"--version"});
        EXPECT_EQ(version.exitCode, 0);
        // The whole output is compared: name, one space, version and newline, with nothing else
        // allowed.
        EXPECT_EQ(version.out, std::string(p.name) + " " + FENN_VERSION + "\n");
        EXPECT_EQ(version.err, "");
    }
}

// Wherever the help option stands after a command or other options, the program must exit with 0
// and print the same text as a plain --help.
TEST_F(HelpAndVersion, HelpAfterACommandShowsUsageAndRunsNothing) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
    };
    // Both paths lie outside the directories the fixture creates, so if either exists after the
    // cases, a program made it.
    const std::string profile = (base_ / "phone").string();
    const std::string hosts = (base_ / "hosts").string();
    const Case cases[] = {
        {"fenn-service", {"serve", "--help"}},
        {"fenn-service", {"--listen", "127.0.0.1:1", "-h"}},
        // Would create the data directory and a key if it ran.
        {"fenn-service", {"setup-key", "--help"}},
        {"fenn-companion", {"setup", "--service", "http://127.0.0.1:1", "--name", "desk", "--help"}},
        // Would ask a service for the pairing "-h" if it ran.
        {"fenn-companion", {"revoke", "-h"}},
        {"fenn-companion", {"startup", "on", "--help"}},
        {"fenn-phone", {"--profile", profile, "pair", "-h"}},
        {"fenn-phone", {"known-hosts", "desk", "--out", hosts, "--help"}},
    };
    for (const auto& c : cases) {
        std::string shown = c.program;
        for (const auto& a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        auto r = run(pathOf(c.program), c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The expected text comes from the program itself, so a change of usage wording needs no
        // change here. It also means that a command shows the usage of the whole program.
        EXPECT_EQ(r.out, run(pathOf(c.program), {"--help"}).out);
    }
    // Nothing was created: no service data, registration, sign-in entry or
    // phone profile, and no file named by --out.
    EXPECT_TRUE(fs::is_empty(base_ / "data"));
    EXPECT_TRUE(fs::is_empty(base_ / "config"));
    // Checked after all the cases, so a failure here does not tell which command created the path.
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_FALSE(fs::exists(hosts));

    // An option's value is a value, even when it reads "-h".
    auto port = run(FENN_COMPANION, {"check-ssh", "--port", "-h"});
    // Exit code 1 with the port message shows that "-h" reached the port check as a value. Help
    // would have given 0, and bad usage gives 2.
    EXPECT_EQ(port.exitCode, 1);
    EXPECT_EQ(port.err, "Enter an SSH port between 1 and 65535\n");
}

// Bad usage means exit code 2, nothing on standard output, and on standard error the specific
// message first and the full --help text last.
TEST_F(HelpAndVersion, BadUsageOfACommandAddsTheUsageOnStandardError) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        std::string message;
    };
    // The messages are matched word for word, including the newline, so rewording one in a program
    // means changing it here too.
    const Case cases[] = {
        {"fenn-companion", {"frobnicate"}, "fenn-companion: unknown command \"frobnicate\"\n"},
        {"fenn-companion", {"pair", "--bogus"}, "fenn-companion: unknown option --bogus\n"},
        {"fenn-service", {"--bogus"}, "fenn-service: unexpected argument \"--bogus\"\n"},
        {"fenn-service", {"serve", "--listen"}, "fenn-service: --listen needs a value\n"},
        {"fenn-service", {"frobnicate"}, "fenn-service: unknown command \"frobnicate\"\n"},
        {"fenn-phone", {}, "fenn-phone: no command given\n"},
        {"fenn-phone", {"computers", "extra"}, "fenn-phone: computers takes no arguments\n"},
    };
    for (const auto& c : cases) {
        // Only the first argument goes into the trace, as in "fenn-service serve". The test for
        // empty arguments protects args[0] in the case that has none.
        SCOPED_TRACE(c.program + (c.args.empty() ? std::string() : " " + c.args[0]));
        const std::string help = run(pathOf(c.program), {"--help"}).out;
        auto r = run(pathOf(c.program), c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        // Checking the start and the end separately leaves room for a separator between message
        // and usage.
        EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
        EXPECT_TRUE(r.err.ends_with(help)) << r.err;
    }
}

}  // namespace
}  // namespace fenn::test
