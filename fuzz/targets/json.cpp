// The JSON codec on real records: the copy job (with its items), the
// progress record (a map of records), the receipt, the registration, the
// peer list and the pairing invitation. The input is decoded into each
// record, starting from a filled one.
//
// What must hold: `validate` agrees with Boost.JSON about what is JSON;
// text that is not leaves the record untouched; whatever the record holds
// afterwards encodes to valid UTF-8 JSON without raw "<", ">" or "&", and
// that encoding decodes without error to a record that encodes the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "remote/records.hpp"
#include "support/check.hpp"
#include "transfers/jobs.hpp"

namespace {

using namespace fenn;

transfers::Job filledJob() {
    transfers::Job job;
    job.Version = 1;
    job.ID = "J0";
    job.DeviceID = "D0";
    job.Role = "source";
    job.Key = "k";
    job.Items.push_back(transfers::Item{"I0", "a.txt", "b/a.txt", "file", 3, 1700000000});
    return job;
}

transfers::state filledState() {
    transfers::state s;
    s.Attempt = 2;
    s.Items["I0"] = transfers::itemState{"completed", "00ff", ""};
    return s;
}

remote::Settings filledSettings() {
    remote::Settings s;
    s.Service = "https://service.test";
    s.Port = 22;
    s.Name = "PC <one>";
    return s;
}

remote::PeerList filledPeers() {
    remote::PeerList list;
    list.Peers.push_back(remote::Peer{"P0", "phone", 1, "ios", "1.0", 2, 0});
    return list;
}

remote::Invitation filledInvitation() {
    remote::Invitation invitation;
    invitation.Version = 1;
    invitation.Invitation = "secret";
    invitation.ExpiresAt = 99;
    return invitation;
}

template <class T>
void check(std::string_view text, bool valid, T target, const char* record) {
    const std::string before = json::encode(target);
    const Status decoded = json::decode(text, target);
    const std::string after = json::encode(target);
    if (!valid) {
        FENN_FUZZ_CHECK(!decoded, record);
        FENN_FUZZ_CHECK(after == before, std::string(record) + ": a syntax error changed the record");
        return;
    }
    FENN_FUZZ_CHECK(json::validate(after).has_value(), std::string(record) + ": " + after);
    FENN_FUZZ_CHECK(isValidUTF8(after), after);
    FENN_FUZZ_CHECK(after.find_first_of("<>&") == std::string::npos, after);
    T again{};
    const Status redecoded = json::decode(after, again);
    FENN_FUZZ_CHECK(redecoded.has_value(), std::string(record) + ": " + redecoded.error().text() + ": " + after);
    FENN_FUZZ_CHECK(json::encode(again) == after, std::string(record) + ": " + after);
}

// Boost.JSON as the second opinion, where it has one. Its nesting limit is
// raised to ours (a difference at exactly that depth is one of counting,
// not of reading), and it refuses numbers whose exponent it cannot hold,
// which JSON itself allows.
bool boostAccepts(std::string_view text, bool& undecided) {
    boost::json::parse_options options;
    options.max_depth = json::kMaxDepth;
    boost::system::error_code ec;
    (void)boost::json::parse(text, ec, {}, options);
    undecided = ec == boost::json::error::too_deep || ec == boost::json::error::exponent_overflow;
    return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Status validated = json::validate(text);
    bool undecided = false;
    const bool boostValid = boostAccepts(text, undecided);
    const bool ourTooDeep = !validated && validated.error().text().ends_with("nesting too deep");
    if (!undecided && !ourTooDeep) {
        FENN_FUZZ_CHECK(validated.has_value() == boostValid,
                        validated ? "accepted what Boost.JSON refuses" : validated.error().text());
    }
    const bool valid = validated.has_value();
    check(text, valid, filledJob(), "job");
    check(text, valid, filledState(), "state");
    check(text, valid, transfers::Receipt{3, "J0", "waiting", 1, 2, 0, 5, "e"}, "receipt");
    check(text, valid, filledSettings(), "settings");
    check(text, valid, filledPeers(), "peer list");
    check(text, valid, filledInvitation(), "invitation");

    // A decoded job goes through the worker's check; it must only answer.
    transfers::Job job;
    if (json::decode(text, job)) (void)job.validate(transfers::Config{"", "D0", "", ""});
    return 0;
}
