/*
 * Moves length-prefixed messages over a file descriptor and turns bytes into hex text and back.
 * Sending and receiving mirror each other and rest on loops that carry on after partial transfers
 * and interrupted calls. Failure is told by the return value alone, and the stream may then stand
 * in the middle of a frame.
 */
#include "cvsim/proto.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace cvsim {
namespace {

bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, char* p, size_t n) {
  while (n) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 is end of input, so a frame cut short counts as a failure.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool send_frame(int fd, const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  // A payload of 300 bytes gets the header 00 00 01 2c.
  const char hdr[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return write_all(fd, hdr, 4) && write_all(fd, payload.data(), payload.size());
}

std::optional<std::string> recv_frame(int fd) {
  unsigned char hdr[4];
  if (!read_all(fd, reinterpret_cast<char*>(hdr), 4)) return std::nullopt;
  const uint32_t n = (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | hdr[3];
  // Checked before the string is allocated, so a garbled header cannot demand more than 64 MiB.
  if (n > (64u << 20)) return std::nullopt;
  std::string s(n, '\0');
  if (!read_all(fd, s.data(), n)) return std::nullopt;
  return s;
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string unhex(const std::string& h) {
  // Setting bit 0x20 folds capitals to small letters: 'F' becomes 'f' and gives 15. So "4a" is 4 *
  // 16 + 10 = 74.
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(v(h[i]) * 16 + v(h[i + 1])));
  return out;
}

}  // namespace cvsim
