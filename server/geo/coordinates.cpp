#include "geo/coordinates.h"

#include <fmt/format.h>

#include <cmath>

namespace corvane::server {
namespace {

constexpr double kMaxLatitude = 90;
constexpr double kMaxLongitude = 180;

}  // namespace

bool IsOnEarth(double latitude, double longitude) {
    // NaN fails both comparisons.
    return std::fabs(latitude) <= kMaxLatitude && std::fabs(longitude) <= kMaxLongitude;
}

std::optional<std::string> CoordinatesText(double latitude, double longitude) {
    if (!IsOnEarth(latitude, longitude)) return std::nullopt;
    return fmt::format("{:.4f}, {:.4f}", latitude, longitude);
}

}  // namespace corvane::server
