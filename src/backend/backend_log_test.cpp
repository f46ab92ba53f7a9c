#include "backend/backend_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "log/log_files.h"
#include "platform/stdout.h"
#include "testing/test_files.h"
#include "text/text_forms.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Standard output and error pointed at a file, as the program starts the backend, until the
// object ends. Nothing of the test framework may be printed meanwhile.
class OutputTo {
public:
    explicit OutputTo(const fs::path& file) : out_(::dup(STDOUT_FILENO)), err_(::dup(STDERR_FILENO)) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~OutputTo() {
        ::dup2(out_, STDOUT_FILENO);
        ::dup2(err_, STDERR_FILENO);
        ::close(out_);
        ::close(err_);
    }
    OutputTo(const OutputTo&) = delete;
    OutputTo& operator=(const OutputTo&) = delete;

private:
    int out_;
    int err_;
};

// The backend runs as long as the program and logs every refused request: its lines are short
// whatever a request carries, and the sidecar log it writes to is moved aside while it runs, its
// raw output following it into the fresh file.
TEST(BackendLog, LinesStayShortAndTheLogIsMovedAsideWhileRunning) {
    testing::TempFolder dir("qv-backend-log");
    const fs::path log = dir / "sidecar.log";
    testing::ScopedEnv sidecar_env("QV_SIDECAR_LOG", log.string());
    const std::string host(60 * 1024, 'h');
    std::ofstream(log, std::ios::binary) << std::string(LOG_ROTATE_BYTES, 'x');
    {
        OutputTo output(log);
        backend_log("refused a request for host " + logged_field(host));  // exactly 1 MiB before it: kept
        backend_log(std::string(100'000, 'm'));                           // now past it: moved aside first
        write_stdout("raw output\n");
    }
    const std::string old = read_file(rotated_log_path(log));
    EXPECT_EQ(old.substr(0, LOG_ROTATE_BYTES), std::string(LOG_ROTATE_BYTES, 'x'));
    const std::string refused = old.substr(LOG_ROTATE_BYTES);
    EXPECT_NE(refused.find(" refused a request for host \"" + std::string(BACKEND_LOG_FIELD_BYTES, 'h') +
                           std::string(CUT_MARK) + "\"\n"),
              std::string::npos);
    EXPECT_LT(refused.size(), 300u);

    const std::string fresh = read_file(log);
    EXPECT_NE(fresh.find(" " + std::string(BACKEND_LOG_LINE_BYTES, 'm') + std::string(CUT_MARK) + "\nraw output\n"),
              std::string::npos);
    EXPECT_LT(fresh.size(), BACKEND_LOG_LINE_BYTES + 100);
}

// Output that is not the sidecar log (a terminal, another file) is never moved.
TEST(BackendLog, OtherOutputIsLeftAlone) {
    testing::TempFolder dir("qv-backend-log");
    testing::ScopedEnv sidecar_env("QV_SIDECAR_LOG", (dir / "sidecar.log").string());
    const fs::path other = dir / "other.log";
    std::ofstream(other, std::ios::binary) << std::string(LOG_ROTATE_BYTES + 1, 'x');
    {
        OutputTo output(other);
        backend_log("stays");
    }
    EXPECT_FALSE(fs::exists(dir / "other.log.old"));
    EXPECT_FALSE(fs::exists(dir / "sidecar.log"));
    EXPECT_GT(fs::file_size(other), LOG_ROTATE_BYTES + 1);
}

}  // namespace
}  // namespace vantrel
