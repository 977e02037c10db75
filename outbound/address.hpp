#pragma once
// Addresses checked by the parser every outbound call goes through, for code that must not see
// libcurl itself.

#include <string>

namespace outbound {

// Whether `address` parses as an absolute address of any scheme. False as well when libcurl
// cannot be loaded (then no call can go anywhere).
bool isAbsoluteAddress(const std::string& address);

}  // namespace outbound
