// The local backend program's start: its settings from the environment, the listener on
// 127.0.0.1 at its port, the database, then serving until the process is stopped. The program
// that supervises it restarts it after every exit. Runs on the main thread.
#pragma once

namespace vantrel {

// The exit code: 1 when the port cannot be bound or serving fails, 2 for unusable settings.
int run_backend();

}  // namespace vantrel
