#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "config/config_detail.hpp"

namespace config::detail {
namespace {

constexpr const char* kOk = "[CONFIG] Keys successfully loaded. Dify URL: ";
constexpr const char* kParse = "[CONFIG WARNING] Failed to parse config.json: ";

struct Fields {
    std::string difyKey, difyUrl, deepSeekKey, geminiKey, proxy;
};

TEST(DecodeConfig, LinesAndFields) {
    const struct {
        std::string text, line;
        Fields want;
    } cases[] = {
        {R"({"dify_key":"dk","dify_url":"https://kb.example/v1","deepseek_key":"ds",
             "gemini_key":"gk","proxy":"socks5://127.0.0.1:1080"})",
         std::string(kOk) + "https://kb.example, Proxy Enabled: true\n",
         {"dk", "https://kb.example", "ds", "gk", "socks5://127.0.0.1:1080"}},
        // a syntax error anywhere in the first value: nothing is taken
        {R"({"dify_key":"dk","dify_url":"u",})",
         std::string(kParse) + "invalid character '}' looking for beginning of object key string\n",
         {}},
        {R"({"dify_key":"dk" "deepseek_key":"ds"})",
         std::string(kParse) + "invalid character '\"' after object key:value pair\n",
         {}},
        // a wrong-typed member: the strings are taken, the address is not shortened
        {R"({"dify_key":"dk","deepseek_key":42,"dify_url":"https://kb/v1","proxy":"http://p:1"})",
         std::string(kParse) + "Config.deepseek_key: cannot unmarshal number into string\n",
         {"dk", "https://kb/v1", "", "", "http://p:1"}},
        {R"({"gemini_key":{"k":"v"},"dify_key":"dk","dify_url":["x"]})",
         std::string(kParse) + "Config.gemini_key: cannot unmarshal object into string\n",
         {"dk", "", "", "", ""}},
        {"", std::string(kParse) + "unexpected end of JSON input\n", {}},
        {" \n\t\r\n", std::string(kParse) + "unexpected end of JSON input\n", {}},
        {"\xEF\xBB\xBF{\"dify_key\":\"dk\"}",
         std::string(kParse) + "invalid character '\\xef' looking for beginning of value\n",
         {}},
        {R"(["dk"])", std::string(kParse) + "Config: cannot unmarshal array into object\n", {}},
        // only the first value counts
        {"{\"dify_url\":\"https://kb/v1\"}\n{\"dify_key\":\"dk\"} trailing garbage {",
         std::string(kOk) + "https://kb, Proxy Enabled: false\n",
         {"", "https://kb", "", "", ""}},
        {"null", std::string(kOk) + ", Proxy Enabled: false\n", {}},
        {"{}", std::string(kOk) + ", Proxy Enabled: false\n", {}},
        {R"({"dify":"x","url":"y","DIFYKEY":"z"})",
         std::string(kOk) + ", Proxy Enabled: false\n",
         {}},
        // null members leave their fields empty and are no error; an empty proxy is no proxy
        {R"({"dify_key":null,"proxy":""})", std::string(kOk) + ", Proxy Enabled: false\n", {}},
        // names match regardless of case; a repeated member overwrites
        {R"({"DIFY_KEY":"a","Deepseek_Key":"b","dify_key":"c","DIFY_URL":"https://kb/v1"})",
         std::string(kOk) + "https://kb, Proxy Enabled: false\n",
         {"c", "https://kb", "b", "", ""}},
    };
    for (const auto& c : cases) {
        std::string line;
        const Config got = decodeConfig(c.text, line);
        EXPECT_EQ(line, c.line) << c.text;
        EXPECT_EQ(got.DifyKey, c.want.difyKey) << c.text;
        EXPECT_EQ(got.DifyUrl, c.want.difyUrl) << c.text;
        EXPECT_EQ(got.DeepSeekKey, c.want.deepSeekKey) << c.text;
        EXPECT_EQ(got.GeminiKey, c.want.geminiKey) << c.text;
        EXPECT_EQ(got.Proxy, c.want.proxy) << c.text;
    }
}

TEST(DecodeConfig, StripsOneTrailingV1Only) {
    const struct {
        const char* url;
        const char* used;
    } cases[] = {
        {"https://kb.example/v1", "https://kb.example"},
        {"https://kb.example/v1/", "https://kb.example/v1/"},
        {"https://kb.example/v1/v1", "https://kb.example/v1"},
        {"https://kb.example/", "https://kb.example/"},
        {"https://kb.example/V1", "https://kb.example/V1"},
        {"https://kb.example:8443/api/v1", "https://kb.example:8443/api"},
        {"/v1", ""},
        {"v1", "v1"},
    };
    for (const auto& c : cases) {
        std::string line;
        const Config got = decodeConfig(std::string(R"({"dify_url":")") + c.url + R"("})", line);
        EXPECT_EQ(got.DifyUrl, c.used) << c.url;
        EXPECT_EQ(line, std::string(kOk) + c.used + ", Proxy Enabled: false\n");
    }
}

TEST(DecodeConfig, ModeAndNoKeyInTheLine) {
    const struct {
        const char* text;
        bool aiMode;
    } cases[] = {
        {R"({"dify_key":"secret-dify-1","deepseek_key":"secret-ds-2","gemini_key":"secret-gm-3",
             "dify_url":"https://kb/v1","proxy":"http://proxy:3128"})",
         true},
        {R"({"dify_key":"secret-dify-1"})", false},
        {R"({"deepseek_key":"secret-ds-2","gemini_key":"secret-gm-3"})", false},
        {R"({"dify_key":"secret-dify-1","deepseek_key":"secret-ds-2","dify_url":""})", true},
        {R"({"dify_key":"secret-dify-1","deepseek_key":7,"gemini_key":"secret-gm-3"})", false},
    };
    for (const auto& c : cases) {
        std::string line;
        const Config got = decodeConfig(c.text, line);
        EXPECT_EQ(got.aiMode(), c.aiMode) << c.text;
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

class ConfigFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/config-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string dir_;
};

TEST_F(ConfigFiles, LocationRule) {
    // missing beside the executable: the working directory's file, whatever is there
    EXPECT_EQ(configPath(dir_), "config.json");
    EXPECT_EQ(configPath(dir_ + "/."), "config.json");
    // present: the file beside the executable, cleaned
    write(dir_ + "/config.json", "{}");
    EXPECT_EQ(configPath(dir_), dir_ + "/config.json");
    EXPECT_EQ(configPath(dir_ + "/sub/.."), dir_ + "/config.json");
    // any other failure of the status keeps the candidate (here: a file where a directory
    // should be)
    write(dir_ + "/file", "");
    EXPECT_EQ(configPath(dir_ + "/file"), dir_ + "/file/config.json");
}

TEST(ExecutableDir, IsTheTestBinarysDirectory) {
    const std::string dir = executableDir();
    EXPECT_EQ(std::filesystem::path(dir),
              std::filesystem::canonical("/proc/self/exe").parent_path());
}

TEST_F(ConfigFiles, OpenAndReadFailures) {
    std::string line;
    const std::string missing = dir_ + "/config.json";
    Config got = loadConfigFrom(missing, line);
    EXPECT_EQ(line, "[CONFIG WARNING] Failed to open config.json: open " + missing +
                        ": no such file or directory. Running in pure Local Fallback mode.\n");

    // a directory opens but cannot be read
    std::filesystem::create_directory(missing);
    got = loadConfigFrom(missing, line);
    EXPECT_EQ(line, std::string(kParse) + "read " + missing + ": is a directory\n");
    std::filesystem::remove(missing);

    write(missing, R"({"dify_key":"dk","deepseek_key":"ds","dify_url":"http://kb/v1"})");
    got = loadConfigFrom(missing, line);
    EXPECT_EQ(line, std::string(kOk) + "http://kb, Proxy Enabled: false\n");
    EXPECT_TRUE(got.aiMode());
}

TEST_F(ConfigFiles, OnlyARegularFileOfAtMostOneMiBIsRead) {
    const std::string path = dir_ + "/config.json";
    const std::string open = "[CONFIG WARNING] Failed to open config.json: open " + path;
    const std::string fallback = ". Running in pure Local Fallback mode.\n";
    const std::string good = R"({"dify_url":"http://kb/v1"})";
    const struct {
        const char* name;
        std::function<void()> make;
        std::string line;
        bool named;  // the result names the file, to be kept from the file server
    } cases[] = {
        {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         open + ": not a regular file" + fallback, false},
        {"an endless device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
         open + ": not a regular file" + fallback, false},
        {"a random device", [&] { std::filesystem::create_symlink("/dev/urandom", path); },
         open + ": not a regular file" + fallback, false},
        {"a socket",
         [&] {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(path.size(), sizeof address.sun_path);
             path.copy(address.sun_path, path.size());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         open + ": no such device or address" + fallback, false},
        {"one byte over the limit",
         [&] { write(path, good + std::string(kMaxConfigSize + 1 - good.size(), ' ')); },
         std::string(kParse) + "read " + path + ": file too large\n", true},
        {"a file that tells no size and goes on",
         [&] { std::filesystem::create_symlink("/proc/self/pagemap", path); },
         std::string(kParse) + "read " + path + ": file too large\n", true},
        {"exactly the limit",
         [&] { write(path, good + std::string(kMaxConfigSize - good.size(), ' ')); },
         std::string(kOk) + "http://kb, Proxy Enabled: false\n", true},
        {"a file that fails to parse", [&] { write(path, "{"); },
         std::string(kParse) + "unexpected end of JSON input\n", true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path);
        c.make();
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.name;
        std::string line;
        const Config got = loadConfigFrom(path, line);
        EXPECT_EQ(line, c.line) << c.name;
        if (c.named) {
            ASSERT_TRUE(got.file) << c.name;
            EXPECT_EQ(*got.file, common::identityOf(st)) << c.name;
        } else {
            EXPECT_FALSE(got.file) << c.name;
        }
    }
}

TEST(OsErrorText, LowerCaseSystemText) {
    EXPECT_EQ(osErrorText("open", "config.json", ENOENT),
              "open config.json: no such file or directory");
    EXPECT_EQ(osErrorText("open", "/x", EACCES), "open /x: permission denied");
}

TEST(RedactedUrl, HidesOnlyAPassword) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://kb.example.com", "https://kb.example.com"},
        {"https://user@kb.example.com/v1/", "https://user@kb.example.com/v1/"},
        {"https://user:s3cret@kb.example.com:8443/api",
         "https://user:xxxxx@kb.example.com:8443/api"},
        {"http://u:p@ss@host/x@y", "http://u:xxxxx@host/x@y"},
        {"kb.example.com:80", "kb.example.com:80"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redactedUrl(c.in), c.out) << c.in;
    std::string line;
    decodeConfig(R"({"dify_url":"https://admin:hunter2@kb/v1"})", line);
    EXPECT_EQ(line, std::string(kOk) + "https://admin:xxxxx@kb, Proxy Enabled: false\n");
}

}  // namespace
}  // namespace config::detail
