// Fuzzes request decoding: the first byte picks a body record, a query record, a key-set or
// token-payload document, the content-type test, or a bare value; the rest is the input. Besides
// the sanitizers' checks it holds the decoders to their contracts: every refusal has its
// status and a positioned text, and a bare value that the reader accepts whole is one that
// nlohmann::json accepts too, with the same content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/records.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool ends_with_position(const std::string& text) {
    const auto at = text.rfind(" at line ");
    return at != std::string::npos && text.find(" column ", at) != std::string::npos;
}

template <class R>
void body(std::string_view in) {
    auto decoded = vantrel::decode_body<R>(in);
    if (decoded) return;
    const vantrel::BodyRefusal& r = decoded.error();
    check(r.kind == vantrel::BodyRefusal::Kind::Malformed || r.kind == vantrel::BodyRefusal::Kind::WrongShape);
    check(r.status() == (r.kind == vantrel::BodyRefusal::Kind::Malformed ? 400u : 422u));
    check(ends_with_position(r.detail));
}

template <class R>
void query(std::string_view in) {
    auto decoded = vantrel::decode_query<R>(in);
    if (!decoded) check(decoded.error().status() == 400 && !decoded.error().detail.empty());
}

void bare_value(std::string_view in) {
    nlohmann::json ours;
    vantrel::json::Reader reader(in);
    if (!reader.read_any(ours)) {
        check(ends_with_position(reader.take_error().positioned()));
        return;
    }
    std::size_t end = reader.offset();
    while (end < in.size() && (in[end] == ' ' || in[end] == '\t' || in[end] == '\n' || in[end] == '\r')) ++end;
    if (end != in.size()) return;  // bytes after the value: the reader stops before them by design
    nlohmann::json theirs = nlohmann::json::parse(in, nullptr, false);
    check(!theirs.is_discarded());
    check(ours == theirs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 16) {
        case 0: body<vantrel::FsWrite>(in); break;
        case 1: body<vantrel::FsWriteB64>(in); break;
        case 2: body<vantrel::FsMove>(in); break;
        case 3: body<vantrel::CreateGrant>(in); break;
        case 4: body<vantrel::RevealBody>(in); break;
        case 5: body<vantrel::GitReq>(in); break;
        case 6: body<vantrel::LaunchBody>(in); break;
        case 7: body<vantrel::RestartReq>(in); break;
        case 8: body<vantrel::IncidentSent>(in); break;
        case 9: query<vantrel::FsQuery>(in); break;
        case 10: query<vantrel::TailQuery>(in); break;
        case 11: {
            auto jwks = vantrel::decode_jwks(in);
            if (!jwks) check(ends_with_position(jwks.error()));
            break;
        }
        case 12: {
            auto claims = vantrel::decode_claims(in);
            if (!claims) check(ends_with_position(claims.error()));
            break;
        }
        case 13: (void)vantrel::is_json_content_type(in); break;
        default: bare_value(in); break;
    }
    return 0;
}
