#include "util/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace util {

void logLine(std::string_view line) {
    // A pipe only guarantees atomic writes up to PIPE_BUF; longer lines (peer bodies quoted in
    // errors) could be split, so writers take turns.
    static std::mutex writing;
    std::lock_guard lock(writing);
    const char* p = line.data();
    std::size_t left = line.size();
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

}  // namespace util
