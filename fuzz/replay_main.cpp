// A fuzz target's entry outside the fuzz build: runs LLVMFuzzerTestOneInput once on each file
// named, or on each file of each folder named, as libFuzzer does when handed reproducers.
// A target that rejects an input aborts, which fails the run; a run that found no input fails
// too, since then it tested nothing.
//   replay_NAME (FILE | FOLDER)...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& named) {
    std::error_code ec;
    if (!std::filesystem::is_directory(named, ec)) return {named};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(named, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    if (ec) std::fprintf(stderr, "cannot list %s: %s\n", named.c_str(), ec.message().c_str());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& path : inputs_of(argv[i])) {
            std::ifstream in(path, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in && !in.eof()) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            std::fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), bytes.size());
            // A copy of its own, as libFuzzer hands each input, so a read past its end is seen.
            std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "no input to replay\n");
        return 1;
    }
    std::fprintf(stderr, "replayed %zu inputs\n", replayed);
    return 0;
}
