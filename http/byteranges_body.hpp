#pragma once
// The body of a 206 reply to a request for several ranges: multipart/byteranges whose parts send
// straight from the file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/byte_range.hpp"
#include "http/message.hpp"

namespace http {

// 30 bytes from the kernel's random source as 60 lower-case hex digits; nothing when the source
// fails.
std::optional<std::string> randomBoundary();

// "--B\r\nContent-Range: ...\r\nContent-Type: T\r\n\r\n" + bytes for the first part,
// "\r\n--B\r\n..." for each further part, then "\r\n--B--\r\n". The file's bytes stay in the file.
std::vector<BodyPiece> byterangesBody(const std::shared_ptr<const OpenFile>& file,
                                      const std::vector<ByteRange>& ranges,
                                      std::string_view contentType, std::uint64_t size,
                                      std::string_view boundary);

}  // namespace http
