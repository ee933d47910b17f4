// The desktop application: the one application record, the window's
// commands, the pairing code panel and the window procedure's behaviour,
// all platform-free. The screen is reached only through `View`; the
// service, the saved registration, the SSH probe, the sign-in entry and
// the worker only through `Backend`. Everything here runs on the window
// thread except `post`, which background tasks call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/view.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "remote/client.hpp"
#include "remote/records.hpp"
#include "transfers/config.hpp"

namespace fenn::app {

// Command ids of the window's buttons and its check box.
namespace cmd {
inline constexpr unsigned connect = 101, pause = 102, pair = 103, copyCode = 104, hide = 105, refresh = 106,
                          removePhone = 107, removePc = 108, signIn = 109, quit = 110, settings = 111,
                          details = 112, checkSsh = 113, setupHelp = 114;
}  // namespace cmd

inline constexpr std::string_view kWindowClass = "FennCompanionWindow";
inline constexpr std::string_view kTrayTip = "Fenn · click to open";

// The service client as the application uses it; the program's wraps
// remote::Client. Safe for concurrent calls.
class ServiceClient {
public:
    virtual ~ServiceClient() = default;
    virtual boost::asio::awaitable<Result<remote::Settings>> Enroll(Context ctx, std::string key,
                                                                    remote::Settings settings) = 0;
    virtual boost::asio::awaitable<Result<remote::Invitation>> Invite(Context ctx, remote::Settings settings) = 0;
    virtual boost::asio::awaitable<Result<std::vector<remote::Peer>>> Peers(Context ctx,
                                                                            remote::Settings settings) = 0;
    virtual boost::asio::awaitable<Status> Revoke(Context ctx, std::string peerID, remote::Settings settings) = 0;
    virtual boost::asio::awaitable<Status> Remove(Context ctx, remote::Settings settings) = 0;
    virtual boost::asio::awaitable<void> Run(Context ctx, remote::StatusCallback status, remote::PeersCallback peers,
                                             remote::Settings settings) = 0;
    virtual void Close() = 0;
};

// Everything outside the window that the application calls. The program's
// is `systemBackend()`; tests give their own.
struct Backend {
    std::function<Result<std::shared_ptr<ServiceClient>>(const std::string& service)> newClient;
    std::function<Result<std::optional<remote::Settings>>()> load;
    std::function<Status(const remote::Settings&)> save;
    std::function<Status()> removeLocal;
    // Blocking: run on the blocking pool.
    std::function<Result<std::string>(uint16_t port)> fingerprint;
    std::function<Status(bool on)> setStartup;
    std::function<bool()> startupEnabled;
    std::function<boost::asio::awaitable<Status>(Context ctx, transfers::Config config)> runWorker;
    std::function<int64_t()> nowMillis;
    // The set-up fields' first values.
    std::string defaultService;
    std::string hostName;
    std::string accountName;
};

// The program's backend: remote::Client, the saved registration, the SSH
// probe, the sign-in entry and the transfer worker of this computer.
Backend systemBackend();

class Controller : public WindowEvents {
public:
    // Background tasks (commands, the run's two tasks) run on `background`.
    Controller(View& view, Backend backend, boost::asio::any_io_executor background);
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The entry sequence from the window on: window, font, controls, the
    // saved registration, render, tray icon, showing the window (not when
    // `background` and a registration was found), the timer. False when
    // the window cannot be made; the caller then exits.
    bool open(bool background);
    // The clean-up after the message loop: stop, close the client, delete
    // the bitmap, the tray icon and the font.
    void close();
    // A second launch asked for the window: restore and raise it.
    void raise();

    // The window procedure.
    void onDestroy() override;
    void onClose() override;
    void onCommand(unsigned id) override;
    void onTimer() override;
    void onEvent() override;
    void onTray(uint32_t mouseMessage) override;

    // Background tasks only: queues `fn` for the window thread (64 at most;
    // waits while full) and wakes it.
    void post(std::function<void()> fn);

    // What the tests look at.
    bool running() const { return running_; }
    bool busy() const { return busy_; }
    bool managing() const { return managing_; }
    bool registered() const { return settings_.has_value(); }
    const std::string& code() const { return code_; }
    const std::vector<remote::Peer>& peers() const { return peers_; }
    Handle control(std::string_view key) const;  // "status", "identity", "phones", "qr", "expiry", or an edit key
    Handle button(unsigned id) const;
    unsigned scale(unsigned value) const;

    // A background command's result: what to do on the window thread, and
    // the error to show after it.
    struct Outcome {
        std::function<void()> next;
        std::optional<Error> error;
    };

private:
    // One run: its identity, and the order of its phone-list fetches.
    struct RunState {
        std::atomic<uint64_t> fetchesStarted{0};
        uint64_t newestShown = 0;  // window thread
        std::atomic<bool> ended{false};
    };

    // Controller
    void async(boost::asio::awaitable<Outcome> work);
    boost::asio::awaitable<void> runCommand(boost::asio::awaitable<Outcome> work);
    void error(const std::optional<Error>& err);
    bool confirm(std::string_view text);
    void start();
    void stop();
    // Posts `fn`, to run only if `run` is still the current run and access
    // is not paused by then.
    void postIfCurrent(const std::shared_ptr<RunState>& run, std::function<void()> fn);
    boost::asio::awaitable<void> runWorker(Context ctx, transfers::Config config, std::shared_ptr<RunState> run);
    boost::asio::awaitable<void> runControl(Context ctx, std::shared_ptr<ServiceClient> client,
                                            remote::Settings settings, std::shared_ptr<RunState> run);
    boost::asio::awaitable<void> fetchPeers(Context ctx, std::shared_ptr<ServiceClient> client,
                                            remote::Settings settings, std::shared_ptr<RunState> run);

    // Layout
    Handle control(ControlClass kind, std::string text, uint32_t style, int id, int x, int y, int width, int height);
    Handle label(std::string text, int x, int y, int width, int height);
    Handle button(std::string text, unsigned id, int x, int y, int width, int height);
    void field(std::string caption, std::string key, std::string value, int x, int y, int width, bool password);
    void build();
    void render();
    void set(Handle control, std::string_view text);
    std::string text(Handle control);
    void showPeers(std::vector<remote::Peer> list);

    // Pairing code panel
    Status showCode(const remote::Invitation& invitation);
    void clearCode();
    void tick();
    Status copyCode();

    // Commands
    void command(unsigned id);
    std::optional<uint16_t> readPort();
    std::optional<remote::Peer> readSelectedPhone();
    void connect();
    boost::asio::awaitable<Outcome> connectTask(std::string service, std::string key, remote::Settings record);
    void checkSsh();
    boost::asio::awaitable<Outcome> checkSshTask(uint16_t port);
    boost::asio::awaitable<Outcome> pairTask(std::shared_ptr<ServiceClient> client, remote::Settings settings);
    boost::asio::awaitable<Outcome> refreshTask(std::shared_ptr<ServiceClient> client, remote::Settings settings);
    void removePhone();
    boost::asio::awaitable<Outcome> removePhoneTask(std::shared_ptr<ServiceClient> client, remote::Settings settings,
                                                    remote::Peer phone);
    void removePc();
    boost::asio::awaitable<Outcome> removePcTask(std::shared_ptr<ServiceClient> client, remote::Settings settings);
    void signIn();
    void details();

    View& view_;
    Backend backend_;
    boost::asio::any_io_executor background_;

    // The application record.
    std::vector<Handle> setup_, connected_, management_;
    std::map<std::string, Handle, std::less<>> edits_;
    std::map<unsigned, Handle> buttons_;
    Handle status_ = 0, identity_ = 0, phones_ = 0, qr_ = 0, expiry_ = 0;
    std::vector<remote::Peer> peers_;
    std::optional<remote::Settings> settings_;
    std::shared_ptr<ServiceClient> client_;
    std::optional<Context> cancel_;   // the current run's context
    std::shared_ptr<RunState> run_;   // the current run
    bool running_ = false;
    bool busy_ = false;
    bool managing_ = false;
    remote::Invitation invitation_{};
    std::string code_;
    Handle bitmap_ = 0;
    bool trayAdded_ = false;

    // The event queue.
    static constexpr size_t kQueueCapacity = 64;
    std::mutex queueMutex_;
    std::condition_variable queueRoom_;
    std::deque<std::function<void()>> events_;
    bool closing_ = false;
};

}  // namespace fenn::app
