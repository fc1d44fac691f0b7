// A location's latitude and longitude as the replies show them.
#pragma once

#include <optional>
#include <string>

namespace corvane::server {

// "39.9042, 116.4074" (four decimals, about 10 m, finer than the data);
// std::nullopt when the pair is no place on Earth (out of range or not a
// number), so that a damaged database never puts nonsense into a reply.
std::optional<std::string> CoordinatesText(double latitude, double longitude);

// Whether the pair is a place on Earth (what CoordinatesText shows).
bool IsOnEarth(double latitude, double longitude);

}  // namespace corvane::server
