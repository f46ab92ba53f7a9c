// Unit-test helper: fresh P-256 key pairs and ES256 tokens minted with them. Every test makes
// its own keys; nothing here is a fixed key. Not part of the product library.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#endif

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/digest.h"
#include "platform/ecdsa.h"
#include "text/base64.h"

namespace vantrel::testing_support {

// Compact JWS tokens over a key pair's sign(): written once for both key pairs below.
template <typename Key>
class JwsMinter {
public:
    // A compact JWS over the given header and payload JSON texts.
    std::string mint(std::string_view header_json, std::string_view payload_json) const {
        // The signing input is the base64url header, a dot and the base64url payload. The
        // signature covers exactly these characters, so a verifier must rebuild them from the
        // token's first two segments. The cast reaches the derived key pair's sign() without a
        // virtual call, so Key must derive from JwsMinter<Key>.
        std::string signing_input = encode_base64url(header_json) + "." + encode_base64url(payload_json);
        // The third segment is base64url of the 64-byte r || s. Without padding that is 86
        // characters: 21 whole groups give 84, and the last byte gives 2.
        return signing_input + "." + encode_base64url(static_cast<const Key&>(*this).sign(signing_input));
    }
    // The default header names ES256 and JWT. A test that needs another alg or typ passes its own
    // header to the two-argument form.
    std::string mint(std::string_view payload_json) const { return mint(R"({"alg":"ES256","typ":"JWT"})", payload_json); }
};

#ifdef _WIN32

// Windows: the key pair is made and used through BCrypt.
class TestKeyPair : public JwsMinter<TestKeyPair> {
public:
    TestKeyPair() {
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0)))
            throw std::runtime_error("EC provider unavailable");
        // The provider handle is owned as soon as it is open, so a throw below still closes it.
        // Members are destroyed in reverse order, so key_ goes before the provider it came from is
        // closed.
        algorithm_.reset(algorithm, [](BCRYPT_ALG_HANDLE h) { BCryptCloseAlgorithmProvider(h, 0); });
        BCRYPT_KEY_HANDLE key = nullptr;
        // A key must be finalized before it can be exported or used to sign.
        if (!BCRYPT_SUCCESS(BCryptGenerateKeyPair(algorithm, &key, 256, 0)) || !BCRYPT_SUCCESS(BCryptFinalizeKeyPair(key, 0)))
            throw std::runtime_error("EC key generation failed");
        key_.reset(key, [](BCRYPT_KEY_HANDLE h) { BCryptDestroyKey(h); });
        unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
        ULONG len = 0;
        // The blob has room for its header plus 32-byte x and y. Any other exported length throws,
        // which keeps the copy below in bounds.
        if (!BCRYPT_SUCCESS(BCryptExportKey(key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob, sizeof blob, &len, 0)) ||
            len != sizeof blob)
            throw std::runtime_error("EC public point unavailable");
        // The exported x || y follows the blob header. The 0x04 prefix makes the same 65-byte
        // uncompressed point that the OpenSSL branch reads, so point(), x_b64() and y_b64() agree
        // on both platforms.
        point_ = "\x04" + std::string(reinterpret_cast<const char*>(blob) + sizeof(BCRYPT_ECCKEY_BLOB), 64);
    }

    const std::string& point() const { return point_; }
    // x is bytes 1 to 32 and y is bytes 33 to 64, after the 0x04 prefix. Each encodes to 43
    // characters with no padding.
    std::string x_b64() const { return encode_base64url(point_.substr(1, 32)); }
    std::string y_b64() const { return encode_base64url(point_.substr(33, 32)); }
    EcPublicKey public_key() const { return EcPublicKey::from_uncompressed_point(point_); }

    // ES256 signature in the JOSE form r || s, which is BCrypt's own.
    std::string sign(std::string_view message) const {
        // BCryptSignHash signs a digest, not a message, so the SHA-256 digest is computed here
        // first.
        std::string hash = sha256(message);
        unsigned char raw[64];
        ULONG len = 0;
        // With no padding info the ECDSA signature comes back as r then s, 32 bytes each. Any
        // other length throws.
        if (!BCRYPT_SUCCESS(BCryptSignHash(key_.get(), nullptr, reinterpret_cast<PUCHAR>(hash.data()),
                                           static_cast<ULONG>(hash.size()), raw, sizeof raw, &len, 0)) ||
            len != sizeof raw)
            throw std::runtime_error("sign failed");
        return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
    }


private:
    std::shared_ptr<void> algorithm_;
    std::shared_ptr<void> key_;
    std::string point_;
};

#else

class TestKeyPair : public JwsMinter<TestKeyPair> {
public:
    TestKeyPair() : pkey_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
        if (!pkey_) throw std::runtime_error("EC key generation failed");
        unsigned char point[65];
        std::size_t len = 0;
        // Only a 65-byte uncompressed point passes. Any other length throws, so the fixed offsets
        // in x_b64() and y_b64() stay valid.
        if (!EVP_PKEY_get_octet_string_param(pkey_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) || len != 65)
            throw std::runtime_error("EC public point unavailable");
        point_.assign(reinterpret_cast<const char*>(point), len);
    }

    // The uncompressed point 0x04 || x || y.
    const std::string& point() const { return point_; }
    std::string x_b64() const { return encode_base64url(point_.substr(1, 32)); }
    std::string y_b64() const { return encode_base64url(point_.substr(33, 32)); }
    EcPublicKey public_key() const { return EcPublicKey::from_uncompressed_point(point_); }

    // ES256 signature in the JOSE form r || s.
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t der_len = 0;
        // This first call, with a null buffer, only reports the largest DER length. SHA-256 is
        // applied inside, unlike the Windows branch.
        if (EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey_.get(), nullptr) != 1 ||
            EVP_DigestSign(md.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
            throw std::runtime_error("sign failed");
        std::string der(der_len, '\0');
        // The second call writes the signature and sets der_len to its real length. This can be
        // shorter than the first figure, because DER drops the leading zero bytes of r and s.
        if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
            throw std::runtime_error("sign failed");
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)), ECDSA_SIG_free);
        unsigned char raw[64];
        // Left-padding to 32 bytes keeps a short r or s, such as one with 31 significant bytes, in
        // its fixed half. The result is 64 bytes, as on Windows.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32);
        return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
    }


private:
    // Shared, so copies of a key pair use the same key.
    std::shared_ptr<EVP_PKEY> pkey_;
    std::string point_;
};

#endif

// A payload of the shape the hosted service issues.
inline std::string claims_json(std::uint64_t exp, std::string_view extra = R"("aud":"vantrel-bridge")") {
    // exp is written as a plain decimal. With exp 100 and the default extra, the payload is
    // {"sub":"user-1","org_id":"org-1","project_id":"proj-1","exp":100,"aud":"vantrel-bridge"}.
    std::string json = R"({"sub":"user-1","org_id":"org-1","project_id":"proj-1","exp":)" + std::to_string(exp);
    // An empty extra adds no comma. Any other extra is inserted as it is, so it must already be
    // valid JSON member text.
    if (!extra.empty()) json.append(",").append(extra);
    return json + "}";
}

}  // namespace vantrel::testing_support
