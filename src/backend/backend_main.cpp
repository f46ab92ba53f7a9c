#include "backend/backend_main.h"

#include <chrono>

#include "backend/backend_config.h"
#include "backend/backend_log.h"
#include "backend/backend_server.h"
#include "backend/database.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process_info.h"
#include "platform/thread.h"
#include "program/backend_contract.h"

namespace vantrel {

namespace {

// Started by the program (QV_LOCAL_TIER=1), the backend ends with it: a program that was killed
// cannot stop it, and a backend left behind would hold the port, with an old database address,
// against the next run's.
void end_with_the_program() {
    if (env_text(LOCAL_TIER_VARIABLE) != "1") return;
    const auto parent = parent_process_id();
    auto watch = start_named_thread("qv-parent-watch", [parent] {
        while (parent_process_id() == parent) sleep_for(std::chrono::seconds(1));
        backend_log("the program that started this backend (pid " + std::to_string(parent) + ") is gone — exiting");
        exit_process_now(0);
    });
    if (!watch) backend_log("cannot watch the program that started this backend: " + watch.error());
}

}  // namespace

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
    end_with_the_program();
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
