#include "log/log_files.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/folders.h"
#include "platform/private_file.h"
#include "platform/stderr.h"
#include "platform/stdout.h"
#include "text/path_text.h"

namespace vantrel {

namespace {

constexpr std::string_view PRIVATE_FOLDER_PREFIX = "vantrel";
constexpr std::string_view OWN_FOLDER_NAME = "vantrel";  // in the runtime or state folder

struct LogKind {
    const char* variable;
    const char* default_name;
    const char* title;  // as the messages on standard error name it
};

LogKind kind_of(LogName log) {
    if (log == LogName::Bridge) return {BRIDGE_LOG_VARIABLE, "vantrel-bridge.log", "bridge log"};
    return {SIDECAR_LOG_VARIABLE, "vantrel-sidecar.log", "sidecar log"};
}

// What was said last on standard error about each log, of each kind, so that a failure that
// repeats at every line is said once (and a new one is said again).
struct Said {
    std::mutex lock;
    std::string refused;      // guarded by lock
    std::string passed_over;  // guarded by lock
    std::string unwritable;   // guarded by lock
};

Said& said_of(LogName log) {
    static Said said[2];
    return said[log == LogName::Bridge ? 0 : 1];
}

void say_once(Said& said, std::string Said::*what, const std::string& message) {
    {
        std::lock_guard guard(said.lock);
        if (said.*what == message) return;
        said.*what = message;
    }
    write_stderr("log: " + message + "\n");
}

std::optional<std::filesystem::path> chosen_path(const LogKind& kind) {
    auto value = env_text(kind.variable);
    if (!value || value->empty()) return std::nullopt;
    return path_from_utf8(*value);
}

// A folder that may hold the logs' default places.
struct DefaultFolder {
    std::filesystem::path path;
    bool shared_parent = true;  // false: the temporary folder itself, the user's alone
    bool make_parents = false;  // the state folder may not exist yet
};

// Where the default places may be, in order: the user's own folder of the temporary folder, then,
// should someone else have taken that, a folder of the runtime folder and one of the state folder.
std::vector<DefaultFolder> default_folders() {
    const auto temp = temp_folder();
    const auto own = private_temp_folder(temp, PRIVATE_FOLDER_PREFIX);
    if (own == temp) return {DefaultFolder{temp, false, false}};
    std::vector<DefaultFolder> folders{DefaultFolder{own, true, false}};
    if (auto runtime = user_runtime_root()) folders.push_back(DefaultFolder{*runtime / OWN_FOLDER_NAME, true, false});
    if (auto state = user_state_root()) folders.push_back(DefaultFolder{*state / OWN_FOLDER_NAME, true, true});
    return folders;
}

// Whether, as far as the file system shows without changing anything, the folder is one that
// open_default_place would open: the user's own folder and no link, or nothing yet where one can
// be made.
bool looks_usable(FileSystem& files, const DefaultFolder& folder) {
    if (!folder.shared_parent) return true;
    if (auto status = files.link_status(folder.path)) return status->kind == FileKind::Folder && status->owned_by_user;
    if (folder.make_parents) return true;
    auto parent = files.status(folder.path.parent_path());
    return parent && parent->kind == FileKind::Folder;
}

std::filesystem::path default_path(const LogKind& kind) {
    FileSystem& files = system_file_system();
    const auto folders = default_folders();
    for (const DefaultFolder& folder : folders) {
        if (looks_usable(files, folder)) return folder.path / kind.default_name;
    }
    return folders.front().path / kind.default_name;
}

// Why the file at a place is not the user's to write a log into: a link, or another user's
// file; absent when it is neither (or nothing is there).
std::optional<std::string> foreign_reason(FileSystem& files, const FilePlace& place) {
    auto status = files.link_status(place);
    if (!status) return std::nullopt;
    if (status->kind == FileKind::Link) return file_error_text(IS_A_LINK);
    if (!status->owned_by_user) return file_error_text(OWNED_BY_ANOTHER_USER);
    return std::nullopt;
}

// The default place of a log, with the private folder that holds it held open, so that the file
// is reached beneath it whatever is renamed in the shared folder meanwhile.
struct DefaultPlace {
    std::filesystem::path path;
    std::optional<OpenFolder> folder;
    // The preferred folder when it could not be had (another user took it), and why.
    std::optional<std::pair<std::filesystem::path, int>> passed_over;

    FilePlace place() const { return folder ? FilePlace(*folder, path.filename()) : FilePlace(path); }
};

// The first default folder that can be opened as the user's own; failing all, the preferred
// folder and why it could not be had.
std::expected<DefaultPlace, std::pair<std::filesystem::path, int>> open_default_place(const LogKind& kind) {
    FileSystem& files = system_file_system();
    std::optional<std::pair<std::filesystem::path, int>> passed_over;
    for (const DefaultFolder& folder : default_folders()) {
        if (!folder.shared_parent) return DefaultPlace{folder.path / kind.default_name, std::nullopt, std::nullopt};
        if (folder.make_parents) (void)files.create_folders(folder.path.parent_path());  // failing: the open says why
        auto opened = open_private_folder(folder.path);
        if (opened) return DefaultPlace{folder.path / kind.default_name, std::move(*opened), passed_over};
        if (!passed_over) passed_over.emplace(folder.path, opened.error());
    }
    return std::unexpected(*passed_over);
}

// Only the user's own log is rotated: a link or another user's file planted under its name is
// left alone, and then no line is written through it either.
void rotate_if_large(FileSystem& files, const FilePlace& place) {
    auto status = files.link_status(place);
    if (!status || status->kind != FileKind::Regular || !status->owned_by_user || status->size <= LOG_ROTATE_BYTES)
        return;
    (void)files.rename(place, place.sibling(rotated_log_path(place.path).filename()));  // failure: keep appending
}

// "cannot write the bridge log {where}: {error} — its lines are lost"
std::string lost_text(const LogKind& kind, const std::string& where, int error) {
    return "cannot write the " + std::string(kind.title) + " " + where + ": " + file_error_text(error) +
           " — its lines are lost";
}

// Runs `write` (a FilePlace to an expected value) on the log after its rotation: on the file
// its variable names, or, when that is a link or another user's file, on the default place.
template <typename Write>
auto write_log(LogName log, Write write) -> decltype(write(FilePlace(""))) {
    const LogKind kind = kind_of(log);
    Said& said = said_of(log);
    FileSystem& files = system_file_system();
    std::optional<std::string> refused;  // why the file that the variable names is not written
    if (auto chosen = chosen_path(kind)) {
        rotate_if_large(files, *chosen);
        auto done = write(FilePlace(*chosen));
        if (done) return done;
        auto why = foreign_reason(files, *chosen);
        if (!why) {
            say_once(said, &Said::unwritable, lost_text(kind, path_text(*chosen), done.error()));
            return done;
        }
        refused = "not writing the " + std::string(kind.title) + " to " + path_text(*chosen) + ": " + *why;
    }
    auto place = open_default_place(kind);
    if (refused)
        say_once(said, &Said::refused,
                 *refused + " — it goes to " + path_text(place ? place->path : default_path(kind)) + " instead");
    if (!place) {
        const auto& [folder, error] = place.error();
        say_once(said, &Said::unwritable, lost_text(kind, "in " + path_text(folder), error));
        return std::unexpected(error);
    }
    if (place->passed_over) {
        const auto& [folder, error] = *place->passed_over;
        say_once(said, &Said::passed_over,
                 "not writing the " + std::string(kind.title) + " in " + path_text(folder) + ": " +
                     file_error_text(error) + " — it goes to " + path_text(place->path) + " instead");
    }
    rotate_if_large(files, place->place());
    auto done = write(place->place());
    if (!done) say_once(said, &Said::unwritable, lost_text(kind, path_text(place->path), done.error()));
    return done;
}

}  // namespace

std::filesystem::path log_path(LogName log) {
    const LogKind kind = kind_of(log);
    if (auto chosen = chosen_path(kind); chosen && !foreign_reason(system_file_system(), *chosen)) return *chosen;
    return default_path(kind);
}

std::filesystem::path rotated_log_path(const std::filesystem::path& log) {
    auto rotated = log;
    rotated.replace_extension("log.old");
    return rotated;
}

LogReading open_log_for_reading(LogName log) {
    const LogKind kind = kind_of(log);
    if (auto chosen = chosen_path(kind); chosen && !foreign_reason(system_file_system(), *chosen))
        return LogReading{*chosen, open_own_regular(*chosen)};
    auto place = open_default_place(kind);
    if (!place) return LogReading{default_path(kind), std::unexpected(place.error().second)};
    return LogReading{place->path, open_own_regular(place->place())};
}

void append_to_log(LogName log, std::string_view bytes) {
    (void)write_log(log, [&](const FilePlace& place) { return system_file_system().append_to_file(place, bytes); });
}

LogFile open_log_stream(LogName log) {
    auto stream = write_log(log, [](const FilePlace& place) { return open_append_stream(place); });
    return stream ? LogFile(*stream) : LogFile();
}

void rotate_output_log_if_large(LogName log) {
    const auto size = stdout_file_size();
    if (!size || *size <= LOG_ROTATE_BYTES) return;
    const auto path = log_path(log);
    if (!stdout_is_file_at(path)) return;
    const std::string title = kind_of(log).title;
    Said& said = said_of(log);
    if (auto moved = system_file_system().rename(path, rotated_log_path(path)); !moved) {
        say_once(said, &Said::unwritable,
                 "cannot move the " + title + " " + path_text(path) + " aside: " + file_error_text(moved.error()) +
                     " — it keeps growing");
        return;
    }
    if (auto redirected = redirect_output_to(path); !redirected)
        say_once(said, &Said::unwritable,
                 "cannot open the " + title + " " + path_text(path) + " again: " + file_error_text(redirected.error()) +
                     " — output goes on in " + path_text(rotated_log_path(path)));
}

}  // namespace vantrel
