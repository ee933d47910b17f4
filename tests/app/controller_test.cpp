/*
 * Drives the desktop application through a recording view and a scripted service, then checks what
 * the view shows and which calls the service received. A typical test puts its replies or errors
 * into the fixture first, opens the application, clicks a command, waits, and then reads the
 * controls and message boxes. Work that finishes later is awaited with idle() for a command or
 * pump() for a condition, while settle() gives unwanted events time to turn up before a test
 * asserts that nothing changed. Time in the pairing tests is the fixture's now_, which moves when
 * a test assigns it.
 */
#include <cstdlib>
#include <ctime>

#include "app/app_fixture.hpp"
#include "app/desktop.hpp"
#include "app/pairing.hpp"
#include "app/phones.hpp"
#include "remote/client.hpp"

namespace fenn::app::test {
namespace {

// Leaves the other peer fields at their defaults, which is why a phone made here shows no "Paired"
// date in its line until a test sets CreatedAt.
remote::Peer phone(std::string id, std::string name) {
    remote::Peer p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    return p;
}

// Two calls with the same expiry give equal invitations. The countdown test depends on that: it
// rebuilds the invitation to work out the code it expects on screen.
remote::Invitation invitationExpiringAt(int64_t expiresAt) {
    remote::Invitation inv;
    inv.Version = 1;
    inv.Service = "http://127.0.0.1:9";
    inv.DeviceID = "11111111-2222-4333-8444-555555555555";
    inv.Invitation = "0123456789abcdefghijABCDEFGHIJ-_0123456789a";
    inv.ExpiresAt = expiresAt;
    inv.Name = "Office PC";
    inv.Username = "ann";
    inv.Fingerprint = "SHA256:0123456789abcdefghijABCDEFGHIJ+/0123456789a";
    return inv;
}

// ---- start, layout and the window ----

TEST_F(AppTest, WithoutARegistrationOnlyTheHeaderAndSetUpPanelShow) {
    open();
    EXPECT_TRUE(view_.windowCreated);
    EXPECT_EQ(view_.windowX, 100);
    EXPECT_EQ(view_.windowY, 80);
    EXPECT_EQ(view_.windowWidth, 560);
    EXPECT_EQ(view_.windowHeight, 780);
    EXPECT_EQ(view_.fontHeight, 16);
    // Comparing the whole list, not just its last entry, also proves that the window was shown
    // exactly once.
    EXPECT_EQ(view_.windowShows, std::vector<ShowMode>{ShowMode::Show});
    EXPECT_TRUE(view_.trayAdded);
    EXPECT_EQ(view_.trayTip, "Fenn \u00b7 click to open");
    EXPECT_TRUE(view_.timerStarted);

    EXPECT_EQ(ctl("service").text, "https://connect.example");
    EXPECT_EQ(ctl("key").text, "");
    EXPECT_NE(ctl("key").spec.style & style::password, 0u);
    EXPECT_EQ(ctl("name").text, "office-pc");
    EXPECT_EQ(ctl("username").text, "ann");
    EXPECT_EQ(ctl("port").text, "22");
    EXPECT_EQ(ctl("status").text, "Connect this PC to get started.");
    EXPECT_EQ(ctl("expiry").text, "Pair your phone to browse files and open terminals.");
    EXPECT_TRUE(btn(cmd::connect).visible);
    EXPECT_TRUE(btn(cmd::checkSsh).visible);
    EXPECT_FALSE(btn(cmd::settings).visible);
    EXPECT_FALSE(btn(cmd::pause).visible);
    EXPECT_FALSE(btn(cmd::quit).visible);
    EXPECT_TRUE(view_.labelled("Your computer. In your pocket.").visible);
    // 31 rows, the five fields being two controls each.
    EXPECT_EQ(view_.controls.size(), 36u);
}

TEST_F(AppTest, EveryPlaceAndSizeFollowsTheScreenResolution) {
    // The resolution has to be set before open(), because the places are worked out when the
    // controls are created. 144 against the usual 96 dots per inch is a factor of 1.5, so 560 by
    // 780 becomes 840 by 1170.
    view_.dpi = 144;
    open();
    EXPECT_EQ(view_.windowX, 100);  // not scaled
    EXPECT_EQ(view_.windowY, 80);
    EXPECT_EQ(view_.windowWidth, 840);
    EXPECT_EQ(view_.windowHeight, 1170);
    // Unscaled this button is at 156, 544 and measures 230 by 32; times 1.5 that gives the four
    // numbers below.
    const auto& connect = btn(cmd::connect).spec;
    EXPECT_EQ(std::vector<int>({connect.x, connect.y, connect.width, connect.height}),
              std::vector<int>({234, 816, 345, 48}));
    const auto& port = ctl("port").spec;  // an edit box sits 24 units under its label, 29 high
    // Fractions are dropped: the height of 29 units becomes 43.5 and is expected as 43. The top is
    // 406 units, or 609 pixels, which puts the label above it at 382 units.
    EXPECT_EQ(std::vector<int>({port.x, port.y, port.width, port.height}), std::vector<int>({597, 609, 174, 43}));
    EXPECT_EQ(ctl("qr").spec.style, style::centeredBitmap);
    EXPECT_EQ(ctl("phones").spec.style, style::listBox);
    EXPECT_EQ(btn(cmd::signIn).spec.style, style::checkBox);
}

TEST_F(AppTest, BackgroundStartKeepsOnlyTheTrayIconAndOnlyWithARegistration) {
    // The switch is matched exactly, including its case, and does not count when another argument
    // stands before it.
    EXPECT_TRUE(startsInBackground({"--background"}));
    EXPECT_FALSE(startsInBackground({"run", "--background"}));
    EXPECT_FALSE(startsInBackground({}));
    EXPECT_FALSE(startsInBackground({"--Background"}));

    saved_ = registration();
    open(true);
    EXPECT_TRUE(view_.windowShows.empty());
    EXPECT_TRUE(view_.trayAdded);
    // Staying in the tray must not hold back the connection: the run starts although no window was
    // ever shown.
    EXPECT_TRUE(pump([&] { return service_->runCount() == 1; }));
    EXPECT_TRUE(app_->running());
}

TEST_F(AppTest, BackgroundStartWithoutARegistrationShowsTheWindow) {
    // With no registration there is nothing to run in the background and the user has to fill in
    // the set-up fields, so the background request is overridden.
    open(true);
    EXPECT_EQ(view_.windowShows, std::vector<ShowMode>{ShowMode::Show});
}

TEST_F(AppTest, ARegistrationThatCannotBeUnlockedIsReportedOnceAndSetUpFollows) {
    // The text from loading, "bad blob", must not reach the user; the box shows a fixed sentence
    // instead, and the application carries on as if nothing had been saved.
    loadError_ = Error("bad blob");
    open();
    EXPECT_EQ(view_.boxTexts(), std::vector<std::string>{"Could not unlock the saved connection for this Windows account"});
    EXPECT_EQ(view_.boxes[0].caption, "Fenn");
    EXPECT_EQ(view_.boxes[0].flags, box::error);
    EXPECT_FALSE(app_->registered());
    EXPECT_TRUE(btn(cmd::connect).visible);
}

TEST_F(AppTest, ASavedServiceAddressTheClientRefusesLeavesThePcNotSetUp) {
    auto bad = registration();
    // Loading succeeds here and the failure comes later, when a client is made for the address.
    // That is why the window stays hidden, unlike in the test where no registration exists.
    bad.Service = "ftp://example";
    saved_ = bad;
    open(true);  // a registration was found: still only the tray
    EXPECT_EQ(view_.boxTexts(), std::vector<std::string>{"The service address must be an http(s) URL"});
    EXPECT_FALSE(app_->registered());
    EXPECT_TRUE(view_.windowShows.empty());
}

TEST_F(AppTest, ClosingHidesAndOnlySomeTrayClicksRestore) {
    openRegistered();
    // Closing the window hides it and leaves the run going, so the phone keeps its access; ending
    // the program takes the quit command.
    app_->onClose();
    EXPECT_EQ(view_.windowShows.back(), ShowMode::Hide);
    EXPECT_FALSE(view_.windowDestroyed);
    EXPECT_TRUE(app_->running());
    struct Click {
        uint32_t message;
        bool restores;
    };
    // Restoring happens on a button's release or on a left double click. The presses are listed as
    // not restoring, since reacting to both press and release would restore twice for one click.
    for (const auto& c : std::vector<Click>{{message::leftButtonDown, false},
                                            {message::rightButtonDown, false},
                                            {message::rightDoubleClick, false},
                                            {message::mouseMove, false},
                                            {message::leftButtonUp, true},
                                            {message::leftDoubleClick, true},
                                            {message::rightButtonUp, true}}) {
        // Both counters are read before the click, so the checks measure this click alone and not
        // those of earlier rows.
        const size_t shows = view_.windowShows.size();
        const int raised = view_.raised;
        app_->onTray(c.message);
        EXPECT_EQ(view_.windowShows.size() - shows, c.restores ? 1u : 0u) << std::hex << c.message;
        EXPECT_EQ(view_.raised - raised, c.restores ? 1 : 0) << std::hex << c.message;
        if (c.restores) {
            EXPECT_EQ(view_.windowShows.back(), ShowMode::Restore);
        }
    }
    // A second launch asks the same of the first.
    app_->raise();
    EXPECT_EQ(view_.windowShows.back(), ShowMode::Restore);
}

TEST_F(AppTest, QuitStopsTheRunEndsTheLoopAndCleanUpRemovesTheTrayIcon) {
    openRegistered();
    app_->onCommand(0x0000FFFF);  // outside the table: nothing
    app_->onCommand(0x12345);     // the notification code in the high bits is not looked at
    EXPECT_FALSE(view_.windowDestroyed);
    click(cmd::settings);
    click(cmd::quit);
    EXPECT_TRUE(view_.windowDestroyed);
    EXPECT_TRUE(view_.quit);
    EXPECT_FALSE(app_->running());
    EXPECT_TRUE(service_->run(0)->ctx.cancelled());
    EXPECT_EQ(ctl("status").text, "Paused");
    // Quit has already stopped the run and ended the loop; close() is the separate clean-up step,
    // and calling it after quit must leave the status text as it was.
    app_->close();
    EXPECT_TRUE(view_.trayRemoved);
    EXPECT_TRUE(view_.fontDeleted);
    EXPECT_EQ(ctl("status").text, "Paused");
    app_.reset();
}

// ---- runs ----

TEST_F(AppTest, ARunShowsItsStatusAndFetchesPhonesWhenTheListMayHaveChanged) {
    // The reply has to be in place before the run reports a change, because the application then
    // asks the service for the list.
    service_->peers = [] { return Result<std::vector<remote::Peer>>(std::vector{phone("a1b2c3d4-0000", "Pixel")}); };
    openRegistered();
    auto run = service_->run(0);
    EXPECT_EQ(run->settings.DeviceID, registration().DeviceID);
    auto worker = service_->worker(0);
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker->config.Service, registration().Service);
    EXPECT_EQ(worker->config.HostToken, "host-token");
    EXPECT_EQ(worker->config.Home, "");

    run->status("Connected");
    // This callback carries no phones. It only says that the list may have changed, and the
    // application fetches it, so the result arrives later and has to be pumped for.
    run->peers();
    EXPECT_TRUE(pump([&] { return ctl("status").text == "Connected" && app_->peers().size() == 1; }));
    // The short form is the first eight characters of the ID in capitals: "a1b2c3d4-0000" becomes
    // "A1B2C3D4".
    EXPECT_EQ(ctl("phones").lines, std::vector<std::string>{"Pixel \u00b7 A1B2C3D4"});
    EXPECT_TRUE(btn(cmd::pair).enabled);
}

TEST_F(AppTest, LateStatusTextsAndPhoneListsOfAPausedRunAreIgnored) {
    // If a late notice were still obeyed, this phone would appear in the list and give the mistake
    // away.
    service_->peers = [] { return Result<std::vector<remote::Peer>>(std::vector{phone("b0000000-1", "Old")}); };
    openRegistered();
    auto first = service_->run(0);
    click(cmd::pause);
    EXPECT_EQ(ctl("status").text, "Paused");
    EXPECT_EQ(btn(cmd::pause).text, "Resume access");
    EXPECT_FALSE(btn(cmd::pair).enabled);
    EXPECT_TRUE(first->ctx.cancelled());
    // The cancelled run's callbacks can still be called, as when an event was already under way at
    // the moment of pausing. The application has to drop them itself.
    first->status("Connected");
    first->peers();
    settle();
    EXPECT_EQ(ctl("status").text, "Paused");
    EXPECT_TRUE(app_->peers().empty());

    click(cmd::pause);  // resume
    ASSERT_TRUE(pump([&] { return service_->runCount() == 2; }));
    EXPECT_EQ(btn(cmd::pause).text, "Pause access");
    auto second = service_->run(1);
    // Now a run is active again, so checking merely that the application is running would let
    // these through. Events must be matched to the run they came from.
    first->status("Offline");
    first->peers();
    settle();
    // Resuming does not change the status text by itself; "Paused" stays until the second run
    // reports something.
    EXPECT_EQ(ctl("status").text, "Paused");
    EXPECT_TRUE(app_->peers().empty());
    second->status("Connected");
    EXPECT_TRUE(pump([&] { return ctl("status").text == "Connected"; }));
}

TEST_F(AppTest, AWorkerFailingDuringARunShowsOneBoxAndAfterPauseNothing) {
    openRegistered();
    // The worker starts some time after the run, so the test waits for it before indexing into the
    // list below.
    ASSERT_TRUE(pump([&] { return service_->worker(0) != nullptr; }));
    {
        // The inner block gives the lock back before pumping, so the wait below does not hold up
        // anything else that needs the fake's mutex.
        std::lock_guard lock(service_->mutex);
        service_->workers[0]->failWith = Error("The worker cannot keep its files");
    }
    ASSERT_TRUE(pump([&] { return !view_.boxes.empty(); }));
    // The first box has already appeared; this extra time is for a second one, which must not
    // come.
    settle();
    EXPECT_EQ(view_.boxTexts(), std::vector<std::string>{"The worker cannot keep its files"});
    EXPECT_TRUE(app_->running());
    EXPECT_FALSE(service_->run(0)->ctx.cancelled());  // the control channel goes on

    click(cmd::pause);
    click(cmd::pause);  // resume: a new run with a new worker
    ASSERT_TRUE(pump([&] { return service_->worker(1) != nullptr; }));
    click(cmd::pause);
    {
        // A worker that ends after pausing: nothing to show.
        std::lock_guard lock(service_->mutex);
        // The order matters: access is paused before the worker is told to fail, so the error
        // belongs to a run that is already over.
        service_->workers[1]->failWith = Error("late failure");
    }
    settle(100ms);
    // The one box is still that of the first worker's failure; the late one added none.
    EXPECT_EQ(view_.boxes.size(), 1u);
}

// ---- commands ----

TEST_F(AppTest, WhileACommandRunsEveryOtherCommandIsIgnored) {
    openRegistered();
    // Holding the invitation keeps the pair command unfinished, so the busy state lasts until the
    // test lets go of it.
    service_->holdInvite = true;
    click(cmd::pair);
    EXPECT_TRUE(app_->busy());
    for (const auto& [id, control] : std::vector<std::pair<unsigned, Handle>>{
             {cmd::settings, app_->button(cmd::settings)}, {cmd::quit, app_->button(cmd::quit)},
             {cmd::signIn, app_->button(cmd::signIn)}, {cmd::pause, app_->button(cmd::pause)}})
        EXPECT_FALSE(view_.at(control).enabled) << id;
    EXPECT_FALSE(ctl("service").enabled);
    // Each of these would leave a trace if it ran: quit destroys the window, settings turns
    // managing() on, pause stops the run, and refresh asks for Peers, which is counted at the end.
    click(cmd::quit);
    click(cmd::settings);
    click(cmd::pause);
    click(cmd::refresh);
    EXPECT_FALSE(view_.windowDestroyed);
    EXPECT_FALSE(app_->managing());
    EXPECT_TRUE(app_->running());
    service_->holdInvite = false;
    ASSERT_TRUE(idle());
    EXPECT_TRUE(btn(cmd::quit).enabled);
    EXPECT_TRUE(ctl("service").enabled);
    // The invitation failed: its error, and nothing else ran.
    EXPECT_EQ(view_.boxTexts(), std::vector<std::string>{"no invitation"});
    const auto calls = service_->seen();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Peers"), 0);
}

TEST_F(AppTest, ThePortFieldTakesOnlyANumberFrom1To65535) {
    open();
    struct Case {
        std::string text;
        bool accepted;
    };
    // Spaces around the number are trimmed, but a sign, a space inside or a trailing letter is
    // refused, even where the digits alone would form a valid port. The values 65535 and 65536 sit
    // on either side of the upper limit.
    for (const auto& c : std::vector<Case>{{"  2222  ", true}, {"22", true}, {"65535", true}, {"0", false},
                                           {"65536", false}, {"-1", false}, {"+22", false}, {"", false},
                                           {"   ", false}, {"22a", false}, {"2 2", false}}) {
        view_.boxes.clear();
        ctl("port").text = c.text;
        click(cmd::checkSsh);
        if (c.accepted) {
            ASSERT_TRUE(idle());
            EXPECT_TRUE(view_.boxes.empty()) << c.text;
            EXPECT_EQ(ctl("status").text, "SSH is available. Connect this PC, then scan the QR code.");
        } else {
            // A refused port is reported during the click itself. No work starts, so there is
            // nothing to wait for.
            EXPECT_FALSE(app_->busy()) << c.text;
            EXPECT_EQ(view_.boxTexts(), std::vector<std::string>{"Enter an SSH port between 1 and 65535"}) << c.text;
        }
    }
    const auto calls = service_->seen();
    // The probe receives the parsed number, so "  2222  " is logged without its spaces.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "fingerprint 2222"), 1);
}

TEST_F(AppTest, CheckSshThatFailsSaysSoInTheStatusLineAndABox) {
    open();
    sshError_ = Error("No SSH server answers on port 22");
    click(cmd::checkSsh);
    // The click sets this text at once, before the probe has answered, so it has to be read before
    // waiting.
    EXPECT_EQ(ctl("status").text, "Checking SSH on this PC\u2026");
    ASSERT_TRUE(idle());
    EXPECT_EQ(ctl("status").text, "SSH unavailable \u2014 open Setup help, then check again.");
    EXPECT_EQ(view_.boxTexts(), std::vector<std::string>{"No SSH server answers on port 22"});
}

TEST_F(AppTest, ConnectThisPcRegistersSavesAndStartsARun) {
    open();
    ctl("service").text = "http://127.0.0.1:9";
    ctl("key").text = "setup-key-1";
    ctl("name").text = "Den PC";
    ctl("port").text = "2022";
    click(cmd::connect);
    EXPECT_EQ(ctl("status").text, "Checking SSH\u2026");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(view_.boxes.empty()) << view_.boxTexts()[0];
    EXPECT_TRUE(app_->registered());
    ASSERT_TRUE(saved_);
    EXPECT_EQ(saved_->Name, "Den PC");
    EXPECT_EQ(saved_->Port, 2022);
    EXPECT_EQ(saved_->Fingerprint, "SHA256:abc");
    // The setup key is wiped once the registration is saved. After a failed attempt it stays in
    // its field so the user can try again.
    EXPECT_EQ(ctl("key").text, "");
    EXPECT_EQ(ctl("identity").text, "Den PC");
    EXPECT_TRUE(btn(cmd::pair).visible);
    EXPECT_FALSE(btn(cmd::connect).visible);
    EXPECT_TRUE(pump([&] { return service_->runCount() == 1; }));
    const auto calls = service_->seen();
    // The probe comes before enrollment because the fingerprint it returns is part of what is
    // enrolled, and saving comes last. Comparing the first four entries leaves out whatever the
    // new run logs afterwards.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              (std::vector<std::string>{"New http://127.0.0.1:9", "fingerprint 2022",
                                        "Enroll setup-key-1 Den PC 2022 SHA256:abc",
                                        "save 11111111-2222-4333-8444-555555555555"}));
}

TEST_F(AppTest, ConnectThisPcFailuresLeaveNothingBehind) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string shown;
        std::vector<std::string> calls;  // after New
    };
    // The cases follow the order of the steps, so each list of calls is longer than the one
    // before. When saving fails, the service already knows this computer, hence the final Remove
    // that takes the enrollment back.
    const std::vector<Case> cases = {
        {"refused address", [&] { ctl("service").text = "ftp://x"; }, "The service address must be an http(s) URL", {}},
        {"probe", [&] { sshError_ = Error("No SSH server answers on port 22"); },
         "No SSH server answers on port 22", {"fingerprint 22"}},
        {"enrollment",
         [&] {
             service_->enroll = [](const std::string&, const remote::Settings&) -> Result<remote::Settings> {
                 return fail(Error("The setup key was not accepted"));
             };
         },
         "The setup key was not accepted", {"fingerprint 22", "Enroll k office-pc 22 SHA256:abc"}},
        {"save",
         [&] { saveError_ = Error("disk full"); },
         "Could not securely save this connection",
         {"fingerprint 22", "Enroll k office-pc 22 SHA256:abc", "save 11111111-2222-4333-8444-555555555555",
          "Remove 11111111-2222-4333-8444-555555555555"}},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh application, view and service. The old application is
        // closed and destroyed before the view is reset, and errors left by the previous case are
        // cleared; otherwise the failed probe would also stop the enrollment case.
        if (app_) app_->close();
        app_.reset();
        view_.reset();
        handled_ = 0;
        forget(*service_);
        service_ = std::make_shared<FakeService>();
        sshError_.reset();
        saveError_.reset();
        open();
        ctl("service").text = "http://127.0.0.1:9";
        ctl("key").text = "k";
        // Runs after the fields are filled, since the first case replaces the address, and after
        // the new service exists, since the enrollment case installs its reply there.
        c.arrange();
        const std::string address = ctl("service").text;
        click(cmd::connect);
        ASSERT_TRUE(idle()) << c.name;
        EXPECT_EQ(view_.boxTexts(), std::vector<std::string>{c.shown}) << c.name;
        EXPECT_FALSE(app_->registered()) << c.name;
        EXPECT_FALSE(saved_) << c.name;
        // Every field as typed; the status keeps what it said.
        EXPECT_EQ(ctl("key").text, "k") << c.name;
        EXPECT_EQ(ctl("service").text, address) << c.name;
        EXPECT_EQ(ctl("status").text, "Checking SSH\u2026") << c.name;
        auto calls = service_->seen();
        // Drops the entry for making the client, which is logged even when the address is refused.
        calls.erase(calls.begin());
        EXPECT_EQ(calls, c.calls) << c.name;
        // A refused address yields no client, so nothing is closed. In the other cases the client
        // was made and has to be closed exactly once.
        EXPECT_EQ(service_->closed, c.calls.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(service_->runCount(), 0u) << c.name;
    }
}

TEST_F(AppTest, PairingShowsTheCodeAndItsCountdownToExpiry) {
    openRegistered();
    // The expiry is fixed once and the clock is moved towards it: 125,000 ms is 125 seconds, shown
    // as 2:05.
    const int64_t expires = now_ + 125'000;
    service_->invite = [&] { return Result<remote::Invitation>(invitationExpiringAt(expires)); };
    EXPECT_FALSE(btn(cmd::copyCode).enabled);
    click(cmd::pair);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(view_.boxes.empty()) << view_.boxTexts()[0];
    EXPECT_EQ(app_->code(), *remote::Code(invitationExpiringAt(expires), now_));
    EXPECT_EQ(ctl("expiry").text, "On your phone: + \u2192 Scan QR code.\nExpires in 2:05");
    EXPECT_TRUE(btn(cmd::copyCode).enabled);
    EXPECT_TRUE(btn(cmd::hide).enabled);
    ASSERT_NE(ctl("qr").picture, 0u);

    // The picture: whole modules of 0x142B4A and white, light at the corner
    // (the quiet zone), as wide as fits in 288 units.
    const auto& [side, pixels] = view_.bitmaps.at(ctl("qr").picture);
    // Encodes the same code again independently, to compare the picture with the modules it should
    // contain.
    auto matrix = encodeQr(app_->code());
    ASSERT_TRUE(matrix);
    const int module = qrModuleSize(288, matrix->side);
    EXPECT_EQ(side, matrix->side * module);
    EXPECT_EQ(pixels[0], 0xFFFFFFu);
    // Pixels are stored row by row, and dividing a coordinate by the module size gives the module
    // it lies in. The steps of 7 and 5 take a sample instead of checking each pixel.
    for (int y = 0; y < side; y += 7)
        for (int x = 0; x < side; x += 5)
            ASSERT_EQ(pixels[static_cast<size_t>(y) * side + x],
                      matrix->at(x / module, y / module) ? 0x142B4Au : 0xFFFFFFu);

    // With 400 ms left the seconds are rounded down to 0:00, yet the code is still valid.
    now_ = expires - 400;
    app_->onTimer();
    EXPECT_EQ(ctl("expiry").text, "On your phone: + \u2192 Scan QR code.\nExpires in 0:00");
    // Copying works up to the last millisecond.
    click(cmd::copyCode);
    EXPECT_EQ(view_.clipboard, app_->code());
    // The expiry moment itself counts as expired. Copying is tried before the timer has cleared
    // the code, so the copy command has to compare the time itself and not rely on the timer.
    now_ = expires;
    click(cmd::copyCode);
    EXPECT_EQ(view_.boxTexts(), std::vector<std::string>{"Create a new pairing code"});
    app_->onTimer();
    EXPECT_EQ(ctl("expiry").text, "Code expired. Choose Pair a phone for a new one.");
    EXPECT_EQ(app_->code(), "");
    EXPECT_EQ(ctl("qr").picture, 0u);
    // The bitmap must be released as well as taken off the control, or each new code would leave
    // one behind.
    EXPECT_TRUE(view_.bitmaps.empty());
    EXPECT_FALSE(btn(cmd::copyCode).enabled);
    EXPECT_FALSE(btn(cmd::hide).enabled);
}

TEST_F(AppTest, HidePauseAndANewPhoneListClearTheCode) {
    openRegistered();
    // The clock is read when the invitation is requested, so each pass through the loop gets a
    // code with a full 300 seconds.
    service_->invite = [&] { return Result<remote::Invitation>(invitationExpiringAt(now_ + 300'000)); };
    struct Case {
        std::string name;
        std::function<void()> clear;
    };
    // Pause has to be the last case: pairing is disabled while access is paused, so no later case
    // could create a code to clear.
    for (const auto& c : std::vector<Case>{
             {"hide", [&] { click(cmd::hide); }},
             {"new phone list",
              [&] {
                  service_->run(0)->peers();
                  ASSERT_TRUE(pump([&] { return app_->code().empty(); }));
              }},
             {"pause", [&] { click(cmd::pause); }},
         }) {
        click(cmd::pair);
        ASSERT_TRUE(idle());
        ASSERT_FALSE(app_->code().empty()) << c.name;
        c.clear();
        EXPECT_EQ(app_->code(), "") << c.name;
        EXPECT_EQ(ctl("expiry").text, "Pair your iPhone to browse files and open terminals.") << c.name;
        EXPECT_TRUE(view_.bitmaps.empty()) << c.name;
        EXPECT_FALSE(btn(cmd::copyCode).enabled) << c.name;
    }
    EXPECT_FALSE(btn(cmd::pair).enabled);  // paused
}

TEST_F(AppTest, ABitmapThatCannotBeMadeLeavesTheCodeAndItsCountdown) {
    openRegistered();
    // The picture is the only thing that fails. The code is kept and can still be copied, so the
    // user can pair without the QR image.
    view_.failBitmaps = true;
    service_->invite = [&] { return Result<remote::Invitation>(invitationExpiringAt(now_ + 60'000)); };
    click(cmd::pair);
    ASSERT_TRUE(idle());
    EXPECT_EQ(view_.boxTexts(), std::vector<std::string>{"Could not display the pairing QR code"});
    EXPECT_FALSE(app_->code().empty());
    EXPECT_EQ(ctl("qr").picture, 0u);
    click(cmd::copyCode);
    EXPECT_EQ(view_.clipboard, app_->code());
}

TEST_F(AppTest, RemovePhoneAndDetailsNeedASelectionAndADeclinedQuestionContactsNothing) {
    service_->peers = [] {
        return Result<std::vector<remote::Peer>>(std::vector{phone("a1b2c3d4-x", "Pixel"), phone("e5f6a7b8-y", "Tab")});
    };
    openRegistered();
    click(cmd::settings);
    click(cmd::refresh);
    ASSERT_TRUE(idle());
    ASSERT_EQ(ctl("phones").lines.size(), 2u);
    for (unsigned id : {cmd::removePhone, cmd::details}) {
        view_.boxes.clear();
        click(id);
        EXPECT_EQ(view_.boxTexts(), std::vector<std::string>{"Select a paired phone first"});
    }
    // Two phones are listed, so index 5 points past the end. It must be treated as no selection
    // instead of being used to look up a phone.
    ctl("phones").selection = 5;  // stale
    click(cmd::details);
    EXPECT_EQ(view_.boxTexts().back(), "Select a paired phone first");
    EXPECT_TRUE(view_.questions.empty());

    ctl("phones").selection = 1;
    // The answer is queued before the click, because the question is asked and answered during it.
    view_.answers = {false};
    click(cmd::removePhone);
    EXPECT_EQ(view_.questions,
              std::vector<std::string>{"Remove Tab? This phone will need to scan a new code to connect again."});
    EXPECT_FALSE(app_->busy());

    view_.answers = {true};
    click(cmd::removePhone);
    ASSERT_TRUE(idle());
    const auto calls = service_->seen();
    // A count of exactly one covers both attempts: the declined one sent nothing and the accepted
    // one sent a single request.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Revoke e5f6a7b8-y"), 1);
}

// Dates are shown in local time, so the zone is set to UTC before the first line is formatted;
// elsewhere the expected 09:05 would be a different hour.
TEST_F(AppTest, PhoneDetailsAndPhoneLines) {
#ifdef _WIN32
    ::_putenv_s("TZ", "UTC");
    ::_tzset();
#else
    ::setenv("TZ", "UTC", 1);
    ::tzset();
#endif
    remote::Peer bare = phone("a1b2c3d4-1111-4222-8333-444444444444", "Pixel");
    remote::Peer full = bare;
    full.Platform = "Android 15";
    full.AppVersion = "0.6.1";
    full.CreatedAt = 1741338300000;        // Mar 7, 2025 09:05 UTC
    full.LastConnectedAt = 1741424700000;  // Mar 8, 2025 09:05 UTC
    full.ActiveSessions = 2;

    EXPECT_EQ(phoneLine(bare), "Pixel \u00b7 A1B2C3D4");
    EXPECT_EQ(phoneLine(full), "Pixel \u00b7 A1B2C3D4 \u00b7 Paired Mar 7, 09:05");
    // An ID shorter than eight characters is used whole instead of being cut.
    EXPECT_EQ(phoneLine(phone("ab", "Short")), "Short \u00b7 AB");

    service_->peers = [&] { return Result<std::vector<remote::Peer>>(std::vector{bare, full}); };
    openRegistered();
    click(cmd::settings);
    click(cmd::refresh);
    ASSERT_TRUE(idle());
    ctl("phones").selection = 0;
    click(cmd::details);
    ASSERT_EQ(view_.boxes.size(), 1u);
    EXPECT_EQ(view_.boxes[0].caption, "Phone details");
    EXPECT_EQ(view_.boxes[0].flags, box::information);
    // Missing values leave no blank lines: with no platform, version or dates the details shrink
    // to name, pairing ID and a general state.
    EXPECT_EQ(view_.boxes[0].text,
              "Pixel\nPairing ID: a1b2c3d4-1111-4222-8333-444444444444\nPaired \u00b7 no active connections");
    ctl("phones").selection = 1;
    click(cmd::details);
    EXPECT_EQ(view_.boxes[1].text,
              "Pixel\nPairing ID: a1b2c3d4-1111-4222-8333-444444444444\nAndroid 15\n0.6.1\nPaired: Mar 7, 2025 "
              "09:05\nLast connection: Mar 8, 2025 09:05\nActive connections: 2");
    // Pausing keeps the list and the selection, so the details still open; their last line then
    // gives way to the paused notice. The check cuts the text at its last line break to look at
    // that line alone.
    click(cmd::pause);
    click(cmd::details);
    EXPECT_EQ(view_.boxes[2].text.substr(view_.boxes[2].text.rfind('\n')), "\nAccess paused");
}

TEST_F(AppTest, TheSignInBoxGoesBackWhenTheEntryCannotBeWritten) {
    startup_ = true;
    openRegistered();
    EXPECT_TRUE(btn(cmd::signIn).checked);
    startupError_ = Error("The sign-in entry cannot be written");
    // The view changes the tick before the application hears of it. When the entry cannot be
    // written the application has to set the tick back, so the box keeps showing what is really
    // stored.
    view_.toggle(static_cast<int>(cmd::signIn));  // the user unticks it
    EXPECT_TRUE(btn(cmd::signIn).checked);
    EXPECT_EQ(view_.boxTexts(), std::vector<std::string>{"The sign-in entry cannot be written"});
    startupError_.reset();
    view_.toggle(static_cast<int>(cmd::signIn));
    EXPECT_FALSE(btn(cmd::signIn).checked);
    EXPECT_FALSE(startup_);
    startupError_ = Error("no");
    view_.toggle(static_cast<int>(cmd::signIn));  // ticks it: fails, unticked again
    EXPECT_FALSE(btn(cmd::signIn).checked);
}

TEST_F(AppTest, RemoveThisPcReturnsToSetUpWithTheFieldsAsTheyWere) {
    startup_ = true;
    openRegistered();
    ctl("service").text = "http://127.0.0.1:9";
    ctl("name").text = "typed name";
    click(cmd::settings);
    view_.answers = {false};
    click(cmd::removePc);
    EXPECT_EQ(view_.questions, std::vector<std::string>{"Remove this computer and revoke every paired phone?"});
    EXPECT_TRUE(app_->registered());

    // The single queued refusal was used up by the first question. This one is accepted, and the
    // removal goes ahead.
    click(cmd::removePc);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(view_.boxes.empty());
    EXPECT_FALSE(app_->registered());
    EXPECT_FALSE(app_->running());
    EXPECT_FALSE(saved_);
    // Removal also takes away the sign-in entry, which would otherwise start the application for a
    // computer that is no longer registered.
    EXPECT_FALSE(startup_);
    EXPECT_EQ(ctl("status").text, "Computer removed");
    EXPECT_FALSE(btn(cmd::signIn).checked);
    EXPECT_TRUE(btn(cmd::connect).visible);
    EXPECT_FALSE(btn(cmd::settings).visible);
    EXPECT_FALSE(btn(cmd::quit).visible);
    // The fields keep what was typed and are not refilled from the removed registration or the
    // defaults.
    EXPECT_EQ(ctl("name").text, "typed name");
    EXPECT_EQ(ctl("service").text, "http://127.0.0.1:9");
    EXPECT_TRUE(service_->run(0)->ctx.cancelled());
    EXPECT_EQ(service_->closed, 1);
}

TEST_F(AppTest, SetupHelpSaysHowToPrepareThisPc) {
    open();
    click(cmd::setupHelp);
    ASSERT_EQ(view_.boxes.size(), 1u);
    EXPECT_EQ(view_.boxes[0].caption, "Set up this PC");
    EXPECT_EQ(view_.boxes[0].flags, box::plain);
    EXPECT_NE(view_.boxes[0].text.find("choose \u2018Open Fenn at sign-in\u2019 to keep it"), std::string::npos);
}

// ---- the code's module size ----

TEST(QrModules, AsManyPixelsPerModuleAsFitInThePicture) {
    struct Case {
        int picture, modules, size;
    };
    // The size is the picture's width divided by the number of modules, rounded down but at least
    // 1: 288 / 33 gives 8 and 432 / 33 gives 13. For 400 modules in 288 pixels the division gives
    // 0, so the minimum applies and the code is wider than its picture.
    for (const auto& c : std::vector<Case>{{288, 33, 8}, {432, 33, 13}, {288, 288, 1}, {288, 400, 1}}) {
        EXPECT_EQ(qrModuleSize(c.picture, c.modules), c.size) << c.picture << "/" << c.modules;
    }
    // One pixel more per module would not fit: 33 times 9 is 297, over 288, and 33 times 14 is
    // 462, over 432.
    EXPECT_EQ(33 * qrModuleSize(288, 33), 264);
    EXPECT_EQ(33 * qrModuleSize(432, 33), 429);
}

}  // namespace
}  // namespace fenn::app::test
