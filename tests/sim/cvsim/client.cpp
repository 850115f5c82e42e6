/*
 * Plays a fake command. run_fake packs the arguments, the working directory and facts about
 * standard input into one JSON request, daemon_request carries it over the root's unix socket, and
 * the reply is then acted out step by step. PATH lookups and reads of standard input happen here
 * because they depend on the caller's process. daemon_request returns an empty string on failure,
 * which run_fake turns into status 127.
 */
#include "cvsim/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "cvsim/host.hpp"
#include "cvsim/proto.hpp"

namespace cvsim {
namespace {

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string stdin_kind() {
  struct stat st {};
  if (fstat(0, &st) != 0) return "<none>";
  // The terminal test comes before the character device test: a terminal is a character device too
  // and would otherwise be reported as "<null>".
  if (isatty(0)) return "<tty>";
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return "<pipe>";
  if (S_ISREG(st.st_mode)) return "<file>";
  if (S_ISCHR(st.st_mode)) return "<null>";
  return "<none>";
}

// Reads standard input to its end (at most 1 MiB, at most 5 s).
std::string read_stdin() {
  std::string data;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // The wait is recomputed on each pass, so the 5 s cover the whole input and not each chunk.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    struct pollfd p {0, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > (1u << 20)) break;
  }
  return data;
}

}  // namespace

std::string daemon_request(const std::string& root, const std::string& payload) {
  const std::string path = root + "/.sim/sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating zero, so a path of exactly that size is
  // refused as well.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return "";
  }
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::string reply;
  if (send_frame(fd, payload)) {
    if (auto r = recv_frame(fd)) reply = *r;
  }
  ::close(fd);
  return reply;
}

int run_fake(const std::string& name, int argc, char** argv) {
  const char* root = std::getenv("ORVO_INSTALLER_ROOT");
  if (!root || !*root) {
    std::fprintf(stderr, "%s: simulated host: ORVO_INSTALLER_ROOT is not set\n", name.c_str());
    return 127;
  }
  nlohmann::json req;
  req["op"] = "command";
  std::vector<std::string> args{name};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  req["argv"] = args;
  char cwd[4096];
  req["cwd"] = getcwd(cwd, sizeof cwd) ? cwd : "";
  bool takes_input = false;
  // Just this case consumes standard input; for other commands the kind alone is sent and the data
  // stays unread for whoever shares the descriptor.
  if (name == "kvtreg")
    for (const auto& a : args) takes_input = takes_input || a == "--set";
  if (name == "which") {
    // Each name looked up on PATH, as the host's which does: the first
    // executable file of that name, status 1 when some name has none.
    std::string found;
    int status = 0;
    const char* path_env = std::getenv("PATH");
    for (std::size_t i = 1; i < args.size(); ++i) {
      bool hit = false;
      std::string path = path_env ? path_env : "";
      for (std::size_t start = 0; start <= path.size() && !hit;) {
        // An empty PATH entry means the current directory: for "/bin::/sbin" and the name x the
        // candidates are /bin/x, ./x and /sbin/x, in that order.
        const std::size_t colon = std::min(path.find(':', start), path.size());
        const std::string dir = path.substr(start, colon - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + args[i];
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
          found += candidate + "\n";
          hit = true;
        }
        start = colon + 1;
      }
      if (!hit) status = 1;
    }
    req["local_output"] = found;
    req["local_status"] = status;
  }
  const std::string kind = stdin_kind();
  if (takes_input && kind != "<tty>" && kind != "<none>") {
    req["stdin_hex"] = hex(read_stdin());
    req["stdin_kind"] = "data";
  } else {
    req["stdin_kind"] = kind;
  }
  // Arguments and paths may hold bytes that are not UTF-8; dump would throw on them without the
  // replace handler.
  const std::string raw = daemon_request(root, req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (raw.empty()) {
    std::fprintf(stderr, "%s: simulated host at %s is not running\n", name.c_str(), root);
    return 127;
  }
  const auto j = nlohmann::json::parse(raw, nullptr, false);
  if (!j.is_object()) return 127;
  const Reply r = reply_from_json(j);
  // Set before the fork below, so a grandchild inherits the ignored SIGTERM.
  if (r.ignore_sigterm) signal(SIGTERM, SIG_IGN);
  if (r.grandchild_ms >= 0) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Keeps standard output and error open while it lives.
      sleep_ms(r.grandchild_ms);
      _exit(0);
    }
  }
  for (const auto& s : r.steps) {
    sleep_ms(s.sleep_ms);
    if (!s.out.empty()) write_all(s.to_err ? 2 : 1, s.out);
  }
  // The hang follows the output, so a caller has seen everything printed and then waits for an
  // exit that is late.
  if (r.hang_ms >= 0) sleep_ms(r.hang_ms);
  return r.status & 0xff;
}

}  // namespace cvsim
