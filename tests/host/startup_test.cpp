#include "host/startup.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "temp_env.hpp"

namespace fenn::host {
namespace {

namespace fs = std::filesystem;

class StartupTest : public testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        setEnv("XDG_CONFIG_HOME", (base_ / "config").string());
        dir_ = base_ / "config" / "autostart";
    }
    fs::path entry() const { return dir_ / "Fenn.desktop"; }
    fs::path older() const { return dir_ / "Fenn Companion.desktop"; }
    std::string execLine() const {
        const std::string text = read(entry());
        const size_t at = text.find("\nExec=");
        if (at == std::string::npos) return "";
        return text.substr(at + 6, text.find('\n', at + 1) - at - 6);
    }

    fs::path dir_;
};

TEST_F(StartupTest, EntryStartsTheProgramInTheBackground) {
    ASSERT_TRUE(setStartup(true, "/opt/my apps/fenn"));
    EXPECT_EQ(read(entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Fenn\n"
              "Exec=\"/opt/my apps/fenn\" --background\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_TRUE(startupEnabled());
    EXPECT_EQ(names(dir_), std::vector<std::string>{"Fenn.desktop"});

    // Without a path the running program is the one started.
    ASSERT_TRUE(setStartup(true));
    EXPECT_EQ(execLine(), fs::read_symlink("/proc/self/exe").string() + " --background");
}

TEST_F(StartupTest, ProgramPathIsQuotedAndEscapedForTheExecKey) {
    struct Case {
        std::string path;
        std::string exec;  // as the file holds it
    };
    const Case cases[] = {
        {"/opt/fenn/fenn", "/opt/fenn/fenn --background"},
        {"/opt/café/fenn", "/opt/café/fenn --background"},
        // Quoted for a character at or below the blank, or a leading quote;
        // the quotes inside are then dropped.
        {"/opt/my apps/fenn", R"("/opt/my apps/fenn" --background)"},
        {R"(/opt/say "hi" now/fenn)", R"("/opt/say hi now/fenn" --background)"},
        {R"("/opt/fenn)", R"("/opt/fenn" --background)"},
        {"/opt/tab\there/fenn", R"("/opt/tab\there/fenn" --background)"},
        {"/opt/line\nbreak/fenn", R"("/opt/line\nbreak/fenn" --background)"},
        // A literal percent sign is doubled, or it reads as a field code.
        {"/opt/100%/fenn", "/opt/100%%/fenn --background"},
        {"/opt/50% off/fenn", R"("/opt/50%% off/fenn" --background)"},
        // Reserved characters need quotes; inside them " ` $ \ take a
        // backslash, and every backslash is doubled again in the file.
        {"/opt/~u/a&b;c|d*e?f#g(h)<i>/fenn", R"("/opt/~u/a&b;c|d*e?f#g(h)<i>/fenn" --background)"},
        {"/opt/it's/fenn", R"("/opt/it's/fenn" --background)"},
        {"/opt/a$b/fenn", R"("/opt/a\\$b/fenn" --background)"},
        {"/opt/a`b`/fenn", R"("/opt/a\\`b\\`/fenn" --background)"},
        {R"(/opt/x"y/fenn)", R"("/opt/x\\"y/fenn" --background)"},
        {R"(/opt/back\slash/fenn)", R"("/opt/back\\\\slash/fenn" --background)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(setStartup(true, c.path));
        EXPECT_EQ(execLine(), c.exec);
    }

    // No escape exists for other control characters, and the file is UTF-8.
    for (const std::string bad : {"/opt/\x01/fenn", "/opt/\x7f/fenn", "/opt/\xff/fenn", "/opt/\xc3/fenn"}) {
        auto ok = setStartup(true, bad);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error().text(), "The program's path cannot be written into a sign-in entry");
        EXPECT_EQ(execLine(), R"("/opt/back\\\\slash/fenn" --background)");  // the earlier entry stays
    }
    EXPECT_EQ(names(dir_), std::vector<std::string>{"Fenn.desktop"});
}

TEST_F(StartupTest, WritingTheOptionRemovesTheOlderEntry) {
    fs::create_directories(dir_);
    write(older(), "[Desktop Entry]\nExec=/old/fenn --background\n");
    EXPECT_TRUE(startupEnabled());
    ASSERT_TRUE(setStartup(true, "/opt/fenn"));
    EXPECT_EQ(names(dir_), std::vector<std::string>{"Fenn.desktop"});

    write(older(), "[Desktop Entry]\nExec=/old/fenn --background\n");
    ASSERT_TRUE(setStartup(false));
    EXPECT_TRUE(names(dir_).empty());
    EXPECT_FALSE(startupEnabled());
}

TEST_F(StartupTest, TurningOffWithNothingThereSucceeds) {
    EXPECT_TRUE(setStartup(false));  // not even the autostart directory
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_FALSE(startupEnabled());
    // A failure other than absence is reported.
    fs::create_directories(dir_ / "Fenn.desktop" / "in-the-way");
    EXPECT_FALSE(setStartup(false));
}

TEST_F(StartupTest, EntryCountsOnlyWithANonEmptyExec) {
    struct Case {
        const char* name;
        std::optional<std::string> fenn;
        std::optional<std::string> companion;
        bool on;
    };
    const std::string good = "[Desktop Entry]\nType=Application\nExec=/opt/fenn --background\n";
    const Case cases[] = {
        {"neither", std::nullopt, std::nullopt, false},
        {"Fenn", good, std::nullopt, true},
        {"only the older one", std::nullopt, good, true},
        {"empty Exec", "[Desktop Entry]\nExec=\n", std::nullopt, false},
        {"blank Exec", "[Desktop Entry]\nExec = \t\n", std::nullopt, false},
        {"empty Exec, older one set", "[Desktop Entry]\nExec=\n", good, true},
        {"blanks around =, CRLF", "[Desktop Entry]\r\nExec = /opt/fenn\r\n", std::nullopt, true},
        {"Exec in another group", "[Desktop Action x]\nExec=/opt/fenn\n[Desktop Entry]\nName=Fenn\n", std::nullopt,
         false},
        {"commented out", "[Desktop Entry]\n#Exec=/opt/fenn\n", std::nullopt, false},
        {"localised key only", "[Desktop Entry]\nExec[de]=/opt/fenn\n", std::nullopt, false},
        {"no group", "Exec=/opt/fenn\n", std::nullopt, false},
        {"oversized", "[Desktop Entry]\nExec=/opt/fenn\n#" + std::string(70000, 'x') + "\n", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (c.fenn) write(entry(), *c.fenn);
        if (c.companion) write(older(), *c.companion);
        EXPECT_EQ(startupEnabled(), c.on);
    }
    fs::remove_all(dir_);
    fs::create_directories(entry());
    EXPECT_FALSE(startupEnabled());
}

// GLib's own launcher reads the entry back: the program it starts and the
// arguments it passes are the proof that the escaping is right.
TEST_F(StartupTest, GLibLaunchesTheEntryWithTheExactPathAndOption) {
    if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "gio is not installed";
    // Everything the Exec rules treat specially, except a double quote (the
    // command-line form drops it) and a percent sign (GLib checks the program
    // exists before it expands "%%").
    const fs::path program = base_ / "it's a $HOME `x` \\ (y) & z;\t|~#" / "fenn";
    fs::create_directories(program.parent_path());
    const fs::path out = base_ / "argv";
    write(program, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > '" + out.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);

    ASSERT_TRUE(setStartup(true, program.string()));
    const std::string launch = "env -i PATH=/usr/bin:/bin gio launch '" + entry().string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(launch.c_str()), 0) << read(entry());
    // gio returns once the program is started, not when it is done.
    for (int i = 0; i < 500 && read(out).find("--background\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read(out), program.string() + "\n--background\n");
}

}  // namespace
}  // namespace fenn::host
