// Where the incident reports live and how their files reach the disk: the folder "incidents" in
// the per-user data folder, the check of an incident id, the two paths of one report (the report
// `<id>.json` and its sent marker `<id>.sent`). Both files are written through publish_file
// (platform/file_publish.h), whose temporary name starts with a full stop and does not end in
// ".json", so the listing never takes it for a report. Reads the environment at each call; keeps
// no state; safe on any thread (no lock guards the folder).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

inline constexpr std::string_view NO_INCIDENT_FOLDER = "no per-user app-data directory for incident reports";
inline constexpr std::size_t INCIDENT_ID_MAX_LENGTH = 40;

// 1 to 40 characters, each an ASCII letter, an ASCII digit or a hyphen-minus: an id can never
// name a file outside the folder.
bool is_incident_id(std::string_view text);

// The per-user data folder joined with "incidents"; absent without a per-user data folder.
std::optional<std::filesystem::path> incident_folder();

struct IncidentPaths {
    std::filesystem::path report;  // <id>.json
    std::filesystem::path marker;  // <id>.sent
};

// Checks the id first ("not an incident id: " and the id quoted), then needs the per-user data
// folder (NO_INCIDENT_FOLDER). Touches no file.
std::expected<IncidentPaths, std::string> incident_path(std::string_view id);

}  // namespace vantrel
