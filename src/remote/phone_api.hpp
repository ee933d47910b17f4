// The bodies of the phone's calls to the connection service (pairing with
// an invitation, listing paired computers), as fenn-phone writes them and
// fenn-service reads them. See docs/service-api.md.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace fenn::remote::phone {

struct PairRequest {
    std::string DeviceID;
    std::string PhoneToken;  // empty: the first pairing with this service
    std::string Name;
    std::string Platform;
    std::string AppVersion;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&PairRequest::DeviceID>("deviceID"),
                          json::field<&PairRequest::PhoneToken>("phoneToken", json::omitEmpty),
                          json::field<&PairRequest::Name>("name"), json::field<&PairRequest::Platform>("platform"),
                          json::field<&PairRequest::AppVersion>("appVersion")};
    }
};

struct PairAnswer {
    std::string PairingID;
    std::string DeviceID;
    std::string Name;
    std::string PhoneToken;  // only when the service issued a new one
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&PairAnswer::PairingID>("pairingID"),
                          json::field<&PairAnswer::DeviceID>("deviceID"), json::field<&PairAnswer::Name>("name"),
                          json::field<&PairAnswer::PhoneToken>("phoneToken", json::omitEmpty)};
    }
};

struct ListedComputer {
    std::string PairingID;
    std::string DeviceID;
    std::string Name;
    bool Online = false;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&ListedComputer::PairingID>("pairingID"),
                          json::field<&ListedComputer::DeviceID>("deviceID"),
                          json::field<&ListedComputer::Name>("name"), json::field<&ListedComputer::Online>("online")};
    }
};

struct ComputerList {
    std::vector<ListedComputer> Computers;
    static constexpr auto jsonFields() { return std::tuple{json::field<&ComputerList::Computers>("computers")}; }
};

// POST /v1/phone/jobs: a ticket for one copy job between two paired
// computers, and the job's ID and peer IDs on each side.
struct JobTicketRequest {
    std::string Source;       // device ID
    std::string Destination;  // device ID
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&JobTicketRequest::Source>("source"),
                          json::field<&JobTicketRequest::Destination>("destination")};
    }
};

struct JobTicketSide {
    std::string DeviceID;
    std::string PeerID;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&JobTicketSide::DeviceID>("deviceID"),
                          json::field<&JobTicketSide::PeerID>("peerID")};
    }
};

struct JobTicket {
    std::string JobID;
    std::string Ticket;
    JobTicketSide Source;
    JobTicketSide Destination;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&JobTicket::JobID>("jobID"), json::field<&JobTicket::Ticket>("ticket"),
                          json::field<&JobTicket::Source>("source"), json::field<&JobTicket::Destination>("destination")};
    }
};

}  // namespace fenn::remote::phone
