#include "local/redaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/corpora.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

struct Case {
    std::string line;
    bool secret;
};

void expect_all(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(looks_like_secret(c.line), c.secret) << "line: " << c.line;
}

TEST(LooksLikeSecret, KeyWordsInAnyAsciiCaseAnywhere) {
    expect_all({
        {"", false},
        {"the sidecar answered 200 on /health", false},
        {"TOKEN", true},
        {"Authorization: Bearer x", true},
        {"passwords rotated", true},
        {"the Secretary called", true},
        {"use APIKEY=1", true},
        {"api-key", true},
        {"passwd", true},
        // A wallet's recovery words.
        {"mnemonic: abandon ability able", true},
        {"Seed Phrase = abandon ability able", true},
        {"seed_phrase", true},
        // Only ASCII letters are folded: a Cyrillic "а" and the long s do not spell a key word.
        {"p\xD0\xB0ssword", false},
        {"\xC5\xBF" "ecret", false},
    });
}

TEST(LooksLikeSecret, LongRunsOfHexAndOfMixedBase64) {
    const std::string hex39(39, 'a'), hex40 = "0123456789abcdef0123456789ABCDEF01234567";
    expect_all({
        {"sha " + hex39, false},
        {"sha " + hex40, true},
        {"g" + hex40 + "g", true},
        {"commit=" + hex40 + ", done", true},
        // 40 bytes of lower-case letters and digits, not hexadecimal: no upper-case letter.
        {"qrstuvwxyz0123456789qrstuvwxyz0123456789", false},
        {"Qrstuvwxyz0123456789qrstuvwxyz0123456789", true},
        // Slashes cut it into pieces all shorter than 20 bytes: a path, not key material.
        {"Qrstuvwxyz/0123456789/qrstuvwxyz/0123456789", false},
        {"Qrstuvwxyz/0123456789qrstuvwxyz/0123456789", true},
        {"Qrstuvwxyz0123456789qrstuvwxyz012345678", false},  // 39 bytes
    });
}

TEST(LooksLikeSecret, SignedTokenShape) {
    expect_all({
        {"eyJ123456789.", false},
        {"eyJ1234567890.", true},
        {"xeyJ1234567890.rest", true},  // no word start needed
        {"eyJ1234567890", false},       // runs to the end of the line
        {"eyJ1234567890,", false},
        {"eyJ12345-_890.", true},
    });
}

TEST(LooksLikeSecret, KnownTokenFormsAtWordStarts) {
    struct Form {
        std::string prefix;
        std::size_t min_run;
        char filler;
    };
    const std::vector<Form> forms = {
        {"sk-", 16, 'a'},   {"ghp_", 8, 'a'},  {"gho_", 8, 'a'},  {"github_pat_", 8, 'a'},
        {"xoxb-", 8, 'a'},  {"xoxp-", 8, 'a'}, {"AKIA", 16, 'Q'},
    };
    for (const Form& f : forms) {
        const std::string token = f.prefix + std::string(f.min_run, f.filler);
        const std::string short_token = f.prefix + std::string(f.min_run - 1, f.filler);
        expect_all({
            {token, true},
            {short_token, false},
            {short_token + ".", false},
            {"key " + token, true},
            {"key:" + token, true},
            {"key=" + token, true},
            {"\"" + token + "\"", true},
            {"x" + token, false},
            {"7" + token, false},
            {"_" + token, false},
            {"-" + token, false},
        });
    }
    // The AKIA run takes upper-case letters and digits only.
    expect_all({{"AKIA" + std::string(15, 'Q') + "q", false}});
}

TEST(LooksLikeSecret, CredentialsInUrls) {
    expect_all({
        {"sidecar: starting with postgres://vantrel@127.0.0.1:5433/vantrel", false},
        {"db at postgres://app:hunter2@db.internal:5432/app", true},
        {"proxy http://user@example.org:8080/", false},       // the colon after "@" is the port
        {"get http://example.org/a:b@c", false},              // "@" in the path
        {"get 'http://example.org'a:b@c", false},             // an apostrophe ends the authority
        {"see http://example.org/ and https://u:p@b.example/", true},
        {"https://u:p@b.example", true},
    });
}

// The forms that came back through the broad rules: a value given to a name that says it is
// secret, in the spellings of configuration files, environments, headers and code.
TEST(LooksLikeSecret, ValuesOfNamesThatSayTheyAreSecret) {
    expect_all({
        {"pwd=hunter2", true},
        {"PWD = hunter2", true},
        {"pass: hunter2", true},
        {"Pass:hunter2", true},
        {"passphrase=correct horse", true},
        {"credentials: {user: a}", true},
        {"Cookie: session=4f1a2b", true},
        {"Set-Cookie: sid=4f1a2b; HttpOnly", true},
        {"session=4f1a2b", true},
        {"private_key = abc", true},
        {"privateKey: abc", true},
        {"X-Api-Key: abc", true},
        {"db_pass=x", true},
        {"dbPass: x", true},
        {"DBPass: x", true},
        {"mysqlpwd=x", true},
        {"--pass=x", true},
        {"\"pass\": \"x\"", true},
        {"\"pass\" : \"x\"", true},
        {"'pwd' => 'x'", true},
        {"GET /login?user=a&pwd=x HTTP/1.1", true},
        {"auth=x", true},
        {"pin: 1234", true},
        {"CARD_PIN=1234", true},
        {"cardPin: 1234", true},
        // A name that only holds one of the parts inside a longer word, or no value given to it.
        {"passenger: 3", false},
        {"keyboard: us", false},
        {"monkey=1", false},
        {"the pass rate is 3 of 3", false},
        {"pinned 3 packages, spinning up", false},
        {"pins: 3", false},
        {"pg: ready on 127.0.0.1:5433", false},
        {"at 12:30:45 the sidecar answered", false},
        {"DETAIL:  Key (run_id)=(r1) already exists.", false},
    });
}

TEST(LooksLikeSecret, AnythingButAPlainUserNameBeforeTheHost) {
    expect_all({
        // A token sent as the user name.
        {"clone https://Zm9vYmFyYmF6cXV4@github.com/acme/app.git", true},
        {"clone https://ab12cd34ef56gh78@github.com/acme/app.git", true},
        {"clone https://averyveryverylonguser1@github.com/a/b", true},
        {"clone https://u%40mail@github.com/a/b", true},
        // A password holding a slash ends the authority early; the "@" after it still counts.
        {"db at postgres://app:hun/ter2@db.internal:5432/app", true},
        {"https://u:a/b/c@host", true},
        // Plain user names, as before.
        {"ssh://git@github.com/acme/app.git", false},
        {"proxy http://deploy-2@example.org:8080/", false},
        {"sidecar: starting with postgres://vantrel@127.0.0.1:5433/vantrel", false},
    });
}

TEST(CarriesSecretOnward, OpenValuesAndContinuedLines) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"password=", true},
        {"password = \t", true},
        {"PASSWORD:", true},
        {"secret =>", true},
        {"pass:\r", true},
        {"\"password\": \"abc", true},   // an unclosed quote
        {"token='abc", true},
        {"Authorization: Bearer", true},  // a key word at the end
        {"export PGPASSWORD=abc \\", true},
        {"any line at all \\", true},   // a continued line, whatever it holds
        {"password=abc", false},
        {"password=\"abc\"", false},
        {"password=\"a\\\"b\"", false},  // an escaped quote inside a closed one
        {"total:", false},                // no secret to go on with
        {"", false},
    };
    for (const auto& [line, onward] : cases) EXPECT_EQ(carries_secret_onward(line), onward) << "line: " << line;
}

TEST(EraseSecretLines, LeavesOutTheRestOfASecretOnTheNextLine) {
    const std::vector<std::string> text = {
        "starting",
        "password=",
        "hunter2-on-its-own-line",
        "after",
        "export DB_URL=postgres://a:b@h/x \\",
        "  continued \\",
        "  and the end of it",
        "done",
        "password = \"first half",
        "second half\"",
        "plain line ending in a backslash \\",
        "its next line",
        "end",
    };
    std::vector<std::string_view> lines(text.begin(), text.end());
    erase_secret_lines(lines);
    EXPECT_EQ(lines, (std::vector<std::string_view>{"starting", "after", "done", "plain line ending in a backslash \\",
                                                    "end"}));
}

// Credential formats that the broad rules let through; each is taken from the published token
// formats of its service.
TEST(LooksLikeSecret, FurtherCredentialFormats) {
    expect_all({
        {"stripe sk_live_ReTllpYQYfIZu2Jnf2lAPFjD", true},
        {"stripe pk_live_j5krY8XTgIcDaHDb3YrsAfCl", false},  // publishable
        {"glpat-hellOworld380_testin", true},
        {"glpat-hellOWorld380 testin", false},
        {"GR1348941PREfix_helloworld380", true},
        {"AP6xxxxxxxxxx", true},
        {"testAP6withinsomeirrelevantstring", false},
        {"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", true},
        {"SG.ngeVfQFYQlKU0ufo8x5d1A..TwL2iGABf9DHoTf-09kqeF8tAmbihYzrnopKc-1s5cr", false},
        {"client QtT8Q~9C-_Ij~RouHVpD2Tuf3oHWGh.DQ3kcjbAn)", true},
        {"facebook 1308742762612587|rhoK1cbv0DOU_RTX_87O4MkX7AI", true},
        {"110201543:AAHdqTcvCH1vGWJxfSe1ofSAs0K5PALDsaw", true},
        {"bot110201543:AAHdqTcvCH1vGWJxfSe1ofSAs0K5PALDsaw", false},
        {"MTk4NjIyNDgzNDcxOTI1MjQ4.Cl2FMQ.ZnCjm1XVW7vRze4b7Cq4se7kKWs", true},
        {"343ea45721923ed956e2b38c31db76aa-us30", true},
        {"9276a43e2951aa46e2b1c33ED38357DB-us2", false},
        {"curl -u elastic:P@ssw0rd$1 https://localhost:9200", true},
        {"curl -u \":\" https://localhost:9200", false},
        {"git push -u origin main", false},
        {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
        {"https://hooks.slack.com/services/T000/B000/XXXX", true},
    });
}

// Passwords on the command lines of database and ssh clients, and Basic credentials without the
// header's name, beside ordinary lines that mention the same words without a secret.
TEST(LooksLikeSecret, CommandLinePasswordsAndBasicCredentials) {
    expect_all({
        {"running mysql -u root -phunter2 app", true},
        {"mysqldump -uroot -p'hunter2' app > dump.sql", true},
        {"/usr/bin/mariadb -h db -u app -pHunter2", true},
        {"sshpass -p hunter2 ssh deploy@build-host", true},
        {"sshpass -phunter2 scp a.txt build-host:", true},
        {"proxy sent Basic dXNlcjpodW50ZXIy", true},  // user:hunter2
        {"upstream answered basic YTpi", true},        // a:b
        {"mysql -u root -p app", false},               // "-p" alone: the client asks for it
        {"mysql: connected to 127.0.0.1:3306 as app", false},
        {"mkdir -p /var/lib/mysql", false},
        {"cp -pr /etc/mysql /backup", false},
        {"mysql --port 3306 -P 3307 app", false},
        {"sshpass not found, install it to use -p", false},
        {"Basic checks passed", false},
        {"basic auth is off for /health", false},
        {"Basic features like list and read", false},
        {"sidecar: running in basic mode", false},
    });
}

TEST(LooksLikeSecret, OnlyPublicIpv4AddressesCount) {
    expect_all({
        {"connect 133.133.133.133:8080 failed", true},
        {"dns 1.1.1.1", true},
        {"pg: ready on 127.0.0.1:5433", false},
        {"10.0.0.1 172.16.0.1 172.31.255.255 192.168.0.1 169.254.169.254 100.64.0.1 224.0.0.1", false},
        {"256.256.256.256", false},
        {"1.2.3", false},
        {"1.2.3.4.5.6", false},
        {"1.2.3.04", false},
        {"v1.2.3.4", false},
        {"address 8.8.4.4.", true},
    });
}

TEST(RedactSecretText, ReplacesAFlaggedValueWhole) {
    EXPECT_EQ(redact_secret_text("the sidecar exited with code 3"), "the sidecar exited with code 3");
    EXPECT_EQ(redact_secret_text("exit 1: bad password for user app"), REDACTED);
    // Any line of a text with line breaks is enough.
    EXPECT_EQ(redact_secret_text("first line\r\nPGPASSWORD=x\nlast"), REDACTED);
    EXPECT_EQ(redact_secret_text(""), "");

    nlohmann::json health = {
        {"db", {{"reason", "exited 6 times"}, {"detail", "token expired"}, {"port", 5433}}},
        {"incidents", {{{"reason", "https://u:p@host/"}}, "plain"}},
        {"token", "keys are kept"},
        {"gaveUp", true},
        {"lastExit", nullptr},
    };
    redact_secret_texts(health);
    EXPECT_EQ(health, (nlohmann::json{
                          {"db", {{"reason", "exited 6 times"}, {"detail", REDACTED}, {"port", 5433}}},
                          {"incidents", {{{"reason", REDACTED}}, "plain"}},
                          {"token", "keys are kept"},
                          {"gaveUp", true},
                          {"lastExit", nullptr},
                      }));
}

// ---- The published credential corpora ----

fs::path corpora() { return fs::path(VANTREL_CORPORA_DIR); }

nlohmann::json load_corpus(const fs::path& file) {
    return nlohmann::json::parse(testing::read_file(file), nullptr, /*allow_exceptions=*/false);
}

// Samples of the gitleaks extraction that hold no secret: the value was built in code that the
// extraction could not follow, or the line is one of several of a multi-line sample.
const std::set<std::string> GITLEAKS_FRAGMENTS = {
    "adobeClient := \"p8e-",
    "alibabaKey := \"LTAI",
    "\\\"pass\\\": \\\"",
    "Content-Type: application/json",
    "\"type\": \"service_account\"",
};

TEST(RedactionCorpus, EveryGitleaksTruePositiveIsFlagged) {
    const fs::path file = corpora() / "gitleaks" / "rule_samples.json";
    REQUIRE_CORPUS(file, "gitleaks samples");
    const nlohmann::json rules = load_corpus(file);
    ASSERT_TRUE(rules.is_array());

    int positives = 0, fragments = 0, negatives = 0, negatives_flagged = 0;
    for (const auto& rule : rules) {
        for (const auto& sample : rule.at("tps")) {
            const std::string line = sample.get<std::string>();
            if (GITLEAKS_FRAGMENTS.contains(line)) {
                ++fragments;
                continue;
            }
            ++positives;
            EXPECT_TRUE(looks_like_secret(line)) << rule.at("ruleId").get<std::string>() << ": " << line;
        }
        for (const auto& sample : rule.at("fps")) {
            ++negatives;
            if (looks_like_secret(sample.get<std::string>())) ++negatives_flagged;
        }
    }
    EXPECT_EQ(fragments, static_cast<int>(GITLEAKS_FRAGMENTS.size()));
    EXPECT_GT(positives, 80);
    // The test is broad on purpose: listed false positives are counted, not held against it.
    std::cout << "gitleaks: " << positives << " true positives flagged; " << negatives_flagged << " of "
              << negatives << " listed false positives flagged\n";
}

TEST(RedactionCorpus, EveryDetectSecretsPluginCaseThatShouldFlagIsFlagged) {
    const fs::path file = corpora() / "detect-secrets" / "plugin_cases.json";
    REQUIRE_CORPUS(file, "detect-secrets cases");
    const nlohmann::json cases = load_corpus(file);
    ASSERT_TRUE(cases.is_array());

    int positives = 0, negatives = 0, negatives_flagged = 0;
    for (const auto& c : cases) {
        const std::string line = c.at("line").get<std::string>();
        if (c.at("should_flag").get<bool>()) {
            ++positives;
            EXPECT_TRUE(looks_like_secret(line)) << c.at("plugin").get<std::string>() << ": " << line;
        } else {
            ++negatives;
            if (looks_like_secret(line)) ++negatives_flagged;
        }
    }
    EXPECT_GT(positives, 60);
    std::cout << "detect-secrets: " << positives << " cases flagged; " << negatives_flagged << " of " << negatives
              << " cases that should not flag are flagged\n";
}

// The lines of the detect-secrets sample files that hold a secret (by the file's own naming and
// comments), and the files that hold none.
TEST(RedactionCorpus, DetectSecretsSampleFiles) {
    const fs::path dir = corpora() / "detect-secrets" / "test_data";
    REQUIRE_CORPUS(dir, "detect-secrets test data");
    struct SecretLines {
        std::string file;
        std::vector<int> lines;  // 1-based
    };
    const std::vector<SecretLines> secrets = {
        {"each_secret.py", {2, 4, 5, 6, 8, 9}},
        {"files/file_with_secrets.py", {3, 4}},
        {"files/tmp/file_with_secrets.py", {3}},
        {"files/private_key", {1, 2, 3}},
        {"config.env", {1}},
        {"config.ini", {2, 10, 26, 32, 33}},
        {"config2.yaml", {2}},
        {"short_files/first_line.php", {1}},
    };
    for (const SecretLines& s : secrets) {
        const std::string text = testing::read_file(dir / s.file);
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1)
            lines.push_back(text.substr(start, feed - start));
        lines.push_back(text.substr(start));
        for (int n : s.lines) {
            ASSERT_LT(static_cast<std::size_t>(n - 1), lines.size()) << s.file;
            EXPECT_TRUE(looks_like_secret(lines[n - 1])) << s.file << ":" << n << ": " << lines[n - 1];
        }
    }
    int flagged = 0, total = 0;
    for (const char* name : {"files/file_with_no_secrets.py", "files/tmp/file_with_no_secrets.py"}) {
        const std::string text = testing::read_file(dir / name);
        std::size_t start = 0;
        for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1, ++total)
            flagged += looks_like_secret(std::string_view(text).substr(start, feed - start)) ? 1 : 0;
    }
    std::cout << "detect-secrets files without secrets: " << flagged << " of " << total << " lines flagged\n";
}

}  // namespace
}  // namespace vantrel
