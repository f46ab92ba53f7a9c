// ECDSA P-256 / SHA-256 signature verification (ES256). One implementation per platform
// (OpenSSL on POSIX); keys are immutable after construction and safe to share across threads.
#pragma once

#include <memory>
#include <string_view>

namespace vantrel {

class EcPublicKey {
public:
    // Builds a key from the uncompressed point 0x04 || x || y. The bytes are not validated:
    // a point of the wrong size or off the curve yields a key with which nothing verifies.
    static EcPublicKey from_uncompressed_point(std::string_view point);

    // Verifies a raw r || s signature (64 bytes for P-256) over `message` hashed with SHA-256.
    bool verify(std::string_view message, std::string_view raw_signature) const;

    struct Impl;

private:
    std::shared_ptr<const Impl> impl_;
};

}  // namespace vantrel
