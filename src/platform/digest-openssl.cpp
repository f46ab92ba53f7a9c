/*
 * SHA-256, HMAC-SHA-256 and PBKDF2 through OpenSSL's one-shot calls. Each call fills a string of
 * SHA256_BYTES zero bytes in place and returns it raw, or returns an empty string where OpenSSL
 * reports failure.
 */
#include "platform/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <climits>

namespace vantrel {

std::string sha256(std::string_view data) {
    std::string out(SHA256_BYTES, '\0');
    ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
             reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(SHA256_BYTES, '\0');
    unsigned int length = 0;
    // OpenSSL writes the MAC length into length; a null return, or any length other than 32 bytes,
    // yields an empty string.
    if (!::HMAC(::EVP_sha256(), key.data(), static_cast<int>(key.size()),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                reinterpret_cast<unsigned char*>(out.data()), &length) ||
        length != SHA256_BYTES)
        return {};
    return out;
}

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations) {
    // OpenSSL takes both lengths and the count as int, so values above INT_MAX are refused here
    // before the casts below could turn them negative. A count of 0 is refused too.
    if (iterations == 0 || iterations > INT_MAX || password.size() > INT_MAX || salt.size() > INT_MAX) return {};
    std::string out(SHA256_BYTES, '\0');
    if (::PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                            reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                            static_cast<int>(iterations), ::EVP_sha256(), static_cast<int>(out.size()),
                            reinterpret_cast<unsigned char*>(out.data())) != 1)
        return {};
    return out;
}

}  // namespace vantrel
