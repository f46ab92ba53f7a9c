// The database server process, as both the bring-up (cluster.h) and the watch that restarts it
// (db_supervision.h) start it and wait for it: `postgres` on a loopback port with its output in
// the cluster's server log, and how long a started server has to answer queries. Safe on any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "pg/cluster_files.h"
#include "platform/process.h"

namespace vantrel {

// A started server that does not answer queries within READY_LIMIT, asked every READY_POLL (or
// sooner at first), has failed to start.
inline constexpr std::chrono::seconds READY_LIMIT{120};
inline constexpr std::chrono::milliseconds READY_POLL{250};

// Starts `postgres` on 127.0.0.1 at the port with its output appended to the cluster's server
// log (ClusterFiles::log), in a process group of its own, without a Unix-domain socket.
std::expected<ChildProcess, std::string> spawn_postmaster(const std::filesystem::path& bin_dir,
                                                          const ClusterFiles& files, std::uint16_t port);

}  // namespace vantrel
