// What each button of the window does.
#include <charconv>

#include "app/controller.hpp"
#include "app/phones.hpp"
#include "core/tasks.hpp"

namespace asio = boost::asio;

namespace fenn::app {

namespace {

// Messages that more than one method could need are kept here; the port message matches the range
// that readPort accepts, 1 to 65535, so the two must change together.
constexpr std::string_view kBadPort = "Enter an SSH port between 1 and 65535";
constexpr std::string_view kNoSelection = "Select a paired phone first";
constexpr std::string_view kCouldNotSave = "Could not securely save this connection";
constexpr std::string_view kSetupHelp =
    "SSH: Settings \u2192 System \u2192 Optional features \u2192 Add a feature \u2192 OpenSSH Server. In Services, "
    "start OpenSSH SSH Server and set its startup type to Automatic. Allow SSH through Windows Firewall only on "
    "networks you trust.\n\nUse the Windows account that runs Fenn for desktop search and computer transfers. Its "
    "folder permissions determine access.\n\nAfter connecting, scan the QR code from Fenn on your phone. In "
    "Settings, choose \u2018Open Fenn at sign-in\u2019 to keep it available after restarting.";

// A fixed ASCII set: it does not depend on the locale, and it is defined for negative char values,
// which the bytes of non-ASCII text can be.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void Controller::command(unsigned id) {
    // Until runCommand's posted step clears busy_, every id is dropped, quit included, so no
    // second command can replace client_ or settings_ under the first.
    if (busy_) return;
    switch (id) {
        case cmd::connect: connect(); break;
        // One button toggles the run. On a PC with no client or settings start returns at once, so
        // the press only redraws.
        case cmd::pause:
            if (running_)
                stop();
            else
                start();
            render();
            break;
        case cmd::pair:
            // The task gets its own shared_ptr and a copy of the settings, because it runs on a
            // background thread and must not read the members there. It stays suspended until
            // async spawns it.
            if (client_ && settings_) async(pairTask(client_, *settings_));
            break;
        case cmd::copyCode: {
            auto copied = copyCode();
            // copyCode finishes on the window thread, so its error is shown here instead of
            // through an Outcome.
            if (!copied) error(copied.error());
            break;
        }
        case cmd::hide:
            clearCode();
            render();
            break;
        case cmd::refresh:
            if (client_ && settings_) async(refreshTask(client_, *settings_));
            break;
        case cmd::removePhone: removePhone(); break;
        case cmd::removePc: removePc(); break;
        case cmd::signIn: signIn(); break;
        // Destroying the window brings onDestroy, which stops the run and ends the message loop;
        // the remaining clean-up belongs to close().
        case cmd::quit: view_.destroyWindow(); break;
        case cmd::settings:
            managing_ = !managing_;
            render();
            break;
        case cmd::details: details(); break;
        case cmd::checkSsh: checkSsh(); break;
        case cmd::setupHelp: view_.messageBox(kSetupHelp, "Set up this PC", box::plain); break;
        default: break;
    }
}

// Trims blanks at both ends and accepts decimal digits with a value from 1 to 65535, so " 022 "
// gives 22. On bad input it shows the message itself, and callers only have to return.
std::optional<uint16_t> Controller::readPort() {
    const std::string raw = text(control("port"));
    size_t begin = 0, end = raw.size();
    while (begin < end && isSpace(raw[begin])) ++begin;
    while (end > begin && isSpace(raw[end - 1])) --end;
    // The view points into raw, so raw must stay alive and unchanged while digits is in use.
    const std::string_view digits(raw.data() + begin, end - begin);
    uint16_t port = 0;
    // Digits only: from_chars takes neither a sign nor blanks.
    const bool allDigits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Each test catches its own case: "-5" fails allDigits, "70000" is all digits but out of range
    // for uint16_t, and "0" parses well and is refused by the last test.
    if (!allDigits || ec != std::errc() || at != digits.data() + digits.size() || port == 0) {
        error(Error(std::string(kBadPort)));
        return std::nullopt;
    }
    return port;
}

// Uses the row number as an index into peers_, so the list rows and peers_ must stay in the same
// order. It returns a copy, which remains valid if a new phone list replaces peers_ while a
// question is on screen.
std::optional<remote::Peer> Controller::readSelectedPhone() {
    const int32_t selected = view_.listSelection(phones_);
    if (selected < 0 || static_cast<size_t>(selected) >= peers_.size()) {
        error(Error(std::string(kNoSelection)));
        return std::nullopt;
    }
    return peers_[static_cast<size_t>(selected)];
}

// ---- 101: Connect this PC ----

void Controller::connect() {
    // All the fields are read here, on the window thread, because connectTask runs in the
    // background and may not touch controls. A bad port ends the command before anything is
    // changed.
    const auto port = readPort();
    if (!port) return;
    const std::string service = text(control("service"));
    const std::string key = text(control("key"));
    remote::Settings record;
    record.Name = text(control("name"));
    record.Username = text(control("username"));
    record.Port = *port;
    set(status_, "Checking SSH\u2026");
    async(connectTask(service, key, std::move(record)));
}

asio::awaitable<Controller::Outcome> Controller::connectTask(std::string service, std::string key,
                                                             remote::Settings record) {
    // A failure here leaves no client to close; each later failure closes the client and returns
    // an Outcome without a next step, so settings_ and client_ keep their values.
    auto made = backend_.newClient(service);
    if (!made) co_return Outcome{{}, made.error()};
    std::shared_ptr<ServiceClient> client = *made;
    Result<std::string> fingerprint;
    const uint16_t port = record.Port;
    // The probe blocks, so it leaves the executor's threads free by running on the blocking pool.
    // The capture by reference relies on co_await resuming only after the probe has ended.
    co_await onBlockingPool([&] { fingerprint = backend_.fingerprint(port); });
    if (!fingerprint) {
        client->Close();
        co_return Outcome{{}, fingerprint.error()};
    }
    // Must be filled in before Enroll, which receives the record by value.
    record.Fingerprint = *fingerprint;
    const Context ctx;
    auto enrolled = co_await client->Enroll(ctx, key, record);
    // Enroll took its own copy of the key, so this one can be overwritten now, ahead of the error
    // check, so that success and a returned error both pass through it.
    std::fill(key.begin(), key.end(), '\0');
    if (!enrolled) {
        client->Close();
        co_return Outcome{{}, enrolled.error()};
    }
    // From here on the record that Enroll returned counts, not the one sent: the same value is
    // saved, and later kept in settings_.
    remote::Settings registered = std::move(*enrolled);
    Status saved;
    co_await onBlockingPool([&] { saved = backend_.save(registered); });
    if (!saved) {
        // Never leave a registration at the service that this PC cannot use.
        (void)co_await client->Remove(ctx, registered);
        // Close waits until after Remove, which still needs the client.
        client->Close();
        co_return Outcome{{}, Error(std::string(kCouldNotSave))};
    }
    // runCommand runs this on the window thread after the coroutine has ended, hence the captures
    // by value. settings_ and client_ are set before start, which returns at once without them.
    // The key field is emptied only on success, so a failed attempt can be repeated without typing
    // it again.
    co_return Outcome{[this, registered, client] {
                          settings_ = registered;
                          client_ = client;
                          set(control("key"), "");
                          start();
                      },
                      std::nullopt};
}

// ---- 113: Check SSH ----

void Controller::checkSsh() {
    const auto port = readPort();
    if (!port) return;
    set(status_, "Checking SSH on this PC\u2026");
    async(checkSshTask(*port));
}

asio::awaitable<Controller::Outcome> Controller::checkSshTask(uint16_t port) {
    Result<std::string> fingerprint;
    co_await onBlockingPool([&] { fingerprint = backend_.fingerprint(port); });
    // A failed probe uses both halves of the Outcome: the status line changes first, then the
    // error box opens.
    if (!fingerprint)
        co_return Outcome{[this] { set(status_, "SSH unavailable \u2014 open Setup help, then check again."); },
                          fingerprint.error()};
    co_return Outcome{[this] { set(status_, "SSH is available. Connect this PC, then scan the QR code."); },
                      std::nullopt};
}

// ---- 103: Pair a phone ----

asio::awaitable<Controller::Outcome> Controller::pairTask(std::shared_ptr<ServiceClient> client,
                                                          remote::Settings settings) {
    auto invitation = co_await client->Invite(Context(), std::move(settings));
    if (!invitation) co_return Outcome{{}, invitation.error()};
    co_return Outcome{[this, invitation = *invitation] {
                          auto shown = showCode(invitation);
                          // The Outcome was already returned when showCode runs, so its failure
                          // can no longer travel in Outcome::error and is shown directly.
                          if (!shown) error(shown.error());
                      },
                      std::nullopt};
}

// ---- 106: Refresh ----

asio::awaitable<Controller::Outcome> Controller::refreshTask(std::shared_ptr<ServiceClient> client,
                                                             remote::Settings settings) {
    auto list = co_await client->Peers(Context(), std::move(settings));
    // With no next step the phone list on screen stays as it was.
    if (!list) co_return Outcome{{}, list.error()};
    co_return Outcome{[this, list = *list] { showPeers(list); }, std::nullopt};
}

// ---- 107: Remove phone ----

void Controller::removePhone() {
    const auto phone = readSelectedPhone();
    if (!phone) return;
    if (!confirm("Remove " + phone->Name + "? This phone will need to scan a new code to connect again.")) return;
    if (client_ && settings_) async(removePhoneTask(client_, *settings_, *phone));
}

asio::awaitable<Controller::Outcome> Controller::removePhoneTask(std::shared_ptr<ServiceClient> client,
                                                                 remote::Settings settings, remote::Peer phone) {
    const Context ctx;
    // settings is passed as a copy, not moved, because the list request below needs it again.
    auto revoked = co_await client->Revoke(ctx, phone.ID, settings);
    if (!revoked) co_return Outcome{{}, revoked.error()};
    auto list = co_await client->Peers(ctx, settings);
    std::optional<std::vector<remote::Peer>> fresh;
    std::optional<Error> failed;
    if (list)
        fresh = std::move(*list);
    else
        failed = list.error();
    // The phone is already revoked at this point, so a failed list request does not undo the
    // command: the code is still cleared, the old list stays and the error follows.
    co_return Outcome{[this, fresh] {
                          clearCode();
                          if (fresh) showPeers(*fresh);
                      },
                      failed};
}

// ---- 108: Remove this PC ----

void Controller::removePc() {
    if (!confirm("Remove this computer and revoke every paired phone?")) return;
    if (client_ && settings_) async(removePcTask(client_, *settings_));
}

asio::awaitable<Controller::Outcome> Controller::removePcTask(std::shared_ptr<ServiceClient> client,
                                                              remote::Settings settings) {
    auto removed = co_await client->Remove(Context(), settings);
    // The service is asked first. If it refuses, the saved registration and the running state are
    // untouched and the command can be repeated.
    if (!removed) co_return Outcome{{}, removed.error()};
    Status local;
    co_await onBlockingPool([&] { local = backend_.removeLocal(); });
    std::optional<Error> failed;
    if (!local) failed = local.error();
    co_return Outcome{[this] {
                          // stop comes first, so the run is cancelled before its client is closed.
                          // It also writes "Paused", which is why the final status text is set
                          // after it.
                          stop();
                          if (client_) client_->Close();
                          client_.reset();
                          settings_.reset();
                          set(status_, "Computer removed");
                          if (auto st = backend_.setStartup(false); !st) error(st.error());
                          view_.setChecked(button(cmd::signIn), false);
                      },
                      failed};
}

// ---- 109: Open Fenn at sign-in ----

void Controller::signIn() {
    const Handle box = button(cmd::signIn);
    // The click has already toggled the box, so this reads the state the user wants; on failure
    // the box is put back to the opposite value.
    const bool on = view_.checked(box);
    if (auto st = backend_.setStartup(on); !st) {
        view_.setChecked(box, !on);
        error(st.error());
    }
}

// ---- 112: Details ----

void Controller::details() {
    const auto phone = readSelectedPhone();
    if (!phone) return;
    view_.messageBox(phoneDetails(*phone, running_), "Phone details", box::information);
}

}  // namespace fenn::app
