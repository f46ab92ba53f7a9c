// The reader against the JSONTestSuite parsing corpus: each document is read as the "any JSON
// value" field of a body ({"remoteId": document}), and the body's closing brace must be the
// last byte read (bodies ignore what follows them, a document must not). Every y_ document
// must decode, every n_ document must be refused, and the i_ documents
// (implementation-defined) must merely not crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/corpora.h"
#include "testing/test_files.h"

#include "json/reader.h"
#include "json/records.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

TEST(JsonConformance, JsonTestSuiteParsingCorpus) {
    const fs::path dir = fs::path(VANTREL_CORPORA_DIR) / "JSONTestSuite" / "test_parsing";
    REQUIRE_CORPUS(dir, "JSONTestSuite corpus");

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());

    const json::Record<IncidentSent> record{"IncidentSent", {json::field<&IncidentSent::remoteId>("remoteId")}};
    auto accepts = [&](const std::string& document) {
        const std::string body = "{\"remoteId\":" + document + "}";
        json::Reader reader(body);
        IncidentSent out;
        return reader.read_record(record, out) && reader.offset() == body.size();
    };

    int y = 0, n = 0, i_accepted = 0, i_refused = 0;
    std::vector<std::string> wrong;
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        const bool accepted = accepts(read_file(file));
        switch (name[0]) {
            case 'y':
                ++y;
                if (!accepted) wrong.push_back(name + " refused");
                break;
            case 'n':
                ++n;
                if (accepted) wrong.push_back(name + " accepted");
                break;
            default: ++(accepted ? i_accepted : i_refused); break;
        }
    }
    std::cout << "JSONTestSuite: " << y << " y_ files, " << n << " n_ files, "
              << (i_accepted + i_refused) << " i_ (" << i_accepted << " accepted, " << i_refused
              << " refused)\n";
    for (const std::string& w : wrong) ADD_FAILURE() << w;
}

}  // namespace
}  // namespace vantrel
