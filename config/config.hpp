#pragma once

#include <optional>
#include <string>

#include "common/file_identity.hpp"

namespace config {

// The deployment's keys and addresses, read once from config.json before serving starts and
// only read afterwards.
struct Config {
    std::string DifyKey;
    std::string DifyUrl;
    std::string DeepSeekKey;
    std::string GeminiKey;
    std::string Proxy;

    // The file the fields were read from, whatever its name: the file server never serves it.
    // Empty when no regular file was opened.
    std::optional<common::FileIdentity> file;

    // AI mode needs both the knowledge-base key and the DeepSeek key.
    bool aiMode() const { return !DifyKey.empty() && !DeepSeekKey.empty(); }
};

// Finds config.json (beside the executable, else in the working directory), reads it and prints
// one [CONFIG] or [CONFIG WARNING] line. Never fails: a missing or broken file leaves fields empty.
Config loadConfig();

}  // namespace config
