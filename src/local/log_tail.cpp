#include "local/log_tail.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include "local/redaction.h"
#include "local/text_lines.h"
#include "platform/file_system.h"
#include "text/json_text.h"
#include "text/text_forms.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

// Bytes of a line kept beyond those shown, for the secret test only: a secret that a cut would
// split shows here whole (up to this length past the cut) and the line is left out.
constexpr std::size_t SECRET_CONTEXT_BYTES = 1'024;
constexpr std::size_t LINE_KEPT_BYTES = LOG_WINDOW_LINE_BYTES + SECRET_CONTEXT_BYTES;
// The last bytes of a line too long to hold, enough to tell whether it carries a secret onward.
constexpr std::size_t LINE_END_KEPT_BYTES = 256;

// How many line feeds block[0, end) holds.
std::uint64_t count_line_feeds(const char* block, std::size_t end) {
    std::uint64_t count = 0;
    for (const char* at = block; at < block + end; ++count) {
        at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(block + end - at)));
        if (!at) break;
        ++at;
    }
    return count;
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

// Puts the last lines of a file together from its end backwards, keeping only those that the
// window returns, and counts the line feeds of the rest. Segments are the texts between line
// feeds; the last one is a line only when it is not empty. Of the segment being put together
// only its first LINE_KEPT_BYTES are held (the blocks come in backwards, so each earlier piece
// goes in front and what passes the limit falls off the end).
//
// A secret can take the lines after its own with it (local/redaction.h), and those come first
// here: the facts of the newer lines passed are kept, and when an older line turns out to take
// some of them, those that were kept leave the window again. So that no block reaching into the
// window is missed, SECRET_BLOCK_MAX_LINES lines older than the oldest one it could return are
// looked at as well, and further back until a line that ends every indented block (an indented
// block takes any number of lines, so one begun long before may reach the window).
class WindowCollector {
public:
    explicit WindowCollector(std::size_t wanted)
        : wanted_(wanted), edge_(wanted), needed_(wanted + SECRET_BLOCK_MAX_LINES) {}

    // The bytes of one block, scanned from its end.
    void take(const char* block, std::size_t length) {
        std::size_t end = length;
        while (collecting()) {
            const std::size_t found = std::string_view(block, end).rfind('\n');
            const std::size_t start = found == std::string_view::npos ? 0 : found + 1;
            add_piece(block + start, end - start);
            if (found == std::string_view::npos) return;
            ++line_feeds_;
            finish_segment();
            followed_by_line_feed_ = true;
            end = start - 1;
        }
        line_feeds_ += count_line_feeds(block, end);
    }

    // The file's start was reached; `ends_in_line_feed` tells whether its last byte is one.
    LogWindow finish(bool ends_in_line_feed, bool empty) {
        if (collecting()) finish_segment();
        std::vector<std::string> lines;
        lines.reserve(kept_.size());
        for (auto kept = kept_.rbegin(); kept != kept_.rend(); ++kept) lines.push_back(std::move(kept->text));
        const std::uint64_t total = line_feeds_ + (!empty && !ends_in_line_feed ? 1 : 0);
        return LogWindow{std::move(lines), total};
    }

private:
    struct Kept {
        std::uint64_t from_end;  // 1 for the newest line
        std::string text;
        std::size_t size;        // in the reply
    };

    bool collecting() const { return wanted_ > 0 && (seen_ < needed_ || barrier_ < edge_); }

    void add_piece(const char* piece, std::size_t length) {
        if (end_.size() < LINE_END_KEPT_BYTES) {
            const std::size_t take = std::min(length, LINE_END_KEPT_BYTES - end_.size());
            end_.insert(0, piece + length - take, take);
        }
        segment_bytes_ += length;
        if (length >= LINE_KEPT_BYTES) {
            start_.assign(piece, LINE_KEPT_BYTES);
            return;
        }
        start_.insert(0, piece, length);
        if (start_.size() > LINE_KEPT_BYTES) start_.resize(LINE_KEPT_BYTES);
    }

    void finish_segment() {
        if (followed_by_line_feed_ || segment_bytes_ > 0) {
            ++seen_;
            std::string line = std::move(start_);
            const bool whole = segment_bytes_ == line.size();
            if (whole && followed_by_line_feed_ && !line.empty() && line.back() == '\r') line.pop_back();
            // Of a line too long to hold, its first and last bytes stand for it in what it takes
            // with it; it is shown when what is held of it, all that can be shown, holds no secret.
            const std::string joined = whole ? std::string() : line + end_;
            const std::string_view text = whole ? std::string_view(line) : std::string_view(joined);
            SecretLineFacts facts = secret_line_shape(text);
            if (!beyond_the_window(facts)) {
                facts = secret_line_facts(text);
                if (!whole) facts.secret = looks_like_secret(line);
            }
            leave_out_what_it_takes(facts);
            after_.push_front(facts);
            if (after_.size() > SECRET_BLOCK_MAX_LINES) after_.pop_back();
            ends_.pass(facts);
            if (ends_every_indented_block(facts)) barrier_ = seen_;
            if (seen_ <= wanted_ && !full_ && !facts.secret) {
                if (line.size() > LOG_WINDOW_LINE_BYTES) line = cut_to_bytes(line, LOG_WINDOW_LINE_BYTES);
                const std::size_t size = json_string_size(line);
                if (used_ + size > LOG_WINDOW_REPLY_BYTES) {
                    // No older line is returned; only those that might take a returned one are read.
                    full_ = true;
                    edge_ = seen_ - 1;
                    needed_ = edge_ + SECRET_BLOCK_MAX_LINES;
                } else {
                    used_ += size;
                    kept_.push_back(Kept{seen_, std::move(line), size});
                }
            }
        }
        start_.clear();
        end_.clear();
        segment_bytes_ = 0;
    }

    // Whether nothing this line could take with it reaches the window, so that its shape (for
    // the lines before it) is all that counts: past the lines needed only an indented block
    // reaches that far, and only one whose every line on the way is deeper than its floor. In a
    // log whose lines are all indented the walk goes back to the file's start, and the full
    // look at each line, for secrets, would cost it many times over.
    bool beyond_the_window(const SecretLineFacts& shape) const {
        return seen_ > needed_ && seen_ - ends_.most_taken_by(shape) > edge_;
    }

    // The newer lines that this one takes with it leave the window.
    void leave_out_what_it_takes(const SecretLineFacts& facts) {
        // An indented block, of any length, is found by its end; the others by a walk.
        std::uint64_t taken = ends_.taken_by(facts);
        if (taken == 0) {
            SecretBlockWalk walk(facts);
            for (const SecretLineFacts& newer : after_) {
                if (!walk.takes(newer)) break;
                ++taken;
            }
        }
        while (taken > 0 && !kept_.empty() && kept_.back().from_end >= seen_ - taken) {
            used_ -= kept_.back().size;
            kept_.pop_back();
        }
    }

    std::size_t wanted_;
    std::uint64_t edge_;             // the oldest line that may be returned, from the end
    std::uint64_t needed_;           // at least so many lines from the end are looked at
    std::uint64_t barrier_ = 0;      // the oldest line passed that ends every indented block
    std::uint64_t seen_ = 0;         // lines met from the end, kept or not
    std::uint64_t line_feeds_ = 0;   // all of them, so far
    std::vector<Kept> kept_;         // newest first
    std::deque<SecretLineFacts> after_;  // of the lines met last (the newer ones), nearest first
    IndentedBlockEnds ends_;             // of all the lines met
    std::size_t used_ = 0;           // what kept_ takes in the reply
    bool full_ = false;              // the reply's limit was met: no older line is taken
    std::string start_;              // the first bytes of the segment being put together, as far as known
    std::string end_;                // and its last bytes
    std::uint64_t segment_bytes_ = 0;
    bool followed_by_line_feed_ = false;
};

}  // namespace

std::vector<std::string> log_tail(const std::filesystem::path& log) {
    auto file = open_own_regular(log);
    if (!file) return {};
    return log_tail(*file);
}

std::vector<std::string> log_tail(const ReadableFile& file) {
    std::uint64_t start = 0;
    if (auto size = file.size(); size && *size >= LOG_TAIL_READ_BYTES) start = *size - LOG_TAIL_READ_BYTES;
    // Bytes before the window too, for the lines of a secret that began there (local/redaction.h).
    const std::uint64_t from = start > LOG_TAIL_CONTEXT_BYTES ? start - LOG_TAIL_CONTEXT_BYTES : 0;
    std::string bytes(static_cast<std::size_t>(start - from) + LOG_TAIL_READ_BYTES, '\0');
    auto got = file.read_at(from, bytes);
    if (!got) return {};
    bytes.resize(*got);

    std::vector<std::string_view> lines = collect_lines(bytes);
    // The read may begin in the middle of a line, which is dropped; so is the window's first line,
    // and the lines before it are looked at only for what they take with them.
    std::size_t context = 0;
    bool unknown_before = false;
    if (start != 0) {
        const std::size_t window_at = static_cast<std::size_t>(start - from);
        const std::size_t feed = bytes.find('\n', window_at);
        const std::size_t window_lines_at = feed == std::string::npos ? bytes.size() : feed + 1;
        for (std::string_view line : lines) {
            if (static_cast<std::size_t>(line.data() - bytes.data()) >= window_lines_at) break;
            ++context;
        }
        if (from != 0 && context > 0) {
            lines.erase(lines.begin());
            --context;
            unknown_before = true;
        }
    }
    erase_secret_lines(lines, context, unknown_before);

    std::vector<std::string> taken;
    std::size_t used = 0;
    for (auto line = lines.rbegin(); line != lines.rend() && taken.size() < LOG_TAIL_MAX_LINES; ++line) {
        const std::string text = utf8_lossy(*line);
        std::string kept = text.size() > LOG_TAIL_BUDGET_BYTES ? first_chars(text, LOG_TAIL_CUT_CHARS) : text;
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
    auto file = open_own_regular(log);
    if (!file) return std::unexpected(file_error_text(file.error()));
    return read_log_window(*file, wanted);
}

std::expected<LogWindow, std::string> read_log_window(const ReadableFile& log, std::size_t wanted) {
    auto size = log.size();
    if (!size) return std::unexpected(file_error_text(size.error()));
    return read_log_window(LogSource{*size, [&log](std::uint64_t offset, std::span<char> buffer) {
                                         return log.read_at(offset, buffer);
                                     }},
                           wanted);
}

std::expected<LogWindow, std::string> read_log_window(const LogSource& log, std::size_t wanted) {
    // What the sidecar appends while we read is left for the next request.
    std::vector<char> block(LOG_WINDOW_BLOCK_BYTES + 3);
    BackwardUtf8Check utf8;
    WindowCollector collector(wanted);
    bool ends_in_line_feed = false;
    for (std::uint64_t end = log.size; end > 0;) {
        const std::uint64_t start = end > LOG_WINDOW_BLOCK_BYTES ? end - LOG_WINDOW_BLOCK_BYTES : 0;
        const auto length = static_cast<std::size_t>(end - start);
        auto got = log.read_at(start, std::span<char>(block.data(), length));
        if (!got) return std::unexpected(file_error_text(got.error()));
        if (*got != length) return std::unexpected(std::string("the log file shrank while it was read"));
        if (end == log.size) ends_in_line_feed = block[length - 1] == '\n';
        collector.take(block.data(), length);
        if (!utf8.take(block.data(), length, start == 0)) return std::unexpected(std::string(NOT_UTF8_TEXT));
        end = start;
    }
    return collector.finish(ends_in_line_feed, log.size == 0);
}

}  // namespace vantrel
