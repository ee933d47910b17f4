// The pairings the connection service lists for this computer, as the
// search and download services read them: only each peer's "id" is taken,
// so a member of another shape elsewhere in the answer cannot spoil them.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace fenn::transfers {

struct PeerIDs {
    struct Peer {
        std::string ID;
        static constexpr auto jsonFields() { return std::tuple{json::field<&Peer::ID>("id")}; }
    };
    std::vector<Peer> Peers;
    static constexpr auto jsonFields() { return std::tuple{json::field<&PeerIDs::Peers>("peers")}; }

    std::set<std::string> ids() && {
        std::set<std::string> out;
        for (Peer& p : Peers) out.insert(std::move(p.ID));
        return out;
    }
};

inline std::string peersPath(std::string_view deviceID) {
    return "/v1/devices/" + std::string(deviceID) + "/peers";
}

}  // namespace fenn::transfers
