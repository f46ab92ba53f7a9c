// Tests only: a file system that forwards every call to another (the system's by default); a
// test derives from it to change one operation (a full disk, a rename across devices, a write
// recorded or held up). Thread-safe as the file system it forwards to.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace vantrel::testing {

// Each override calls the same operation on the file system given at construction and returns its
// result and error code untouched, so a test subclass that replaces one operation can still call
// the base version to reach the target for everything else. The only state is that reference, so
// the behaviour of any operation left alone is exactly the target's.
class ForwardingFileSystem : public FileSystem {
public:
    // The target is only referenced, never owned or copied, so it must outlive this object and any
    // test subclass built on it.
    explicit ForwardingFileSystem(FileSystem& target = system_file_system()) : target_(target) {}

    std::expected<FileStatus, int> status(const FilePlace& place) override { return target_.status(place); }
    std::expected<FileStatus, int> link_status(const FilePlace& place) override { return target_.link_status(place); }
    std::expected<std::filesystem::path, int> canonical(const std::filesystem::path& path) override {
        return target_.canonical(path);
    }
    std::expected<std::filesystem::path, ResolveFailure> canonical_beneath(const std::filesystem::path& folder,
                                                                          const std::filesystem::path& below) override {
        return target_.canonical_beneath(folder, below);
    }
    std::expected<void, int> create_folders(const FilePlace& place) override { return target_.create_folders(place); }
    std::expected<std::vector<FolderEntry>, int> list_folder(const FilePlace& place) override {
        return target_.list_folder(place);
    }
    std::expected<std::vector<FolderEntry>, int> list_folder_up_to(const FilePlace& place,
                                                                   std::size_t max_entries) override {
        // The entry limit is passed on unchanged; any cutting short of the listing happens in the
        // target.
        return target_.list_folder_up_to(place, max_entries);
    }
    std::expected<void, int> read_file(const FilePlace& place, std::string& out) override {
        return target_.read_file(place, out);
    }
    // The sync flag goes through as given, so a subclass that wants to see unsynced writes must
    // override this call itself.
    std::expected<void, int> write_file(const FilePlace& place, std::string_view bytes, bool sync) override {
        return target_.write_file(place, bytes, sync);
    }
    std::expected<void, int> write_own_file(const FilePlace& place, std::string_view bytes) override {
        return target_.write_own_file(place, bytes);
    }
    std::expected<void, int> create_file(const FilePlace& place, std::string_view bytes, bool sync,
                                         NewFileAccess access = NewFileAccess::UserOnly,
                                         std::optional<std::filesystem::perms> permissions = std::nullopt) override {
        // Default arguments of a virtual call are taken from the static type of the caller, so the
        // values arriving here may be the base class's defaults; both are passed on explicitly, so
        // the target gets exactly what the caller resolved.
        return target_.create_file(place, bytes, sync, access, permissions);
    }
    std::expected<void, int> append_to_file(const FilePlace& place, std::string_view bytes) override {
        return target_.append_to_file(place, bytes);
    }
    std::expected<ReadableFile, int> open_regular(const FilePlace& place) override {
        return target_.open_regular(place);
    }
    // Rename, rename_no_replace and exchange each reach their own target call, so a test that
    // overrides rename alone leaves the other two untouched.
    std::expected<void, int> rename(const FilePlace& from, const FilePlace& to) override {
        return target_.rename(from, to);
    }
    std::expected<void, int> rename_no_replace(const FilePlace& from, const FilePlace& to) override {
        return target_.rename_no_replace(from, to);
    }
    std::expected<void, int> exchange(const FilePlace& a, const FilePlace& b) override { return target_.exchange(a, b); }
    std::expected<void, int> remove_file(const FilePlace& place) override { return target_.remove_file(place); }
    // Returns nothing, so a failure in the target's folder sync cannot be seen through this layer.
    void sync_parent_folder(const FilePlace& place) override { target_.sync_parent_folder(place); }
    std::expected<OpenFolder, int> open_folder(const FilePlace& place) override { return target_.open_folder(place); }
    std::expected<OpenFolder, int> open_folder_itself(const std::filesystem::path& path) override {
        return target_.open_folder_itself(path);
    }

private:
    // A reference member deletes the copy assignment, so a forwarding file system can be copied
    // but never reassigned to another target.
    FileSystem& target_;
};

}  // namespace vantrel::testing
