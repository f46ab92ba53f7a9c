// Per-call cost of the /health handler and of its one probe (the sidecar connect), without HTTP.
#include <chrono>
#include <cstdio>

#include "bridge/routes.h"
#include "local/sidecar_status.h"

namespace {
template <class F>
double micros_per_call(int calls, F&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / calls;
}
}  // namespace

int main() {
    constexpr int calls = 20000;
    std::size_t sink = 0;
    double record = micros_per_call(calls, [&] { sink += vantrel::sidecar_status_record().size(); });
    double health = micros_per_call(calls, [&] { sink += vantrel::health_route().body.size(); });
    std::printf("sidecar_status_record: %.2f us/call\nhealth_route:          %.2f us/call\n(%zu)\n", record, health,
                sink);
}
