#include "platform/ecdsa.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/digest.h"

namespace vantrel {

struct EcPublicKey::Impl {
    BCRYPT_KEY_HANDLE key = nullptr;  // null: the point was unusable, nothing verifies
    ~Impl() {
        if (key) BCryptDestroyKey(key);
    }
};

namespace {

constexpr std::size_t COORDINATE_BYTES = 32;

// The group order n of P-256, big-endian: r and s must lie in [1, n-1].
constexpr unsigned char ORDER[COORDINATE_BYTES] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

bool in_range(const unsigned char* v) {
    bool zero = true;
    for (std::size_t i = 0; i < COORDINATE_BYTES; ++i) zero = zero && v[i] == 0;
    if (zero) return false;
    for (std::size_t i = 0; i < COORDINATE_BYTES; ++i)
        if (v[i] != ORDER[i]) return v[i] < ORDER[i];
    return false;
}

BCRYPT_ALG_HANDLE p256() {
    static const BCRYPT_ALG_HANDLE h = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        BCryptOpenAlgorithmProvider(&opened, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
        return opened;
    }();
    return h;
}

BCRYPT_KEY_HANDLE load_point(std::string_view point) {
    if (point.size() != 1 + 2 * COORDINATE_BYTES || point[0] != 0x04) return nullptr;
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 2 * COORDINATE_BYTES);
    auto* header = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
    header->dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    header->cbKey = COORDINATE_BYTES;
    std::memcpy(blob.data() + sizeof(BCRYPT_ECCKEY_BLOB), point.data() + 1, 2 * COORDINATE_BYTES);
    BCRYPT_KEY_HANDLE key = nullptr;
    // The import checks that the point lies on the curve; a bad point fails here.
    if (!p256() || !BCRYPT_SUCCESS(BCryptImportKeyPair(p256(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                                                      static_cast<ULONG>(blob.size()), 0)))
        return nullptr;
    return key;
}

}  // namespace

EcPublicKey EcPublicKey::from_uncompressed_point(std::string_view point) {
    auto impl = std::make_shared<Impl>();
    impl->key = load_point(point);
    EcPublicKey key;
    key.impl_ = std::move(impl);
    return key;
}

// BCrypt takes r || s as it stands; the range of r and s is checked here so that no provider's
// leniency lets a value outside [1, n-1] through.
bool EcPublicKey::verify(std::string_view message, std::string_view raw_signature) const {
    if (!impl_ || !impl_->key || raw_signature.size() != 2 * COORDINATE_BYTES) return false;
    const auto* raw = reinterpret_cast<const unsigned char*>(raw_signature.data());
    if (!in_range(raw) || !in_range(raw + COORDINATE_BYTES)) return false;
    std::string hash = sha256(message);
    if (hash.size() != SHA256_BYTES) return false;
    return BCRYPT_SUCCESS(BCryptVerifySignature(impl_->key, nullptr, reinterpret_cast<PUCHAR>(hash.data()),
                                                static_cast<ULONG>(hash.size()),
                                                const_cast<PUCHAR>(raw), static_cast<ULONG>(raw_signature.size()), 0));
}

}  // namespace vantrel
