// The file layer's share of a 64 MiB write and read: the atomic writer (with its flushes), and
// the read route's reply building (the file read into the reply, the UTF-8 check, the escaping
// in place), next to a plain whole-file read for comparison.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "grants/atomic_write.h"
#include "platform/file_system.h"
#include "text/json_text.h"
#include "text/utf8.h"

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

    std::string back, reply;
    bool valid = false;
    std::printf("bench_fs_core: 64 MiB text\n");
    std::printf("  write_file_atomic            %8.1f ms\n", millis([&] { (void)write_file_atomic(target, text); }));
    std::printf("  read_whole_file              %8.1f ms\n", millis([&] { back = *read_whole_file(target); }));
    std::printf("  read reply (read+check+esc)  %8.1f ms\n", millis([&] {
                    reply.reserve(size + size / 16 + 64);
                    reply = "{\"content\":\"";
                    (void)system_file_system().read_file(target, reply);
                    valid = is_valid_utf8(std::string_view(reply).substr(12));
                    escape_json_in_place(reply, 12);
                    reply += "\",\"mirror_guard\":true}";
                }));
    std::filesystem::remove_all(dir);
    return valid && back == text && reply.size() > size ? 0 : 1;
}
