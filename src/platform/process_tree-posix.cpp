#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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
    line.state = text[close + 2];
    auto rest = text.substr(close + 4);
    std::from_chars(rest.data(), rest.data() + rest.size(), line.parent);
    return line;
}

std::map<std::uint32_t, std::vector<std::uint32_t>> children_by_parent() {
    std::map<std::uint32_t, std::vector<std::uint32_t>> children;
    DIR* dir = ::opendir("/proc");
    if (!dir) return children;
    while (dirent* entry = ::readdir(dir)) {
        std::uint32_t pid = 0;
        std::string_view name(entry->d_name);
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || end != name.data() + name.size()) continue;
        int error = 0;
        if (auto line = read_stat(pid, error)) children[line->parent].push_back(pid);
    }
    ::closedir(dir);
    return children;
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

void kill_process_tree(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return;
    // Stopped processes start no children, so the tree stops growing once a look finds no
    // member that was not stopped already (children started just before their parent's stop).
    std::set<std::uint32_t> stopped;
    for (int pass = 0; pass < 8; ++pass) {
        bool grew = false;
        for (auto member : tree_of(pid))
            if (stopped.insert(member).second) {
                ::kill(static_cast<pid_t>(member), SIGSTOP);
                grew = true;
            }
        if (!grew) break;
    }
    for (auto member : stopped) ::kill(static_cast<pid_t>(member), SIGKILL);
}

}  // namespace vantrel
