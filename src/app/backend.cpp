// The program's backend: the real service client, this computer's saved
// registration, SSH probe and sign-in entry, and its transfer worker.
#include <cstdlib>

#include "app/controller.hpp"
#include "core/clock.hpp"
#include "host/identity.hpp"
#include "host/registration.hpp"
#include "host/ssh_probe.hpp"
#include "host/startup.hpp"
#include "transfers/worker.hpp"

namespace asio = boost::asio;

namespace fenn::app {

namespace {

// Where the "Connection service" field starts; FENN_SERVICE sets another
// (scripts/run points it at the service it started).
constexpr std::string_view kDefaultService = "https://connect.fenn.app";

// Adapts the shared `remote::Client` to the `ServiceClient` interface. No method here is a
// coroutine: each returns the client's own awaitable, so errors and results pass through
// unchanged, and no frame of this class keeps `client_` referenced while a call is pending.
class RemoteClient final : public ServiceClient {
public:
    explicit RemoteClient(std::shared_ptr<remote::Client> client) : client_(std::move(client)) {}

    asio::awaitable<Result<remote::Settings>> Enroll(Context ctx, std::string key, remote::Settings settings) override {
        return client_->Enroll(std::move(ctx), std::move(key), std::move(settings));
    }
    asio::awaitable<Result<remote::Invitation>> Invite(Context ctx, remote::Settings settings) override {
        return client_->Invite(std::move(ctx), std::move(settings));
    }
    asio::awaitable<Result<std::vector<remote::Peer>>> Peers(Context ctx, remote::Settings settings) override {
        return client_->Peers(std::move(ctx), std::move(settings));
    }
    asio::awaitable<Status> Revoke(Context ctx, std::string peerID, remote::Settings settings) override {
        return client_->Revoke(std::move(ctx), std::move(peerID), std::move(settings));
    }
    asio::awaitable<Status> Remove(Context ctx, remote::Settings settings) override {
        return client_->Remove(std::move(ctx), std::move(settings));
    }
    // Both callbacks are moved on to the client, so nothing here sees or filters what they are
    // given.
    asio::awaitable<void> Run(Context ctx, remote::StatusCallback status, remote::PeersCallback peers,
                              remote::Settings settings) override {
        return client_->Run(std::move(ctx), std::move(status), std::move(peers), std::move(settings));
    }
    void Close() override { client_->Close(); }

private:
    std::shared_ptr<remote::Client> client_;
};

}  // namespace

// Fills the table of functions through which the controller reaches the system. The lambdas
// capture nothing, so they stay valid after this returns and do their work afresh on each call.
// The service address, host name and account name are instead read once, here, and later changes
// to them go unnoticed.
Backend systemBackend() {
    Backend b;
    // A client that cannot be made gives its error to the caller, and no adapter is built around
    // it.
    b.newClient = [](const std::string& service) -> Result<std::shared_ptr<ServiceClient>> {
        auto client = remote::Client::New(service);
        if (!client) return fail(std::move(client.error()));
        return std::make_shared<RemoteClient>(std::move(*client));
    };
    b.load = [] { return host::load(); };
    b.save = [](const remote::Settings& s) { return host::save(s); };
    b.removeLocal = [] { return host::removeLocal(); };
    b.fingerprint = [](uint16_t port) { return host::fingerprint(port); };
    b.setStartup = [](bool on) { return host::setStartup(on); };
    b.startupEnabled = [] { return host::startupEnabled(); };
    b.runWorker = [](Context ctx, transfers::Config config) { return transfers::Run(std::move(ctx), std::move(config)); };
    b.nowMillis = [] { return nowMillis(); };
    // Null when the variable is unset.
    const char* configured = std::getenv("FENN_SERVICE");
    // Null is tested before the first character is read; an unset or empty FENN_SERVICE both give
    // `kDefaultService`. The explicit `std::string` makes that the type of both branches, so a
    // configured value is copied out of the environment's storage.
    b.defaultService = configured && *configured ? configured : std::string(kDefaultService);
    b.hostName = host::hostName();
    b.accountName = host::accountName();
    return b;
}

}  // namespace fenn::app
