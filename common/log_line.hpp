#pragma once
// The bytes written for one log line. A line may quote what a peer sent (an error body with line
// breaks, terminal controls, bytes that are not UTF-8, megabytes of it): whatever it holds, it is
// written as one line of bounded length, with no secret in it.

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

class Redactor;

// A line's text (without its line feed) longer than this keeps its first kLineHead and last
// kLineTail bytes, cut at character boundaries, with "...[<n> bytes cut]..." between them: the
// tail keeps the end of the line's own wording after a long quoted body.
inline constexpr std::size_t kLineLimit = 2048;
inline constexpr std::size_t kLineHead = 1920;
inline constexpr std::size_t kLineTail = 128;

// `text` (a final line feed, if any, left out) as one line: cut to kLineLimit, then redacted,
// then escaped (escapeForLog), then ended by one line feed. Cutting first keeps redaction's work
// bounded; what a cut leaves of a secret is under the redactor's 12-character run, or not a
// whole short secret.
std::string formatLogLine(std::string_view text, const Redactor& redactor);

// The text with every character that could end a line, or act on a terminal or log viewer,
// written as an escape: tab, line feed and carriage return as "\t", "\n", "\r"; the other
// controls below U+0020, DEL, the C1 controls U+0080 to U+009F, the line and paragraph
// separators U+2028 and U+2029 and the bidirectional controls (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069) as "\u" and four lower-case hex digits ("\u001b"); a byte that is not
// part of well-formed UTF-8 as "\x" and two lower-case hex digits. A backslash stays as it is.
std::string escapeForLog(std::string_view text);

}  // namespace common
