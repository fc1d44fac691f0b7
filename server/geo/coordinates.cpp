#include "geo/coordinates.h"

#include <fmt/compile.h>

#include <cmath>
#include <iterator>

namespace corvane::server {
namespace {

constexpr double kMaxLatitude = 90;
constexpr double kMaxLongitude = 180;

}  // namespace

bool IsOnEarth(double latitude, double longitude) {
    // NaN fails both comparisons.
    return std::fabs(latitude) <= kMaxLatitude && std::fabs(longitude) <= kMaxLongitude;
}

bool AppendCoordinates(std::string* out, double latitude, double longitude) {
    if (!IsOnEarth(latitude, longitude)) return false;
    // Compiled, and written where it goes: no format string read at run time,
    // no string of its own.
    fmt::format_to(std::back_inserter(*out), FMT_COMPILE("{:.4f}, {:.4f}"), latitude, longitude);
    return true;
}

}  // namespace corvane::server
