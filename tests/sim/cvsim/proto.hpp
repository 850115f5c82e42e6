// Framing between the fake commands and the daemon: a 4-byte big-endian
// length, then that many bytes of JSON.
#pragma once

#include <optional>
#include <string>

namespace cvsim {

bool send_frame(int fd, const std::string& payload);
std::optional<std::string> recv_frame(int fd);

std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);

}  // namespace cvsim
