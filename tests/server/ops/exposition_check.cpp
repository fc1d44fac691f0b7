/*
 * Checks text in the Prometheus text exposition format and returns each problem found as a
 * readable line, appending every parsed sample to the caller's vector. One pass over the lines
 * tracks the current family: HELP and TYPE lines and samples move it on, and a family once left
 * goes into a finished set, so its coming back is reported. TYPE lines fill a name-to-type map
 * that FamilyOf uses to fold _bucket, _sum and _count samples into their family. After the pass,
 * each histogram's buckets are checked against the samples collected. SampleValue then reads
 * single values out of those samples.
 */
#include "exposition_check.h"

#include <cctype>
#include <cstdlib>
#include <set>

namespace corvane::server::ops::testing {
namespace {

const std::set<std::string, std::less<>> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};

bool IsNameStart(char c, bool colon) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (colon && c == ':');
}
bool IsNameChar(char c, bool colon) { return IsNameStart(c, colon) || std::isdigit(static_cast<unsigned char>(c)); }

// [a-zA-Z_:][a-zA-Z0-9_:]* for metric names; labels take no ':'.
bool IsName(std::string_view name, bool colon = true) {
    if (name.empty() || !IsNameStart(name[0], colon)) return false;
    for (const char c : name) {
        if (!IsNameChar(c, colon)) return false;
    }
    return true;
}

// name="value",name="value" with \\, \" and \n the only escapes.
bool IsLabelSet(std::string_view labels) {
    // Each round takes one name="value" pair and then needs a comma or the end of the text; an
    // empty set never reaches here, since the caller skips "{}".
    while (true) {
        const auto equals = labels.find('=');
        if (equals == std::string_view::npos || !IsName(labels.substr(0, equals), false)) return false;
        labels.remove_prefix(equals + 1);
        if (labels.empty() || labels[0] != '"') return false;
        std::size_t i = 1;
        for (; i < labels.size() && labels[i] != '"'; ++i) {
            if (labels[i] == '\n') return false;
            if (labels[i] == '\\') {
                // The backslash is stepped over and the next character must be one of the three
                // escapes; a backslash at the very end fails too.
                if (++i == labels.size() || (labels[i] != '\\' && labels[i] != '"' && labels[i] != 'n')) return false;
            }
        }
        // The scan ran off the end without meeting an unescaped quote.
        if (i == labels.size()) return false;  // unclosed value
        labels.remove_prefix(i + 1);
        if (labels.empty()) return true;
        if (labels[0] != ',') return false;
        labels.remove_prefix(1);
    }
}

bool ParseValue(const std::string& text, double* value) {
    if (text == "+Inf" || text == "-Inf" || text == "NaN") return true;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    // strtod must use every character: "1.5x" stops early and fails, and an empty text fails
    // although strtod returns 0 for it.
    return !text.empty() && end == text.c_str() + text.size();
}

// The family a sample belongs to: histograms own their _bucket, _sum and _count.
std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        const std::string_view s(suffix);
        // The strict size check leaves a bare "_sum" as its own name. "req_bucket" folds to "req"
        // only if "req" has a histogram or summary TYPE; a counter named "x_count" stays its own
        // family.
        if (name.size() > s.size() && name.ends_with(s)) {
            const std::string base = name.substr(0, name.size() - s.size());
            const auto type = types.find(base);
            if (type != types.end() && (type->second == "histogram" || type->second == "summary")) return base;
        }
    }
    return name;
}

}  // namespace

std::vector<std::string> CheckExposition(std::string_view text, std::vector<ExpositionSample>* samples) {
    std::vector<std::string> problems;
    std::map<std::string, std::string> types;
    std::set<std::string> finished;  // families whose samples have ended
    std::string current;
    if (!text.empty() && text.back() != '\n') problems.push_back("the text does not end with a newline");

    std::size_t line_number = 0;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        const std::string line(text.substr(start, end - start));
        // When no newline is left, npos makes the substr take the rest of the text, and start
        // moves to the end so the loop stops.
        start = end == std::string_view::npos ? text.size() : end + 1;
        ++line_number;
        const std::string where = "line " + std::to_string(line_number) + " \"" + line + "\": ";
        if (line.empty()) continue;
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
            const std::string rest = line.substr(7);
            const std::string name = rest.substr(0, rest.find(' '));
            if (!IsName(name)) problems.push_back(where + "bad metric name");
            if (line.starts_with("# TYPE ")) {
                const std::string type = rest.substr(name.size() + 1);
                if (!kTypes.contains(type)) problems.push_back(where + "unknown type");
                if (types.contains(name)) problems.push_back(where + "second TYPE for the family");
                if (finished.contains(name)) problems.push_back(where + "family appears twice");
                types[name] = type;
            }
            if (name != current) {
                if (!current.empty()) finished.insert(current);
                current = name;
            }
            continue;
        }
        if (line.starts_with("#")) continue;

        const auto brace = line.find('{');
        // The value follows the last space, so spaces inside quoted label values do no harm: in
        // `x{a="b c"} 1` the label set still ends right before that space.
        const auto space = line.rfind(' ');
        if (space == std::string::npos) {
            problems.push_back(where + "no value");
            continue;
        }
        ExpositionSample sample;
        // With no brace, find returns npos, which is larger than any index, so the name runs up to
        // the space.
        sample.name = line.substr(0, std::min(brace, space));
        if (brace != std::string::npos && brace < space) {
            const auto close = line.rfind('}', space);
            // The closing brace has to sit directly before the value's space; `x{a="1"}z 2` fails
            // here.
            if (close == std::string::npos || close + 1 != space) {
                problems.push_back(where + "bad label set");
                continue;
            }
            sample.labels = line.substr(brace + 1, close - brace - 1);
            if (!sample.labels.empty() && !IsLabelSet(sample.labels)) {
                problems.push_back(where + "bad labels");
            }
        }
        if (!IsName(sample.name)) problems.push_back(where + "bad metric name");
        if (!ParseValue(line.substr(space + 1), &sample.value)) problems.push_back(where + "bad value");
        const std::string family = FamilyOf(sample.name, types);
        // A family met again after another one started is reported: in the order a, b, a the third
        // line is flagged.
        if (family != current) {
            if (finished.contains(family)) problems.push_back(where + "sample away from its family");
            if (!current.empty()) finished.insert(current);
            current = family;
        }
        if (!types.contains(family)) problems.push_back(where + "sample without a TYPE line before it");
        samples->push_back(sample);
    }

    // Histograms: buckets cumulative, a +Inf bucket equal to _count.
    for (const auto& [family, type] : types) {
        if (type != "histogram") continue;
        // The -1 values mark "not seen". A histogram with neither a +Inf bucket nor _count gets
        // only the first problem, because the two -1 values compare equal.
        double previous = 0, infinite = -1, count = -1;
        for (const auto& sample : *samples) {
            // Buckets are compared in the order they appear, across all label sets, against a
            // running previous value that starts at 0.
            if (sample.name == family + "_bucket") {
                if (sample.value < previous) problems.push_back(family + ": buckets are not cumulative");
                previous = sample.value;
                if (sample.labels == "le=\"+Inf\"") infinite = sample.value;
            }
            if (sample.name == family + "_count") count = sample.value;
        }
        if (infinite < 0) problems.push_back(family + ": no +Inf bucket");
        if (infinite != count) problems.push_back(family + ": the +Inf bucket differs from _count");
    }
    return problems;
}

double SampleValue(const std::vector<ExpositionSample>& samples, std::string_view name, std::string_view labels) {
    for (const auto& sample : samples) {
        if (sample.name == name && sample.labels == labels) return sample.value;
    }
    // -1 stands for no sample with exactly this name and label text; labels must match character
    // for character, quotes included.
    return -1;
}

}  // namespace corvane::server::ops::testing
