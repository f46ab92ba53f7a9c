/*
 * Checks both JSON string writers against nlohmann::json's dump. The texts are empty, plain, every
 * control byte, non-ASCII UTF-8 and a long mixed text.
 */
#include "bridge/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantrel {
namespace {

// Both writers must agree byte for byte with the bridge's general JSON writer.
TEST(JsonText, MatchesTheJsonWriterAppendedAndInPlace) {
    std::string every_control;
    for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
    const std::vector<std::string> texts = {
        "", "plain", "\"", "\\", "a\"b\\c\nd\re\tf\bg\fh", every_control, "\x7f é 𝄞 \xEF\xBB\xBF",
        "\n\n\n", std::string(1000, 'x') + "\x01" + std::string(1000, '"'),
    };
    for (const auto& text : texts) {
        const std::string expected = nlohmann::json(text).dump();
        std::string appended = "prefix";
        append_json_string(appended, text);
        // The existing prefix must stay, with the quoted text added after it.
        EXPECT_EQ(appended, "prefix" + expected);

        std::string in_place = "{\"content\":\"" + text;
        // Offset 12 is the length of the {"content":" prefix, so only the appended text is escaped
        // and that opening quote is left as it is.
        escape_json_in_place(in_place, 12);
        EXPECT_EQ(in_place + "\"", "{\"content\":" + expected);
    }
}

}  // namespace
}  // namespace vantrel
