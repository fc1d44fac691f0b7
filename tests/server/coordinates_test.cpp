// The coordinates line of a reply: what a damaged database may hold never
// reaches the client as anything but a place or nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "geo/coordinates.h"

namespace corvane::server {
namespace {

// What AppendCoordinates adds to a reply; std::nullopt when it adds nothing.
std::optional<std::string> CoordinatesText(double latitude, double longitude) {
    std::string text = "<br>";
    if (!AppendCoordinates(&text, latitude, longitude)) {
        EXPECT_EQ(text, "<br>");
        return std::nullopt;
    }
    EXPECT_TRUE(text.starts_with("<br>"));
    return text.substr(4);
}

TEST(CoordinatesTest, PlacesOnEarthAreShownAndAnythingElseIsNot) {
    EXPECT_EQ(CoordinatesText(39.90421, 116.40739), "39.9042, 116.4074");
    EXPECT_EQ(CoordinatesText(-90, 180), "-90.0000, 180.0000");
    EXPECT_EQ(CoordinatesText(0, -180), "0.0000, -180.0000");
    // Rounded from the exact binary value, ties to even; a small negative keeps its sign.
    EXPECT_EQ(CoordinatesText(0.03125, 0.09375), "0.0312, 0.0938");
    EXPECT_EQ(CoordinatesText(89.99995, 179.99999), "89.9999, 180.0000");
    EXPECT_EQ(CoordinatesText(-0.00001, -122.08495), "-0.0000, -122.0850");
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
