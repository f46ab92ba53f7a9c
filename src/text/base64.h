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

std::string encode_base64url(std::string_view bytes);       // no padding
std::string encode_base64_standard(std::string_view bytes);  // with padding

}  // namespace vantrel
