// The desktop application as a person uses it, on a private X display
// (Xvfb): started against fenn-service, set up through its own fields and
// buttons, a phone paired by scanning the QR code it shows (the screenshot
// decoded with zbarimg and handed to fenn-phone), the phone listed, access
// paused and resumed, a second launch bringing the hidden window back, and
// Quit. Screenshots of the set-up, connected-with-code and management
// states are kept under the build directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/process.hpp"
#include "phone/service_process.hpp"
#include "support/sshd_runner.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace fenn::test {
namespace {

// Polls `done` every 100 ms for up to `seconds`.
class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fenn-desktop-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        for (auto d : {"home", "data", "config", "run", "phone-home"}) fs::create_directories(base_ / d);
        ::chmod((base_ / "run").c_str(), 0700);
        screens_ = fs::path(FENN_SCREEN_DIR);
        fs::create_directories(screens_);

        // A display of our own: the first free number from 90 on.
        for (int n = 90; n < 190 && !xvfb_; ++n) {
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            display_ = ":" + std::to_string(n);
            xvfb_ = BackgroundProcess::start({"/usr/bin/Xvfb", display_, "-screen", "0", "1280x1024x24", "-nolisten",
                                              "tcp"},
                                             {}, (base_ / "xvfb.out").string());
            if (!eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); }, 10)) xvfb_.reset();
        }
        ASSERT_TRUE(xvfb_) << "Xvfb (package xvfb) did not start";

        auto service = ServiceProcess::start(FENN_SERVICE, {"--data", (base_ / "service").string()});
        ASSERT_TRUE(service) << service.error().text();
        service_ = std::move(*service);
        auto key = runProcess({FENN_SERVICE, "setup-key", "--data", (base_ / "service").string()}, "", {});
        ASSERT_EQ(key.exitCode, 0) << key.err;
        setupKey_ = key.out.substr(0, key.out.find_last_not_of(" \n") + 1);
        auto sshd = SshdRunner::start();
        ASSERT_TRUE(sshd) << sshd.error().text();
        sshd_ = std::move(*sshd);
    }

    void TearDown() override {
        if (app_) app_->stop();
        app_.reset();
        sshd_.reset();
        service_.reset();
        if (xvfb_) xvfb_->stop();
        fs::remove_all(base_);
    }

    std::map<std::string, std::string> env() const {
        return {{"DISPLAY", display_},
                {"HOME", (base_ / "home").string()},
                {"XDG_DATA_HOME", (base_ / "data").string()},
                {"XDG_CONFIG_HOME", (base_ / "config").string()},
                {"XDG_RUNTIME_DIR", (base_ / "run").string()},
                {"FENN_SERVICE", service_->url()},
                {"NO_PROXY", "*"}};
    }

    std::unique_ptr<BackgroundProcess> launch(std::vector<std::string> args = {}) {
        args.insert(args.begin(), FENN_COMPANION);
        return BackgroundProcess::start(args, env(), (base_ / ("app" + std::to_string(launches_++) + ".out")).string());
    }

    ProcessResult xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/xdotool");
        return runProcess(args, "", {{"DISPLAY", display_}}, 20);
    }
    // A mapped window named `title` other than `except`, if there is one.
    std::string visibleWindow(const std::string& title, const std::string& except = "") {
        auto found = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
        if (found.exitCode != 0) return "";
        size_t at = 0;
        while (at < found.out.size()) {
            const size_t end = found.out.find('\n', at);
            const std::string id = found.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!id.empty() && id != except) return id;
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return "";
    }
    // A click at layout coordinates of the main window (96 dpi: pixels).
    void click(int x, int y) {
        ASSERT_EQ(xdotool({"mousemove", "--window", window_, std::to_string(x), std::to_string(y), "click", "1"}).exitCode,
                  0);
        std::this_thread::sleep_for(200ms);
    }
    // Replaces the text of the edit box whose label sits at (x, y).
    void typeInto(int x, int y, const std::string& text) {
        click(x + 10, y + 24 + 14);
        xdotool({"key", "ctrl+a"});
        xdotool({"type", "--delay", "5", text});
    }
    fs::path screenshot(const std::string& name) {
        const fs::path out = screens_ / name;
        auto shot = runProcess({FENN_SCREENSHOT, out.string(), "100", "80", "560", "780"}, "", {{"DISPLAY", display_}});
        EXPECT_EQ(shot.exitCode, 0) << shot.err;
        return out;
    }
    ProcessResult phone(std::vector<std::string> args) {
        args.insert(args.begin(), {FENN_PHONE, "--profile", (base_ / "phone").string()});
        return runProcess(args, "", {{"HOME", (base_ / "phone-home").string()}, {"NO_PROXY", "*"}}, 60);
    }
    bool computerIs(const std::string& state) {
        auto listed = phone({"computers"});
        return listed.exitCode == 0 && listed.out.find(state) != std::string::npos;
    }

    fs::path base_, screens_;
    std::string display_, window_, setupKey_;
    std::unique_ptr<BackgroundProcess> xvfb_, app_;
    std::unique_ptr<ServiceProcess> service_;
    std::unique_ptr<SshdRunner> sshd_;
    int launches_ = 0;
};

TEST_F(Desktop, SetUpPairListPauseResumeRaiseAndQuit) {
    app_ = launch();
    ASSERT_TRUE(app_);
    ASSERT_TRUE(eventually([&] { return !(window_ = visibleWindow("Fenn")).empty(); })) << app_->output();

    // Set up through the window's own fields and button.
    typeInto(28, 242, setupKey_);
    typeInto(398, 382, std::to_string(sshd_->port()));
    screenshot("desktop-1-setup.png");
    click(156 + 115, 544 + 16);  // Connect this PC
    ASSERT_TRUE(eventually([&] { return runProcess({FENN_COMPANION, "phones"}, "", env()).exitCode == 0; }))
        << app_->output();

    // Pair a phone by scanning the code on the screen.
    click(176 + 95, 572 + 16);
    std::string pairing;
    fs::path shot;
    ASSERT_TRUE(eventually([&] {
        shot = screenshot("desktop-2-connected-code.png");
        auto decoded = runProcess({"/usr/bin/zbarimg", "--raw", "-q", shot.string()}, "", {});
        pairing = decoded.out.substr(0, decoded.out.find('\n'));
        return decoded.exitCode == 0 && pairing.rfind("fenn://pair#", 0) == 0;
    })) << "no pairing code could be read from " << shot;
    auto paired = phone({"pair", pairing, "--name", "Pixel"});
    ASSERT_EQ(paired.exitCode, 0) << paired.err;
    EXPECT_TRUE(eventually([&] { return computerIs("online"); })) << phone({"computers"}).out;

    // The phone in the management panel: selected, its details open. The
    // list arrives when the service announces the change; until then a
    // box asks for a selection, which is answered and the clicks repeated.
    click(418 + 48, 26 + 16);  // Settings
    std::this_thread::sleep_for(1s);
    screenshot("desktop-3-management.png");
    auto answer = [&](const std::string& box) {
        // Keys go where the pointer is (no window manager), so the box's
        // button takes Return once the pointer is over it.
        return eventually([&] {
            const std::string open = visibleWindow(box, window_);
            if (open.empty()) return true;
            xdotool({"mousemove", "--window", open, "20", "20"});
            xdotool({"key", "Return"});
            std::this_thread::sleep_for(300ms);
            return visibleWindow(box, window_).empty();
        }, 10);
    };
    std::string details;
    ASSERT_TRUE(eventually([&] {
        click(28 + 60, 210 + 12);   // the first line of the list
        click(174 + 67, 408 + 16);  // Details
        std::this_thread::sleep_for(300ms);
        details = visibleWindow("Phone details");
        if (details.empty() && !visibleWindow("Fenn", window_).empty()) answer("Fenn");
        return !details.empty();
    })) << "the phone was never listed";
    ASSERT_TRUE(answer("Phone details"));
    click(418 + 48, 26 + 16);  // Done

    // Pause and resume: the service sees the computer go and come back.
    click(370 + 72, 660 + 16);
    EXPECT_TRUE(eventually([&] { return computerIs("offline"); })) << phone({"computers"}).out;
    click(370 + 72, 660 + 16);
    EXPECT_TRUE(eventually([&] { return computerIs("online"); })) << phone({"computers"}).out;

    // A second launch shows the hidden window of the first and ends.
    ASSERT_EQ(xdotool({"windowunmap", window_}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return visibleWindow("Fenn").empty(); }, 10));
    auto second = runProcess({FENN_COMPANION}, "", env(), 20);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(eventually([&] { return visibleWindow("Fenn") == window_; }, 10));

    // Quit ends the program.
    click(418 + 48, 26 + 16);
    click(368 + 73, 590 + 16);
    EXPECT_EQ(app_->waitExit(20), std::optional<int>(0)) << app_->output();
    app_.reset();
}

TEST_F(Desktop, BackgroundStartOfARegisteredPcShowsNoWindow) {
    auto setup = runProcess({FENN_COMPANION, "setup", "--service", service_->url(), "--port",
                             std::to_string(sshd_->port())},
                            setupKey_, env());
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    app_ = launch({"--background"});
    ASSERT_TRUE(app_);
    // The run starts (the computer comes online) while no window shows.
    auto pair = runProcess({FENN_COMPANION, "pair", "--no-wait"}, "", env());
    ASSERT_EQ(pair.exitCode, 0) << pair.err;
    const size_t at = pair.out.find("fenn://pair#");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(phone({"pair", pair.out.substr(at, pair.out.find('\n', at) - at)}).exitCode, 0);
    EXPECT_TRUE(eventually([&] { return computerIs("online"); })) << app_->output();
    EXPECT_EQ(visibleWindow("Fenn"), "");
    // Launched again, it shows the window.
    EXPECT_EQ(runProcess({FENN_COMPANION}, "", env(), 20).exitCode, 0);
    EXPECT_TRUE(eventually([&] { return !visibleWindow("Fenn").empty(); }, 10));
}

}  // namespace
}  // namespace fenn::test
