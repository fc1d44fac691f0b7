#include "geo/coordinates.h"

#include <fmt/format.h>

#include <cmath>

namespace corvane::server {
namespace {

constexpr double kMaxLatitude = 90;
constexpr double kMaxLongitude = 180;

}  // namespace

std::optional<std::string> CoordinatesText(double latitude, double longitude) {
    // NaN fails both comparisons.
    if (!(std::fabs(latitude) <= kMaxLatitude) || !(std::fabs(longitude) <= kMaxLongitude)) return std::nullopt;
    return fmt::format("{:.4f}, {:.4f}", latitude, longitude);
}

}  // namespace corvane::server
