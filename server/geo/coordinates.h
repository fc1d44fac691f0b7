// A location's latitude and longitude as the replies show them.
#pragma once

#include <string>

namespace corvane::server {

// Appends "39.9042, 116.4074" (four decimals, about 10 m, finer than the data)
// to *out; appends nothing and returns false when the pair is no place on
// Earth (out of range or not a number), so that a damaged database never puts
// nonsense into a reply.
bool AppendCoordinates(std::string* out, double latitude, double longitude);

// Whether the pair is a place on Earth (what AppendCoordinates shows).
bool IsOnEarth(double latitude, double longitude);

}  // namespace corvane::server
