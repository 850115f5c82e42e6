// with_signals: starts a program with chosen signal dispositions, the way a
// launcher, a daemon or a shell's background job leaves them behind.
//
//   with_signals [--ignore LIST] [--default LIST] -- PROGRAM [ARG...]
//
// LIST names signals without their "SIG" prefix, separated by commas
// ("INT,QUIT"); the options apply in the order given.  SIG_IGN survives exec
// (SIGCHLD's too, which a shell will not set), so PROGRAM starts with them.
// The signal mask is left as it was.  Exit status 125 on a usage error, 127
// when PROGRAM cannot be started.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int signal_number(const std::string& name) {
  static const std::pair<const char*, int> known[] = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"TERM", SIGTERM},
      {"CHLD", SIGCHLD}, {"PIPE", SIGPIPE}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
  };
  for (const auto& [n, sig] : known) {
    if (name == n) return sig;
  }
  return 0;
}

bool apply(const std::string& list, void (*disposition)(int)) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!name.empty()) {
      const int sig = signal_number(name);
      if (sig == 0) {
        std::fprintf(stderr, "with_signals: unknown signal %s\n", name.c_str());
        return false;
      }
      struct sigaction action {};
      action.sa_handler = disposition;
      sigemptyset(&action.sa_mask);
      if (::sigaction(sig, &action, nullptr) != 0) {
        std::perror("with_signals: sigaction");
        return false;
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if ((arg == "--ignore" || arg == "--default") && i + 1 < argc) {
      if (!apply(argv[++i], arg == "--ignore" ? SIG_IGN : SIG_DFL)) return 125;
      continue;
    }
    std::fprintf(stderr, "usage: with_signals [--ignore LIST] [--default LIST] -- PROGRAM [ARG...]\n");
    return 125;
  }
  if (i >= argc) {
    std::fprintf(stderr, "with_signals: no program\n");
    return 125;
  }
  ::execvp(argv[i], argv + i);
  std::fprintf(stderr, "with_signals: cannot start %s: %s\n", argv[i], std::strerror(errno));
  return 127;
}
