/*
 * The same three digests on Windows' BCrypt. Plain and keyed SHA-256 share one create, feed and
 * finish routine, and PBKDF2 derives through the keyed provider. Each result is SHA256_BYTES raw
 * bytes, or an empty string on any failure.
 */
#include "platform/digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>

namespace vantrel {

namespace {

// The providers are opened once and shared: BCrypt algorithm handles may be used from any thread.
BCRYPT_ALG_HANDLE provider(bool keyed) {
    // Each handle is opened on first use through the function-local static's one-time
    // initialisation. If opening fails, the handle stays null for the rest of the process and
    // digest returns empty for it.
    static const BCRYPT_ALG_HANDLE plain = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        return h;
    }();
    static const BCRYPT_ALG_HANDLE hmac = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
        return h;
    }();
    return keyed ? hmac : plain;
}

std::string digest(std::string_view key, std::string_view data, bool keyed) {
    BCRYPT_ALG_HANDLE algorithm = provider(keyed);
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::string out(SHA256_BYTES, '\0');
    // The && chain stops at the first failing step, so a failed create leaves hash null and skips
    // the data and finish calls. For the unkeyed provider the secret is passed as null with length
    // 0.
    bool ok = algorithm &&
              BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0,
                                              keyed ? reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())) : nullptr,
                                              keyed ? static_cast<ULONG>(key.size()) : 0, 0)) &&
              BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                            static_cast<ULONG>(data.size()), 0)) &&
              BCRYPT_SUCCESS(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), 0));
    // The hash object is released whatever the outcome, once it has been created.
    if (hash) BCryptDestroyHash(hash);
    return ok ? out : std::string();
}

}  // namespace

std::string sha256(std::string_view data) { return digest({}, data, false); }

std::string hmac_sha256(std::string_view key, std::string_view data) { return digest(key, data, true); }

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations) {
    // Both sizes are capped at INT_MAX before their ULONG casts; the 32-bit count widens into
    // BCrypt's 64-bit iteration parameter.
    if (iterations == 0 || password.size() > INT_MAX || salt.size() > INT_MAX) return {};
    std::string out(SHA256_BYTES, '\0');
    if (!BCRYPT_SUCCESS(BCryptDeriveKeyPBKDF2(
            provider(true), reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
            static_cast<ULONG>(password.size()), reinterpret_cast<PUCHAR>(const_cast<char*>(salt.data())),
            static_cast<ULONG>(salt.size()), iterations, reinterpret_cast<PUCHAR>(out.data()),
            static_cast<ULONG>(out.size()), 0)))
        return {};
    return out;
}

}  // namespace vantrel
