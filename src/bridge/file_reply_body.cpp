#include "bridge/file_reply_body.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "http/server.h"
#include "program/parallel_parts.h"
#include "text/base64.h"
#include "text/json_text.h"
#include "text/utf8.h"

// Header-only: the same code on every platform, the Windows build included.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vantrel {

namespace {

constexpr std::size_t PIECE = FILE_BODY_PIECE;

// Room before each piece for the end of a character that the previous piece cut (see
// utf8_whole_prefix).
constexpr std::size_t CARRY_ROOM = 4;

// How long a read waits for room in the reply budget: long enough for replies written at full
// speed to end and make room (one of 64 MiB takes tens of milliseconds), short enough that
// waiting reads hold the blocking pool's threads from other work only briefly.
constexpr std::chrono::milliseconds BUDGET_PATIENCE{250};

enum class BodyForm { Text, Base64 };

std::string_view head_of(BodyForm form) { return form == BodyForm::Text ? "{\"content\":\"" : "{\"b64\":\""; }
std::string_view tail_of(BodyForm form) { return form == BodyForm::Text ? "\",\"mirror_guard\":true}" : "\"}"; }

std::uint64_t body_size(BodyForm form, std::uint64_t content_size) {
    return head_of(form).size() + content_size + tail_of(form).size();
}

// The longest body that a file of `size` bytes can give: every byte of a text escaped as \u00xx.
std::uint64_t longest_body_size(BodyForm form, std::uint64_t size) {
    return body_size(form, form == BodyForm::Text ? 6 * size : base64_standard_size(size));
}

// Why an attempt at a body ended without one: a failure to answer with, or a change of the file
// found before the reply's head, which starts the read over.
struct Unfinished {
    FileBodyFailure failure;
    bool changed = false;
};

Unfinished file_changed() { return {IoFailure{0, std::string(FILE_CHANGED_WHILE_READ)}, true}; }

// The hash of a larger file's piece, seeded by its place: a reading's hash is its pieces' hashes
// summed, the same in whatever order they are read, so that the first reading can be split
// between threads while the second goes from start to end; the seed tells a piece from the same
// bytes elsewhere, so pieces that trade places change the sum.
std::uint64_t piece_hash(const char* bytes, std::size_t size, std::uint64_t offset) {
    return XXH3_64bits_withSeed(bytes, size, offset);
}

// Fills `room` with the file's bytes from `offset` on; a file that has become shorter than that
// is a changed file.
std::expected<void, Unfinished> read_exactly(const ReadableFile& file, std::uint64_t offset, std::span<char> room) {
    auto got = file.read_at(offset, room);
    if (!got) return std::unexpected(Unfinished{io_failure(got.error())});
    if (*got != room.size()) return std::unexpected(file_changed());
    return {};
}

// A body of a fixed head, the file's first `file_size` bytes in the body's form, and a fixed
// tail. The bytes come from the file held whole, or from a second reading of the open file while
// the body is made, whose hash must come to the first reading's by the last piece: that piece,
// and with it the tail, is withheld when it does not. The share of the reply budget ends
// with the body.
class FileBody : public BodySource {
public:
    FileBody(BodyForm form, ReplyBudget::Share share, std::unique_ptr<char[]> held, std::uint64_t file_size,
             std::uint64_t content_size)
        : form_(form), share_(std::move(share)), held_(std::move(held)), file_size_(file_size),
          size_(body_size(form, content_size)) {}

    FileBody(BodyForm form, ReplyBudget::Share share, ReadableFile file, std::unique_ptr<char[]> buffer,
             std::uint64_t file_size, std::uint64_t first_hash, std::uint64_t content_size)
        : form_(form), share_(std::move(share)), file_(std::move(file)), buffer_(std::move(buffer)),
          file_size_(file_size), first_hash_(first_hash), size_(body_size(form, content_size)) {}

    std::uint64_t size() const override { return size_; }

    // The content has the place between the head and the tail that the first reading measured,
    // and no more: a file rewritten meanwhile whose text escapes longer would otherwise fill the
    // body to its length before its last piece is read and checked, and the client would take a
    // body that is not the file for a complete one. The tail goes out only after that check.
    std::expected<std::size_t, std::string> fill(std::span<char> room, bool may_wait) override {
        room = room.first(static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), size_ - made_)));
        const std::uint64_t content_end = size_ - tail_of(form_).size();
        std::size_t used = put(head_of(form_), head_done_, room);
        while (used < room.size() && made_ + used < content_end) {
            if (pending_.empty()) {
                if (offset_ == file_size_) break;
                auto more = next_bytes(may_wait);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;  // the rest where waiting is allowed
            }
            const std::size_t space =
                static_cast<std::size_t>(std::min<std::uint64_t>(room.size() - used, content_end - (made_ + used)));
            const std::size_t made = make_content(room.subspan(used, space));
            if (made == 0 && space < room.size() - used) return content_changed();
            if (made == 0) break;  // the room cannot take the next unit whole
            used += made;
        }
        const bool content_done = pending_.empty() && offset_ == file_size_;
        if (head_done_ == head_of(form_).size() && made_ + used <= content_end) {
            // Content left with no place for it, or a place left with no content for it.
            if (content_done ? made_ + used < content_end : made_ + used == content_end) return content_changed();
        }
        if (content_done) used += put(tail_of(form_), tail_done_, room.subspan(used));
        made_ += used;
        return used;
    }

private:
    static std::unexpected<std::string> content_changed() {
        return std::unexpected(std::string(FILE_CHANGED_WHILE_READ));
    }

    // Copies what is left of a fixed text into the room; `done` counts what was copied before.
    static std::size_t put(std::string_view text, std::size_t& done, std::span<char> room) {
        const std::size_t n = std::min(text.size() - done, room.size());
        std::memcpy(room.data(), text.data() + done, n);
        done += n;
        return n;
    }

    // Makes the next of the file's bytes pending: false when they are not in memory and the
    // caller may not wait for them.
    std::expected<bool, std::string> next_bytes(bool may_wait) {
        if (held_) {
            pending_ = std::string_view(held_.get(), static_cast<std::size_t>(file_size_));
            offset_ = file_size_;
            return true;
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, file_size_ - offset_));
        const std::span piece(buffer_.get() + CARRY_ROOM, want);
        auto got = may_wait ? file_.read_at(offset_, piece) : file_.read_cached_at(offset_, piece);
        if (!got && got.error() == WOULD_WAIT) return false;
        if (!got) return std::unexpected(io_failure(got.error()).description());
        if (*got != want) return std::unexpected(std::string(FILE_CHANGED_WHILE_READ));
        hash_ += piece_hash(piece.data(), want, offset_);
        offset_ += want;
        if (offset_ == file_size_ && hash_ != first_hash_)
            return std::unexpected(std::string(FILE_CHANGED_WHILE_READ));
        pending_ = std::string_view(piece.data(), want);
        return true;
    }

    // Makes content from the front of pending_ into the room, taking what it used from
    // pending_; 0 when not even one unit fits.
    std::size_t make_content(std::span<char> room) {
        if (form_ == BodyForm::Text) {
            const auto step = escape_json_to(pending_, room.data(), room.size());
            pending_.remove_prefix(step.read);
            return step.written;
        }
        // Whole groups of three bytes, but for the file's last bytes.
        std::size_t take = std::min(pending_.size(), room.size() / 4 * 3);
        if (take < pending_.size()) take -= take % 3;
        const std::size_t made = encode_base64_standard_to(pending_.substr(0, take), room.data());
        pending_.remove_prefix(take);
        return made;
    }

    BodyForm form_;
    ReplyBudget::Share share_;
    std::unique_ptr<char[]> held_;    // the file held whole, or null
    ReadableFile file_{-1};           // else the file, read again
    std::unique_ptr<char[]> buffer_;  // CARRY_ROOM and one piece of it
    std::uint64_t file_size_;
    std::uint64_t first_hash_ = 0;
    std::uint64_t hash_ = 0;
    std::uint64_t offset_ = 0;   // of the next bytes to read
    std::string_view pending_;   // of the bytes read last, what is not made into content yet
    std::size_t head_done_ = 0, tail_done_ = 0;
    std::uint64_t size_;
    std::uint64_t made_ = 0;  // of the body, given out
};

using Attempt = std::expected<std::shared_ptr<BodySource>, Unfinished>;

// The bytes a held file's second reading reads at a time: small enough that a file of a few
// pages is read again in several steps (see held_body).
constexpr std::size_t COMPARED_PIECE = 16 * 1024;

// A file small enough to hold: read whole, then read again and compared, so that the reply
// is made from bytes that read the same both times and is complete once its head is sent. The
// second reading goes from the end to the start: a program that rewrites the file over and over
// at a steady pace could otherwise be met at the same point of each rewrite by two readings
// that go the same way at the same pace, and the two would hold the same mix of versions.
Attempt held_body(const ReadableFile& file, std::uint64_t size, BodyForm form, ReplyBudget& budget,
                  FileBodyHook* hook) {
    const auto bytes = static_cast<std::size_t>(size);
    const std::size_t scratch_size = std::min(bytes, COMPARED_PIECE);
    auto share = budget.take(size + scratch_size + streamed_body_buffer_bytes(longest_body_size(form, size)),
                             BUDGET_PATIENCE);
    if (!share) return std::unexpected(Unfinished{NoRoomForReply{}});
    auto held = std::make_unique_for_overwrite<char[]>(bytes);
    if (auto read = read_exactly(file, 0, std::span(held.get(), bytes)); !read) return std::unexpected(read.error());
    if (hook) hook->between_readings();
    {
        auto scratch = std::make_unique_for_overwrite<char[]>(scratch_size);
        for (std::size_t end = bytes; end > 0;) {
            const std::size_t want = std::min(scratch_size, end);
            end -= want;
            if (auto read = read_exactly(file, end, std::span(scratch.get(), want)); !read)
                return std::unexpected(read.error());
            if (std::memcmp(scratch.get(), held.get() + end, want) != 0) return std::unexpected(file_changed());
        }
    }
    const std::string_view content(held.get(), bytes);
    std::uint64_t content_size = base64_standard_size(size);
    if (form == BodyForm::Text) {
        if (!is_valid_utf8(content)) return std::unexpected(Unfinished{IoFailure{0, std::string(NOT_UTF8)}});
        content_size = json_string_size(content);
    }
    share->shrink_to(size + streamed_body_buffer_bytes(body_size(form, content_size)));
    return std::make_shared<FileBody>(form, std::move(*share), std::move(held), size, content_size);
}

// Bytes that are not UTF-8, found in the first reading of a larger file: where the file was
// being rewritten, they may be where one version meets the other. They are read again, and
// taken for what the file holds only when they read the same.
Unfinished not_utf8_unless_changed(const ReadableFile& file, std::uint64_t offset, std::span<char> bytes) {
    const std::uint64_t first = XXH3_64bits(bytes.data(), bytes.size());
    if (auto read = read_exactly(file, offset, bytes); !read) return read.error();
    if (XXH3_64bits(bytes.data(), bytes.size()) != first) return file_changed();
    return Unfinished{IoFailure{0, std::string(NOT_UTF8)}};
}

// What the first reading found in one part of a larger file.
struct PartReading {
    std::uint64_t hash = 0;    // its pieces' hashes, summed
    std::uint64_t growth = 0;  // what escaping adds to its text
    // The continuation bytes it begins with, of a character that began in the part before, and
    // the bytes of a character that its end leaves unfinished: together they must make whole
    // characters (utf8_continued_prefix).
    std::array<char, 3> lead{}, tail{};
    std::size_t lead_size = 0, tail_size = 0;
    bool lead_read = false;  // its first piece was read, so lead is known
    std::optional<Unfinished> failure;
};

// The first reading of the part [begin, end) of a larger file: the hashes of its pieces, which
// start at multiples of PIECE, and for a text whether it is UTF-8 and how much escaping adds to
// it. A character cut between two pieces is carried to the front of the next, into the room
// before it (CARRY_ROOM).
void read_part(const ReadableFile& file, std::uint64_t size, BodyForm form, std::uint64_t begin, std::uint64_t end,
               char* piece, PartReading& part) {
    std::size_t carried = 0;
    for (std::uint64_t offset = begin; offset < end; offset += PIECE) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, end - offset));
        if (auto read = read_exactly(file, offset, std::span(piece, want)); !read) {
            part.failure = std::move(read.error());
            return;
        }
        part.hash += piece_hash(piece, want, offset);
        part.lead_read = true;
        if (form != BodyForm::Text) continue;
        part.growth += json_string_size(std::string_view(piece, want)) - want;
        // The bytes to check: those carried, this piece's, less a part's lead.
        char* text = piece - carried;
        std::size_t length = carried + want;
        if (offset == begin && begin != 0) {
            part.lead_size = utf8_continued_prefix(std::string_view(text, length));
            std::memcpy(part.lead.data(), text, part.lead_size);
            text += part.lead_size;
            length -= part.lead_size;
        }
        const std::string_view view(text, length);
        const std::size_t whole = offset + want == size ? length : utf8_whole_prefix(view);
        if (!is_valid_utf8(view.substr(0, whole))) {
            part.failure = not_utf8_unless_changed(file, offset + want - length, std::span(text, length));
            return;
        }
        carried = length - whole;
        std::memmove(piece - carried, text + whole, carried);
    }
    part.tail_size = carried;
    std::memcpy(part.tail.data(), piece - carried, carried);
}

// How many parts a larger file's first reading is split into: parts of at least `least` bytes,
// at most FILE_READING_PARTS.
std::size_t part_count(std::uint64_t size, std::uint64_t least) {
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(size / std::max<std::uint64_t>(least, PIECE), 1, FILE_READING_PARTS));
}

// The first reading of a larger file, split into parts read at once: the sum of its pieces'
// hashes and, for a text, its escaped length, or why it found no body. The parts' buffers are
// `buffers`, each of CARRY_ROOM and one piece. Its failures are those of a reading from start to
// end: the first in the file's order.
std::expected<std::uint64_t, Unfinished> first_reading(const ReadableFile& file, std::uint64_t size, BodyForm form,
                                                       PartThreads& threads, const std::vector<char*>& buffers,
                                                       std::uint64_t& hash) {
    const std::size_t count = buffers.size();
    const std::uint64_t pieces = (size + PIECE - 1) / PIECE;
    const auto begin_of = [&](std::size_t k) { return std::min(size, pieces * k / count * PIECE); };
    std::vector<PartReading> parts(count);
    threads.run(count, [&](std::size_t k) {
        read_part(file, size, form, begin_of(k), begin_of(k + 1), buffers[k] + CARRY_ROOM, parts[k]);
    });
    std::uint64_t content_size = form == BodyForm::Text ? size : base64_standard_size(size);
    for (std::size_t k = 0; k < count; ++k) {
        const PartReading& part = parts[k];
        if (k > 0 && part.lead_read) {
            // The character across the join, from the bytes both parts read and hashed.
            const PartReading& before = parts[k - 1];
            std::array<char, 6> join{};
            std::memcpy(join.data(), before.tail.data(), before.tail_size);
            std::memcpy(join.data() + before.tail_size, part.lead.data(), part.lead_size);
            const std::span bytes(join.data(), before.tail_size + part.lead_size);
            if (!is_valid_utf8(std::string_view(bytes.data(), bytes.size())))
                return std::unexpected(not_utf8_unless_changed(file, begin_of(k) - before.tail_size, bytes));
        }
        if (part.failure) return std::unexpected(std::move(*part.failure));
        hash += part.hash;
        content_size += part.growth;
    }
    return content_size;
}

// A file too large to hold: read once for the body's length, then again while the body is
// made. Its share leaves room in the budget for a file held whole, so that clients that never
// read the replies of large files cannot keep ordinary files from being read beside them. The
// first reading's parts hold a piece each until it ends.
Attempt streamed_body(ReadableFile& file, std::uint64_t size, BodyForm form, ReplyBudget& budget,
                      PartThreads& threads, std::uint64_t held_whole_up_to, std::uint64_t least_part,
                      FileBodyHook* hook) {
    const std::size_t buffer_size = CARRY_ROOM + static_cast<std::size_t>(std::min<std::uint64_t>(size, PIECE));
    const std::size_t count = part_count(size, least_part);
    auto share = budget.take(count * buffer_size + streamed_body_buffer_bytes(longest_body_size(form, size)),
                             BUDGET_PATIENCE, held_whole_up_to);
    if (!share) return std::unexpected(Unfinished{NoRoomForReply{}});
    auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
    std::uint64_t hash = 0, content_size = 0;
    {
        std::vector<std::unique_ptr<char[]>> more(count - 1);
        std::vector<char*> buffers{buffer.get()};
        for (auto& b : more) buffers.push_back((b = std::make_unique_for_overwrite<char[]>(buffer_size)).get());
        auto read = first_reading(file, size, form, threads, buffers, hash);
        if (!read) return std::unexpected(std::move(read.error()));
        content_size = *read;
    }
    if (hook) hook->between_readings();
    share->shrink_to(buffer_size + streamed_body_buffer_bytes(body_size(form, content_size)));
    return std::make_shared<FileBody>(form, std::move(*share), std::move(file), std::move(buffer), size, hash,
                                      content_size);
}

std::expected<std::shared_ptr<BodySource>, FileBodyFailure> file_body(ReadableFile file, BodyForm form,
                                                                      ReplyBudget& budget, PartThreads& threads,
                                                                      FileBodyHook* hook) {
    const std::uint64_t held_whole_up_to = hook ? hook->held_whole_up_to() : FILE_HELD_WHOLE_UP_TO;
    const std::uint64_t least_part = hook ? hook->least_part() : FILE_PART_LEAST;
    for (int restarts = 0;; ++restarts) {
        // The size now: what a file that grows holds by this attempt's start.
        auto size = file.size();
        if (!size) return std::unexpected(io_failure(size.error()));
        auto made = *size <= held_whole_up_to
                        ? held_body(file, *size, form, budget, hook)
                        : streamed_body(file, *size, form, budget, threads, held_whole_up_to, least_part, hook);
        if (made) return std::move(*made);
        if (!made.error().changed || restarts == FILE_READ_RESTARTS)
            return std::unexpected(std::move(made.error().failure));
    }
}

}  // namespace

std::expected<std::shared_ptr<BodySource>, FileBodyFailure> text_file_body(ReadableFile file, ReplyBudget& budget,
                                                                           PartThreads& threads, FileBodyHook* hook) {
    return file_body(std::move(file), BodyForm::Text, budget, threads, hook);
}

std::expected<std::shared_ptr<BodySource>, FileBodyFailure> base64_file_body(ReadableFile file, ReplyBudget& budget,
                                                                             PartThreads& threads,
                                                                             FileBodyHook* hook) {
    return file_body(std::move(file), BodyForm::Base64, budget, threads, hook);
}

}  // namespace vantrel
