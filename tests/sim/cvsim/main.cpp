// cvsim: the simulated Corvane host in one program. Its name selects what it
// is: a fake host command (through a symlink), or, as "cvsim", the daemon and
// its helpers.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cvsim/bundle.hpp"
#include "cvsim/client.hpp"
#include "cvsim/daemon.hpp"

namespace fs = std::filesystem;

namespace {

// Returns 2 so that a caller can pass the result straight on as the exit status for a wrong call.
int usage() {
  std::cerr << "usage:\n"
               "  cvsim daemon --root DIR --scenario FILE [--scale X]   run the host in the foreground\n"
               "  cvsim start  --root DIR --scenario FILE [--scale X]   start the host and wait until it is ready\n"
               "  cvsim stop   --root DIR                                stop the host (unmounts, ends the daemon)\n"
               "  cvsim mkbundle OUT [--name N] [--version V] [--atf V] [--uefi V] [--member NAME=VER]...\n"
               "                 [--omit SECTION]... [--bad-json]        write a .cvb bundle\n"
               "  cvsim journal --root DIR                               print the journal\n";
  return 2;
}

// A scale of -1 stands for "not given"; parse replaces it before a command sees it.
struct Opts {
  std::string root, scenario;
  double scale = -1;
};

// Unknown words, and an option with no value after it, are skipped without an error, so each
// command has to check the fields it needs. Callers pass 2 for from, which skips the program and
// command names.
Opts parse(int argc, char** argv, int from) {
  Opts o;
  for (int i = from; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) o.root = argv[++i];
    else if (a == "--scenario" && i + 1 < argc) o.scenario = argv[++i];
    else if (a == "--scale" && i + 1 < argc) o.scale = std::atof(argv[++i]);
  }
  // atof gives 0 for text that is not a number, so an unusable --scale falls back to the
  // environment variable, and an unusable variable falls back to 1.0.
  if (o.scale <= 0) {
    const char* s = std::getenv("ORVO_INSTALLER_TIME_SCALE");
    o.scale = s ? std::atof(s) : 1.0;
    if (o.scale <= 0) o.scale = 1.0;
  }
  return o;
}

// True while pid runs (a zombie has ended).
bool alive(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process can be signalled.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The process name stands in parentheses and may itself contain blanks or ')', so the search
  // starts from the end. In "42 (cvsim) Z 1" the last ')' is at index 9 and the state letter at
  // 11.
  const size_t p = stat.rfind(')');
  return !(p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z');
}

// Gives 0 when the file is missing or holds no number, which makes cmd_stop skip its wait and its
// kill.
pid_t read_pid(const std::string& root) {
  std::ifstream in(root + "/.sim/daemon.pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

int cmd_start(int argc, char** argv) {
  Opts o = parse(argc, argv, 2);
  if (o.root.empty() || o.scenario.empty()) return usage();
  // The directory must exist before the fork, because the child opens daemon.log in it.
  fs::create_directories(fs::path(o.root) / ".sim");
  const std::string root = fs::absolute(o.root).lexically_normal().string();
  const std::string scenario = fs::absolute(o.scenario).string();
  ::unlink((root + "/.sim/ready").c_str());
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    // setsid detaches the child from the caller's terminal. The second fork then leaves a process
    // that leads no session and so cannot gain a terminal again.
    setsid();
    const pid_t inner = fork();
    // _exit skips the exit handlers and stream buffers that the fork copied from the parent.
    if (inner != 0) _exit(inner < 0 ? 1 : 0);
    const int log = ::open((root + "/.sim/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int null = ::open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    char buf[4096];
    // readlink adds no terminating zero, hence the spare byte and the explicit '\0'. Running this
    // same executable under the name "cvsim" leads main to its daemon branch; an empty path makes
    // execl fail and the child end with 127.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    const std::string scale = std::to_string(o.scale);
    execl(buf, "cvsim", "daemon", "--root", root.c_str(), "--scenario", scenario.c_str(), "--scale", scale.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Reaps the middle process, which ends right after its own fork, so this wait is short.
  waitpid(pid, nullptr, 0);
  // The old ready file was unlinked before the fork, so it cannot be mistaken for the new
  // daemon's. 1000 rounds of 10 ms allow about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(root + "/.sim/ready")) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::cerr << "cvsim: the host did not start; see " << root << "/.sim/daemon.log\n";
  return 1;
}

int cmd_stop(int argc, char** argv) {
  Opts o = parse(argc, argv, 2);
  if (o.root.empty()) return usage();
  const std::string root = fs::absolute(o.root).lexically_normal().string();
  // Read before the shutdown request, so the pid is still known if the file goes away while the
  // daemon ends.
  const pid_t pid = read_pid(root);
  cvsim::daemon_request(root, "{\"op\":\"shutdown\"}");
  if (pid > 0) {
    // Allows about five seconds (500 rounds of 10 ms) for an orderly end before SIGKILL.
    for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (alive(pid)) {
      ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A daemon that died without unmounting leaves a dead mount behind.
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  const std::string mnt = root + "/dev";
  while (std::getline(mounts, line)) {
    std::istringstream ls(line);
    std::string src, target;
    ls >> src >> target;
    if (target == mnt) {
      // Both commands detach lazily, so a mount that is still in use leaves the tree too. The
      // second one runs only if the first fails, and the outcome does not change the exit status.
      const int rc = std::system(("fusermount3 -u -z '" + mnt + "' 2>/dev/null || umount -l '" + mnt + "' 2>/dev/null").c_str());
      (void)rc;
      break;
    }
  }
  return 0;
}

int cmd_mkbundle(int argc, char** argv) {
  if (argc < 3) return usage();
  // The bundle's file name comes first; an option there is a call for help
  // or a mistake, never a file to write.
  const std::string first = argv[2];
  if (first == "-h" || first == "--help") {
    usage();
    return 0;
  }
  if (first.rfind("-", 0) == 0) return usage();
  cvsim::BundleSpec spec;
  spec.file = argv[2];
  bool members_given = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument and moves i past it. At the end of the line it yields an empty
    // string, so a trailing --atf sets an empty version instead of reporting a wrong call.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--name") spec.name = next();
    else if (a == "--version") spec.version = next();
    else if (a == "--atf") spec.atf = next();
    else if (a == "--uefi") spec.uefi = next();
    else if (a == "--omit") spec.omit.push_back(next());
    else if (a == "--bad-json") spec.bad_json = true;
    else if (a == "--member") {
      const std::string m = next();
      const size_t eq = m.find('=');
      // The split is at the first '=', so "A=1=2" gives the name A and the version "1=2".
      if (eq == std::string::npos) return usage();
      // The first --member drops the default members and later ones add to the list, so a single
      // --member gives a bundle with just that one.
      if (!members_given) spec.members.clear();
      members_given = true;
      spec.members.emplace_back(m.substr(0, eq), m.substr(eq + 1));
    } else {
      return usage();
    }
  }
  std::ofstream out(spec.file, std::ios::binary | std::ios::trunc);
  out << cvsim::make_bundle_bytes(spec);
  // A failed open shows up here as well, since a stream that did not open stays in its failed
  // state.
  if (!out) {
    std::cerr << "cvsim: cannot write " << spec.file << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = fs::path(argv[0]).filename().string();
  // A call as /tmp/r/bin/foo yields the name foo, and run_fake gets the whole argument list
  // unchanged.
  if (name != "cvsim") return cvsim::run_fake(name, argc, argv);
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "daemon") {
    Opts o = parse(argc, argv, 2);
    if (o.root.empty() || o.scenario.empty()) return usage();
    return cvsim::run_daemon(o.root, o.scenario, o.scale);
  }
  if (cmd == "start") return cmd_start(argc, argv);
  if (cmd == "stop") return cmd_stop(argc, argv);
  if (cmd == "mkbundle") return cmd_mkbundle(argc, argv);
  if (cmd == "journal") {
    Opts o = parse(argc, argv, 2);
    // A journal that is missing or empty prints nothing and still ends with status 0.
    std::ifstream in(o.root + "/.sim/journal.jsonl");
    std::cout << in.rdbuf();
    return 0;
  }
  return usage();
}
