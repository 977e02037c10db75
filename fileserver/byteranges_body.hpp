#pragma once
// The body of a 206 reply to a request for several ranges: multipart/byteranges whose parts are
// made one at a time as they are written, their bytes sent straight from the file.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fileserver/byte_range.hpp"
#include "http/message.hpp"

namespace fileserver {

// 30 bytes from the kernel's random source as 60 lower-case hex digits; nothing when the source
// fails.
std::optional<std::string> randomBoundary();

// "--B\r\nContent-Range: ...\r\nContent-Type: T\r\n\r\n" + bytes for the first part,
// "\r\n--B\r\n..." for each further part, then "\r\n--B--\r\n". The ranges are read again from
// their header as the parts are written (the stream keeps its own copy of the header text), so
// the memory held does not grow with the number of parts.
std::unique_ptr<http::PieceStream> byterangesBody(std::shared_ptr<const http::OpenFile> file,
                                                  const ByteRanges& ranges,
                                                  std::string_view contentType,
                                                  std::string_view boundary);

}  // namespace fileserver
