// The connection service: the computers' API and sockets, the phones' API,
// the relays between them, and the faults tests can switch on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"

namespace fenn::service {

struct ServiceOptions {
    std::string address = "127.0.0.1";  // a loopback address
    uint16_t port = 0;                   // 0: a free port
    std::string certFile;                // both set: HTTPS
    std::string keyFile;
    std::string dataDirectory;
    // Empty: SQLite in the data directory. A postgresql:// URL: that
    // database, which several nodes may share.
    std::string store;
    // Bytes a computer may relay through job sockets per calendar month
    // (UTC); 0 means no limit.
    int64_t relayAllowance = 0;
    // The fault-injection endpoints under /v1/admin/ exist only when set.
    bool faults = false;
    // How long an invitation can be redeemed: at most 9 minutes 30
    // seconds, so that a computer whose clock lags by up to 30 seconds
    // still accepts it (computers take nothing over 10 minutes ahead).
    std::chrono::milliseconds invitationLifetime{570000};
    // How long a phone's session waits for the computer to attach.
    std::chrono::milliseconds attachTimeout{15000};
    // How long one side of a copy job waits for the other computer before
    // its socket is closed (1013). Computers give up after 15 seconds and
    // dial again; the margin lets one that dialled early still be met.
    std::chrono::milliseconds jobPartnerWait{60000};
    // Copy jobs a phone, and a computer, may have that have not ended; one
    // more is refused (429) until some end or are forgotten.
    int64_t maxUnfinishedJobs = 100;
    // A job whose two sides met and then left has ended; it is forgotten
    // this long after, unless a side dials again meanwhile (an attempt that
    // failed and is tried again). Any job is forgotten once no side has
    // dialled it for jobUnusedLifetime.
    std::chrono::milliseconds jobEndedRetention{std::chrono::hours(24)};
    std::chrono::milliseconds jobUnusedLifetime{std::chrono::hours(24 * 7)};
    // This node's name among the nodes on one PostgreSQL store (shown in
    // logs and by /v1/health); generated when empty.
    std::string node;
    // How often a node says it is alive, and how long a silent one's
    // computers still count as online.
    std::chrono::milliseconds nodeHeartbeat{2000};
    std::chrono::milliseconds nodeStale{6000};
};

class Service {
public:
    static Result<std::unique_ptr<Service>> start(boost::asio::any_io_executor executor, ServiceOptions options);
    // Stops accepting and ends every socket.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    uint16_t port() const;
    // This node's name (see ServiceOptions::node).
    const std::string& node() const;
    // "http://127.0.0.1:PORT" (https with a certificate).
    std::string url() const;
    void stop();

    struct Impl;

private:
    explicit Service(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// A new setup key for the service whose data lives in `store` (as in
// ServiceOptions: empty for SQLite in `dataDirectory`): the key itself,
// which only its digest is kept of.
Result<std::string> createSetupKey(const std::string& dataDirectory, const std::string& store = "");

}  // namespace fenn::service
