#include "platform/ecdsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>

namespace vantrel {

struct EcPublicKey::Impl {
    EVP_PKEY* pkey = nullptr;  // null: the point was unusable, nothing verifies
    ~Impl() { EVP_PKEY_free(pkey); }
};

namespace {

constexpr std::size_t COORDINATE_BYTES = 32;

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

EVP_PKEY* load_point(std::string_view point) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY* pkey = nullptr;
    // Decoding the point checks that it lies on the curve; a bad point fails here.
    if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
    return pkey;
}

// The JOSE form r || s becomes the DER SEQUENCE that OpenSSL verifies. Only the exact size is
// accepted; OpenSSL itself refuses r or s outside [1, n-1].
std::string raw_to_der(std::string_view raw) {
    if (raw.size() != 2 * COORDINATE_BYTES) return {};
    EcdsaSig sig(ECDSA_SIG_new());
    if (!sig) return {};
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), COORDINATE_BYTES, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + COORDINATE_BYTES, COORDINATE_BYTES, nullptr);
    if (!r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return {};
    std::string der(static_cast<std::size_t>(len), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_ECDSA_SIG(sig.get(), &out) != len) return {};
    return der;
}

}  // namespace

EcPublicKey EcPublicKey::from_uncompressed_point(std::string_view point) {
    auto impl = std::make_shared<Impl>();
    impl->pkey = load_point(point);
    if (!impl->pkey) ERR_clear_error();  // the refusal is the answer; leave no stale error behind
    EcPublicKey key;
    key.impl_ = std::move(impl);
    return key;
}

bool EcPublicKey::verify(std::string_view message, std::string_view raw_signature) const {
    if (!impl_ || !impl_->pkey) return false;
    std::string der = raw_to_der(raw_signature);
    if (der.empty()) return false;
    MdCtx md(EVP_MD_CTX_new());
    if (!md) return false;
    // EVP_PKEY is reference-counted and read-only here; concurrent verifications each use their
    // own digest context, which OpenSSL 3 supports on a shared key.
    if (EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, impl_->pkey, nullptr) != 1) return false;
    int rc = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size());
    if (rc != 1) ERR_clear_error();
    return rc == 1;
}

}  // namespace vantrel
