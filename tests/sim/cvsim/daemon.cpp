// Runs the simulated host for one root directory. run_daemon parses the scenario, lays out the
// root, creates the Host and serves it on several fronts at once: fake commands over a unix
// socket, the PCI bind file through inotify, and the device channels under dev/ through FUSE, or
// through plain files when FUSE cannot be used. The fronts hold little state of their own and pass
// what they receive to the shared g_host, which must be set before their threads start. A
// termination signal, or a shutdown request turned into one, reaches a single waiting thread that
// stops the main loop.
#define FUSE_USE_VERSION 312
#include "cvsim/daemon.hpp"

#include <fuse3/fuse.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "cvsim/bundle.hpp"
#include "cvsim/host.hpp"
#include "cvsim/proto.hpp"

namespace fs = std::filesystem;

namespace cvsim {
namespace {

// The list ends with a null pointer, which prepare_root and callers of fake_command_names rely on
// to find its end. The links for which and cvb-install are made separately, under conditions of
// their own.
const char* const kFakes[] = {"lspci", "hqt", "pryle", "kvtconfig", "kvtprivhost", "kvtreg", "kvtfwreset",
                              "kvt-mkcvb", "hqtdump", "systemctl", "gatvo", "qemu-aarch64-static", nullptr};

// Points at a local variable of run_daemon. Once the service threads run, that function leaves
// through _exit and never returns, so detached threads cannot see the Host destroyed.
Host* g_host = nullptr;
std::string g_mountpoint;
// Set by the signal waiter and polled by blocked console readers, the accept loop and the plain
// file loop, so that they end.
std::atomic<bool> g_stopping{false};
struct fuse* g_fuse = nullptr;

// ---- FUSE ------------------------------------------------------------------

struct Handle {
  int dpu = -1;
  bool console = false;
  // The misc text as it was at open. Reads at any offset are served from it, so a reader that
  // needs several calls gets one consistent text.
  std::string snapshot;
  uint64_t console_offset = 0;
  // Bytes written after the last line feed; they wait here for the rest of their line or for the
  // release.
  std::string wbuf;
};
// Guards the table and the write buffers. Calls into g_host are made after it is released, so a
// slow host operation does not hold up other open files.
std::mutex g_handles_mu;
std::map<uint64_t, Handle> g_handles;
// Starts at 1, so 0 never names an entry. op_open registers no handle for hqt nodes.
uint64_t g_next_handle = 1;

// Splits "/gatvo0/misc" into ("gatvo0", "misc").
std::pair<std::string, std::string> split_path(const char* path) {
  std::string p = path;
  if (!p.empty() && p[0] == '/') p.erase(0, 1);
  const size_t slash = p.find('/');
  if (slash == std::string::npos) return {p, ""};
  return {p.substr(0, slash), p.substr(slash + 1)};
}

bool is_hqt_node(const std::string& name) {
  for (const auto& n : g_host->hqt_nodes())
    if (n == name) return true;
  return false;
}

void* op_init(struct fuse_conn_info*, struct fuse_config* cfg) {
  // getattr reports size 0 for the files, and with normal caching the kernel would take them for
  // empty. Direct I/O sends each read to op_read whatever the size says.
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  // Zero timeouts make the kernel ask again on each lookup, so a channel that appears or goes away
  // is noticed at once.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 0;
  return nullptr;
}

int op_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = getuid();
  st->st_gid = getgid();
  const auto [top, rest] = split_path(path);
  if (top.empty()) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (top == "hqt") {
    if (rest.empty()) {
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    }
    if (is_hqt_node(rest)) {
      st->st_mode = S_IFREG | 0600;
      st->st_nlink = 1;
      return 0;
    }
    return -ENOENT;
  }
  if (g_host->channel_index(top) < 0) return -ENOENT;
  if (rest.empty()) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (rest == "misc" || rest == "console") {
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    return 0;
  }
  return -ENOENT;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*, enum fuse_readdir_flags) {
  const auto [top, rest] = split_path(path);
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  if (top.empty()) {
    for (const auto& c : g_host->visible_channels()) fill(buf, c.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "hqt", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
  }
  if (top == "hqt" && rest.empty()) {
    for (const auto& n : g_host->hqt_nodes()) fill(buf, n.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
  }
  if (g_host->channel_index(top) >= 0 && rest.empty()) {
    fill(buf, "misc", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "console", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
  }
  // Reached for files and for unknown names alike; op_getattr is what tells the two apart.
  return -ENOTDIR;
}

int op_open(const char* path, struct fuse_file_info* fi) {
  const auto [top, rest] = split_path(path);
  if (top == "hqt") return is_hqt_node(rest) ? 0 : -ENOENT;
  const int dpu = g_host->channel_index(top);
  if (dpu < 0 || (rest != "misc" && rest != "console")) return -ENOENT;
  Handle h;
  h.dpu = dpu;
  h.console = rest == "console";
  const int acc = fi->flags & O_ACCMODE;
  if (h.console) {
    // A console reader starts at the present end and sees just what is printed after its open.
    h.console_offset = g_host->console_end(dpu);
    fi->nonseekable = 1;
  } else if (acc == O_RDONLY || acc == O_RDWR) {
    // Opening for reading takes the snapshot, and the truncate flag goes along so that the host
    // handles both in one call. A nonzero result becomes the result of the open, and no handle is
    // registered.
    const int rc = g_host->misc_open_read(dpu, (fi->flags & O_TRUNC) != 0, h.snapshot);
    if (rc) return rc;
  } else if (fi->flags & O_TRUNC) {
    g_host->misc_truncate(dpu);
  }
  fi->direct_io = 1;
  std::lock_guard<std::mutex> g(g_handles_mu);
  fi->fh = g_next_handle++;
  g_handles[fi->fh] = std::move(h);
  return 0;
}

int op_read(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  Handle* h;
  {
    // The lock covers the lookup alone. The pointer stays valid after it because a std::map does
    // not move its entries, and the release that erases this one comes after the file's last use.
    std::lock_guard<std::mutex> g(g_handles_mu);
    auto it = g_handles.find(fi->fh);
    if (it == g_handles.end()) return 0;
    h = &it->second;
  }
  if (!h->console) {
    if (static_cast<size_t>(off) >= h->snapshot.size()) return 0;
    const size_t n = std::min(size, h->snapshot.size() - static_cast<size_t>(off));
    std::memcpy(buf, h->snapshot.data() + off, n);
    return static_cast<int>(n);
  }
  // Blocks like a real console until there is data. Pending data is handed out first, even while
  // stopping; after that a nonblocking reader gets EAGAIN, a stop reads as end of file and a
  // signal to the reader gives EINTR.
  for (;;) {
    std::string data;
    if (g_host->console_read(h->dpu, h->console_offset, size, data)) {
      h->console_offset += data.size();
      std::memcpy(buf, data.data(), data.size());
      return static_cast<int>(data.size());
    }
    if (fi->flags & O_NONBLOCK) return -EAGAIN;
    if (g_stopping) return 0;
    if (fuse_interrupted()) return -EINTR;
    std::unique_lock<std::mutex> lk(g_host->mutex());
    // The short limit is needed for two reasons: a stop or an interrupt need not notify this
    // condition, and output that arrives between console_read and taking the lock would otherwise
    // be waited for in vain.
    g_host->changed().wait_for(lk, std::chrono::milliseconds(20));
  }
}

int op_write(const char*, const char* buf, size_t size, off_t, struct fuse_file_info* fi) {
  std::string commands;
  int dpu;
  {
    std::lock_guard<std::mutex> g(g_handles_mu);
    auto it = g_handles.find(fi->fh);
    if (it == g_handles.end()) return -EBADF;
    Handle& h = it->second;
    if (h.console) return static_cast<int>(size);
    h.wbuf.append(buf, size);
    // Hands over complete lines and keeps the rest. After writes of "A 1\nB" and " 2\n", the first
    // call delivers "A 1\n" and keeps "B"; the second delivers "B 2\n".
    const size_t nl = h.wbuf.rfind('\n');
    if (nl == std::string::npos) return static_cast<int>(size);
    commands = h.wbuf.substr(0, nl + 1);
    h.wbuf.erase(0, nl + 1);
    dpu = h.dpu;
  }
  std::istringstream in(commands);
  std::string line;
  while (std::getline(in, line)) g_host->misc_write(dpu, line + "\n");
  // The full size is reported even when part of it is still buffered, so the writer does not send
  // those bytes again.
  return static_cast<int>(size);
}

int op_release(const char*, struct fuse_file_info* fi) {
  Handle h;
  {
    std::lock_guard<std::mutex> g(g_handles_mu);
    auto it = g_handles.find(fi->fh);
    if (it == g_handles.end()) return 0;
    // Moving the handle out of the table lets the lock go before the host is called.
    h = std::move(it->second);
    g_handles.erase(it);
  }
  // A last line without a line feed is delivered here, as it stands, when the file is finally
  // closed.
  if (!h.console && !h.wbuf.empty()) g_host->misc_write(h.dpu, h.wbuf);
  return 0;
}

int op_truncate(const char* path, off_t, struct fuse_file_info*) {
  const auto [top, rest] = split_path(path);
  const int dpu = g_host->channel_index(top);
  if (dpu < 0) return -ENOENT;
  // The requested length is ignored: any truncation of misc clears it, and one of the console
  // succeeds without effect.
  if (rest == "misc") g_host->misc_truncate(dpu);
  return 0;
}

// Nothing is delivered on flush, since it comes with each close of a duplicated descriptor while
// the release comes once per open.
int op_flush(const char*, struct fuse_file_info*) { return 0; }
int op_fsync(const char*, int, struct fuse_file_info*) { return 0; }

// ---- root and services -----------------------------------------------------

std::string self_exe() {
  char buf[4096];
  // readlink adds no terminating zero, hence the byte kept free in the buffer.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "cvsim";
  buf[n] = '\0';
  return buf;
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

void prepare_root(const std::string& root, const Scenario& s) {
  const fs::path r(root);
  for (const char* d : {"bin", "usr/sbin", "dev", "etc", "tmp", "var/log", "sys/bus/pci/devices",
                        "sys/bus/pci/drivers/kvt5_core", ".sim", "bundles"})
    fs::create_directories(r / d);
  const std::string exe = self_exe();
  for (const char* const* n = kFakes; *n; ++n) {
    const std::string name = *n;
    // An optional tool that the scenario leaves out gets no link.
    if (name == "qemu-aarch64-static" && !s.qemu_aarch64_static) continue;
    if (name == "kvt-mkcvb" && !s.kvt_mkcvb) continue;
    std::error_code ec;
    // create_symlink throws when the name exists, so a link from an earlier run in the same root
    // has to go first.
    fs::remove(r / "bin" / name, ec);
    fs::create_symlink(exe, r / "bin" / name);
  }
  // `which` is the host's own unless a fault names it: then a fake that looks
  // its names up on the caller's PATH as the real one does, so that the fault
  // can come with its answer.
  if (std::any_of(s.faults.begin(), s.faults.end(), [](const Fault& f) { return f.command == "which"; })) {
    std::error_code ec;
    fs::remove(r / "bin/which", ec);
    fs::create_symlink(exe, r / "bin/which");
  }
  if (s.cvb_install_present) {
    std::error_code ec;
    fs::remove(r / "usr/sbin/cvb-install", ec);
    fs::create_symlink(exe, r / "usr/sbin/cvb-install");
  }
  write_file(r / "etc/gatvo.conf", s.gatvo_conf);
  const fs::path pci = r / "sys/bus/pci";
  write_file(pci / "drivers/kvt5_core/bind", "");
  write_file(pci / "drivers/kvt5_core/unbind", "");
  for (const auto& d : s.dpus) {
    // Port functions share the address up to its last digit: "0000:03:00.0" with two ports gives
    // 0000:03:00.0 and 0000:03:00.1. The flag in each pair separates ports from the management
    // function.
    const std::string base = d.pci.substr(0, d.pci.size() - 1);
    std::vector<std::pair<std::string, bool>> fns;
    for (int p = 0; p < d.ports; ++p) fns.emplace_back(base + std::to_string(p), true);
    if (d.mgmt_pci) fns.emplace_back(*d.mgmt_pci, false);
    for (const auto& [addr, port] : fns) {
      const fs::path dev = pci / "devices" / addr;
      fs::create_directories(dev);
      write_file(dev / "vendor", "0x1f2e\n");
      write_file(dev / "device", port ? (d.generation == 3 ? "0xc3ac\n" : "0xc3a6\n") : (d.generation == 3 ? "0xc2d5\n" : "0xc2d2\n"));
      // The management function keeps its vendor and device files but is not linked to a driver,
      // and neither is a port whose driver is empty or "none".
      if (!port || d.pci_driver == "none" || d.pci_driver.empty()) continue;
      fs::create_directories(pci / "drivers" / d.pci_driver);
      std::error_code ec;
      // The targets are relative to the directory holding the link, so they resolve inside this
      // root and not in the machine's /sys. Errors are dropped because the links may exist from an
      // earlier run.
      fs::create_directory_symlink("../../devices/" + addr, pci / "drivers" / d.pci_driver / addr, ec);
      fs::create_directory_symlink("../../drivers/" + d.pci_driver, dev / "driver", ec);
    }
  }
  for (const auto& b : s.bundles) {
    if (b.file.empty()) continue;
    write_file(r / "bundles" / b.file, make_bundle_bytes(b));
  }
}

void serve_connection(int fd) {
  auto frame = recv_frame(fd);
  if (frame) {
    // Parsing without exceptions matters here, since one escaping from a detached thread would end
    // the daemon. Text that is not a JSON object is closed without a reply.
    const auto j = nlohmann::json::parse(*frame, nullptr, false);
    if (j.is_object() && j.value("op", "") == "shutdown") {
      // The answer goes out before the signal is raised, so the caller gets it before the process
      // ends. The signal then takes the same path as one sent from outside.
      send_frame(fd, "{}");
      ::close(fd);
      ::kill(getpid(), SIGTERM);
      return;
    }
    if (j.is_object() && j.value("op", "") == "command") {
      Request req;
      for (const auto& a : j["argv"]) req.argv.push_back(a.get<std::string>());
      req.cwd = j.value("cwd", "");
      // Input travels as hex because a JSON string cannot carry arbitrary bytes.
      req.stdin_data = unhex(j.value("stdin_hex", ""));
      req.stdin_kind = j.value("stdin_kind", "<none>");
      req.local_output = j.value("local_output", "");
      req.local_status = j.value("local_status", 0);
      Reply r = req.argv.empty() ? Reply{} : g_host->handle(req);
      send_frame(fd, reply_to_json(r).dump());
    }
  }
  ::close(fd);
}

void accept_loop(int lfd) {
  for (;;) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (g_stopping) return;
      continue;
    }
    // One thread per connection, so a command that takes long in the host does not keep others
    // from being answered.
    std::thread(serve_connection, fd).detach();
  }
}

void bind_watch(const std::string& root) {
  const int ifd = inotify_init1(IN_CLOEXEC);
  if (ifd < 0) return;
  const std::string dir = root + "/sys/bus/pci/drivers/kvt5_core";
  // Waiting for the close, and not for each modification, means the content is complete when it is
  // read.
  inotify_add_watch(ifd, dir.c_str(), IN_CLOSE_WRITE);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(ifd, buf, sizeof buf);
    if (n <= 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      if (ev->len && std::strcmp(ev->name, "bind") == 0) {
        std::ifstream in(dir + "/bind");
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string content = ss.str();
        // Emptying the file below is itself a write and raises another event; the empty content
        // found then ends the cycle.
        if (!content.empty()) {
          g_host->bind_written(content);
          write_file(dir + "/bind", "");
        }
      }
      // Records vary in length: the fixed header is followed by ev->len bytes of name and padding.
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
}

// Plain files in place of the channel file system (no FUSE on this host).
// Reads see the file as last refreshed (every 50 ms); a write is noticed when
// the writer closes the file (also when a refresh replaced the file while it
// was open), and the file is then rewritten with the buffer.
// Truncation does erase the file until that rewrite, and clear-on-read
// applies when a reader closes the file.
void plain_files(const std::string& root) {
  const fs::path dev = fs::path(root) / "dev";
  // Nonblocking, so the inner read loop can drain the queue and then return to the timed work.
  const int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  std::map<int, int> watch_to_dpu;
  std::map<int, std::string> last;
  std::map<int, size_t> console_written;
  std::map<int, int> own_reads;  // our own reads of a misc file, not the tool's
  // Each refresh puts a new file in place. A writer that opened the file just
  // before a refresh writes into the replaced one; so the last few replaced
  // files stay open here, and a write found in one of them is taken too.
  struct Generation {
    int fd;
    std::string text;  // what that file holds as far as we know
  };
  std::map<int, std::deque<Generation>> generations;
  auto refresh = [&](int i, const std::string& channel, bool force) {
    const std::string text = g_host->misc_peek(i);
    // An unchanged text leaves the file in place; force is for the first file and for the time
    // after a write, when the file no longer matches the buffer.
    if (!force && last[i] == text) return;
    const fs::path tmp = dev / channel / ".misc.tmp";
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      for (size_t off = 0; off < text.size();) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    } else {
      write_file(tmp, text);
    }
    std::error_code ec;
    // The rename swaps the file in one step, so a reader sees the whole old text or the whole new
    // one. Events for the temporary name are filtered out by the name check in the event loop.
    fs::rename(tmp, dev / channel / "misc", ec);
    last[i] = text;
    if (fd >= 0) {
      auto& g = generations[i];
      g.push_back({fd, text});
      while (g.size() > 8) {
        ::close(g.front().fd);
        g.pop_front();
      }
    }
    const std::string console = g_host->console_bytes(i);
    // Just the new tail is appended: with 100 bytes written and 130 in the host, the last 30 are
    // added.
    if (console.size() > console_written[i]) {
      std::ofstream c(dev / channel / "console", std::ios::binary | std::ios::app);
      c << console.substr(console_written[i]);
      console_written[i] = console.size();
    }
  };
  for (const auto& n : g_host->hqt_nodes()) {
    fs::create_directories(dev / "hqt");
    write_file(dev / "hqt" / n, "");
  }
  char buf[8192];
  auto next_refresh = Clock::now();
  bool announced = false;
  while (!g_stopping) {
    for (const auto& channel : g_host->visible_channels()) {
      const int i = g_host->channel_index(channel);
      // An existing misc file marks a channel that is already set up and watched.
      if (fs::exists(dev / channel / "misc")) continue;
      fs::create_directories(dev / channel);
      write_file(dev / channel / "console", "");
      // Starts counting at the present end, so output from before the channel appeared is left
      // out, as with a console opened through FUSE.
      console_written[i] = g_host->console_bytes(i).size();
      refresh(i, channel, true);
      // The watch comes after the first refresh, so creating the files raises no events here.
      const int wd = inotify_add_watch(ifd, (dev / channel).c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
      watch_to_dpu[wd] = i;
    }
    // Announced after the first pass, so the channels visible at the start have their files when a
    // test sees the ready file.
    if (!announced) {
      write_file(fs::path(root) / ".sim/ready", "ready\n");
      announced = true;
    }
    struct pollfd p {ifd, POLLIN, 0};
    // The 10 ms limit keeps the stop flag and the refresh time checked while no events arrive.
    poll(&p, 1, 10);
    for (;;) {
      const ssize_t n = ::read(ifd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* q = buf; q < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(q);
        // Advanced before the checks below, because they may continue with the next record.
        q += sizeof(struct inotify_event) + ev->len;
        if (!ev->len || std::strcmp(ev->name, "misc") != 0 || !watch_to_dpu.count(ev->wd)) continue;
        const int i = watch_to_dpu[ev->wd];
        std::string name;
        for (const auto& c : g_host->visible_channels())
          if (g_host->channel_index(c) == i) name = c;
        if (ev->mask & IN_CLOSE_WRITE) {
          // The read that follows raises a close event of its own. Counting it here keeps that
          // event from being taken for a reader of the tool, which would clear the buffer.
          ++own_reads[i];
          std::ifstream in(dev / name / "misc", std::ios::binary);
          std::stringstream ss;
          ss << in.rdbuf();
          std::vector<std::string> written;
          // A difference from the text last put in place means that someone else wrote to the
          // file.
          if (ss.str() != last[i]) written.push_back(ss.str());
          auto& gens = generations[i];
          for (size_t k = 0; k + 1 < gens.size(); ++k) {  // the newest is the file in place
            std::string content;
            char chunk[4096];
            // pread leaves the descriptor's own offset alone, so each check starts at the
            // beginning of the file.
            for (off_t off = 0;;) {
              const ssize_t n = ::pread(gens[k].fd, chunk, sizeof chunk, off);
              if (n <= 0) break;
              content.append(chunk, static_cast<size_t>(n));
              off += n;
            }
            if (content != gens[k].text) {
              written.push_back(content);
              // Remembered so that the next close event does not deliver the same write again.
              gens[k].text = content;
            }
          }
          for (const auto& text : written) {
            std::istringstream lines(text);
            std::string line;
            while (std::getline(lines, line))
              if (!line.empty()) g_host->misc_write(i, line + "\n");
          }
          refresh(i, name, true);
        } else if (ev->mask & IN_CLOSE_NOWRITE) {
          // Uses up one of our own reads if any is outstanding; otherwise a reader has finished
          // and the host is told.
          if (own_reads[i] > 0) --own_reads[i];
          else g_host->misc_consumed(i);
        }
      }
    }
    if (Clock::now() >= next_refresh) {
      for (const auto& c : g_host->visible_channels()) refresh(g_host->channel_index(c), c, false);
      next_refresh = Clock::now() + std::chrono::milliseconds(50);
    }
  }
}

void unmount_dev() {
  // The direct call needs privileges. Without them the fusermount3 helper does the same; both
  // detach lazily, so files still open do not prevent the unmount.
  if (::umount2(g_mountpoint.c_str(), MNT_DETACH) == 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("fusermount3", "fusermount3", "-u", "-z", g_mountpoint.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

}  // namespace

const char* const* fake_command_names() { return kFakes; }

// Returns 2 when the scenario, the root or the socket cannot be set up. After a successful start
// it ends the process with status 0 itself.
int run_daemon(const std::string& root_in, const std::string& scenario_path, double scale) {
  const std::string root = fs::absolute(root_in).lexically_normal().string();
  std::string text;
  {
    std::ifstream in(scenario_path);
    if (!in) {
      std::cerr << "cvsim: cannot read scenario " << scenario_path << "\n";
      return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  Scenario scenario;
  try {
    scenario = parse_scenario(text);
  } catch (const std::exception& e) {
    std::cerr << "cvsim: " << e.what() << "\n";
    return 2;
  }
  try {
    prepare_root(root, scenario);
  } catch (const std::exception& e) {
    std::cerr << "cvsim: cannot prepare root: " << e.what() << "\n";
    return 2;
  }
  // When the scenario already is the root's own copy, it is not written again over itself.
  if (fs::absolute(scenario_path) != fs::path(root) / ".sim/scenario.yaml") write_file(fs::path(root) / ".sim/scenario.yaml", text);

  // Blocked before any thread exists, because new threads inherit the mask. That leaves these
  // signals to the sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A client that goes away before its reply then causes a failed write and not the end of the
  // daemon.
  signal(SIGPIPE, SIG_IGN);

  Host host(std::move(scenario), root, scale);
  g_host = &host;
  host.note("start");

  const std::string sock_path = root + "/.sim/sock";
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock_path.size() >= sizeof addr.sun_path) {
    std::cerr << "cvsim: root path too long for a unix socket: " << sock_path << "\n";
    return 2;
  }
  // The length check above leaves room for the terminating zero. A socket file left by an earlier
  // run is removed next, since bind fails on an existing path.
  std::strcpy(addr.sun_path, sock_path.c_str());
  ::unlink(sock_path.c_str());
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 128) != 0) {
    std::cerr << "cvsim: cannot listen on " << sock_path << ": " << std::strerror(errno) << "\n";
    return 2;
  }
  std::thread(accept_loop, lfd).detach();
  std::thread(bind_watch, root).detach();

  static struct fuse_operations ops {};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.release = op_release;
  ops.truncate = op_truncate;
  ops.flush = op_flush;
  ops.fsync = op_fsync;

  g_mountpoint = root + "/dev";
  struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&args, "cvsim");
  fuse_opt_add_arg(&args, "-o");
  fuse_opt_add_arg(&args, "fsname=cvsim,subtype=gatvo");
  const char* no_fuse = std::getenv("CVSIM_NO_FUSE");
  // Any nonempty value except "0" selects plain files; unset, empty and "0" try FUSE first.
  bool plain = no_fuse && *no_fuse && std::string(no_fuse) != "0";
  if (!plain) {
    g_fuse = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!g_fuse || fuse_mount(g_fuse, g_mountpoint.c_str()) != 0) {
      std::cerr << "cvsim: cannot mount the gatvo channels at " << g_mountpoint << "; using plain files\n";
      if (g_fuse) fuse_destroy(g_fuse);
      // Cleared so that the signal waiter neither touches the destroyed session nor tries to
      // unmount.
      g_fuse = nullptr;
      plain = true;
    }
  }
  if (plain) {
    host.note("plain files");
    write_file(fs::path(root) / ".sim/plain-files", "misc and console are plain files\n");
  }
  {
    std::ofstream pidf(root + "/.sim/daemon.pid");
    pidf << getpid() << "\n";
  }
  // With FUSE the channels can be used from here on. In plain mode plain_files writes the ready
  // file itself, once its files exist.
  if (!plain) write_file(fs::path(root) / ".sim/ready", "ready\n");

  std::thread waiter([&set] {
    int sig = 0;
    sigwait(&set, &sig);
    g_stopping = true;
    g_host->note("stop");
    if (g_fuse) {
      // fuse_exit only sets a flag, and workers blocked on the FUSE device do not look at it; the
      // unmount wakes them.
      fuse_exit(g_fuse);
      unmount_dev();
    }
  });
  if (plain) {
    plain_files(root);
    // plain_files returns after the waiter has set g_stopping, so this join is short.
    waiter.join();
    ::close(lfd);
    ::unlink(sock_path.c_str());
    ::unlink((root + "/.sim/ready").c_str());
    ::unlink((root + "/.sim/daemon.pid").c_str());
    _exit(0);
  }

  struct fuse_loop_config* cfg = fuse_loop_cfg_create();
  // A blocked console read occupies a worker for as long as it waits, so the limit leaves room for
  // many readers beside ordinary requests.
  fuse_loop_cfg_set_max_threads(cfg, 128);
  fuse_loop_cfg_set_idle_threads(cfg, 16);
  fuse_loop_mt(g_fuse, cfg);
  fuse_loop_cfg_destroy(cfg);
  // The loop can also end without a signal, for example after an unmount from outside. The waiter
  // is then still in sigwait, and this releases it; if it has already finished, the blocked signal
  // has no effect.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  g_stopping = true;
  fuse_unmount(g_fuse);
  ::close(lfd);
  ::unlink(sock_path.c_str());
  ::unlink((root + "/.sim/ready").c_str());
  ::unlink((root + "/.sim/daemon.pid").c_str());
  fuse_destroy(g_fuse);
  // Skips the destructors of the Host and of static objects, which detached threads may still be
  // using.
  _exit(0);
}

}  // namespace cvsim
