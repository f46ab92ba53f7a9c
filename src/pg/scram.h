// The client side of SCRAM-SHA-256 (RFC 5802, RFC 7677) as PostgreSQL speaks it, without
// channel binding: the password never crosses the wire, and the server proves in its final
// message that it knows the password too. One object per authentication exchange; not shared
// between threads.
//
//   ScramClient scram(password, nonce);                 // nonce: random printable ASCII
//   send(scram.client_first());                          // "n,,n=,r=<nonce>"
//   auto final = scram.client_final(server_first);       // or an error text
//   auto ok = scram.verify_server_final(server_final);   // or an error text
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantrel {

// PostgreSQL's own servers use 4096; far more only makes a probe slow, so it is refused.
inline constexpr std::uint32_t SCRAM_MAX_ITERATIONS = 1'000'000;

class ScramClient {
public:
    // The password is used as given: PostgreSQL's SASLprep leaves printable ASCII unchanged,
    // and the passwords this program makes are such. The user name is left empty in the
    // messages, as PostgreSQL takes the start-up message's user; tests of the published
    // vectors give one.
    ScramClient(std::string password, std::string nonce, std::string user = {});

    std::string client_first() const;
    std::expected<std::string, std::string> client_final(std::string_view server_first);
    std::expected<void, std::string> verify_server_final(std::string_view server_final) const;

    // A client nonce from the system's random source; empty when that source fails.
    static std::string random_nonce();

private:
    std::string password_;
    std::string nonce_;
    std::string user_;
    std::string auth_message_;
    std::string expected_server_signature_;
};

}  // namespace vantrel
