// The records that cross the program: the registration, a paired phone and
// a pairing invitation.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace fenn::remote {

// This computer's registration at the connection service.
struct Settings {
    std::string Service;
    std::string DeviceID;
    std::string HostToken;  // the connection key: a secret
    std::string Name;
    std::string Username;
    uint16_t Port = 0;
    std::string Fingerprint;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Settings::Service>("service"),
                          json::field<&Settings::DeviceID>("deviceID"),
                          json::field<&Settings::HostToken>("hostToken"),
                          json::field<&Settings::Name>("name"),
                          json::field<&Settings::Username>("username"),
                          json::field<&Settings::Port>("port"),
                          json::field<&Settings::Fingerprint>("fingerprint")};
    }
};

// A paired phone as the service lists it.
struct Peer {
    std::string ID;
    std::string Name;
    int64_t CreatedAt = 0;
    std::string Platform;
    std::string AppVersion;
    int64_t LastConnectedAt = 0;
    int64_t ActiveSessions = 0;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Peer::ID>("id"),
                          json::field<&Peer::Name>("name"),
                          json::field<&Peer::CreatedAt>("createdAt"),
                          json::field<&Peer::Platform>("platform"),
                          json::field<&Peer::AppVersion>("appVersion"),
                          json::field<&Peer::LastConnectedAt>("lastConnectedAt"),
                          json::field<&Peer::ActiveSessions>("activeSessions")};
    }
};

// A pairing invitation; its JSON is what the pairing text carries.
struct Invitation {
    int64_t Version = 0;
    std::string Service;
    std::string DeviceID;
    std::string Invitation;
    int64_t ExpiresAt = 0;
    std::string Name;
    std::string Username;
    std::string Fingerprint;

    static constexpr auto jsonFields() {
        using I = remote::Invitation;
        return std::tuple{json::field<&I::Version>("version"),
                          json::field<&I::Service>("service"),
                          json::field<&I::DeviceID>("deviceID"),
                          json::field<&I::Invitation>("invitation"),
                          json::field<&I::ExpiresAt>("expiresAt"),
                          json::field<&I::Name>("name"),
                          json::field<&I::Username>("username"),
                          json::field<&I::Fingerprint>("fingerprint")};
    }
};

// The bodies of registration and of the peer list, as both ends of the
// service API write and read them.
struct RegistrationRequest {
    std::string Name;
    static constexpr auto jsonFields() { return std::tuple{json::field<&RegistrationRequest::Name>("name")}; }
};

struct RegistrationAnswer {
    std::string DeviceID;
    std::string HostToken;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&RegistrationAnswer::DeviceID>("deviceID"),
                          json::field<&RegistrationAnswer::HostToken>("hostToken")};
    }
};

struct PeerList {
    std::vector<Peer> Peers;
    static constexpr auto jsonFields() { return std::tuple{json::field<&PeerList::Peers>("peers")}; }
};

// The control channel's route report and the status check after it.
struct RouteReport {
    std::string Addresses;
    std::string Port;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&RouteReport::Addresses>("addresses"), json::field<&RouteReport::Port>("port")};
    }
};

struct StatusAnswer {
    bool Online = true;  // absent or null: still online
    static constexpr auto jsonFields() { return std::tuple{json::field<&StatusAnswer::Online>("online")}; }
};

}  // namespace fenn::remote
