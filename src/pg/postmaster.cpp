#include "pg/postmaster.h"

#include "pg/pg_programs.h"
#include "text/path_text.h"

namespace vantrel {

std::expected<ChildProcess, std::string> spawn_postmaster(const std::filesystem::path& bin_dir,
                                                          const ClusterFiles& files, std::uint16_t port) {
    ProcessSpec spec{{path_bytes(pg_program(bin_dir, "postgres")), "-D", path_bytes(files.pgdata()), "-p",
                      std::to_string(port), "-c", "listen_addresses=127.0.0.1",
                      // Every connection is TCP on the loopback: no socket folder to depend on.
                      "-c", "unix_socket_directories="}};
    const auto log = files.log();
    return start_process(spec, StreamTarget::append_to(log), StreamTarget::append_to(log));
}

}  // namespace vantrel
