/*
 * Builds the texts that describe a paired phone: a one-line list entry and a multi-line detail
 * text. Both get their dates from shownTime(), the list without the year and the details with it.
 * Nothing is stored; each call works from the record passed in.
 */
#include "app/phones.hpp"

#include <cstdio>
#include <ctime>

#include "core/clock.hpp"

namespace fenn::app {

namespace {

std::string shownTime(int64_t unixMillis, bool withYear) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Floor division, so times before 1970 land in the right second.
    int64_t secs = unixMillis / 1000;
    // Division rounds towards zero, so -1500 ms gives -1 and is moved down to -2.
    if (unixMillis % 1000 < 0) --secs;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // A time that cannot be converted gives an empty text instead of an error.
    if (!fenn::localTime(t, tm)) return "";
    char buf[64];
    if (withYear)
        std::snprintf(buf, sizeof buf, "%s %d, %04d %02d:%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900,
                      tm.tm_hour, tm.tm_min);
    else
        std::snprintf(buf, sizeof buf, "%s %d, %02d:%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
    return buf;
}

}  // namespace

std::string formatLocalTime(int64_t unixMillis) { return shownTime(unixMillis, true); }

std::string phoneLine(const remote::Peer& peer) {
    // A shorter ID is taken whole; only a to z are changed, whatever the locale.
    std::string id = peer.ID.substr(0, 8);
    for (char& c : id)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string line = peer.Name + " \u00b7 " + id;
    if (peer.CreatedAt >= 1) line += " \u00b7 Paired " + shownTime(peer.CreatedAt, false);
    return line;
}

std::string phoneDetails(const remote::Peer& peer, bool running) {
    std::string text = peer.Name + "\nPairing ID: " + peer.ID;
    if (!peer.Platform.empty()) text += "\n" + peer.Platform;
    if (!peer.AppVersion.empty()) text += "\n" + peer.AppVersion;
    if (peer.CreatedAt > 0) text += "\nPaired: " + formatLocalTime(peer.CreatedAt);
    if (peer.LastConnectedAt > 0) text += "\nLast connection: " + formatLocalTime(peer.LastConnectedAt);
    // Pausing wins over the session count, so a paused phone shows no number even with sessions
    // still recorded.
    if (!running)
        text += "\nAccess paused";
    else if (peer.ActiveSessions < 1)
        text += "\nPaired \u00b7 no active connections";
    else
        text += "\nActive connections: " + std::to_string(peer.ActiveSessions);
    return text;
}

}  // namespace fenn::app
