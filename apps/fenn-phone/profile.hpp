// The phone's profile: the phone token for each connection service (a
// secret, kept in a 0600 file and never printed) and the paired computers
// with their pinned host-key fingerprints.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace fenn::phone {

struct ServiceToken {
    std::string Service;
    std::string PhoneToken;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&ServiceToken::Service>("service"),
                          json::field<&ServiceToken::PhoneToken>("phoneToken")};
    }
};

struct Computer {
    std::string Service;
    std::string DeviceID;
    std::string PairingID;
    std::string Name;
    std::string Username;
    std::string Fingerprint;
    int64_t PairedAt = 0;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Computer::Service>("service"), json::field<&Computer::DeviceID>("deviceID"),
                          json::field<&Computer::PairingID>("pairingID"), json::field<&Computer::Name>("name"),
                          json::field<&Computer::Username>("username"),
                          json::field<&Computer::Fingerprint>("fingerprint"),
                          json::field<&Computer::PairedAt>("pairedAt")};
    }
};

struct Profile {
    int64_t Version = 1;
    std::vector<ServiceToken> Tokens;
    std::vector<Computer> Computers;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Profile::Version>("version"), json::field<&Profile::Tokens>("tokens"),
                          json::field<&Profile::Computers>("computers")};
    }

    // The phone token for a service; empty when this phone has none there.
    std::string tokenFor(const std::string& service) const;
    void setToken(const std::string& service, const std::string& token);
};

// $XDG_DATA_HOME/fenn-phone, or ~/.local/share/fenn-phone.
std::string defaultProfileDirectory();

// An absent profile is an empty one. A damaged one is an error, never
// silently replaced.
Result<Profile> loadProfile(const std::string& directory);
// Replaces the profile file whole (0600, written, synced, renamed).
Status saveProfile(const std::string& directory, const Profile& profile);

// Makes `bytes` the whole content of `directory`/`name` (created 0700 with
// its parents when missing): a 0600 temporary file, written, synced and
// renamed over it, then the directory synced.
Status replaceFile(const std::string& directory, const std::string& name, const std::string& bytes);
// The file's content, refused past `limit` bytes; nothing when it is not
// there. Links are not followed.
Result<std::optional<std::string>> readBoundedFile(const std::string& path, size_t limit);

}  // namespace fenn::phone
