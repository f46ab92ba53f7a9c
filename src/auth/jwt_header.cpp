#include "auth/jwt_header.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.h"

namespace vantrel {

namespace {

struct JwsAlgorithm {
    std::string name;
};

// The JOSE header members with their types; a member of the wrong type spoils the header as it
// would for any JWT library. "jwk" is taken as any value: it is never used here.
struct JwtHeader {
    std::optional<std::string> typ;
    JwsAlgorithm alg;
    std::optional<std::string> cty;
    std::optional<std::string> jku;
    std::optional<nlohmann::json> jwk;
    std::optional<std::string> kid;
    std::optional<std::string> x5u;
    std::optional<std::vector<std::string>> x5c;
    std::optional<std::string> x5t;
    std::optional<std::string> x5t_s256;
};

// Only "aud" is read from the payload here; the rest is the Claims record's business.
struct AudienceMember {
    std::optional<nlohmann::json> aud;
};

std::string expected_algorithms() {
    std::string text;
    for (auto name : JWS_ALGORITHMS) {
        if (!text.empty()) text += ", ";
        text.append("`").append(name).append("`");
    }
    return text;
}

}  // namespace

namespace json {
template <>
struct Codec<JwsAlgorithm> {
    static bool read(Reader& reader, JwsAlgorithm& out) {
        if (!reader.read_string(out.name)) return false;
        if (std::find(std::begin(JWS_ALGORITHMS), std::end(JWS_ALGORITHMS), out.name) != std::end(JWS_ALGORITHMS)) return true;
        return reader.reject_value("unknown variant `" + out.name + "`, expected one of " + expected_algorithms());
    }
};
}  // namespace json

namespace {

using json::field;
using json::Presence;

const json::Record<JwtHeader> header_record{"Header",
                                            {
                                                field<&JwtHeader::typ>("typ", Presence::Optional),
                                                field<&JwtHeader::alg>("alg"),
                                                field<&JwtHeader::cty>("cty", Presence::Optional),
                                                field<&JwtHeader::jku>("jku", Presence::Optional),
                                                field<&JwtHeader::jwk>("jwk", Presence::Optional),
                                                field<&JwtHeader::kid>("kid", Presence::Optional),
                                                field<&JwtHeader::x5u>("x5u", Presence::Optional),
                                                field<&JwtHeader::x5c>("x5c", Presence::Optional),
                                                field<&JwtHeader::x5t>("x5t", Presence::Optional),
                                                field<&JwtHeader::x5t_s256>("x5t#S256", Presence::Optional),
                                            }};

const json::Record<AudienceMember> audience_record{"Audience",
                                                   {field<&AudienceMember::aud>("aud", Presence::Defaulted)}};

}  // namespace

std::expected<std::string, std::string> decode_jwt_header_alg(std::string_view header_json) {
    auto header = json::decode(header_record, header_json);
    if (!header) return std::unexpected(header.error().positioned());
    return std::move(header->alg.name);
}

std::expected<bool, std::string> payload_audience_matches(std::string_view payload_json, std::string_view audience) {
    // A payload in the array form holds its claims by position and has no audience member.
    auto first = payload_json.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || payload_json[first] != '{') return true;
    auto member = json::decode(audience_record, payload_json);
    if (!member) return std::unexpected(member.error().positioned());
    if (!member->aud) return true;
    const nlohmann::json& aud = *member->aud;
    if (aud.is_string()) return aud.get_ref<const std::string&>() == audience;
    if (!aud.is_array()) return true;
    bool named = false;
    for (const auto& element : aud) {
        if (!element.is_string()) return true;  // not a list of audiences: another shape, not checked
        named = named || element.get_ref<const std::string&>() == audience;
    }
    return named;
}

}  // namespace vantrel
