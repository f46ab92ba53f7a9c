#include "bridge/file_reply_body.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

// One open file read piece by piece, with a hash of each piece chained over a reading, and its
// status at the start to hold the end against.
class PieceReader {
public:
    PieceReader(ReadableFile file, FileStatus start)
        : file_(std::move(file)), start_(start),
          buffer_(CARRY_ROOM + static_cast<std::size_t>(std::min<std::uint64_t>(start.size, PIECE))) {}

    std::uint64_t size() const { return start_.size; }
    bool single_piece() const { return start_.size <= PIECE; }
    // Where a piece is read to; CARRY_ROOM bytes before it are the caller's.
    char* piece_start() { return buffer_.data() + CARRY_ROOM; }

    // The piece at `offset` (a multiple of PIECE below the size), its hash chained onto
    // `chain`. A file that has become shorter than it was is a changed file. Without `may_wait`,
    // WOULD_WAIT (and nothing chained) when the piece is not all in memory.
    std::expected<std::string_view, IoFailure> read(std::uint64_t offset, std::uint64_t& chain, bool may_wait = true) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, start_.size - offset));
        const std::span room(piece_start(), want);
        auto got = may_wait ? file_.read_at(offset, room) : file_.read_cached_at(offset, room);
        if (!got) return std::unexpected(io_failure(got.error()));
        if (*got != want) return std::unexpected(changed());
        chain = XXH3_64bits_withSeed(piece_start(), want, chain);
        return std::string_view(piece_start(), want);
    }

    // Whether the file's size and change times are still those of the start. Times alone can
    // miss a change made within their granularity (a tick of the kernel's coarse clock, or a
    // file system's seconds), which is what the chained hashes are for; they catch a change
    // made during a reading to a part that reading had already passed. Where the times move
    // only after the write (Windows), the size and the hashes alone decide.
    bool unchanged() const {
        auto now = file_.status();
        if (!now || now->size != start_.size) return false;
        return !write_times_move_with_writes() ||
               (now->modified == start_.modified && now->changed == start_.changed);
    }

    static IoFailure changed() { return IoFailure{0, std::string(FILE_CHANGED_WHILE_READ)}; }

private:
    ReadableFile file_;
    FileStatus start_;
    std::vector<char> buffer_;
};

std::expected<PieceReader, IoFailure> start_reading(ReadableFile file) {
    auto status = file.status();
    if (!status) return std::unexpected(io_failure(status.error()));
    return PieceReader(std::move(file), *status);
}

// A body of a fixed head, the file's content in some form, and a fixed tail. The content is
// made by the second reading, whose hash chain must come to the first's by the last piece: that
// piece, and with it the tail, is withheld when it does not.
class FileBody : public BodySource {
public:
    FileBody(PieceReader reader, std::uint64_t first_chain, std::string_view head, std::uint64_t content_size,
             std::string_view tail)
        : reader_(std::move(reader)), first_chain_(first_chain), head_(head), tail_(tail),
          size_(head.size() + content_size + tail.size()) {}

    std::uint64_t size() const override { return size_; }

    std::expected<std::size_t, std::string> fill(std::span<char> room, bool may_wait) override {
        std::size_t used = put(head_, head_done_, room);
        while (used < room.size()) {
            if (pending_.empty()) {
                if (offset_ == reader_.size()) break;
                auto piece = next_piece(may_wait);
                // The rest where waiting is allowed.
                if (!piece && piece.error().os_code == WOULD_WAIT) return used;
                if (!piece) return std::unexpected(piece.error().description());
                pending_ = *piece;
            }
            const std::size_t made = make_content(room.subspan(used));
            if (made == 0) break;  // the room cannot take the next unit whole
            used += made;
        }
        if (pending_.empty() && offset_ == reader_.size()) used += put(tail_, tail_done_, room.subspan(used));
        return used;
    }

protected:
    // Makes content from the front of pending_ into the room, taking what it used from
    // pending_; 0 when not even one unit fits.
    virtual std::size_t make_content(std::span<char> room) = 0;

    std::string_view pending_;  // of the piece read last, what is not made into content yet

private:
    // Copies what is left of a fixed text into the room; `done` counts what was copied before.
    static std::size_t put(std::string_view text, std::size_t& done, std::span<char> room) {
        const std::size_t n = std::min(text.size() - done, room.size());
        std::memcpy(room.data(), text.data() + done, n);
        done += n;
        return n;
    }

    std::expected<std::string_view, IoFailure> next_piece(bool may_wait) {
        const std::uint64_t offset = offset_;
        // A file of one piece was read whole once, and that piece is still in the buffer.
        if (reader_.single_piece()) {
            offset_ = reader_.size();
            return std::string_view(reader_.piece_start(), static_cast<std::size_t>(reader_.size()));
        }
        auto piece = reader_.read(offset, chain_, may_wait);
        if (!piece) return piece;
        offset_ += piece->size();
        if (offset_ == reader_.size() && (chain_ != first_chain_ || !reader_.unchanged()))
            return std::unexpected(PieceReader::changed());
        return piece;
    }

    PieceReader reader_;
    std::uint64_t first_chain_;
    std::uint64_t chain_ = 0;
    std::uint64_t offset_ = 0;  // of the next piece to read
    std::string_view head_, tail_;
    std::size_t head_done_ = 0, tail_done_ = 0;
    std::uint64_t size_;
};

class TextFileBody final : public FileBody {
public:
    using FileBody::FileBody;

private:
    std::size_t make_content(std::span<char> room) override {
        const auto step = escape_json_to(pending_, room.data(), room.size());
        pending_.remove_prefix(step.read);
        return step.written;
    }
};

class Base64FileBody final : public FileBody {
public:
    using FileBody::FileBody;

private:
    std::size_t make_content(std::span<char> room) override {
        // Whole groups of three bytes, but for the file's last bytes.
        std::size_t take = std::min(pending_.size(), room.size() / 4 * 3);
        if (take < pending_.size()) take -= take % 3;
        const std::size_t made = encode_base64_standard_to(pending_.substr(0, take), room.data());
        pending_.remove_prefix(take);
        return made;
    }
};

// The first reading of the text: whether it is UTF-8 and how long its escaped form is. A
// character cut between two pieces is carried to the front of the next.
std::expected<std::uint64_t, IoFailure> first_text_reading(PieceReader& reader, std::uint64_t& chain) {
    std::uint64_t escaped = 0;
    std::size_t carried = 0;
    for (std::uint64_t offset = 0; offset < reader.size(); offset += PIECE) {
        auto piece = reader.read(offset, chain);
        if (!piece) return std::unexpected(piece.error());
        const std::string_view text(piece->data() - carried, carried + piece->size());
        const bool last = offset + piece->size() == reader.size();
        const std::size_t whole = last ? text.size() : utf8_whole_prefix(text);
        if (!is_valid_utf8(text.substr(0, whole))) return std::unexpected(IoFailure{0, std::string(NOT_UTF8)});
        escaped += json_string_size(text.substr(0, whole));
        carried = text.size() - whole;
        std::memmove(reader.piece_start() - carried, text.data() + whole, carried);
    }
    return escaped;
}

// The first reading of bytes for base64: their hashes alone. A file of one piece needs none:
// it is read once, and that piece is what the reply is made from.
std::expected<void, IoFailure> first_bytes_reading(PieceReader& reader, std::uint64_t& chain) {
    for (std::uint64_t offset = 0; offset < reader.size(); offset += PIECE) {
        auto piece = reader.read(offset, chain);
        if (!piece) return std::unexpected(piece.error());
    }
    return {};
}

}  // namespace

std::expected<std::shared_ptr<BodySource>, IoFailure> text_file_body(ReadableFile file, FileBodySeam seam) {
    auto reader = start_reading(std::move(file));
    if (!reader) return std::unexpected(reader.error());
    std::uint64_t chain = 0;
    auto escaped = first_text_reading(*reader, chain);
    if (!escaped) return std::unexpected(escaped.error());
    if (!reader->unchanged()) return std::unexpected(PieceReader::changed());
    if (seam.between_readings) seam.between_readings();
    return std::make_shared<TextFileBody>(std::move(*reader), chain, "{\"content\":\"", *escaped,
                                          "\",\"mirror_guard\":true}");
}

std::expected<std::shared_ptr<BodySource>, IoFailure> base64_file_body(ReadableFile file, FileBodySeam seam) {
    auto reader = start_reading(std::move(file));
    if (!reader) return std::unexpected(reader.error());
    std::uint64_t chain = 0;
    if (reader->single_piece()) {
        if (auto piece = reader->read(0, chain); !piece) return std::unexpected(piece.error());
    } else {
        if (auto first = first_bytes_reading(*reader, chain); !first) return std::unexpected(first.error());
        if (!reader->unchanged()) return std::unexpected(PieceReader::changed());
    }
    if (seam.between_readings) seam.between_readings();
    const std::uint64_t size = reader->size();
    return std::make_shared<Base64FileBody>(std::move(*reader), chain, "{\"b64\":\"", base64_standard_size(size),
                                            "\"}");
}

}  // namespace vantrel
