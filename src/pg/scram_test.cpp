/*
 * Tests the SCRAM client against a published exchange, against challenges it must refuse, and
 * tests its nonce generator. The first test drives client_first, client_final and
 * verify_server_final in order on one object, as the exchange requires. Each refusal case uses a
 * fresh object, so no state carries over between cases.
 */
#include "pg/scram.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// The exchange published in RFC 7677, section 3.
constexpr const char* NONCE = "rOprNGfwEbeRWgbNEkqO";
constexpr const char* SERVER_FIRST = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";

TEST(Scram, ReproducesThePublishedExchange) {
    // The user is given here so client_first carries it, unlike the empty user used toward
    // PostgreSQL.
    ScramClient scram("pencil", NONCE, "user");
    EXPECT_EQ(scram.client_first(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
    auto final = scram.client_final(SERVER_FIRST);
    ASSERT_TRUE(final) << final.error();
    EXPECT_EQ(*final,
              "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
    // verify_server_final is const, so one object checks a correct, a forged and an error final
    // message in turn.
    EXPECT_TRUE(scram.verify_server_final("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
    // Only the first character of the signature differs, which is enough for the check to fail.
    auto forged = scram.verify_server_final("v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
    EXPECT_EQ(forged.error(), "the server's SCRAM signature does not match: it does not know the password");
    EXPECT_EQ(scram.verify_server_final("e=invalid-proof").error(), "SCRAM error from the server: invalid-proof");
}

TEST(Scram, LeavesTheUserEmptyForPostgres) {
    EXPECT_EQ(ScramClient("pw", "abc").client_first(), "n,,n=,r=abc");
}

TEST(Scram, RefusesChallengesItCannotTrust) {
    struct Case {
        std::string server_first;
        std::string error;
    };
    const std::string salt = "s=W22ZaJ0SNY7soEsUEjb6gQ==";
    // Each case targets one check in client_final: a foreign nonce, a nonce equal to ours, a count
    // just above the cap, a zero count, a count with trailing text, an undecodable salt, a missing
    // salt and an empty message.
    std::vector<Case> cases = {
        {"r=someoneelse," + salt + ",i=4096", "the server's SCRAM nonce does not extend ours"},
        {"r=rOprNGfwEbeRWgbNEkqO," + salt + ",i=4096", "the server's SCRAM nonce does not extend ours"},
        {"r=rOprNGfwEbeRWgbNEkqOxyz," + salt + ",i=1000001", "SCRAM iteration count 1000001 is above 1000000"},
        {"r=rOprNGfwEbeRWgbNEkqOxyz," + salt + ",i=0", "malformed SCRAM iteration count"},
        {"r=rOprNGfwEbeRWgbNEkqOxyz," + salt + ",i=12x", "malformed SCRAM iteration count"},
        {"r=rOprNGfwEbeRWgbNEkqOxyz,s=!!,i=4096", "malformed SCRAM salt"},
        {"r=rOprNGfwEbeRWgbNEkqOxyz,i=4096", "malformed SCRAM server-first-message"},
        {"", "malformed SCRAM server-first-message"},
    };
    for (const auto& c : cases) {
        ScramClient scram("pencil", NONCE);
        auto final = scram.client_final(c.server_first);
        ASSERT_FALSE(final) << c.server_first;
        EXPECT_EQ(final.error(), c.error) << c.server_first;
    }
    // No client_final has run, so the stored signature is empty and even the correct value is
    // refused.
    ScramClient early("pencil", NONCE);
    EXPECT_FALSE(early.verify_server_final("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
}

TEST(Scram, RandomNoncesArePrintableAndFresh) {
    auto a = ScramClient::random_nonce(), b = ScramClient::random_nonce();
    // 18 random bytes encode to exactly 24 base64 characters, with no padding.
    EXPECT_EQ(a.size(), 24u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find(','), std::string::npos);
}

}  // namespace
}  // namespace vantrel
