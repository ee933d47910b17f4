/*
 * Keeps the application's state on the window thread while slow work runs on a background
 * executor. A command with slow work becomes a coroutine that async spawns and runCommand awaits;
 * its Outcome returns through post, the bounded queue and onEvent. start spawns the transfer
 * worker and the control channel of one run, which share a RunState and a Context, and stop
 * cancels that Context without waiting for them. What they deliver late is dropped by
 * postIfCurrent. open comes before the message loop and close after it.
 */
#include "app/controller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/pairing.hpp"

namespace asio = boost::asio;

namespace fenn::app {

namespace {
constexpr std::string_view kUnlockFailed = "Could not unlock the saved connection for this Windows account";
constexpr std::string_view kPaused = "Paused";
}  // namespace

Controller::Controller(View& view, Backend backend, asio::any_io_executor background)
    : view_(view), backend_(std::move(backend)), background_(std::move(background)) {
    view_.attach(*this);
}

Controller::~Controller() {
    std::lock_guard lock(queueMutex_);
    closing_ = true;
    queueRoom_.notify_all();
}

bool Controller::open(bool background) {
    if (!view_.createWindow(100, 80, static_cast<int>(scale(560)), static_cast<int>(scale(780)))) return false;
    view_.createFont(static_cast<int>(scale(16)));
    build();

    bool found = false;
    // An error is reported and leaves the PC unregistered; an empty optional means nothing was
    // saved. settings_ and client_ are set together, only once a client exists.
    auto loaded = backend_.load();
    if (!loaded) {
        error(Error(std::string(kUnlockFailed)));
    } else if (*loaded) {
        found = true;
        auto client = backend_.newClient((**loaded).Service);
        if (!client) {
            error(client.error());
        } else {
            settings_ = std::move(**loaded);
            client_ = std::move(*client);
            start();
        }
    }
    render();
    view_.addTrayIcon(kTrayTip);
    trayAdded_ = true;
    // Started by the sign-in entry: a registered PC starts in the tray.
    if (!(background && found)) view_.showWindow(ShowMode::Show);
    view_.startTimer();
    return true;
}

void Controller::close() {
    stop();
    if (client_) client_->Close();
    if (bitmap_ != 0) {
        view_.deleteBitmap(bitmap_);
        bitmap_ = 0;
    }
    if (trayAdded_) view_.removeTrayIcon();
    trayAdded_ = false;
    view_.deleteFont();
    // Background tasks still posting are let go rather than left waiting
    // for a window thread that no longer takes anything.
    std::lock_guard lock(queueMutex_);
    closing_ = true;
    queueRoom_.notify_all();
}

void Controller::raise() {
    view_.showWindow(ShowMode::Restore);
    view_.bringToFront();
}

// ---- the window procedure ----

void Controller::onDestroy() {
    stop();
    view_.quitLoop();
}

void Controller::onClose() { view_.showWindow(ShowMode::Hide); }

// A Win32 WM_COMMAND carries the control id in the low 16 bits: 0x00030065 becomes 0x65, which is
// 101, connect.
void Controller::onCommand(unsigned id) { command(id & 0xFFFF); }

void Controller::onTimer() { tick(); }

void Controller::onEvent() {
    std::function<void()> fn;
    {
        std::lock_guard lock(queueMutex_);
        if (events_.empty()) return;
        // Moved out and called after the lock is released, because fn may open a message box whose
        // nested loop enters onEvent again.
        fn = std::move(events_.front());
        events_.pop_front();
        queueRoom_.notify_one();
    }
    fn();
}

void Controller::onTray(uint32_t mouseMessage) {
    if (mouseMessage == message::leftButtonUp || mouseMessage == message::leftDoubleClick ||
        mouseMessage == message::rightButtonUp)
        raise();
}

// ---- events and background work ----

void Controller::post(std::function<void()> fn) {
    {
        std::unique_lock lock(queueMutex_);
        // Waits while 64 functions are queued. The window thread empties the queue, so calling
        // this there with a full queue would block the one thread that can make room.
        queueRoom_.wait(lock, [&] { return events_.size() < kQueueCapacity || closing_; });
        if (closing_) return;
        events_.push_back(std::move(fn));
    }
    view_.wake();
}

asio::awaitable<void> Controller::runCommand(asio::awaitable<Outcome> work) {
    Outcome outcome;
    try {
        outcome = co_await std::move(work);
    } catch (const std::exception& e) {
        // Without this catch an exception would vanish in the detached spawn and busy_ would stay
        // true, leaving every button dead.
        outcome.error = Error(e.what());
    }
    post([this, outcome = std::move(outcome)] {
        // The order matters: next changes the state, render shows it, and the error box comes last
        // because it holds this function until it is answered.
        busy_ = false;
        if (outcome.next) outcome.next();
        render();
        error(outcome.error);
    });
}

void Controller::async(asio::awaitable<Outcome> work) {
    if (busy_) return;
    busy_ = true;
    render();
    asio::co_spawn(background_, runCommand(std::move(work)), asio::detached);
}

void Controller::error(const std::optional<Error>& err) {
    if (err) view_.messageBox(err->text(), "Fenn", box::error);
}

bool Controller::confirm(std::string_view text) { return view_.ask(text); }

// ---- runs ----

void Controller::postIfCurrent(const std::shared_ptr<RunState>& run, std::function<void()> fn) {
    post([this, run, fn = std::move(fn)] {
        // Tested when the function runs, not when it is posted. After a pause and a resume
        // running_ is true again, but run_ is a new object, so the old run's functions are still
        // dropped.
        if (run == run_ && running_) fn();
    });
}

asio::awaitable<void> Controller::runWorker(Context ctx, transfers::Config config, std::shared_ptr<RunState> run) {
    Status worked;
    try {
        worked = co_await backend_.runWorker(ctx, std::move(config));
    } catch (const std::exception& e) {
        worked = fail(Error(e.what()));
    }
    // A worker that ends because stop cancelled it is not reported.
    if (!worked && !ctx.cancelled()) postIfCurrent(run, [this, err = worked.error()] { error(err); });
}

asio::awaitable<void> Controller::fetchPeers(Context ctx, std::shared_ptr<ServiceClient> client,
                                             remote::Settings settings, std::shared_ptr<RunState> run) {
    const uint64_t fetch = ++run->fetchesStarted;
    auto list = co_await client->Peers(ctx, std::move(settings));
    if (!list) co_return;
    // Fetches overlap; a list older than one already shown is dropped.
    postIfCurrent(run, [this, run, fetch, list = std::move(*list)]() mutable {
        // If fetch 2 returns before fetch 1, newestShown becomes 2 and the list of fetch 1 is
        // dropped, as 1 < 2.
        if (fetch < run->newestShown) return;
        run->newestShown = fetch;
        showPeers(std::move(list));
    });
}

asio::awaitable<void> Controller::runControl(Context ctx, std::shared_ptr<ServiceClient> client,
                                             remote::Settings settings, std::shared_ptr<RunState> run) {
    auto status = [this, run](std::string_view text) {
        postIfCurrent(run, [this, text = std::string(text)] { set(status_, text); });
    };
    auto peers = [this, ctx, client, settings, run] {
        asio::co_spawn(background_, fetchPeers(ctx, client, settings, run), asio::detached);
    };
    try {
        co_await client->Run(ctx, status, peers, settings);
    } catch (const std::exception&) {
        // The control channel reports its trouble through the status line.
    }
    run->ended = true;
}

void Controller::start() {
    if (running_ || !client_ || !settings_) return;
    Context ctx;
    cancel_ = ctx;
    // running_ and run_ are set before the tasks are spawned, since postIfCurrent compares against
    // both.
    running_ = true;
    run_ = std::make_shared<RunState>();
    const remote::Settings copy = *settings_;
    asio::co_spawn(background_,
                   runWorker(ctx, transfers::Config{copy.Service, copy.DeviceID, copy.HostToken, ""}, run_),
                   asio::detached);
    asio::co_spawn(background_, runControl(ctx, client_, copy, run_), asio::detached);
}

void Controller::stop() {
    if (cancel_) cancel_->cancel();
    running_ = false;
    clearCode();
    set(status_, kPaused);
}

}  // namespace fenn::app
