/*
 * Writes /getip answers and refusals as UTF-8 JSON replies. GetipJsonReply builds one object per
 * answered address through Describe, adds a not_queried object only when some addresses were
 * skipped, then the data source and attribution and the lookups left. A special range is reported
 * in place of location fields; every other address gets country, region, city, coordinates, ASN
 * and network, each null when the data has nothing for it. GetipJsonError wraps a code and message
 * and carries the retry delay on to the reply.
 */
#include "geo/getip_json.h"

#include <boost/json.hpp>

#include <cmath>

#include "geo/coordinates.h"
#include "geo/network_names.h"

namespace corvane::server {
namespace {

namespace json = boost::json;

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Every JSON body ends with a newline after the serialized value.
Reply Json(int status, const json::value& value) {
    Reply reply;
    reply.status = status;
    reply.content_type = kJsonType;
    reply.body = json::serialize(value);
    reply.body += '\n';
    return reply;
}

// Degrees to four decimals (about 10 m), as the text reply shows them: the
// data's single-precision floats carry no more.
double Degrees(double value) { return std::round(value * 1e4) / 1e4; }

// A special range short-circuits: its object has only ip, own and special, with no location or
// network fields.
json::object Describe(const GetipAnswer& answer, const AddressAnswer& address) {
    json::object out;
    out["ip"] = address.address.ToString();
    out["own"] = address.own;
    if (const SpecialRange* special = address.special) {
        out["special"] = {{"type", special->name}, {"range", special->prefix}, {"note", special->note}};
        return out;
    }
    const auto& record = address.city;
    // No record, or a record without a country code, counts as not in the data, so all three place
    // fields are null.
    if (!record || record->country_code.empty()) {
        out["country"] = nullptr;
        out["region"] = nullptr;
        out["city"] = nullptr;
    } else {
        // Country names come from the region table by code, in Chinese and English; the region is
        // likewise resolved through the country code.
        out["country"] = {{"code", record->country_code},
                          {"name_zh", answer.names.Country(record->country_code)},
                          {"name_en", answer.names.CountryEnglish(record->country_code)}};
        out["region"] = record->region.empty()
                            ? json::value(nullptr)
                            : json::value(answer.names.Subdivision(record->country_code, record->region));
        out["city"] = record->city.empty() ? json::value(nullptr)
                                           : json::value(answer.data.city_names.Name(*record).Joined());
    }
    // Coordinates appear only when both are present and name a place on Earth; otherwise both are
    // null together.
    const bool located =
        record && record->latitude && record->longitude && IsOnEarth(*record->latitude, *record->longitude);
    // Rounded by Degrees, so a stored 39.90421 is written as 39.9042.
    out["latitude"] = located ? json::value(Degrees(*record->latitude)) : json::value(nullptr);
    out["longitude"] = located ? json::value(Degrees(*record->longitude)) : json::value(nullptr);
    out["asn"] = address.asn ? json::value(address.asn->number) : json::value(nullptr);
    // A known ASN whose network name is empty still yields a null network.
    const std::string_view network = address.asn ? NetworkName(*address.asn) : std::string_view();
    out["network"] = network.empty() ? json::value(nullptr) : json::value(network);
    return out;
}

}  // namespace

// Results follow the order of answer.addresses; this reply is always status 200, refusals going
// through GetipJsonError.
Reply GetipJsonReply(const GetipAnswer& answer) {
    json::array addresses;
    for (const AddressAnswer& address : answer.addresses) addresses.push_back(Describe(answer, address));
    json::object reply;
    reply["results"] = std::move(addresses);
    if (answer.not_queried > 0) {
        reply["not_queried"] = {{"count", answer.not_queried}, {"reason", answer.not_queried_code}};
    }
    reply["data"] = {{"source", kDataSource},
                     {"date", answer.data.city_date},
                     {"attribution", kAttribution},
                     {"licence", kLicence},
                     {"names_attribution", kNamesAttribution}};
    reply["quota_remaining"] = answer.quota_remaining;
    return Json(200, reply);
}

// The retry delay is copied onto the reply rather than into the body.
Reply GetipJsonError(const GetipError& error) {
    Reply reply = Json(error.status, json::object{{"error", {{"code", error.code}, {"message", error.message}}}});
    reply.retry_after_seconds = error.retry_after_seconds;
    return reply;
}

}  // namespace corvane::server
