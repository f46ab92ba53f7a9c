/*
 * Maps an incident id to its report and marker paths in the "incidents" subfolder of the per-user
 * data folder. The id is checked character by character first, and the folder is looked up again
 * on every call.
 */
#include "incident/incident_files.h"

#include "program/app_data_dir.h"
#include "text/text_forms.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// Compares plain byte ranges, so every byte of a multi-byte UTF-8 character fails, and so does any
// dot, slash or backslash.
bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool is_incident_id(std::string_view text) {
    if (text.empty() || text.size() > INCIDENT_ID_MAX_LENGTH) return false;
    for (char c : text) {
        if (!is_id_char(c)) return false;
    }
    return true;
}

std::optional<fs::path> incident_folder() {
    auto data_dir = app_data_dir();
    if (!data_dir) return std::nullopt;
    return *data_dir / "incidents";
}

std::expected<IncidentPaths, std::string> incident_path(std::string_view id) {
    if (!is_incident_id(id)) return std::unexpected("not an incident id: " + debug_quoted(id));
    auto folder = incident_folder();
    if (!folder) return std::unexpected(std::string(NO_INCIDENT_FOLDER));
    const std::string name(id);
    return IncidentPaths{*folder / (name + ".json"), *folder / (name + ".sent")};
}

}  // namespace vantrel
