#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/address.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "config/config_detail.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace config {
namespace detail {

std::string executableDir() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) return ".";
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            break;
        }
        path.resize(path.size() * 2);
    }
    // The link names a replaced or removed executable with this suffix.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return common::cleanPath(std::string_view(path).substr(0, slash + 1));
}

std::string configPath(std::string_view exeDir) {
    const std::string candidate =
        exeDir.empty() ? "config.json" : common::cleanPath(std::string(exeDir) + "/config.json");
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 && errno == ENOENT) return "config.json";
    return candidate;
}

std::string osErrorText(std::string_view op, std::string_view path, int error) {
    std::string text = std::strerror(error);
    // System messages are sentence-cased; inside a longer line they read better in lower case.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] + 32);
    return std::string(op) + " " + std::string(path) + ": " + text;
}

namespace {

std::string parseWarning(std::string_view error) {
    return "[CONFIG WARNING] Failed to parse config.json: " + std::string(error) + "\n";
}

}  // namespace

std::string redactedUrl(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const std::optional<std::string_view> password =
        common::passwordIn(common::authorityAt(url, scheme + 3, common::AuthorityEnd::address));
    if (!password) return std::string(url);
    const std::size_t at = static_cast<std::size_t>(password->data() - url.data());
    std::string out(url.substr(0, at));
    out += "xxxxx";
    out += url.substr(at + password->size());
    return out;
}

Config decodeConfig(std::string_view text, std::string& line) {
    Config config;
    json::ReadResult read = json::readFirst(text);
    if (read.error) {
        line = parseWarning(*read.error);
        return config;
    }
    const json::FieldBinding fields[] = {
        {"dify_key", json::bindTo(config.DifyKey)},
        {"dify_url", json::bindTo(config.DifyUrl)},
        {"deepseek_key", json::bindTo(config.DeepSeekKey)},
        {"gemini_key", json::bindTo(config.GeminiKey)},
        {"proxy", json::bindTo(config.Proxy)},
    };
    if (auto error = json::bindObject(read.value, "Config", fields)) {
        // The members that were strings stay: the service runs on what it could take.
        line = parseWarning(*error);
        return config;
    }
    if (config.DifyUrl.ends_with("/v1")) config.DifyUrl.resize(config.DifyUrl.size() - 3);
    line = "[CONFIG] Keys successfully loaded. Dify URL: " + redactedUrl(config.DifyUrl) +
           ", Proxy Enabled: " + (config.Proxy.empty() ? "false" : "true") + "\n";
    return config;
}

Config loadConfigFrom(const std::string& path, std::string& line) {
    auto openFailed = [&](std::string_view error) {
        line = "[CONFIG WARNING] Failed to open config.json: " + std::string(error) +
               ". Running in pure Local Fallback mode.\n";
        return Config{};
    };
    // A FIFO would wait for a writer and a terminal would become the process's own: opened
    // without either, and looked at before anything is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return openFailed(osErrorText("open", path, errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return openFailed(osErrorText("stat", path, error));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        line = parseWarning(osErrorText("read", path, EISDIR));
        return Config{};
    }
    // Devices (endless ones like /dev/zero among them), FIFOs and the like hold no configuration.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return openFailed("open " + path + ": not a regular file");
    }

    // Files of /proc and /sys tell no size: the read stops past the limit whatever fstat said.
    std::string text;
    int error = st.st_size > static_cast<off_t>(kMaxConfigSize) ? EFBIG : 0;
    char buf[8192];
    while (error == 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > kMaxConfigSize) error = EFBIG;
            continue;
        }
        if (n == 0) break;
        if (errno != EINTR) error = errno;
    }
    ::close(fd);
    Config config;
    if (error != 0) {
        line = parseWarning(osErrorText("read", path, error));
    } else {
        config = decodeConfig(text, line);
    }
    config.file = common::identityOf(st);
    return config;
}

}  // namespace detail

Config loadConfig() {
    std::string line;
    Config config = detail::loadConfigFrom(detail::configPath(detail::executableDir()), line);
    // Whatever was taken, even from a file that failed to decode in part, is used and so must
    // never be shown, from this line on.
    for (const std::string* key : {&config.DifyKey, &config.DeepSeekKey, &config.GeminiKey})
        common::hideSecret(*key);
    common::hideAddressPassword(config.DifyUrl);
    common::hideAddressPassword(config.Proxy);
    common::logLine(line);
    return config;
}

}  // namespace config
