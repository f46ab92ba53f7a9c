/*
 * Creates, extends, reads, marks and lists incident reports, each stored as a JSON file in the
 * incident folder. save_incident takes its id from the clock's basic stamp and publishes without
 * replacing an existing file. append_incident_followup loads a report through incident_path and
 * load_report, then writes it back whole. mark_incident_sent writes only the marker and then
 * returns read_incident's view. read_incident lays path, sent and sentInfo from the marker over
 * the loaded object. list_incidents picks file names, calls read_incident for each and keeps six
 * keys. Both writers of reports go through encode_report, so the layout stays the same after an
 * append.
 */
#include "incident/incident_report.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>

#include "incident/incident_files.h"
#include "json/reader.h"
#include "log/bridge_log.h"
#include "platform/clock.h"
#include "platform/file_publish.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/system_name.h"
#include "text/path_text.h"
#include "text/text_forms.h"
#include "text/utc_time.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Written as "schema" only by save_incident; an append keeps whatever value the loaded file holds.
constexpr std::uint32_t SCHEMA = 1;
constexpr std::string_view BRIDGE_VERSION = VANTREL_VERSION;

// An absent text becomes JSON null rather than a missing key, so a saved report always has
// lastExit and versions.sidecar, e.g. "lastExit": null.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Two blanks per level, keys in byte order (the JSON value's own order), UTF-8 as it stands;
// a text that is not UTF-8 gets U+FFFD in place of its bad bytes rather than failing the report.
std::expected<std::string, std::string> encode_report(const Json& report) {
    // Any Json::exception becomes the error text itself, which save_incident and
    // append_incident_followup return unchanged.
    try {
        return report.dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// code is the error number from publish_file; file_error_text turns it into readable text.
std::string cannot_write(const fs::path& path, int code) {
    return "cannot write " + path_text(path) + ": " + file_error_text(code);
}

// The report file parsed: an object (null counts as an empty one), or why not, as an "incident
// {id}: ..." text that callers pass on as it stands.
std::expected<Json, std::string> load_report(std::string_view id, const fs::path& path) {
    auto text = read_regular_file(path);
    if (!text) {
        return std::unexpected("incident " + std::string(id) + ": cannot read " + path_text(path) + ": " +
                               file_error_text(text.error()));
    }
    auto value = json::decode_document(*text);
    if (!value) return std::unexpected("incident " + std::string(id) + ": bad JSON: " + value.error().positioned());
    // So a file that holds only null reads as an empty report, and an append turns it into an
    // object whose only key is followUps.
    if (value->is_null()) return Json::object();
    if (!value->is_object()) return std::unexpected("incident " + std::string(id) + ": the report is not a JSON object");
    return std::move(*value);
}

std::expected<void, std::string> rewrite_report(const fs::path& path, const Json& report) {
    auto bytes = encode_report(report);
    if (!bytes) return std::unexpected(bytes.error());
    // Replace, unlike save_incident's KeepExisting, because the report already exists and is meant
    // to be overwritten whole.
    if (auto written = publish_file(path, *bytes, Publish::Replace); !written)
        return std::unexpected(cannot_write(path, written.error()));
    return {};
}

// Anything at the name, a dangling link included; a name that cannot be looked at counts too.
bool exists_at(const fs::path& path) {
    // link_status looks at the name itself, so a dangling link still counts as present.
    auto status = system_file_system().link_status(path);
    // Only a not-found or not-a-folder error counts as absent. Any other error counts as present,
    // so save_incident moves on to the next counter and mark_incident_sent goes ahead.
    return status || (!is_not_found_error(status.error()) && !is_not_a_folder_error(status.error()));
}

// A number keeps its JSON text; a text that is not empty stands for itself.
std::optional<std::string> remote_id_text(const Json& remote_id) {
    // dump keeps the JSON number text, e.g. 42 gives "42" and 1.5 gives "1.5". Null, booleans,
    // objects, arrays and "" give nullopt.
    if (remote_id.is_number()) return remote_id.dump();
    if (remote_id.is_string() && !remote_id.get_ref<const std::string&>().empty())
        return remote_id.get<std::string>();
    return std::nullopt;
}

// A missing key yields null, so every summary carries all six keys.
Json copy_or_null(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() ? *it : Json(nullptr);
}

}  // namespace

std::int64_t system_unix_seconds() {
    using namespace std::chrono;
    // floor rounds toward negative infinity, so an instant half a second before the epoch gives
    // -1, not 0.
    return floor<seconds>(wall_clock_now()).time_since_epoch().count();
}

std::expected<SavedIncident, std::string> save_incident(std::string_view component, std::string_view reason,
                                                        const std::optional<std::string>& last_exit,
                                                        std::uint32_t restarts, const Json& health,
                                                        const std::optional<std::string>& sidecar_version,
                                                        const IncidentLogTails& logs, const UnixClock& clock) {
    auto folder = incident_folder();
    // The folder is created before the clock is read. A failure here returns before any report is
    // built or any id is chosen.
    if (!folder) return std::unexpected(std::string(NO_INCIDENT_FOLDER));
    if (auto made = system_file_system().create_folders(*folder); !made)
        return std::unexpected("cannot create " + path_text(*folder) + ": " + os_error_text(made.error()));

    // The clock is read once, so createdAt and the id's stamp always come from the same second.
    const std::int64_t now = clock();
    const std::string stamp = basic_stamp(now);
    Json report = {
        {"schema", SCHEMA},
        {"createdAt", extended_time(now)},
        {"component", component},
        {"reason", reason},
        {"lastExit", optional_text(last_exit)},
        {"restarts", restarts},
        {"versions", {{"bridge", BRIDGE_VERSION}, {"sidecar", optional_text(sidecar_version)}}},
        {"os", os_and_architecture()},
        {"health", health},
        {"logs", {{"bridge", logs.bridge}, {"sidecar", logs.sidecar}, {"pg", logs.pg}}},
    };

    // Counter 0 gives the bare stamp, 1 gives stamp + "-1", and so on. If stamp and stamp-1 exist,
    // the loop writes stamp-2. The loop ends only on a successful write or an error other than an
    // existing file.
    for (std::uint64_t counter = 0;; ++counter) {
        const std::string id = counter == 0 ? stamp : stamp + "-" + std::to_string(counter);
        const fs::path path = *folder / (id + ".json");
        // This cheap check skips names already taken. The KeepExisting publish below still guards
        // against a file appearing after the check.
        if (exists_at(path)) continue;
        // The id is set and the report re-encoded on each attempt, so the stored "id" always
        // matches the file name actually written.
        report["id"] = id;
        auto bytes = encode_report(report);
        if (!bytes) return std::unexpected(bytes.error());
        auto written = publish_file(path, *bytes, Publish::KeepExisting);
        if (!written && is_exists_error(written.error())) continue;  // a report of that name appeared meanwhile
        if (!written) return std::unexpected(cannot_write(path, written.error()));
        bridge_log("incident: report written to " + path_text(path));
        return SavedIncident{id, path};
    }
}

std::expected<void, std::string> append_incident_followup(std::string_view id, std::string_view component,
                                                          std::string_view reason,
                                                          const std::optional<std::string>& last_exit,
                                                          std::uint32_t restarts, const UnixClock& clock) {
    // The id is checked before any file is read, so an invalid id touches nothing.
    auto paths = incident_path(id);
    if (!paths) return std::unexpected(paths.error());
    auto report = load_report(id, paths->report);
    if (!report) return std::unexpected(report.error());

    Json followup = {
        {"at", extended_time(clock())},
        {"component", component},
        {"reason", reason},
        {"lastExit", optional_text(last_exit)},
        {"restarts", restarts},
    };
    // operator[] creates a missing key as null, which the next line replaces with an empty array.
    // An existing array keeps its entries, and the new one goes at the end, oldest first.
    Json& followups = (*report)["followUps"];
    if (!followups.is_array()) followups = Json::array();
    followups.push_back(std::move(followup));

    // On failure the report on disk is left as it was, and nothing is logged.
    if (auto written = rewrite_report(paths->report, *report); !written) return written;
    bridge_log("incident: " + std::string(component) + " give-up appended to open incident " + std::string(id));
    return {};
}

std::expected<Json, std::string> read_incident(std::string_view id) {
    auto paths = incident_path(id);
    if (!paths) return std::unexpected(paths.error());
    auto report = load_report(id, paths->report);
    if (!report) return std::unexpected(report.error());

    bool sent = false;
    Json sent_info = nullptr;
    // A missing or unreadable marker, or one that is not JSON, leaves sent false. Any JSON value,
    // null included, counts as sent.
    if (auto marker = read_regular_file(paths->marker)) {
        if (auto value = json::decode_document(*marker)) {
            sent = true;
            sent_info = std::move(*value);
        }
    }
    (*report)["path"] = path_text(paths->report);
    (*report)["sent"] = sent;
    (*report)["sentInfo"] = std::move(sent_info);
    return std::move(*report);
}

std::expected<Json, std::string> mark_incident_sent(std::string_view id, const Json& remote_id,
                                                    const UnixClock& clock) {
    // The remote id is checked before the incident id, so a bad remote id is reported even for an
    // invalid incident id.
    auto remote = remote_id_text(remote_id);
    if (!remote) {
        return std::unexpected("remoteId must be a non-empty string or a number, got " +
                               remote_id.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    auto paths = incident_path(id);
    if (!paths) return std::unexpected(paths.error());
    // Only existence is checked, not content. A marker can therefore be written beside a file that
    // read_incident then refuses, and the call still fails after writing.
    if (!exists_at(paths->report)) return std::unexpected("incident " + std::string(id) + " does not exist");

    const Json marker = {{"remoteId", *remote}, {"sentAt", extended_time(clock())}};
    // A compact single-line dump with no trailing line break, unlike the indented reports.
    const std::string bytes = marker.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (auto written = publish_file(paths->marker, bytes, Publish::Replace); !written)
        return std::unexpected(cannot_write(paths->marker, written.error()));
    bridge_log("incident: " + std::string(id) + " marked sent (remote id " + plain_or_quoted(*remote) + ")");
    // The answer is the report as read back from disk, with the new marker included.
    return read_incident(id);
}

Json list_incidents() {
    Json summaries = Json::array();
    auto folder = incident_folder();
    // Neither a missing folder nor an unlistable one is an error; the listing is simply empty.
    if (!folder) return summaries;

    std::vector<std::string> ids;
    auto entries = system_file_system().list_folder(*folder);
    if (!entries) return summaries;
    for (const auto& entry : *entries) {
        const std::string name = path_bytes(entry.name);
        // Names that are not valid UTF-8 are skipped. The suffix test is case-sensitive, so
        // "UPPER.JSON" is skipped, and substr drops exactly the five characters of ".json".
        if (!is_valid_utf8(name) || !name.ends_with(".json")) continue;
        std::string id = name.substr(0, name.size() - 5);
        // Rejects names such as ".json" (empty id), "a.b.json" and "bad id.json".
        if (is_incident_id(id)) ids.push_back(std::move(id));
    }
    // Descending byte order. Fixed-width stamps put later seconds first, but counters within a
    // second are not numeric: "-9" > "-2" > "-10" > "-1" > "" because "-1" is a prefix of "-10".
    std::sort(ids.begin(), ids.end(), std::greater<>());
    // The cut comes before any file is read, so an unreadable report still takes one of the 20
    // places.
    if (ids.size() > INCIDENT_LIST_LIMIT) ids.resize(INCIDENT_LIST_LIMIT);

    for (const std::string& id : ids) {
        auto report = read_incident(id);
        // An unreadable report is dropped silently, and no older id moves up to replace it.
        if (!report) continue;
        // The id shown is the one stored inside the file, which may differ from the file name.
        summaries.push_back({
            {"component", copy_or_null(*report, "component")},
            {"createdAt", copy_or_null(*report, "createdAt")},
            {"id", copy_or_null(*report, "id")},
            {"path", copy_or_null(*report, "path")},
            {"reason", copy_or_null(*report, "reason")},
            {"sent", copy_or_null(*report, "sent")},
        });
    }
    return summaries;
}

}  // namespace vantrel
