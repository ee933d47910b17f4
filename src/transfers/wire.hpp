// The job channel between the two computers of a copy job: a job socket at
// the connection service, TLS 1.3 inside its binary messages with keys both
// computers derive from the job key, and small framed records on the
// resulting byte stream. The service relays the TLS records unread; a side
// that does not know the job key cannot finish the handshake.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "transfers/config.hpp"
#include "transfers/jobs.hpp"

namespace fenn::transfers {

// A frame's JSON is 1 to this many bytes.
inline constexpr size_t kMaxFrameBytes = 4096;
// Each framed record, and each raw chunk, must move within this.
inline constexpr std::chrono::seconds kMessageTimeout{45};
// Dial, "ready" and the TLS handshake together.
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::string_view kWaitingText = "Waiting for the other computer";
// The other computer did not come to the job socket within the wait.
extern const ErrorIdentity errOtherAbsent;

// One framed record of the job channel.
struct message {
    std::string Kind;
    std::string ID;
    std::string Digest;
    int64_t Size = 0;
    bool Done = false;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&message::Kind>("kind"),
                          json::field<&message::ID>("id", json::omitEmpty),
                          json::field<&message::Digest>("digest", json::omitEmpty),
                          json::field<&message::Size>("size", json::omitEmpty),
                          json::field<&message::Done>("done", json::omitEmpty)};
    }
};

// The job's byte stream, bound to the attempt's context: cancelling that
// context fails pending and later operations. Deadlines stay in force
// until set again; a default-constructed one means none. One read and one
// write at a time.
class Channel {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    virtual ~Channel() = default;

    // Sends all of `bytes` before the write deadline.
    virtual boost::asio::awaitable<Status> write(std::string_view bytes) = 0;
    // Fills all of `into` before the read deadline; an end of stream first
    // is an error.
    virtual boost::asio::awaitable<Status> readExactly(std::span<char> into) = 0;
    virtual void setReadDeadline(Deadline deadline) = 0;
    virtual void setWriteDeadline(Deadline deadline) = 0;
    // Drops the connection at once; pending operations fail.
    virtual void close() = 0;
};

// This computer's side of a job's TLS: its Ed25519 key pair and job
// certificate, both derived from the job key for its role, and the public
// key the other computer must present (the other role's).
class JobTLS {
public:
    using PublicKey = std::array<uint8_t, 32>;

    struct Impl;
    explicit JobTLS(std::unique_ptr<Impl> impl);
    ~JobTLS();
    JobTLS(const JobTLS&) = delete;
    JobTLS& operator=(const JobTLS&) = delete;

    const PublicKey& ownKey() const;
    const PublicKey& peerKey() const;
    // This computer's job certificate, DER.
    const std::string& certificate() const;
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The TLS settings of `job` for this computer (errNeedsReview when the job
// key is not 32 bytes of unpadded URL-safe Base64). `clockOffset` moves
// the certificate's validity as if this computer's clock were off by it.
Result<std::shared_ptr<const JobTLS>> jobTLS(const Job& job, std::chrono::seconds clockOffset = {});

// What tests may change about `connect`; the product keeps the defaults.
struct ConnectOptions {
    std::chrono::milliseconds limit = kConnectTimeout;
    // Added to this computer's clock when it makes its job certificate.
    std::chrono::seconds clockOffset{0};
    // TLS settings to use in place of jobTLS(job) (made from another job,
    // to play a computer that does not share this one's keys). The TLS
    // role still follows the job's Role.
    std::shared_ptr<const JobTLS> tls;
};

// The authenticated channel to the other computer of `job`; its operations
// stay bound to `ctx`. The source is the TLS client. A destination whose
// peer check refuses the source fails here; the source, whose handshake
// ends before the destination has checked it, learns of such a refusal
// on its first read from the channel, which then fails with
// errNeedsReview (any TLS failure before the first byte from the other
// computer does).
boost::asio::awaitable<Result<std::unique_ptr<Channel>>> connect(Context ctx, Config config, Job job,
                                                                ConnectOptions options = {});

// The framed record `m` as it goes on the stream: a 4-byte big-endian
// length, then its compact JSON. errNeedsReview when the JSON is longer
// than kMaxFrameBytes.
Result<std::string> frameOf(const message& m);

// Frames and sends one record (errNeedsReview if its JSON exceeds
// kMaxFrameBytes; nothing is written then).
boost::asio::awaitable<Status> send(Channel& channel, std::string_view kind, std::string_view id,
                                    std::string_view digest, int64_t size, bool done);
// Receives one framed record within kMessageTimeout.
boost::asio::awaitable<Result<message>> receive(Channel& channel);
// The error notice, best effort, within 200 ms.
boost::asio::awaitable<void> sendError(Channel& channel);

}  // namespace fenn::transfers
