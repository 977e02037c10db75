#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/log_line.hpp"
#include "common/proxy_variables.hpp"
#include "common/redactor.hpp"

namespace common {
namespace {

struct LogState {
    // A pipe only guarantees atomic writes up to PIPE_BUF; longer lines (peer bodies quoted in
    // errors) could be split, so writers take turns. The same lock guards the redactor, which
    // only grows at start-up.
    std::mutex writing;
    Redactor redactor;

    LogState() {
        for (const ProxyVariable& variable : {kHttpsProxyVariable, kHttpProxyVariable}) {
            for (const char* name : {variable.upper, variable.lower}) {
                if (const char* value = std::getenv(name)) redactor.addAddress(value);
            }
        }
    }
};

LogState& state() {
    static LogState instance;
    return instance;
}

}  // namespace

void logLine(std::string_view line) {
    LogState& s = state();
    std::lock_guard lock(s.writing);
    const std::string text = formatLogLine(line, s.redactor);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere to report a failing stdout
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void hideSecret(std::string_view value) {
    LogState& s = state();
    std::lock_guard lock(s.writing);
    s.redactor.addSecret(value);
}

void hideAddressPassword(std::string_view address) {
    LogState& s = state();
    std::lock_guard lock(s.writing);
    s.redactor.addAddress(address);
}

}  // namespace common
