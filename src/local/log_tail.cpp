#include "local/log_tail.h"

#include <algorithm>
#include <cstring>

#include "local/redaction.h"
#include "platform/file_system.h"
#include "text/text_forms.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

constexpr std::size_t WINDOW_BLOCK_BYTES = 65'536;

// The last line feed in block[0, end), or nullptr.
const char* last_line_feed(const char* block, std::size_t end) {
    for (std::size_t i = end; i > 0; --i) {
        if (block[i - 1] == '\n') return block + i - 1;
    }
    return nullptr;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Checks UTF-8 over a file read backwards block by block. A block may begin inside a character;
// its leading continuation bytes (at most three) are held back and checked with the block before
// it, which holds their lead byte. Only a line feed can never sit inside a character, but any
// block boundary works this way.
class BackwardUtf8Check {
public:
    // `block` has room for three more bytes after `length`. False when the bytes are not UTF-8.
    bool take(char* block, std::size_t length, bool at_file_start) {
        std::memcpy(block + length, held_, held_length_);
        const std::size_t total = length + held_length_;
        std::size_t lead = 0;
        while (lead < total && lead < 4 && is_continuation(block[lead])) ++lead;
        if (lead == 4 || (at_file_start && lead > 0)) return false;
        if (!is_valid_utf8(std::string_view(block + lead, total - lead))) return false;
        std::memcpy(held_, block, lead);
        held_length_ = lead;
        return true;
    }

private:
    char held_[3] = {};
    std::size_t held_length_ = 0;
};

// Puts the lines of a file together from its end backwards, keeping only those that the window
// returns. Segments are the texts between line feeds; the last one is a line only when it is
// not empty.
class WindowCollector {
public:
    explicit WindowCollector(std::size_t wanted) : wanted_(wanted) {}

    // The bytes of one block, scanned from its end.
    void take(const char* block, std::size_t length) {
        std::size_t end = length;
        for (;;) {
            const char* found = last_line_feed(block, end);
            const std::size_t start = found ? static_cast<std::size_t>(found - block) + 1 : 0;
            segment_bytes_ += end - start;
            if (collecting() && end > start) pieces_.emplace_back(block + start, end - start);
            if (!found) return;
            finish_segment();
            followed_by_line_feed_ = true;
            end = start - 1;
        }
    }

    LogWindow finish() {
        finish_segment();
        std::reverse(kept_.begin(), kept_.end());
        return LogWindow{std::move(kept_), total_};
    }

private:
    bool collecting() const { return total_ < wanted_; }

    void finish_segment() {
        if (followed_by_line_feed_ || segment_bytes_ > 0) {
            if (collecting()) {
                std::string line;
                line.reserve(segment_bytes_);
                for (auto piece = pieces_.rbegin(); piece != pieces_.rend(); ++piece) line += *piece;
                if (followed_by_line_feed_ && !line.empty() && line.back() == '\r') line.pop_back();
                if (!looks_like_secret(line)) kept_.push_back(std::move(line));
            }
            ++total_;
        }
        pieces_.clear();
        segment_bytes_ = 0;
    }

    std::size_t wanted_;
    std::uint64_t total_ = 0;
    std::vector<std::string> kept_;    // newest first
    std::vector<std::string> pieces_;  // of the segment being put together, newest first
    std::uint64_t segment_bytes_ = 0;
    bool followed_by_line_feed_ = false;
};

}  // namespace

std::vector<std::string_view> collect_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t feed = text.find('\n', pos);
        if (feed == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        std::size_t end = feed;
        if (end > pos && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(pos, end - pos));
        pos = feed + 1;
    }
    return lines;
}

std::vector<std::string> log_tail(const std::filesystem::path& log) {
    auto file = system_file_system().open_regular(log);
    if (!file) return {};
    std::uint64_t start = 0;
    if (auto size = file->size(); size && *size >= LOG_TAIL_READ_BYTES) start = *size - LOG_TAIL_READ_BYTES;
    std::string bytes(LOG_TAIL_READ_BYTES, '\0');
    auto got = file->read_at(start, bytes);
    if (!got) return {};
    bytes.resize(*got);

    const std::string text = utf8_lossy(bytes);
    std::vector<std::string_view> lines = collect_lines(text);
    // The window may begin in the middle of a line.
    if (start != 0 && !lines.empty()) lines.erase(lines.begin());
    std::erase_if(lines, [](std::string_view line) { return looks_like_secret(line); });

    std::vector<std::string> taken;
    std::size_t used = 0;
    for (auto line = lines.rbegin(); line != lines.rend() && taken.size() < LOG_TAIL_MAX_LINES; ++line) {
        std::string kept = line->size() > LOG_TAIL_BUDGET_BYTES ? first_chars(*line, LOG_TAIL_CUT_CHARS)
                                                                 : std::string(*line);
        if (used + kept.size() + 1 > LOG_TAIL_BUDGET_BYTES) break;
        used += kept.size() + 1;
        taken.push_back(std::move(kept));
    }
    std::reverse(taken.begin(), taken.end());
    return taken;
}

std::size_t log_window_size(std::optional<std::uint32_t> tail) {
    if (!tail) return LOG_WINDOW_DEFAULT_LINES;
    return std::min(*tail, LOG_WINDOW_MAX_LINES);
}

std::expected<LogWindow, std::string> read_log_window(const std::filesystem::path& log, std::size_t wanted) {
    auto file = system_file_system().open_regular(log);
    if (!file) return std::unexpected(file_error_text(file.error()));
    auto size = file->size();
    if (!size) return std::unexpected(file_error_text(size.error()));

    // What the sidecar appends while we read is left for the next request.
    std::vector<char> block(WINDOW_BLOCK_BYTES + 3);
    BackwardUtf8Check utf8;
    WindowCollector collector(wanted);
    for (std::uint64_t end = *size; end > 0;) {
        const std::uint64_t start = end > WINDOW_BLOCK_BYTES ? end - WINDOW_BLOCK_BYTES : 0;
        const auto length = static_cast<std::size_t>(end - start);
        auto got = file->read_at(start, std::span<char>(block.data(), length));
        if (!got) return std::unexpected(file_error_text(got.error()));
        if (*got != length) return std::unexpected(std::string("the log file shrank while it was read"));
        collector.take(block.data(), length);
        if (!utf8.take(block.data(), length, start == 0)) return std::unexpected(std::string(NOT_UTF8_TEXT));
        end = start;
    }
    return collector.finish();
}

}  // namespace vantrel
