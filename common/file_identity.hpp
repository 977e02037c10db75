#pragma once
// A file as the system knows it: the same under every name that leads to it (symbolic links,
// hard links, any path).

#include <sys/stat.h>

#include <cstdint>

namespace common {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity identityOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace common
