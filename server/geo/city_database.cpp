#include "geo/city_database.h"

#include <string_view>

namespace corvane::server {
namespace {

std::optional<double> Number(const MMDB_entry_data_s& data) {
    if (data.type == MMDB_DATA_TYPE_FLOAT) return data.float_value;
    if (data.type == MMDB_DATA_TYPE_DOUBLE) return data.double_value;
    return std::nullopt;
}

}  // namespace

std::unique_ptr<CityDatabase> CityDatabase::Open(const std::string& path, std::string* error) {
    std::unique_ptr<CityDatabase> database(new CityDatabase());
    const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &database->mmdb_);
    if (status != MMDB_SUCCESS) {
        *error = path + ": " + MMDB_strerror(status);
        // MMDB_open leaves nothing to close when it fails.
        database->mmdb_.file_content = nullptr;
        database->mmdb_.filename = nullptr;
        return nullptr;
    }
    return database;
}

CityDatabase::~CityDatabase() {
    if (mmdb_.file_content != nullptr) MMDB_close(&mmdb_);
}

std::optional<CityRecord> CityDatabase::Lookup(const IpAddress& address, std::string* error) const {
    const sockaddr_storage socket_address = address.ToSockaddr();
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s result = MMDB_lookup_sockaddr(
        &mmdb_, reinterpret_cast<const sockaddr*>(&socket_address), &mmdb_error);
    if (mmdb_error != MMDB_SUCCESS) {
        *error = MMDB_strerror(mmdb_error);
        return std::nullopt;
    }
    if (!result.found_entry) return std::nullopt;
    // Each field by its path: a few steps through the record's small map with
    // nothing allocated, where decoding the whole record into an entry list
    // cost a zeroed allocation (a fifth of a request's instructions).
    CityRecord record;
    MMDB_entry_data_s value;
    const auto get = [&](const char* field) {
        const char* const path[] = {field, nullptr};
        return MMDB_aget_value(&result.entry, &value, path) == MMDB_SUCCESS && value.has_data;
    };
    const auto text = [&](const char* field, std::string_view* out) {
        if (get(field) && value.type == MMDB_DATA_TYPE_UTF8_STRING) *out = {value.utf8_string, value.data_size};
    };
    text("country_code", &record.country_code);
    text("state1", &record.region);
    text("city", &record.city);
    if (get("latitude")) record.latitude = Number(value);
    if (get("longitude")) record.longitude = Number(value);
    return record;
}

}  // namespace corvane::server
