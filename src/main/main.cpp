// The program's entry: everything happens in run_main (see main/startup.h).
#include "main/startup.h"
#include "platform/signals.h"

namespace {

// Termination requests are blocked before any library's initialisers run: some start threads of
// their own (WebKit's JavaScript heap starts its scavenger), and a thread that does not block
// them would take a request and end the process by its default action, exit step skipped. The
// executable's pre-initialisers run before those of every library it links.
void block_before_library_initialisers(int, char**, char**) { vantrel::block_termination_signals(); }

[[gnu::used, gnu::section(".preinit_array")]] void (*const block_early)(int, char**, char**) =
    block_before_library_initialisers;

}  // namespace

int main() { return vantrel::run_main(); }
