#include "keys/key_store.h"

namespace corvane::keys {

bool IsPostgresLocation(std::string_view location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

}  // namespace corvane::keys
