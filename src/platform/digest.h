// Hashes and keyed hashes for the database's password authentication (SCRAM-SHA-256): SHA-256,
// HMAC-SHA-256 and PBKDF2 with HMAC-SHA-256. Results are raw bytes. Stateless; safe on any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

inline constexpr std::size_t SHA256_BYTES = 32;

std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
// The derived key of SHA256_BYTES bytes; empty when the back-end fails (for instance a count of 0).
std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations);

}  // namespace vantrel
