// A key's checksum test and SHA-256, remembered per thread for the keys seen
// last: a client with a key sends the same key request after request, and the
// two cost more than the rest of the key's accounting together.
#pragma once

#include <optional>
#include <string_view>

#include "keys/key_hash.h"

namespace corvane::keys {

// The key's hash, or std::nullopt when the key is not well formed (bad
// length, prefix, alphabet or checksum): such a key is never looked up.
std::optional<KeyHash> CheckKey(std::string_view key);

}  // namespace corvane::keys
