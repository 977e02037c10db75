#include "common/log_line.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/redactor.hpp"

namespace common {
namespace {

TEST(LogLine, EveryLineIsOneLine) {
    const Redactor none;
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"[CONFIG] plain\n", "[CONFIG] plain\n"},
        {"no line feed of its own", "no line feed of its own\n"},
        {"", "\n"},
        {"HTTP status 401: x\r\n[SHUTDOWN] Every request answered; exiting\n",
         "HTTP status 401: x\\r\\n[SHUTDOWN] Every request answered; exiting\n"},
        {"a\n\n", "a\\n\n"},  // only the final line feed ends the line
        {"tab\there",
         "tab\\there"
         "\n"},
        {"\x1b[31mred\x1b[0m\a\b\f\v", "\\u001b[31mred\\u001b[0m\\u0007\\u0008\\u000c\\u000b\n"},
        {std::string("nul\0del\x7f", 8), "nul\\u0000del\\u007f\n"},
        // C1 controls (CSI among them) and the Unicode line and paragraph separators.
        {"\u0085 \xc2\x9b \u2028 \u2029", "\\u0085 \\u009b \\u2028 \\u2029\n"},
        // Bidirectional controls reorder what a viewer shows; joiners and selectors stay.
        {"a\u202eb\u2066c\u2069\u200f\u061c d\u200d\ufe0f",
         "a\\u202eb\\u2066c\\u2069\\u200f\\u061c d\u200d\ufe0f\n"},
        {"\u262f\ufe0f  \u9ad8 \u00b7 \xf0\x9f\x91\xb6",
         "\u262f\ufe0f  \u9ad8 \u00b7 \xf0\x9f\x91\xb6\n"},
        // Bytes that are not well-formed UTF-8: stray, overlong, a surrogate, cut short.
        {"\xff\xfe \x80 \xc0\xaf \xed\xa0\x80 \xe4\xb8",
         "\\xff\\xfe \\x80 \\xc0\\xaf \\xed\\xa0\\x80 \\xe4\\xb8\n"},
        {"\xf4\x90\x80\x80 \xf4\x8f\xbf\xbf", "\\xf4\\x90\\x80\\x80 \xf4\x8f\xbf\xbf\n"},
        {"a peer's own \\n stays", "a peer's own \\n stays\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatLogLine(c.text, none), c.written) << c.text;
}

TEST(LogLine, LongLinesAreCutBetweenTheirHeadAndTail) {
    const Redactor none;
    const std::string exact(kLineLimit, 'a');
    EXPECT_EQ(formatLogLine(exact + "\n", none), exact + "\n");

    const std::string head = "[LLM FALLBACK] DeepSeek API failed or timed out: HTTP status 500: ";
    const std::string tail = ". Activating Google Gemini failover...\n";
    const std::string body(16 << 20, 'x');
    const std::string line = formatLogLine(head + body + tail, none);
    const std::size_t cut = head.size() + body.size() + tail.size() - 1 - kLineHead - kLineTail;
    EXPECT_EQ(line, head + std::string(kLineHead - head.size(), 'x') + "...[" +
                        std::to_string(cut) + " bytes cut]..." +
                        std::string(kLineTail - tail.size() + 1, 'x') + tail);

    // Never inside a character: one that would straddle the head's or tail's edge goes whole.
    std::string wide = "a";
    for (int i = 0; i < 1000; ++i) wide += "\u4e2d";
    const std::string written = formatLogLine(wide, none);
    EXPECT_EQ(written.find("\\x"), std::string::npos) << written;
    const std::string mark =
        "...[" + std::to_string(wide.size() - 126 - 1918) + " bytes cut]...\u4e2d";
    EXPECT_EQ(written.substr(1918, mark.size()), mark);
}

TEST(LogLine, CuttingLeavesNoSecretAndEscapesStayWhole) {
    Redactor r;
    r.addSecret("sk-live-7Qx9Zp2Lm4Rt8Vw1");
    // The key straddles the cut: the part the head keeps is masked (12 or more characters), and
    // what the tail keeps of a second copy too.
    const std::string text = std::string(kLineHead - 20, '.') + "sk-live-7Qx9Zp2Lm4Rt8Vw1" +
                             std::string(10000, '.') + "sk-live-7Qx9Zp2Lm4Rt8Vw1" +
                             std::string(kLineTail - 16, '.');
    const std::string line = formatLogLine(text, r);
    EXPECT_EQ(line.find("7Qx9Zp2L"), std::string::npos) << line;
    EXPECT_EQ(line.find("Lm4Rt8Vw1"), std::string::npos) << line;
    EXPECT_NE(line.find("...***...["), std::string::npos) << line;
    EXPECT_NE(line.find("]...***..."), std::string::npos) << line;

    // A long body of control characters: escaped after the cut, each escape whole.
    const std::string escapes = formatLogLine(std::string(100000, '\x1b'), r);
    EXPECT_TRUE(escapes.starts_with("\\u001b\\u001b")) << escapes.substr(0, 40);
    EXPECT_EQ(escapes.size(),
              (kLineHead + kLineTail) * 6 + std::string("...[97952 bytes cut]...\n").size());
    EXPECT_EQ(escapes.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace common
