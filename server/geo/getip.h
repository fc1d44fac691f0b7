// GET /getip?ip=ADDR[,ADDR…]&key=KEY: where addresses are, as GBK text whose
// lines are separated by "<br>" (the desktop tool turns those into line breaks),
// or as JSON for programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>

#include "http/ip_address.h"
#include "geo/location_data.h"
#include "geo/region_names.h"
#include "http/reply.h"
#include "keys/key_format.h"

namespace corvane::keys {
struct KeyUse;
}

namespace corvane::server {

// Addresses one request may ask for.
inline constexpr std::size_t kMaxAddressesPerRequest = 20;

inline constexpr std::string_view kGetipPath = "/getip";

// JSON for "format=json" or an Accept header naming application/json (unless
// "format=text"); the GBK text otherwise.
enum class GetipFormat { kText, kJson };

struct GetipContext {
    const LocationData& data;
    const RegionNames& names;
    std::uint32_t daily_quota;
};

// The key as sent: held inside the request up to a real key's length, so
// that reading a request allocates nothing for it (longer text, never a
// valid key, goes to the heap).
class GetipKey {
public:
    explicit GetipKey(std::string_view text = {}) : text_(text.begin(), text.end()) {}
    operator std::string_view() const { return {text_.data(), text_.size()}; }
    bool empty() const { return text_.empty(); }

private:
    boost::container::small_vector<char, keys::kKeyLength> text_;
};

// A request read from its query: the key and the addresses asked for
// (`own` when that is the caller's address, for an empty `ip`).
struct GetipRequest {
    GetipKey key;
    boost::container::static_vector<IpAddress, kMaxAddressesPerRequest> addresses;
    bool own = false;
    GetipFormat format = GetipFormat::kText;
};

// `query` is the raw query string, `accept` the Accept header, `client` the
// caller's address. The request, or the reply that refuses it before the key
// is looked at.
std::variant<GetipRequest, Reply> ReadGetip(std::string_view query, std::string_view accept,
                                            const std::optional<IpAddress>& client);

// The reply once the key's use is known: the first `use.counted` addresses are answered.
Reply AnswerGetip(const GetipContext& context, const GetipRequest& request, const keys::KeyUse& use);

}  // namespace corvane::server
