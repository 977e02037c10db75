#pragma once
// Conditional requests (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since,
// If-Range) against a file that has a modification time but no entity tag.

#include <cstdint>
#include <string_view>

namespace fileserver {

// The request's condition headers; an empty value counts as absent.
struct ConditionFields {
    std::string_view ifMatch{};
    std::string_view ifUnmodifiedSince{};
    std::string_view ifNoneMatch{};
    std::string_view ifModifiedSince{};
    std::string_view ifRange{};
    std::string_view range{};
};

// The file's modification time in whole seconds. Date conditions do not apply to a file whose
// time is the Unix epoch (the mark of an unknown time).
struct ModTime {
    std::int64_t seconds = 0;
    bool isEpoch = false;  // exactly 1970-01-01 00:00:00, no fraction of a second
};

enum class Precondition {
    proceed,             // serve the file (ranges as `range` says)
    notModified,         // 304
    preconditionFailed,  // 412
};

struct ConditionOutcome {
    Precondition result = Precondition::proceed;
    // The Range header to honour; empty when there is none or If-Range said to send it all.
    std::string_view range{};
};

// `safeMethod`: the method is GET or HEAD (exactly so spelled).
ConditionOutcome evaluateConditions(const ConditionFields& fields, bool safeMethod,
                                    ModTime modified);

// The one condition a directory listing honours: true when If-Modified-Since says the client's
// copy is current (GET and HEAD only).
bool notModifiedSince(std::string_view ifModifiedSince, bool safeMethod, ModTime modified);

}  // namespace fileserver
