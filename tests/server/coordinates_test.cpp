// The coordinates line of a reply: what a damaged database may hold never
// reaches the client as anything but a place or nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geo/coordinates.h"

namespace corvane::server {
namespace {

TEST(CoordinatesTest, PlacesOnEarthAreShownAndAnythingElseIsNot) {
    EXPECT_EQ(CoordinatesText(39.90421, 116.40739), "39.9042, 116.4074");
    EXPECT_EQ(CoordinatesText(-90, 180), "-90.0000, 180.0000");
    EXPECT_EQ(CoordinatesText(0, -180), "0.0000, -180.0000");
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    const std::pair<double, double> no_place[] = {
        {1e300, 0}, {0, -1e300}, {90.00001, 0}, {0, 180.5}, {kNaN, 0}, {0, kNaN}, {kInfinity, 0}, {0, -kInfinity},
    };
    for (const auto& [latitude, longitude] : no_place) {
        EXPECT_EQ(CoordinatesText(latitude, longitude), std::nullopt) << latitude << ", " << longitude;
    }
}

}  // namespace
}  // namespace corvane::server
