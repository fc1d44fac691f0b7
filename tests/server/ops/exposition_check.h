// A checker for the Prometheus text exposition format (version 0.0.4), strict
// enough to catch what a scraper would reject: samples outside their family,
// families twice, bad names, labels or values, histograms that do not add up.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::server::ops::testing {

struct ExpositionSample {
    std::string name;    // "corvane_requests_total"
    std::string labels;  // "route=\"/getip\",status=\"200\"", as written
    double value;
};

// Problems found (empty when the text is valid), and the samples read.
std::vector<std::string> CheckExposition(std::string_view text, std::vector<ExpositionSample>* samples);

// The value of the sample with this name and exact label text, or -1.
double SampleValue(const std::vector<ExpositionSample>& samples, std::string_view name, std::string_view labels = "");

}  // namespace corvane::server::ops::testing
