// A request body's string member that may stay where it arrived (json/reader.h decodes it).
// Pure value type; one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel {

// A string member for texts of any size (file contents). Decoded from a read-only document it
// owns its text, as a std::string member would. Decoded with json::decode_in_place (as
// decode_body_in_place does), it is a span of the document itself: its escapes are resolved
// where the string stands (the text only ever shrinks), once the whole document has been
// decoded, so positions in error messages are those of the bytes as received. Its bytes may then
// be changed by the caller (decoding base64 over itself, say) and stay valid as long as the
// document. Use it in records, not in lists.
class BodyText {
public:
    BodyText() = default;
    explicit BodyText(std::string text) : owned_(std::move(text)) {}

    char* data() { return in_place_ ? in_place_ : owned_.data(); }
    const char* data() const { return in_place_ ? in_place_ : owned_.data(); }
    std::size_t size() const { return in_place_ ? size_ : owned_.size(); }
    std::string_view view() const { return {data(), size()}; }
    operator std::string_view() const { return view(); }
    friend bool operator==(const BodyText& a, std::string_view b) { return a.view() == b; }

    // The reader's steps: the text becomes the bytes [data, data + size) of a writable document,
    // then, once its escapes are resolved there, the first `size` of them.
    void refer_to(char* data, std::size_t size) {
        owned_.clear();
        in_place_ = data;
        size_ = size;
    }
    void shrink_to(std::size_t size) { size_ = size; }

private:
    std::string owned_;
    char* in_place_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vantrel
