// Strict base64 decoding and encoding. The URL-safe alphabet without padding serves tokens,
// key coordinates and grant ids; the standard alphabet with canonical padding serves file
// contents. Both decoders share one core and its error texts:
//   "Invalid symbol {byte}, offset {index}.", "Invalid input length: {length}",
//   "Invalid last symbol {byte}, offset {index}.", "Invalid padding".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "text/cpu_features.h"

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

// The length of the standard (padded) base64 text of `bytes` bytes.
constexpr std::uint64_t base64_standard_size(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }

// encode_base64_standard into `out`, which has room for base64_standard_size(bytes.size())
// characters; returns how many it wrote (the vector path with VectorUnit::Best, else the portable
// loop alone, which tests hold against it). Blocks of a multiple of three bytes encode to texts
// that put together give the text of the whole.
std::size_t encode_base64_standard_to(std::string_view bytes, char* out, VectorUnit unit = VectorUnit::Best);

}  // namespace vantrel
