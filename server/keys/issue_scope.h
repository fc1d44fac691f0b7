// Whose keys an issuance limit counts: one client (an IPv4 address or an IPv6
// /64), its network (IPv4 /24, IPv6 /48), or everyone's.
#pragma once

namespace corvane::keys {

enum class IssueScope { kClient, kNetwork, kAll };

}  // namespace corvane::keys
