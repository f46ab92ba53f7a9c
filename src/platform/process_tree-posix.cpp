#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantrel {

namespace {

struct StatLine {
    char state = '?';
    std::uint32_t parent = 0;
    std::string name;  // the command name, at most 15 bytes
};

// /proc/<pid>/stat: "pid (comm) state ppid ...". The command name may hold blanks and
// parentheses, so the fields after it are found from the last ')'.
std::optional<StatLine> read_stat(std::uint32_t pid, int& error) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    char buffer[1024];
    ssize_t n;
    do n = ::read(fd, buffer, sizeof buffer - 1);
    while (n < 0 && errno == EINTR);
    error = n < 0 ? errno : 0;
    ::close(fd);
    if (n <= 0) {
        if (n == 0) error = ESRCH;  // the process went away while we read
        return std::nullopt;
    }
    std::string_view text(buffer, static_cast<std::size_t>(n));
    auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 4 >= text.size()) {
        error = EINVAL;
        return std::nullopt;
    }
    StatLine line;
    if (auto open = text.find('('); open != std::string_view::npos && open < close)
        line.name = std::string(text.substr(open + 1, close - open - 1));
    line.state = text[close + 2];
    auto rest = text.substr(close + 4);
    std::from_chars(rest.data(), rest.data() + rest.size(), line.parent);
    return line;
}

// Calls `visit` with the id and the stat line of every process in the table.
template <typename Visit>
void each_process(Visit visit) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        std::uint32_t pid = 0;
        std::string_view name(entry->d_name);
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || end != name.data() + name.size()) continue;
        int error = 0;
        if (auto line = read_stat(pid, error)) visit(pid, *line);
    }
    ::closedir(dir);
}

std::map<std::uint32_t, std::vector<std::uint32_t>> children_by_parent() {
    std::map<std::uint32_t, std::vector<std::uint32_t>> children;
    each_process([&](std::uint32_t pid, const StatLine& line) { children[line.parent].push_back(pid); });
    return children;
}

// The folder with every link resolved, as the kernel shows a working folder; as given when it
// cannot be resolved.
std::string resolved_folder(const std::filesystem::path& folder) {
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved) return folder.string();
    std::string text(resolved);
    ::free(resolved);
    return text;
}

// The working folder of a process; absent when it is not ours to look at or has ended.
std::optional<std::string> working_folder(std::uint32_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/cwd";
    std::string target(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The process and its descendants as the process table shows them now.
std::set<std::uint32_t> tree_of(std::uint32_t root) {
    auto children = children_by_parent();
    std::set<std::uint32_t> tree{root};
    std::vector<std::uint32_t> open{root};
    while (!open.empty()) {
        auto pid = open.back();
        open.pop_back();
        for (auto child : children[pid])
            if (tree.insert(child).second) open.push_back(child);
    }
    return tree;
}

}  // namespace

bool process_running(std::uint32_t pid) {
    if (pid == 0) return false;
    int error = 0;
    auto line = read_stat(pid, error);
    if (!line) return !(error == ENOENT || error == ESRCH);
    return line->state != 'Z' && line->state != 'X';
}

std::vector<std::uint32_t> server_processes(const std::filesystem::path& program,
                                            const std::filesystem::path& folder) {
    // The kernel keeps the first 15 bytes of the program's file name as the command name.
    const std::string name = program.filename().string().substr(0, 15);
    const std::string wanted = resolved_folder(folder);
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<std::uint32_t> found;
    each_process([&](std::uint32_t pid, const StatLine& line) {
        if (pid == self || line.name != name || line.state == 'Z' || line.state == 'X') return;
        if (working_folder(pid) == wanted) found.push_back(pid);
    });
    return found;
}

namespace {

// The process and its descendants, each stopped. Stopped processes start no children, so the
// tree stops growing once a look finds no member that was not stopped already (children started
// just before their parent's stop).
std::set<std::uint32_t> frozen_tree(std::uint32_t pid) {
    std::set<std::uint32_t> stopped;
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return stopped;
    for (int pass = 0; pass < 8; ++pass) {
        bool grew = false;
        for (auto member : tree_of(pid))
            if (stopped.insert(member).second) {
                ::kill(static_cast<pid_t>(member), SIGSTOP);
                grew = true;
            }
        if (!grew) break;
    }
    return stopped;
}

}  // namespace

void kill_process_tree(std::uint32_t pid) {
    for (auto member : frozen_tree(pid)) ::kill(static_cast<pid_t>(member), SIGKILL);
}

void signal_process_tree(std::uint32_t pid, int signal_number) {
    const auto tree = frozen_tree(pid);
    for (auto member : tree) ::kill(static_cast<pid_t>(member), signal_number);
    for (auto member : tree) ::kill(static_cast<pid_t>(member), SIGCONT);
}

}  // namespace vantrel
