#pragma once
// Reading JSON text. The grammar is Boost.JSON's basic_parser; the semantics are ours:
// - strings: every byte that is not valid UTF-8, and every lone surrogate escape, becomes U+FFFD;
// - numbers: read as double, correctly rounded; a number out of double's range is an error;
// - nesting deeper than 10000 is an error.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace json {

struct ReadResult {
    Value value;                       // null when reading failed
    std::optional<std::string> error;  // absent on success
};

// Reads one value that must make up the whole text: only white space (space, tab, CR, LF) may
// follow it. For request bodies and model texts.
ReadResult readWhole(std::string_view text);

// Reads the first value of a stream and ignores whatever follows it. An empty stream is an
// end-of-input error. For the configuration file and peers' replies.
ReadResult readFirst(std::string_view text);

}  // namespace json
