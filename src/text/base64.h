// Strict base64 decoding and encoding. The URL-safe alphabet without padding serves tokens,
// key coordinates and grant ids; the standard alphabet with canonical padding serves file
// contents. Both decoders share one core and its error texts:
//   "Invalid symbol {byte}, offset {index}.", "Invalid input length: {length}",
//   "Invalid last symbol {byte}, offset {index}.", "Invalid padding".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantrel {

// URL-safe alphabet, no pad characters accepted, no stray trailing bits.
std::expected<std::string, std::string> decode_base64url(std::string_view text);

// Standard alphabet, canonical padding required, zero spare bits, no white space.
std::expected<std::string, std::string> decode_base64_standard(std::string_view text);

// decode_base64_standard into the text's own bytes: the decoded bytes replace the first of them
// and their count is returned. On a failure the bytes before the fault's offset may have been
// overwritten. Large inputs take a vector path on processors that have one, with the same
// results and messages.
std::expected<std::size_t, std::string> decode_base64_standard_in_place(char* text, std::size_t size);

std::string encode_base64url(std::string_view bytes);       // no padding
std::string encode_base64_standard(std::string_view bytes);  // with padding

}  // namespace vantrel
