#include "log/log_files.h"

#include <mutex>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/private_file.h"
#include "platform/stderr.h"
#include "platform/stdout.h"
#include "text/path_text.h"

namespace vantrel {

namespace {

constexpr std::string_view PRIVATE_FOLDER_PREFIX = "vantrel";

struct LogKind {
    const char* variable;
    const char* default_name;
    const char* title;  // as the messages on standard error name it
};

LogKind kind_of(LogName log) {
    if (log == LogName::Bridge) return {"QV_BRIDGE_LOG", "vantrel-bridge.log", "bridge log"};
    return {"QV_SIDECAR_LOG", "vantrel-sidecar.log", "sidecar log"};
}

// What was said last on standard error about each log, of each kind, so that a failure that
// repeats at every line is said once (and a new one is said again).
struct Said {
    std::mutex lock;
    std::string refused;     // guarded by lock
    std::string unwritable;  // guarded by lock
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

std::filesystem::path default_path(const LogKind& kind) {
    return private_temp_folder(temp_folder(), PRIVATE_FOLDER_PREFIX) / kind.default_name;
}

// Why the file at a place is not the user's to write a log into: a link, or another user's
// file; absent when it is neither (or nothing is there).
std::optional<std::string> foreign_reason(FileSystem& files, const FilePlace& place) {
    auto status = files.link_status(place);
    if (!status) return std::nullopt;
    if (status->kind == FileKind::Link) return "it is a link";
    if (!status->owned_by_user) return file_error_text(OWNED_BY_ANOTHER_USER);
    return std::nullopt;
}

// The default place of a log, with the private folder that holds it held open, so that the file
// is reached beneath it whatever is renamed in the shared folder meanwhile.
struct DefaultPlace {
    std::filesystem::path path;
    std::optional<OpenFolder> folder;

    FilePlace place() const { return folder ? FilePlace(*folder, path.filename()) : FilePlace(path); }
};

std::expected<DefaultPlace, int> open_default_place(const LogKind& kind) {
    const auto temp = temp_folder();
    const auto folder = private_temp_folder(temp, PRIVATE_FOLDER_PREFIX);
    DefaultPlace out{folder / kind.default_name, std::nullopt};
    if (folder == temp) return out;
    auto opened = open_private_folder(folder);
    if (!opened) return std::unexpected(opened.error());
    out.folder = std::move(*opened);
    return out;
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
    if (auto chosen = chosen_path(kind)) {
        rotate_if_large(files, *chosen);
        auto done = write(FilePlace(*chosen));
        if (done) return done;
        auto why = foreign_reason(files, *chosen);
        if (!why) {
            say_once(said, &Said::unwritable, lost_text(kind, path_text(*chosen), done.error()));
            return done;
        }
        say_once(said, &Said::refused,
                 "not writing the " + std::string(kind.title) + " to " + path_text(*chosen) + ": " + *why +
                     " — it goes to " + path_text(default_path(kind)) + " instead");
    }
    auto place = open_default_place(kind);
    if (!place) {
        say_once(said, &Said::unwritable,
                 lost_text(kind, "in " + path_text(default_path(kind).parent_path()), place.error()));
        return std::unexpected(place.error());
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
