#include "http/connection_memory.hpp"

namespace http {

namespace {

std::size_t roundUp(std::size_t bytes) {
    return (bytes + ConnectionMemory::kStep - 1) / ConnectionMemory::kStep *
           ConnectionMemory::kStep;
}

}  // namespace

void ConnectionMemory::meterHead(std::string_view bytes) {
    while (!headEnded_ && !bytes.empty()) {
        std::size_t lineEnd = bytes.find('\n');
        std::string_view part = bytes.substr(0, lineEnd);
        lineHasText_ = lineHasText_ || part.find_first_not_of('\r') != std::string_view::npos;
        if (lineEnd == std::string_view::npos) {
            headBytes_ += part.size();
            return;
        }
        headBytes_ += lineEnd + 1;
        ++headLines_;
        headEnded_ = !lineHasText_;
        lineHasText_ = false;
        bytes.remove_prefix(lineEnd + 1);
    }
}

std::size_t ConnectionMemory::toTake(std::size_t more) const {
    std::size_t needed = holding(more);
    return needed > held_ ? roundUp(needed - held_) : 0;
}

std::size_t ConnectionMemory::surplus() {
    const std::size_t keep = roundUp(holding());
    if (keep >= held_) return 0;
    const std::size_t surplus = held_ - keep;
    held_ = keep;
    return surplus;
}

std::size_t ConnectionMemory::handlerReleases(std::size_t bytes) {
    handler_ -= bytes < handler_ ? bytes : handler_;
    return surplus();
}

std::size_t ConnectionMemory::endRequest(std::size_t buffer) {
    buffer_ = buffer;
    body_ = 0;
    handler_ = 0;
    headBytes_ = 0;
    headLines_ = 0;
    headEnded_ = false;
    lineHasText_ = false;
    return surplus();
}

}  // namespace http
