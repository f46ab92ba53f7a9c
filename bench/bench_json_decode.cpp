// Decoding speed of a large FsWrite body (64 MiB of file content with a few escapes): the
// bridge's reader against nlohmann::json::parse on the same bytes, in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "json/records.h"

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
double best_seconds(int runs, F&& f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    const std::string body = make_body(64u << 20);
    const double mb = static_cast<double>(body.size()) / (1024.0 * 1024.0);
    std::size_t sink = 0;

    const double ours = best_seconds(7, [&] {
        auto decoded = vantrel::decode_body<vantrel::FsWrite>(body);
        if (!decoded) {
            std::fprintf(stderr, "decode failed: %s\n", decoded.error().text().c_str());
            std::exit(1);
        }
        sink += decoded->content.size();
    });
    const double theirs = best_seconds(3, [&] {
        auto parsed = nlohmann::json::parse(body);
        sink += parsed["content"].get_ref<const std::string&>().size();
    });

    // The floor for any decoder that hands over the content as a new string: one copy into
    // freshly allocated memory.
    const std::string_view content(body.data() + 60, body.size() - 100);
    const double copy = best_seconds(7, [&] {
        std::string s(content);
        sink += s.size();
    });

    std::printf("copy into a new string: %9.1f MB/s (%.3f s)\n", mb / copy, copy);
    std::printf("decode_body<FsWrite>:   %9.1f MB/s (%.3f s)\n", mb / ours, ours);
    std::printf("nlohmann::json::parse:  %9.1f MB/s (%.3f s)\n", mb / theirs, theirs);
    std::printf("ratio: %.1fx (goal: at least 3x)\n", theirs / ours);
    return sink == 0 ? 1 : 0;
}
