// A short blocking TCP client connection with time limits, for probes of loopback services
// (the bridge port's holder, the sidecar's port). Each object is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

namespace vantrel {

class TcpClient {
public:
    // Connects to an IPv4 address within the time limit. The error is the operating-system code
    // (timed_out_code() of platform/os_error.h when the limit passed).
    static std::expected<TcpClient, int> connect(const char* ipv4, std::uint16_t port,
                                                 std::chrono::milliseconds limit);

    TcpClient(TcpClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    TcpClient& operator=(TcpClient&&) = delete;
    TcpClient(const TcpClient&) = delete;
    ~TcpClient();

    // Read and write time limits for the calls below; false when they could not be set.
    bool set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);
    // Sends small writes at once (no Nagle delay); false when it could not be set.
    bool set_no_delay();

    // One write or read call; interrupted calls are repeated. Errors are operating-system codes
    // (one that is_would_block_error accepts when the time limit passed); a read of 0 bytes is
    // the end of the stream.
    std::expected<std::size_t, int> write_some(std::string_view bytes);
    std::expected<std::size_t, int> read_some(char* buffer, std::size_t size);

private:
    explicit TcpClient(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace vantrel
