#include "backend/backend_main.h"

#include "backend/backend_config.h"
#include "backend/backend_log.h"
#include "backend/backend_server.h"
#include "backend/database.h"
#include "platform/process_info.h"

namespace vantrel {

int run_backend() {
    auto config = backend_config_from_environment();
    if (!config) {
        backend_log("vantrel-backend cannot start: " + config.error());
        return 2;
    }
    Database database(config->database_url);
    backend_log("vantrel-backend " VANTREL_VERSION " starting (pid " + std::to_string(current_process_id()) +
                ") — database " + (database.url_set() ? database.display_url() : std::string("not configured (") +
                                                                                     std::string(Database::NOT_CONFIGURED) + ")"));
    const std::string address = "127.0.0.1:" + std::to_string(config->port);
    auto listener = bind_loopback_listener(config->port);
    if (!listener) {
        backend_log("cannot listen on " + address + ": " + listener.error());
        return 1;
    }
    // Says in the log at once whether the database is there, rather than at the first request.
    if (database.url_set()) database.check_live();

    BackendService service(std::move(*config), database);
    auto served = serve_backend(std::move(*listener), service, [&address] {
        backend_log("listening on http://" + address);
    });
    if (!served) {
        backend_log("serving failed: " + served.error());
        return 1;
    }
    return 0;
}

}  // namespace vantrel
