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

// The program links jemalloc in place of the C library's allocator, which kept the request
// bodies of large writes in the arenas of the pool threads that freed them: hundreds of
// megabytes held for good after a series of writes. jemalloc reads these settings at start:
// its own thread gives freed memory back to the system within about a second, also when no
// further request comes along to prompt it.
extern "C" const char* const malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";

int main() { return vantrel::run_main(); }
