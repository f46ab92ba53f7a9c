#include "incident/incident_files.h"

#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/random.h"
#include "program/app_data_dir.h"
#include "text/path_text.h"
#include "text/text_forms.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// ".<name>.<16 hex digits>.qv-tmp" beside the target; absent when the random source fails.
std::optional<fs::path> temporary_name(const fs::path& target) {
    auto suffix = random_hex(8);
    if (!suffix) return std::nullopt;
    std::string name = ".";
    name += path_bytes(target.filename());
    name += '.';
    name += *suffix;
    name += ".qv-tmp";
    return target.parent_path() / path_from_utf8(name);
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

std::expected<void, int> publish_file(const fs::path& target, std::string_view bytes, Publish mode) {
    auto temporary = temporary_name(target);
    if (!temporary) return std::unexpected(EIO);
    // The report is the user's only record of the incident: it reaches the disk before its name
    // does, so a power cut leaves the old report or the new one, never an empty file.
    FileSystem& files = system_file_system();
    if (auto written = files.create_file(*temporary, bytes, /*sync=*/true); !written) {
        if (!is_exists_error(written.error())) (void)files.remove_file(*temporary);
        return std::unexpected(written.error());
    }
    auto renamed = mode == Publish::Replace ? files.rename(*temporary, target) : files.rename_no_replace(*temporary, target);
    if (!renamed) {
        (void)files.remove_file(*temporary);
        return std::unexpected(renamed.error());
    }
    files.sync_parent_folder(target);
    return {};
}

}  // namespace vantrel
