/*
 * Implements the registry of waited children. start runs the caller's start function and lists the
 * child under the mutex. ended takes the child off and wakes waiters once the list is empty. close
 * marks the registry closed and reports what it holds, and wait_until_none sleeps on the condition
 * variable until the list empties. Listing and unlisting also tell the child keeper, through
 * keep_child and release_child.
 */
#include "platform/waited_children.h"

#include <algorithm>
#include <filesystem>

#include "platform/child_keeper.h"

namespace vantrel {

namespace {

// "git" for "git" and for "/usr/bin/git".
std::string file_name_of(std::string_view program) {
    // On Windows both separators count, so C:\tools\git.exe gives git.exe; elsewhere only '/'
    // does.
    const bool backslash_too = std::filesystem::path::preferred_separator == '\\';
    const auto cut = program.find_last_of(backslash_too ? "/\\" : "/");
    return std::string(cut == std::string_view::npos ? program : program.substr(cut + 1));
}

}  // namespace

std::expected<std::uint32_t, std::string> WaitedChildren::start(std::string_view program, const Start& start) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string(PROGRAM_ENDING));
    auto started = start();
    // A failed start is passed on as it is and lists nothing.
    if (!started) return started;
    children_.push_back({*started, file_name_of(program)});
    keep_child(*started);
    return started;
}

void WaitedChildren::ended(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    // A pid that is not listed erases nothing and returns before release_child, so a second end
    // for the same child does nothing.
    if (std::erase_if(children_, [pid](const WaitedChild& c) { return c.pid == pid; }) == 0) return;
    release_child(pid);
    if (children_.empty()) emptied_.notify_all();
}

std::vector<WaitedChild> WaitedChildren::close(const std::function<void(const WaitedChild&)>& each) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& child : children_) each(child);
    // Returns a copy; the children stay listed until each one ends.
    return children_;
}

void WaitedChildren::each_listed(const std::function<void(const WaitedChild&)>& each) {
    std::lock_guard lock(mutex_);
    for (const auto& child : children_) each(child);
}

bool WaitedChildren::wait_until_none(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    // The predicate makes a spurious wakeup go back to waiting, and returns true at once when the
    // list is already empty.
    return emptied_.wait_until(lock, until, [this] { return children_.empty(); });
}

WaitedChildren& waited_children() {
    // Never destroyed: children may still end while the process exits.
    static auto* registry = new WaitedChildren;
    return *registry;
}

}  // namespace vantrel
