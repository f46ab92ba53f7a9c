// The directories of a PATH value, split by this platform's rule, and the ones among them that a
// program is looked for in. Pure; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Every entry in order, empty ones included (an empty value gives one empty entry); an empty
// entry stands for the current folder.
std::vector<std::string> split_path_list(std::string_view value);

// The entries put back together by this platform's rule; split_path_list gives them back.
std::string join_path_list(const std::vector<std::string>& entries);

// The entries that a program is looked for in: the absolute ones, in order. A relative entry (an
// empty one, ".", "bin") is read from the working folder of whoever looks, which for a child of
// ours may be a granted folder that callers can write to; it is never searched.
std::vector<std::string> program_search_folders(std::string_view value);

// The PATH that a child of ours gets: the value without its relative entries, so that neither a
// program it starts nor one that starts another finds anything in its working folder; absent
// when no entry is left, for the child then to go without PATH (its programs fall back on the
// system's own folders, as with no PATH at all). A value without relative entries stays as it
// is.
std::optional<std::string> child_path_value(std::string_view value);

}  // namespace vantrel
