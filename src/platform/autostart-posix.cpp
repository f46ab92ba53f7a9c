/*
 * Turns start at sign-in on and off through an XDG autostart entry, a .desktop file named after
 * the identifier in the autostart folder under the user's configuration root. is_enabled reads at
 * most ENTRY_READ_LIMIT bytes of the entry and counts it on unless its [Desktop Entry] group hides
 * it; enable publishes a complete entry whose Exec line comes from desktop_exec_value; disable
 * removes the file. All three find the path through entry_path and fail with a message when no
 * configuration root is known.
 */
#include "platform/autostart.h"

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "platform/file_publish.h"
#include "platform/file_system.h"
#include "platform/folders.h"
#include "platform/os_error.h"
#include "platform/process_info.h"

namespace vantrel {

namespace {

constexpr std::size_t ENTRY_READ_LIMIT = 64 * 1024;

// An entry counts as disabled when the desktop is told to hide it.
bool entry_disabled(const std::string& content) {
    // A bracketed line starts a group and only keys inside [Desktop Entry] count, so the same key
    // in another group leaves the entry on. A trailing carriage return is dropped so CRLF files
    // match too; only these exact lines, without spaces around "=", are recognised.
    std::istringstream lines(content);
    std::string line;
    bool in_entry = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("[")) {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return true;
    }
    return false;
}

class XdgAutostart : public Autostart {
public:
    XdgAutostart(std::string identifier, std::string name, FileSystem& files)
        : identifier_(std::move(identifier)), name_(std::move(name)), files_(files) {}

    std::expected<bool, std::string> is_enabled() override {
        auto entry = entry_path();
        if (!entry) return std::unexpected(entry.error());
        // No entry at the path means autostart is off, which is an answer rather than an error.
        if (!files_.link_status(*entry)) return false;
        auto content = read_regular_file_up_to(*entry, ENTRY_READ_LIMIT, files_);
        if (!content) {
            int code = content.error();
            // TOO_LARGE means the file passed ENTRY_READ_LIMIT (64 KiB), too big to be an entry.
            std::string why = code == TOO_LARGE ? "larger than an autostart entry can be" : file_error_text(code);
            return std::unexpected("cannot read " + entry->string() + ": " + why);
        }
        return !entry_disabled(*content);
    }

    std::expected<void, std::string> enable() override {
        auto entry = entry_path();
        if (!entry) return std::unexpected(entry.error());
        auto program = current_executable_path();
        if (!program) return std::unexpected(std::string("cannot find this program's path"));
        auto exec = desktop_exec_value(program->native());
        if (!exec) return std::unexpected(exec.error());
        std::string content = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name_ +
                              "\nComment=Starts " + name_ + " when you sign in\nExec=" + *exec +
                              "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
        // In a fresh configuration root the autostart folder may not exist yet.
        if (auto made = files_.create_folders(entry->parent_path()); !made)
            return std::unexpected("cannot create " + entry->parent_path().string() + ": " + file_error_text(made.error()));
        // Published whole and flushed: the desktop reads it at the next sign-in, which may come
        // after a power cut, and never finds half an entry or an empty one.
        if (auto published = publish_file(*entry, content, Publish::Replace, NewFileAccess::Usual, files_); !published)
            return std::unexpected("cannot write " + entry->string() + ": " + file_error_text(published.error()));
        return {};
    }

    std::expected<void, std::string> disable() override {
        auto entry = entry_path();
        if (!entry) return std::unexpected(entry.error());
        // Removing an entry that is already gone succeeds, so disable can be repeated.
        if (auto removed = files_.remove_file(*entry); !removed && removed.error() != ENOENT)
            return std::unexpected("cannot remove " + entry->string() + ": " + os_error_text(removed.error()));
        return {};
    }

private:
    std::expected<std::filesystem::path, std::string> entry_path() const {
        auto config = user_config_root();
        if (!config) return std::unexpected(std::string("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)"));
        return *config / "autostart" / (identifier_ + ".desktop");
    }

    std::string identifier_;
    std::string name_;
    FileSystem& files_;
};

}  // namespace

// Quotes the path for the Exec key in two passes. Example: /a/$b%c becomes "/a/\$b%%c" after the
// first pass, and the second doubles the backslash, giving "/a/\\$b%%c". Control characters are
// refused outright rather than escaped.
std::expected<std::string, std::string> desktop_exec_value(std::string_view program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::unexpected(std::string("this program's path holds a control character"));
        // Inside the quotes these four are escaped by a backslash; a percent sign would be
        // read as a field code.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A percent sign is doubled, %%, and gets no backslash, so the second pass leaves it
        // alone.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The value is itself a string of the file format, in which a backslash is written twice.
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

std::unique_ptr<Autostart> make_autostart(std::string identifier, std::string name, FileSystem& files) {
    return std::make_unique<XdgAutostart>(std::move(identifier), std::move(name), files);
}

}  // namespace vantrel
