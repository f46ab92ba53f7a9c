// The sidecar-log window on a large log: read backwards in blocks, holding only the lines it
// returns, next to a whole-file read of the same log; the incident report's redacted tail; and
// the secret test's speed over typical log lines. Peak memory is the process's high-water mark
// after each step.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "local/log_tail.h"
#include "local/redaction.h"
#include "platform/file_system.h"

using namespace vantrel;

namespace {

template <class F>
double millis(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

long peak_mib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

}  // namespace

int main() {
    const std::size_t size = 256u << 20;
    const std::string lines[] = {
        "2024-05-01T12:00:00Z INFO  request GET /v1/projects/42/items took 12 ms\n",
        "2024-05-01T12:00:01Z WARN  slow query on items (380 ms), rows=1200\n",
        "2024-05-01T12:00:02Z INFO  sync: 14 changes pulled from the hosted service\n",
        "2024-05-01T12:00:03Z DEBUG auth: refreshed bearer for session 7\n",
    };
    auto dir = std::filesystem::temp_directory_path() / "qv-bench-log-window";
    std::filesystem::create_directories(dir);
    const auto log = dir / "sidecar.log";
    {
        std::ofstream out(log, std::ios::binary);
        std::size_t written = 0;
        for (std::size_t i = 0; written < size; ++i) {
            const std::string& line = lines[i % 4];
            out << line;
            written += line.size();
        }
    }

    std::printf("bench_log_window: %zu MiB log, peak memory at start %ld MiB\n", size >> 20, peak_mib());
    std::uint64_t total = 0;
    std::size_t returned = 0;
    std::printf("  read_log_window(400)          %8.1f ms", millis([&] {
                    auto window = read_log_window(log, 400);
                    if (window) {
                        total = window->total_lines;
                        returned = window->lines.size();
                    }
                }));
    std::printf("  peak %ld MiB (%zu of %llu lines returned)\n", peak_mib(), returned,
                static_cast<unsigned long long>(total));
    std::size_t tail_lines = 0;
    std::printf("  log_tail                      %8.1f ms", millis([&] { tail_lines = log_tail(log).size(); }));
    std::printf("  peak %ld MiB (%zu lines)\n", peak_mib(), tail_lines);
    // The same log with every line indented: no line ends every indented block, so the window
    // walks back to the file's start, looking whole only at lines whose block could reach it.
    const auto indented = dir / "indented.log";
    {
        std::ifstream in(log, std::ios::binary);
        std::ofstream out(indented, std::ios::binary);
        for (std::string line; std::getline(in, line);) out << "  " << line << '\n';
    }
    std::printf("  read_log_window(400), indented %7.1f ms", millis([&] { (void)read_log_window(indented, 400); }));
    std::printf("  peak %ld MiB\n", peak_mib());
    std::size_t whole = 0;
    std::printf("  whole-file read, for scale    %8.1f ms", millis([&] { whole = read_whole_file(log)->size(); }));
    std::printf("  peak %ld MiB\n", peak_mib());

    std::size_t flagged = 0, scanned = 0;
    const double ms = millis([&] {
        for (int round = 0; round < 250'000; ++round) {
            for (const std::string& line : lines) {
                const std::string_view text(line.data(), line.size() - 1);
                flagged += looks_like_secret(text) ? 1 : 0;
                scanned += text.size();
            }
        }
    });
    std::printf("  looks_like_secret             %8.1f MB/s over log lines (%zu flagged)\n",
                static_cast<double>(scanned) / 1e6 / (ms / 1000), flagged);
    std::filesystem::remove_all(dir);
    return whole >= size && total > 0 ? 0 : 1;
}
