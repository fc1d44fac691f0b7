// A list of IP networks ("10.0.0.0/8", "fd00::/8", a bare address for one
// host) and whether an address falls in one of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/ip_address.h"

namespace corvane::server {

class NetworkList {
public:
    // Comma-separated networks; std::nullopt with *error naming the bad one.
    static std::optional<NetworkList> Parse(std::string_view text, std::string* error);
    // 127.0.0.0/8 and ::1.
    static NetworkList Loopback();

    bool Contains(const IpAddress& address) const;
    bool empty() const { return networks_.empty(); }
    void Add(const NetworkList& other);

private:
    struct Network {
        IpAddress base;
        int prefix_length;
    };
    std::vector<Network> networks_;
};

}  // namespace corvane::server
