// Registration, pairing invitations and phone management.
#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "remote/client.hpp"

namespace fenn::remote {
namespace {

constexpr std::string_view kCheckFields = "Check the computer name, SSH account, port, and host key";
constexpr std::string_view kInvalidRegistration = "Invalid registration response";
constexpr std::string_view kInvalidInvitation = "Invalid or expired pairing invitation";
constexpr std::string_view kChoosePhone = "Choose a paired phone";

std::string devicePath(const Settings& s) { return "/v1/devices/" + s.DeviceID; }

// A device ID goes into a path only once it has the ID's shape, so a
// damaged registration cannot steer a request to another path.
bool badDevice(const Settings& s) { return !isDeviceID(s.DeviceID); }
Error invalidSaved() { return Error("Invalid saved connection"); }

}  // namespace

// Works on its own copy of the settings and returns it completed, so after a failure the caller's
// record is unchanged.
boost::asio::awaitable<Result<Settings>> Client::Enroll(Context ctx, std::string key, Settings settings) {
    settings.Service = service_;
    settings.Name = trimSpace(settings.Name);
    settings.Username = trimSpace(settings.Username);
    // Sizes are in bytes, not characters: a name of 41 two-byte letters is 82 bytes and is
    // refused.
    const bool nameOK = !settings.Name.empty() && settings.Name.size() <= 80;
    // The length 3 is needed because the list starts with a NUL; taken as a C string it would be
    // empty and match nothing.
    const bool userOK = !settings.Username.empty() && settings.Username.size() <= 128 &&
                        settings.Username.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
    if (settings.Port == 0 || !nameOK || !userOK || !isFingerprint(settings.Fingerprint))
        co_return fail(Error(std::string(kCheckFields)));

    // The decoder writes into this object by reference, so it must live until the request has
    // finished.
    RegistrationAnswer answer;
    // Locals, not temporaries, inside co_await: g++ 12 destroys some
    // temporaries of a co_await expression twice.
    RegistrationRequest request;
    // Only the name is filled in for the service; account, port and fingerprint stay in
    // `settings`.
    request.Name = settings.Name;
    std::string body = json::encode(request);
    std::string setupKey = trimSpace(key);
    std::string method = "POST", path = "/v1/devices";
    AnswerDecoder decode = into(answer);
    auto st = co_await Request(ctx, std::move(method), std::move(path), std::move(setupKey), std::move(body),
                               std::move(decode));
    if (!st) co_return fail(std::move(st.error()));
    // Checked before they are stored, because later calls put the ID into request paths and send
    // the token as the bearer key.
    if (!isDeviceID(answer.DeviceID) || !isToken(answer.HostToken))
        co_return fail(Error(std::string(kInvalidRegistration)));
    settings.DeviceID = std::move(answer.DeviceID);
    settings.HostToken = std::move(answer.HostToken);
    co_return settings;
}

// Asks the service for an invitation, then completes it from the local settings. The result has
// passed the same checks as a pairing code.
boost::asio::awaitable<Result<Invitation>> Client::Invite(Context ctx, Settings settings) {
    if (badDevice(settings)) co_return fail(invalidSaved());
    Invitation inv;
    std::string method = "POST", path = devicePath(settings) + "/invitations";
    // Left empty, so the POST carries no body.
    std::optional<std::string> body;
    AnswerDecoder decode = into(inv);
    auto st = co_await Request(ctx, std::move(method), std::move(path), settings.HostToken, std::move(body),
                               std::move(decode));
    // Only the token and the expiry come from the service; everything else
    // the phone will trust is ours.
    inv.Version = 1;
    // These assignments must follow the request, as decoding the answer could otherwise overwrite
    // them.
    inv.Service = service_;
    inv.DeviceID = settings.DeviceID;
    inv.Name = settings.Name;
    inv.Username = settings.Username;
    inv.Fingerprint = settings.Fingerprint;
    // After a failed request the fields filled in above are simply discarded with `inv`.
    if (!st) co_return fail(std::move(st.error()));
    // `Code` serves as the validator here and its text is thrown away. The caller builds the text
    // again later, and that can still fail once the invitation has expired.
    if (auto code = Code(inv); !code) co_return fail(std::move(code.error()));
    co_return inv;
}

Result<std::string> Code(const Invitation& inv, int64_t now) {
    // The order matters: the subtraction runs only when the expiry lies after `now`, so for a
    // clock value of zero or more it cannot overflow. With `now` at 1000000, an expiry of 1600000
    // is accepted, while 1600001 and 1000000 itself are refused.
    const bool alive = inv.ExpiresAt > now && inv.ExpiresAt - now <= kInvitationLifetimeMillis;
    if (!isDeviceID(inv.DeviceID) || !isToken(inv.Invitation) || !isFingerprint(inv.Fingerprint) || !alive)
        return fail(Error(std::string(kInvalidInvitation)));
    return "fenn://pair#" + base64Encode(json::encode(inv), Base64::UrlRaw);
}

// Reads the clock on each call, so the same invitation can pass once and be refused later.
Result<std::string> Code(const Invitation& inv) { return Code(inv, nowMillis()); }

boost::asio::awaitable<Result<std::vector<Peer>>> Client::Peers(Context ctx, Settings settings) {
    if (badDevice(settings)) co_return fail(invalidSaved());
    PeerList list;
    std::string method = "GET", path = devicePath(settings) + "/peers";
    std::optional<std::string> body;
    AnswerDecoder decode = into(list);
    auto st = co_await Request(ctx, std::move(method), std::move(path), settings.HostToken, std::move(body),
                               std::move(decode));
    if (!st) co_return fail(std::move(st.error()));
    // The explicit move is needed because a member of a local is not moved on return by itself;
    // without it the list would be copied.
    co_return std::move(list.Peers);
}

boost::asio::awaitable<Status> Client::Revoke(Context ctx, std::string peerID, Settings settings) {
    // The phone's ID ends up in the path, so it must have the same shape as a device ID. It is
    // tested first, so a missing choice is reported before a damaged registration.
    if (!isDeviceID(peerID)) co_return fail(Error(std::string(kChoosePhone)));
    if (badDevice(settings)) co_return fail(invalidSaved());
    std::string method = "DELETE", path = devicePath(settings) + "/peers/" + peerID;
    std::optional<std::string> body;
    // With no decoder, a 2xx status is the whole confirmation and the body is ignored.
    AnswerDecoder none;
    auto st = co_await Request(ctx, std::move(method), std::move(path), settings.HostToken, std::move(body),
                               std::move(none));
    co_return st;
}

// Deletes the registration at the service only. `settings` is a copy, so forgetting the saved
// record is left to the caller.
boost::asio::awaitable<Status> Client::Remove(Context ctx, Settings settings) {
    if (badDevice(settings)) co_return fail(invalidSaved());
    std::string method = "DELETE", path = devicePath(settings);
    std::optional<std::string> body;
    AnswerDecoder none;
    auto st = co_await Request(ctx, std::move(method), std::move(path), settings.HostToken, std::move(body),
                               std::move(none));
    co_return st;
}

}  // namespace fenn::remote
