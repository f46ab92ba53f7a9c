#include "pg/postmaster.h"

#include "pg/pg_programs.h"
#include "text/path_text.h"

namespace vantrel {

std::expected<ChildProcess, std::string> spawn_postmaster(const std::filesystem::path& bin_dir,
                                                          const ClusterFiles& files, std::uint16_t port) {
    ProcessSpec spec{{path_bytes(pg_program(bin_dir, "postgres")), "-D", path_bytes(files.pgdata()), "-p",
                      std::to_string(port), "-c", "listen_addresses=127.0.0.1",
                      // Every connection is TCP on the loopback: no socket folder to depend on.
                      "-c", "unix_socket_directories=",
                      // The write-ahead log lives in the user's data folder, and any program of
                      // this computer may make the backend write (its hand-offs take no sign-in):
                      // it is recycled within the least PostgreSQL allows, two segments, rather
                      // than growing to a gigabyte before a checkpoint.
                      "-c", "max_wal_size=32MB", "-c", "min_wal_size=32MB", "-c", "wal_keep_size=0"}};
    const auto log = files.log();
    return start_process(spec, StreamTarget::append_to(log), StreamTarget::append_to(log));
}

}  // namespace vantrel
