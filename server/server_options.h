// corvane-server's command line.
#pragma once

#include <string>

#include "http/http_server.h"
#include "http/tls_context.h"
#include "http/same_origin.h"
#include "keys/key_service.h"
#include "geo/region_names.h"
#include "ops/access_log.h"
#include "http/network_list.h"

namespace corvane::server {

struct ServerOptions {
    HttpServerOptions http;  // its tls_ports are served with tls_files
    TlsFiles tls_files;
    std::string data_dir = "data";
    RegionNamesPaths names;
    keys::KeyServiceOptions keys;  // database_path defaults to var/keys.sqlite
    std::string access_log;        // empty: no access log; "-": standard output
    ops::AccessLogFormat access_log_format = ops::AccessLogFormat::kCombined;
    NetworkList metrics_allowed = NetworkList::Loopback();
    PublicNames public_names;      // empty: PublicNames::ForListenAddress(http.address)
    std::string check_data_dir;    // set: load this data, report and exit
};

enum class ParseOutcome { kRun, kHelp, kVersion, kError };

// Fills *options from argv ("--flag value" or "--flag=value").
ParseOutcome ParseServerOptions(int argc, const char* const* argv, ServerOptions* options,
                                std::string* error);

std::string HelpText();

}  // namespace corvane::server
