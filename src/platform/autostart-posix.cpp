#include "platform/autostart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "platform/file_system.h"
#include "platform/folders.h"
#include "platform/os_error.h"
#include "platform/process_info.h"

namespace vantrel {

namespace {

constexpr std::size_t ENTRY_READ_LIMIT = 64 * 1024;

// An entry counts as disabled when the desktop is told to hide it.
bool entry_disabled(const std::string& content) {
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
    XdgAutostart(std::string identifier, std::string name) : identifier_(std::move(identifier)), name_(std::move(name)) {}

    std::expected<bool, std::string> is_enabled() override {
        auto entry = entry_path();
        if (!entry) return std::unexpected(entry.error());
        if (!system_file_system().link_status(*entry)) return false;
        auto content = read_regular_file_up_to(*entry, ENTRY_READ_LIMIT);
        if (!content) {
            int code = content.error();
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
        if (auto made = system_file_system().create_folders(entry->parent_path()); !made)
            return std::unexpected("cannot create " + entry->parent_path().string() + ": " + file_error_text(made.error()));
        return write_entry(*entry, content);
    }

    std::expected<void, std::string> disable() override {
        auto entry = entry_path();
        if (!entry) return std::unexpected(entry.error());
        if (auto removed = system_file_system().remove_file(*entry); !removed && removed.error() != ENOENT)
            return std::unexpected("cannot remove " + entry->string() + ": " + os_error_text(removed.error()));
        return {};
    }

private:
    std::expected<std::filesystem::path, std::string> entry_path() const {
        auto config = user_config_root();
        if (!config) return std::unexpected(std::string("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)"));
        return *config / "autostart" / (identifier_ + ".desktop");
    }

    // A new file of our own beside the entry, renamed over it: a reader never sees half an entry,
    // and whatever stood at the temporary name before is never written through.
    static std::expected<void, std::string> write_entry(const std::filesystem::path& entry, const std::string& content) {
        std::string temp = (entry.parent_path() / ("." + entry.filename().string() + ".XXXXXX")).string();
        int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) return std::unexpected("cannot write " + entry.string() + ": " + os_error_text(errno));
        ::fchmod(fd, 0644);
        std::string_view rest = content;
        int error = 0;
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
        if (error == 0) {
            if (auto renamed = system_file_system().rename(std::filesystem::path(temp), entry); !renamed) error = renamed.error();
        }
        if (error != 0) {
            (void)system_file_system().remove_file(std::filesystem::path(temp));
            return std::unexpected("cannot write " + entry.string() + ": " + os_error_text(error));
        }
        return {};
    }

    std::string identifier_;
    std::string name_;
};

}  // namespace

std::expected<std::string, std::string> desktop_exec_value(std::string_view program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::unexpected(std::string("this program's path holds a control character"));
        // Inside the quotes these four are escaped by a backslash; a percent sign would be
        // read as a field code.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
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

std::unique_ptr<Autostart> make_autostart(std::string identifier, std::string name) {
    return std::make_unique<XdgAutostart>(std::move(identifier), std::move(name));
}

}  // namespace vantrel
