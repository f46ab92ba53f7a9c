/*
 * Implements the client half of a SCRAM-SHA-256 exchange over text messages, deriving keys with
 * the platform's PBKDF2, HMAC and SHA-256 helpers. client_first sends the bare user and nonce.
 * client_final parses the server's challenge, checks its nonce, salt and iteration count, derives
 * the proof, and stores the auth message and the server signature it expects. verify_server_final
 * then compares the server's signature with that stored value, so the calls must come in that
 * order.
 */
#include "pg/scram.h"

#include <charconv>
#include <optional>

#include "text/base64.h"
#include "platform/digest.h"
#include "platform/random.h"

namespace vantrel {

namespace {

// Shared by client_first and client_final so the auth message repeats exactly the bytes first
// sent.
std::string client_first_bare(std::string_view user, std::string_view nonce) {
    return "n=" + std::string(user) + ",r=" + std::string(nonce);
}

// The value of the attribute `name` ("r", "s", "i", ...) in a comma-separated SCRAM message.
std::optional<std::string_view> attribute(std::string_view message, char name) {
    // Scans items left to right and returns the first match, so a duplicated attribute yields its
    // first value; an item such as "r" without '=' never matches.
    while (!message.empty()) {
        auto comma = message.find(',');
        auto item = message.substr(0, comma);
        if (item.size() >= 2 && item[0] == name && item[1] == '=') return item.substr(2);
        if (comma == std::string_view::npos) break;
        message.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

// Combines bytes only up to the shorter length; here both inputs are 32-byte SHA-256 outputs, so
// every byte is combined.
std::string xor_bytes(std::string a, std::string_view b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
    return a;
}

}  // namespace

ScramClient::ScramClient(std::string password, std::string nonce, std::string user)
    : password_(std::move(password)), nonce_(std::move(nonce)), user_(std::move(user)) {}

std::string ScramClient::client_first() const { return "n,," + client_first_bare(user_, nonce_); }

std::expected<std::string, std::string> ScramClient::client_final(std::string_view server_first) {
    auto server_nonce = attribute(server_first, 'r');
    auto salt_text = attribute(server_first, 's');
    auto iterations_text = attribute(server_first, 'i');
    // The message must open with the nonce and carry all three attributes; otherwise it is
    // rejected as malformed before any other check.
    if (!server_first.starts_with("r=") || !server_nonce || !salt_text || !iterations_text)
        return std::unexpected("malformed SCRAM server-first-message");
    // The server nonce must strictly extend ours: with ours "abc", "abcXYZ" passes, while "abc"
    // alone or "xyzabc" is refused.
    if (server_nonce->size() <= nonce_.size() || !server_nonce->starts_with(nonce_))
        return std::unexpected("the server's SCRAM nonce does not extend ours");
    auto salt = decode_base64_standard(*salt_text);
    if (!salt || salt->empty()) return std::unexpected("malformed SCRAM salt");
    std::uint32_t iterations = 0;
    auto [end, ec] = std::from_chars(iterations_text->data(), iterations_text->data() + iterations_text->size(),
                                     iterations);
    // from_chars rejects a sign or leading text, the end check rejects trailing characters such as
    // "12x", and zero is refused; a value over 32 bits fails with an error code.
    if (ec != std::errc() || end != iterations_text->data() + iterations_text->size() || iterations == 0)
        return std::unexpected("malformed SCRAM iteration count");
    // The cap keeps the key derivation bounded; 1000001 is refused, with both numbers in the text.
    if (iterations > SCRAM_MAX_ITERATIONS)
        return std::unexpected("SCRAM iteration count " + std::to_string(iterations) + " is above " +
                               std::to_string(SCRAM_MAX_ITERATIONS));

    // An empty result is how the derivation reports failure, since a real key is 32 bytes.
    const std::string salted = pbkdf2_hmac_sha256(password_, *salt, iterations);
    if (salted.empty()) return std::unexpected("SCRAM key derivation failed");
    const std::string client_key = hmac_sha256(salted, "Client Key");
    const std::string stored_key = sha256(client_key);
    // "biws" is the base64 form of the channel-binding header "n,,".
    const std::string without_proof = "c=biws,r=" + std::string(*server_nonce);
    // Joins the bare client-first message, the whole server-first message and the final message
    // without its proof; the server signature below is computed over the same text.
    auth_message_ = client_first_bare(user_, nonce_) + "," + std::string(server_first) + "," + without_proof;
    const std::string proof = xor_bytes(client_key, hmac_sha256(stored_key, auth_message_));
    // Computed now so verify_server_final needs no key material; while it is still empty,
    // client_final has not succeeded.
    expected_server_signature_ = hmac_sha256(hmac_sha256(salted, "Server Key"), auth_message_);
    return without_proof + ",p=" + encode_base64_standard(proof);
}

std::expected<void, std::string> ScramClient::verify_server_final(std::string_view server_final) const {
    if (expected_server_signature_.empty()) return std::unexpected("SCRAM server-final-message before our proof");
    // An "e=" attribute is checked before "v=", so a server error is reported with its text even
    // if a signature is also present.
    if (auto error = attribute(server_final, 'e')) return std::unexpected("SCRAM error from the server: " + std::string(*error));
    auto signature_text = attribute(server_final, 'v');
    if (!signature_text) return std::unexpected("malformed SCRAM server-final-message");
    auto signature = decode_base64_standard(*signature_text);
    // A signature that does not decode as base64 is treated the same as a wrong one.
    if (!signature || *signature != expected_server_signature_)
        return std::unexpected("the server's SCRAM signature does not match: it does not know the password");
    return {};
}

std::string ScramClient::random_nonce() {
    unsigned char bytes[18];
    // Callers must check for the empty result before building a client with it.
    if (!os_random_bytes(bytes, sizeof bytes)) return {};
    // Base64 of 18 bytes: 24 printable characters, none of them a comma.
    return encode_base64_standard(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace vantrel
