// Decoding speed of a large FsWrite body (64 MiB of file content with a few escapes): the
// bridge's reader against nlohmann::json::parse on the same bytes and against a floor, in the
// same run. The floor is the least any decoder that hands over the content as a string of its
// own must do: one copy of it into a buffer prepared as the reader prepares its own
// (reserve_large), so that both pay the same page faults and the ratio is the decoding alone.
// With VANTREL_BENCH_TABLE set (bench/run), the figures also go to the summary table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/records.h"
#include "platform/memory.h"

namespace {

std::string make_body(std::size_t content_bytes) {
    std::mt19937 rng(42);
    const std::string words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "const", "return", "{", "}", "x;",
                                 "for", "(int i = 0;", "i < n;", "++i)", "caf\xC3\xA9", "// note", "=", "0x1F"};
    std::string body = R"({"grant":"g-7f3a9c","path":"notes/big-file.txt","content":")";
    body.reserve(content_bytes + 256);
    const std::size_t start = body.size();
    std::size_t escapes = 0;
    while (body.size() - start < content_bytes) {
        body += words[rng() % std::size(words)];
        // A few escapes: an escaped line break every 256 KiB or so, one quote and one \u escape.
        if (rng() % 40000 == 0) {
            body += "\\n";
            ++escapes;
        } else {
            body += ' ';
        }
    }
    body += R"(\"quoted\" \u00e9 end","mirror":true})";
    std::printf("body: %zu bytes, %zu line-break escapes + 3 others\n", body.size(), escapes);
    return body;
}

template <class F>
double seconds(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "median (low–high)" in milliseconds, as the other rows of the summary table give them.
std::string ms_text(const std::vector<double>& v) {
    char text[96];
    const auto [low, high] = std::minmax_element(v.begin(), v.end());
    std::snprintf(text, sizeof text, "%.1f (%.1f\u2013%.1f)", median(v) * 1e3, *low * 1e3, *high * 1e3);
    return text;
}

// `goal`: "met", "missed", or empty when the row has none.
void table_row(const std::string& figure, const std::string& ours, const std::string& reference,
               const std::string& ratio, const std::string& goal = "") {
    const char* path = std::getenv("VANTREL_BENCH_TABLE");
    if (path == nullptr || *path == '\0') return;
    if (std::FILE* f = std::fopen(path, "a")) {
        // figure, before (none: this program measures only its own build), ours, reference, ratio, goal
        std::fprintf(f, "%s\t\t%s\t%s\t%s\t%s\n", figure.c_str(), ours.c_str(), reference.c_str(), ratio.c_str(),
                     goal.c_str());
        std::fclose(f);
    }
}

}  // namespace

int main() {
    const std::string body = make_body(64u << 20);
    const double mb = static_cast<double>(body.size()) / (1024.0 * 1024.0);
    std::size_t sink = 0;

    // The floor's source: the content as it stands in the body (its few escapes aside).
    const std::string_view content(body.data() + 60, body.size() - 100);
    std::vector<double> ours, floor, theirs;
    // Alternating, so that a change of load on the machine hits both.
    for (int i = 0; i < 9; ++i) {
        ours.push_back(seconds([&] {
            auto decoded = vantrel::decode_body<vantrel::FsWrite>(body);
            if (!decoded) {
                std::fprintf(stderr, "decode failed: %s\n", decoded.error().text().c_str());
                std::exit(1);
            }
            sink += decoded->content.size();
        }));
        floor.push_back(seconds([&] {
            std::string s;
            vantrel::reserve_large(s, content.size());
            s.assign(content);
            sink += s.size();
        }));
    }
    for (int i = 0; i < 3; ++i) {
        theirs.push_back(seconds([&] {
            auto parsed = nlohmann::json::parse(body);
            sink += parsed["content"].get_ref<const std::string&>().size();
        }));
    }

    std::printf("copy into a prepared buffer (floor): %9.1f MB/s (median %.3f s)\n", mb / median(floor), median(floor));
    std::printf("decode_body<FsWrite>:                %9.1f MB/s (median %.3f s)\n", mb / median(ours), median(ours));
    std::printf("nlohmann::json::parse:               %9.1f MB/s (median %.3f s)\n", mb / median(theirs),
                median(theirs));
    const double to_floor = median(ours) / median(floor);
    const double to_nlohmann = median(theirs) / median(ours);
    std::printf("decode_body / floor: %.2fx; nlohmann / decode_body: %.1fx (goal: at least 3x)\n", to_floor,
                to_nlohmann);

    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.2f", to_floor);
    table_row("decode a 64 MiB FsWrite body (ms)", ms_text(ours), ms_text(floor) + " copy into a prepared buffer",
              ratio);
    std::snprintf(ratio, sizeof ratio, "%.3f (goal <= 0.33)", 1 / to_nlohmann);
    table_row("decode a 64 MiB FsWrite body, vs nlohmann::json (ms)", ms_text(ours),
              ms_text(theirs) + " nlohmann::json::parse", ratio, 1 / to_nlohmann <= 0.33 ? "met" : "missed");
    return sink == 0 ? 1 : 0;
}
