// The file layer's share of a 64 MiB write and read: the atomic writer (with its flushes), and
// the read route's body made from the open file as the route makes it (read once for its length
// and its UTF-8 check, then again while it is escaped into the pieces the server asks for), next
// to a plain whole-file read for comparison. Then the escaping alone, of one piece of the text in
// the processor's caches (as the body escapes each piece just after reading it) 64 MiB over: the
// escaped length (json_string_size, the first reading's share) and the escaped text
// (escape_json_to, the second's).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/file_reply_body.h"
#include "grants/atomic_write.h"
#include "http/reply_budget.h"
#include "http/server.h"
#include "platform/file_system.h"
#include "text/json_text.h"

using namespace vantrel;

template <class F>
double millis(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int main() {
    const std::size_t size = 64u << 20;
    const std::string line = "the quick brown fox jumps over the lazy dog 0123456789 \"quoted\" tab\t end\n";
    std::string text;
    text.reserve(size + line.size());
    while (text.size() < size) text += line;
    text.resize(size);

    auto dir = std::filesystem::temp_directory_path() / "qv-bench-fs-core";
    std::filesystem::create_directories(dir);
    auto target = dir / "big.txt";

    std::string back;
    std::uint64_t body_size = 0, drained = 0;
    std::vector<char> room(STREAMED_BODY_PIECE);
    ReplyBudget budget(DEFAULT_REPLY_BUDGET);
    PartThreads threads(FILE_READING_THREADS);
    std::printf("bench_fs_core: 64 MiB text\n");
    std::printf("  write_file_atomic            %8.1f ms\n", millis([&] { (void)write_file_atomic(target, text); }));
    std::printf("  read_whole_file              %8.1f ms\n", millis([&] { back = *read_whole_file(target); }));
    std::printf("  read body (check, escape)    %8.1f ms\n", millis([&] {
                    auto body = text_file_body(*system_file_system().open_regular(target), budget, threads);
                    if (!body) return;
                    body_size = (*body)->size();
                    while (drained < body_size) {
                        auto made = (*body)->fill(room, true);
                        if (!made || *made == 0) return;
                        drained += *made;
                    }
                }));
    std::filesystem::remove_all(dir);

    const std::string_view piece_of_text = std::string_view(text).substr(0, FILE_BODY_PIECE);
    std::size_t escaped = 0, written = 0;
    std::printf("  escaped length               %8.1f ms\n", millis([&] {
                    for (std::size_t at = 0; at < size; at += FILE_BODY_PIECE) escaped += json_string_size(piece_of_text);
                }));
    std::printf("  escaped text                 %8.1f ms\n", millis([&] {
                    for (std::size_t at = 0; at < size; at += FILE_BODY_PIECE) {
                        std::string_view piece = piece_of_text;
                        while (!piece.empty()) {
                            const auto step = escape_json_to(piece, room.data(), room.size());
                            piece.remove_prefix(step.read);
                            written += step.written;
                        }
                    }
                }));
    const bool whole = body_size > size && drained == body_size && back == text && written == escaped;
    return whole ? 0 : 1;
}
