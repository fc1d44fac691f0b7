// Owning handles for libpq connections and results.
#pragma once

#include <libpq-fe.h>

#include <memory>

namespace corvane::keys {

struct PgConnectionCloser {
    void operator()(PGconn* connection) const noexcept { PQfinish(connection); }
};
struct PgResultClearer {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};

using PgConnection = std::unique_ptr<PGconn, PgConnectionCloser>;
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;

}  // namespace corvane::keys
