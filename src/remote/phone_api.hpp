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

}  // namespace fenn::remote::phone
