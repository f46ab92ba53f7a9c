// The parts of a token that only verification reads: the header's algorithm and the payload's
// audience. Pure functions of the decoded JSON bytes; safe on any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantrel {

// The names a JWS header's "alg" may carry; anything else fails the header's decoding.
inline constexpr std::string_view JWS_ALGORITHMS[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                      "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

// The header's "alg", one of JWS_ALGORITHMS, or the JSON reader's error "{message} at line L column C".
std::expected<std::string, std::string> decode_jwt_header_alg(std::string_view header_json);

// Whether the payload's "aud" admits `audience`: a string equal to it, or an array of strings
// holding it. A payload without "aud", or with an "aud" of another shape, admits every audience.
// The error is the JSON reader's, for a payload whose audience member cannot be read.
std::expected<bool, std::string> payload_audience_matches(std::string_view payload_json, std::string_view audience);

}  // namespace vantrel
