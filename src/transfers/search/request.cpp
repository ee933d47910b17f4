/*
 * Decides whether a request may be served, builds the ending of a search's file names, and prices
 * a listing by the bytes of its paths plus a fixed share for each entry.
 */
#include "transfers/search/request.hpp"

#include "core/ids.hpp"

namespace fenn::transfers {

bool searchRequest::valid(const Config& config, int64_t nowMillis) const {
    if (Version != 1) return false;
    if (!isDeviceID(ID) || !isDeviceID(RequestID) || !isDeviceID(PeerID)) return false;
    if (DeviceID != config.DeviceID) return false;
    if (!safePath(Path)) return false;
    if (Path.size() > kSearchMaxPath || Cursor.size() > kSearchMaxCursor) return false;
    // The near end is open and the far end closed: a request lapsing exactly at `nowMillis` is
    // refused, one lapsing exactly 691200000 ms later is still taken.
    return ExpiresAt > nowMillis && ExpiresAt <= nowMillis + kSearchMaxLifetimeMillis;
}

std::string searchName(std::string_view kind) {
    std::string out = ".search";
    out += kind;
    return out;
}

size_t searchListingCost(const searchListing& listing) {
    size_t bytes = 0;
    for (const searchEntry& e : listing) bytes += searchEntryCost(e.Path.size());
    return bytes;
}

}  // namespace fenn::transfers
