#include "auth/jwks.h"

#include "json/records.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/file_trust.h"
#include "platform/folders.h"
#include "platform/http_client.h"
#include "platform/stderr.h"
#include "program/hosted_service.h"
#include "text/white_space.h"
#include "text/base64.h"
#include "text/path_text.h"

namespace vantrel {

namespace {

// A key set holds a few keys; a larger file is not one.
constexpr std::uint64_t JWKS_FILE_MAX_BYTES = 65'536;

void report_bad_key(const std::string& source, const std::string& error) {
    write_stderr("[bridge] bad EC key in " + source + ": " + error + "\n");
}

// The keys of a key-set document; `source` names it in the line of a key that is skipped.
KeyList keys_of(const Jwks& document, const std::string& source) {
    KeyList keys;
    for (const auto& jwk : document.keys) {
        auto x = decode_base64url(jwk.x);
        if (!x) {
            report_bad_key(source, "Base64 error: " + x.error());
            continue;
        }
        auto y = decode_base64url(jwk.y);
        if (!y) {
            report_bad_key(source, "Base64 error: " + y.error());
            continue;
        }
        std::string point;
        point.reserve(1 + x->size() + y->size());
        point.push_back('\x04');
        point += *x;
        point += *y;
        keys.push_back(EcPublicKey::from_uncompressed_point(point));
    }
    return keys;
}

std::expected<std::string, std::string> read_own_small_file(const std::filesystem::path& path) {
    auto failed = [](std::string_view why) { return std::unexpected("jwks read failed: " + std::string(why)); };
    // The folders on the way are judged as the system walks them, from the root down: one that
    // another user may write (or a link of theirs) would let them put another of the user's files
    // at this name, a document that the web app wrote into a granted folder, say. The file is
    // then opened beneath the folder so judged.
    std::error_code no_folder;
    auto whole = std::filesystem::absolute(path, no_folder);
    if (no_folder) return failed(file_error_text(no_folder.value()));
    auto folder = trust_path(whole.parent_path(), TrustWanted{FileKind::Folder});
    if (!folder) return failed(path_text(folder.error().where) + " " + path_fault_text(folder.error()) +
                               ", on the way to it");
    const FilePlace place(folder->folder, path.filename());
    // Opened first, then checked: the file whose owner and mode are read is the one opened.
    auto file = open_own_regular(place);
    if (!file) return failed(file_error_text(file.error()));
    auto opened = file->status();
    if (!opened) return failed(file_error_text(opened.error()));
    auto trust = file_trust(place);
    if (!trust) return failed(file_error_text(trust.error()));
    if (trust->identity != opened->identity) return failed("it was replaced while it was read");
    if (trust->writer != OtherWriter::None) return failed("it " + std::string(other_writer_text(trust->writer)));
    if (opened->size > JWKS_FILE_MAX_BYTES) return failed(file_error_text(TOO_LARGE));

    std::string bytes(static_cast<std::size_t>(opened->size), '\0');
    auto read = file->read_at(0, bytes);
    if (!read) return failed(file_error_text(read.error()));
    bytes.resize(*read);
    return bytes;
}

}  // namespace

std::vector<std::string> jwks_urls() {
    std::vector<std::string> urls;
    if (auto list = env_text("BRIDGE_JWKS_URLS")) {
        std::string_view rest(*list);
        while (true) {
            auto comma = rest.find(',');
            auto piece = trim_white(rest.substr(0, comma));
            if (!piece.empty()) urls.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return urls;
    }
    if (auto single = env_text("BRIDGE_JWKS_URL")) urls.push_back(*single);
    else urls.emplace_back(HOSTED_JWKS_URL);
    return urls;
}

std::optional<std::filesystem::path> development_jwks_path(bool development) {
    if (!development) return std::nullopt;
    std::filesystem::path key;
    if (auto named = env_text(STANDIN_KEY_VARIABLE); named && !named->empty()) key = *named;
    else if (auto state = user_state_root()) key = *state / "vantrel-dev" / "standin-key.pem";
    else return std::nullopt;
    return key.replace_extension(".jwks.json");
}

std::expected<KeyList, std::string> read_jwks_file(const std::filesystem::path& path) {
    auto bytes = read_own_small_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto document = decode_jwks(*bytes);
    if (!document) return std::unexpected("jwks parse failed: " + document.error());
    return keys_of(*document, path.string());
}

std::expected<KeyList, std::string> fetch_jwks(const std::string& url, std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    request.max_redirects = 10;
    auto response = http_send(request);
    if (!response) {
        // A body that broke off after the head is a read failure, reported like a bad document.
        if (response.error().starts_with("error decoding response body")) return std::unexpected("jwks parse failed: " + response.error());
        return std::unexpected("jwks GET failed: " + response.error());
    }
    // The status is not looked at: any response whose body is a key set is used.
    auto document = decode_jwks(response->body);
    if (!document) return std::unexpected("jwks parse failed: error decoding response body: " + document.error());

    return keys_of(*document, url);
}

}  // namespace vantrel
