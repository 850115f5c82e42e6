/*
 * Models a set of simulated DPUs and answers fake command lines from that model. handle picks a
 * scenario fault, runs one cmd_ function, bends its reply as the fault asks and journals the
 * command, while the misc, console and bind methods reach the same dpus_ from the file side.
 * Changes that take time sit in a DPU's timeline as callbacks, and advance runs those whose moment
 * has passed, so state is advanced before it is read. handle and the device methods take mu_
 * themselves; the cmd_ functions run with it held. Durations are nominal seconds, multiplied by
 * scale_ to get real time.
 */
#include "cvsim/host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cvsim/bundle.hpp"

namespace fs = std::filesystem;

namespace cvsim {
namespace {

// Makes arbitrary bytes fit into a JSON string, which must be UTF-8. The loop variable is unsigned
// so that a byte such as 0xe9 indexes the digit table as 14 and 9, giving "e9", instead of turning
// negative.
std::string hex_encode(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Inverse of hex_encode. An odd last digit is dropped by the i + 1 bound, and a pair such as "zz"
// makes std::stoi throw std::invalid_argument, which passes through reply_from_json to its caller.
std::string hex_decode(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The attribute lets the compiler check the arguments against the format string, which a plain
// variadic function would not get.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  // vsnprintf cuts the result at 4095 characters plus the terminator. Keep text of unbounded
  // length out of fmt and join it with + instead, as the callers do for version and path strings.
  char buf[4096];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Fills up to column w. Text that already reaches w gets one space, so neighbouring columns stay
// separable: pad("abc", 5) gives "abc" and two spaces, pad("abcde", 5) gives "abcde" and one.
std::string pad(const std::string& s, size_t w) { return s.size() >= w ? s + " " : s + std::string(w - s.size(), ' '); }

// Leaves out a[0], the command name, because handle compares that separately and matches a fault's
// text against the arguments alone: {"pryle", "-d", "x", "q"} becomes "-d x q".
std::string join_args(const std::vector<std::string>& a) {
  std::string s;
  for (size_t i = 1; i < a.size(); ++i) {
    if (i > 1) s += ' ';
    s += a[i];
  }
  return s;
}

bool has(const std::vector<std::string>& a, const std::string& x) { return std::find(a.begin(), a.end(), x) != a.end(); }

// The value after option name (either "name value" or "name=value").
std::optional<std::string> opt(const std::vector<std::string>& a, const std::string& name) {
  // The first occurrence wins. A name that stands last has no value and yields nullopt, and the
  // word after a name is taken as its value even if it looks like an option itself. For
  // "--index=type=1" the cut after the first equals sign leaves "type=1".
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == name && i + 1 < a.size()) return a[i + 1];
    if (a[i].rfind(name + "=", 0) == 0) return a[i].substr(name.size() + 1);
  }
  return std::nullopt;
}

// Builds the common reply: one step without delay on standard output, then the exit status.
Reply text(const std::string& out, int status = 0) {
  Reply r;
  r.steps.push_back(Step{0, out, false});
  r.status = status;
  return r;
}

// Renders the table that the kvtreg registers share. Names are padded to 31 so that the bar lines
// up with the heading, and each value is printed as eight hex digits, so a field holding the
// character '4' appears as 0x00000034.
std::string reg_dump(const std::vector<std::pair<std::string, uint32_t>>& fields) {
  std::string s = "Sending access register...\n\nField Name                     | Data\n============================================\n";
  for (const auto& [name, value] : fields) s += pad(name, 31) + fmt("| 0x%08x\n", value);
  s += "============================================\n";
  return s;
}

// Major, minor, patch of an ATF version text; limited MISOC answers at or below 4.9.2.
bool limited_misoc(const std::string& atf) {
  int a = 0, b = 0, c = 0;
  // Two numbers are enough: "4.9" compares as 4.9.0 and counts as limited. Empty or non-numeric
  // text, which a DPU without a known ATF version produces, is treated as not limited.
  if (std::sscanf(atf.c_str(), "%d.%d.%d", &a, &b, &c) < 2) return false;
  // Compares numbers, not text, so 4.10.0 ranks above 4.9.2 although it would sort below it as a
  // string.
  return std::make_tuple(a, b, c) <= std::make_tuple(4, 9, 2);
}

// The log of one complete boot, without the final ready line. schedule_boot derives its spacing
// from the number of entries, so adding one moves the others closer together while the boot length
// stays the same.
std::vector<std::string> boot_log_lines() {
  return {" INFO[PSC]: PSC BL1 START",       " INFO[BL2]: start",
          " INFO[BL2]: boot mode (emmc)",    " INFO[BL2]: VDD_CPU: 851 mV",
          " INFO[BL2]: DDR POST passed",     " INFO[BL2]: UEFI loaded",
          " INFO[BL31]: start",              " INFO[BL31]: lifecycle Secured (development)",
          " INFO[BL31]: runtime",            " INFO[UEFI]: eMMC init",
          " INFO[UEFI]: eMMC probed",        " INFO[UEFI]: UPVS valid",
          " INFO[UEFI]: PMI: updates started", " INFO[UEFI]: PMI: total updates: 1",
          " INFO[UEFI]: PMI: updates completed, status 0", " INFO[UEFI]: PCIe enum start",
          " INFO[UEFI]: PCIe enum end",      " INFO[UEFI]: UEFI Secure Boot (enabled)",
          " INFO[UEFI]: exit Boot Service",  " INFO[MISC]: Linux up"};
}

}  // namespace

// Every mode other than "DPU" gets the NIC text. The constructor and schedule_boot both take the
// wording from here, which keeps an initial log and a log after reset alike.
std::string ready_text_for_mode(const std::string& mode) {
  return mode == "DPU" ? "DPU is ready" : "In Enhanced NIC mode";
}

// Step output goes through hex because it may hold bytes that are not UTF-8, as the non_utf8 fault
// adds on purpose; dumping those raw would make the JSON library throw.
nlohmann::json reply_to_json(const Reply& r) {
  nlohmann::json j;
  j["status"] = r.status;
  j["hang_ms"] = r.hang_ms;
  j["ignore_sigterm"] = r.ignore_sigterm;
  j["grandchild_ms"] = r.grandchild_ms;
  j["steps"] = nlohmann::json::array();
  for (const auto& s : r.steps) j["steps"].push_back({{"sleep_ms", s.sleep_ms}, {"out", hex_encode(s.out)}, {"err", s.to_err}});
  return j;
}

// A reply without a status reads as 1, so an incomplete answer counts as failure, not success. The
// steps array has to be present, since operator[] on a const object cannot create it.
Reply reply_from_json(const nlohmann::json& j) {
  Reply r;
  r.status = j.value("status", 1);
  r.hang_ms = j.value("hang_ms", -1);
  r.ignore_sigterm = j.value("ignore_sigterm", false);
  r.grandchild_ms = j.value("grandchild_ms", -1);
  for (const auto& s : j["steps"]) r.steps.push_back(Step{s.value("sleep_ms", 0), hex_decode(s.value("out", "")), s.value("err", false)});
  return r;
}

// A scale of zero or below falls back to 1.0, because nominal_uptime divides by it. The DPUs start
// with no scheduled events, as if they had finished booting earlier.
Host::Host(Scenario scenario, std::string root, double scale)
    : scenario_(std::move(scenario)), root_(std::move(root)), scale_(scale > 0 ? scale : 1.0), start_(Clock::now()) {
  // Runs parallel to scenario_.faults: entry i counts how often fault i was applied, so the two
  // must keep the same length and order.
  fault_uses_.assign(scenario_.faults.size(), 0);
  for (const auto& spec : scenario_.dpus) {
    DpuState d;
    d.spec = spec;
    d.running = spec.running;
    d.pending = spec.pending;
    // Unless the scenario decides, a DPU has two firmware images exactly when it starts with a
    // pending "nic" version.
    d.dual_fw = spec.dual_fw.value_or(spec.pending.count("nic") > 0);
    d.display_level = spec.display_level;
    d.boot_start = start_;
    d.uptime_base = spec.uptime;
    // An explicit log is taken as it is, even when empty. Otherwise the DPU shows a full boot log
    // that ends in the ready line for its mode.
    if (spec.initial_log) {
      d.log = *spec.initial_log;
    } else {
      d.log = boot_log_lines();
      d.log.push_back(" INFO[MISC]: " + ready_text_for_mode(spec.mode));
    }
    dpus_.push_back(std::move(d));
  }
  // The journal starts empty on each run because of O_TRUNC. The .sim directory must exist by now,
  // as open creates the file but not its parent; on failure the descriptor is negative and journal
  // skips the writing.
  const std::string jpath = root_ + "/.sim/journal.jsonl";
  journal_fd_ = ::open(jpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

Clock::duration Host::scaled(double nominal_seconds) const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(nominal_seconds * scale_));
}

// The same conversion for the sleeps in a Reply, rounded to whole milliseconds: 5 nominal seconds
// at scale 0.01 become 50.
int Host::scaled_ms(double nominal_seconds) const {
  return static_cast<int>(std::llround(nominal_seconds * scale_ * 1000.0));
}

// Goes the opposite way to scaled, dividing real time by the scale. At scale 0.01, 1.5 real
// seconds since boot_start add 150 to uptime_base, so the reported uptime matches the nominal boot
// durations.
double Host::nominal_uptime(const DpuState& d) const {
  const double real = std::chrono::duration<double>(Clock::now() - d.boot_start).count();
  return d.uptime_base + real / scale_;
}

void Host::journal(nlohmann::json record) {
  // Callers often hold mu_ here, so the order is mu_ first, then journal_mu_. Nothing in this
  // method may take mu_. Numbering and writing under one lock keeps the order of lines in the file
  // equal to seq.
  std::lock_guard<std::mutex> g(journal_mu_);
  record["seq"] = ++seq_;
  // Real seconds since the host was created, not divided by the scale.
  record["t"] = std::chrono::duration<double>(Clock::now() - start_).count();
  // The replace handler swaps invalid UTF-8 for a replacement character. Records carry raw
  // arguments, standard input and device writes, and the default handler would throw on a bad
  // byte.
  const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (journal_fd_ >= 0) {
    // The whole line goes out in a single write on an O_APPEND descriptor, so a reader following
    // the file is not handed a record built up piece by piece. The result is ignored: a failed
    // journal write does not fail the command.
    ssize_t n = ::write(journal_fd_, line.data(), line.size());
    (void)n;
  }
}

void Host::note(const std::string& t) { journal({{"kind", "note"}, {"text", t}}); }

// Runs the due callbacks of one DPU in time order. Call it with mu_ held and before reading fields
// that a boot or an install may change. The current time is read once, so events that fall due
// during the loop wait for the next call.
void Host::advance(DpuState& d) {
  const auto now = Clock::now();
  bool any = false;
  while (!d.timeline.empty() && d.timeline.begin()->first <= now) {
    // The callback is moved out and its entry erased before it runs, so it may touch the timeline
    // without invalidating an iterator still in use here.
    auto fn = std::move(d.timeline.begin()->second);
    d.timeline.erase(d.timeline.begin());
    fn(d);
    any = true;
  }
  // Wakes waiters on cv_ only if something ran, since log or console may have grown.
  if (any) cv_.notify_all();
}

void Host::advance_all() {
  for (auto& d : dpus_) advance(d);
}

// Lays out one boot that starts at the given time and returns its log lines with nominal offsets
// from that start, so that cmd_cvb_install can print the same lines in its own output. With
// with_ready false the ready line appears nowhere; with only ready_in_misc false it is returned
// but kept out of the DPU's log.
std::vector<std::pair<double, std::string>> Host::schedule_boot(DpuState& d, Clock::time_point at, double duration,
                                                                bool ready_in_misc, bool with_ready) {
  const uint64_t boot_id = ++d.generation_of_boot;
  // The start of the boot resets the uptime and empties the log, but appends to the console, so
  // byte offsets held by console readers stay valid over a reset. The versions are looked up when
  // the callback runs, so whatever swaps them has to come earlier in the timeline.
  d.timeline.emplace(at, [this, boot_id](DpuState& s) {
    s.boot_start = Clock::now();
    s.uptime_base = 0;
    s.log.clear();
    s.flooded = s.spec.misc_flood > 0;
    const std::string atf = s.running.count("atf") ? s.running["atf"] : "N/A";
    const std::string uefi = s.running.count("uefi") ? s.running["uefi"] : "N/A";
    s.console += "\r\nNOTICE:  BL2: v2.2(release):" + atf + "\r\nNOTICE:  BL2: Built : 10:11:12, Nov 21 2026\r\n" +
                 "NOTICE:  BL31: v2.2(release):" + atf + "\r\nNOTICE:  BL31: Built : 10:11:12, Nov 21 2026\r\n" +
                 "UEFI firmware (version Corvane:" + uefi + " built at 10:11:12 on Nov 21 2026)\r\n";
    note("boot " + s.spec.channel + " " + std::to_string(boot_id));
  });
  std::vector<std::pair<double, std::string>> lines;
  const auto logs = boot_log_lines();
  // Dividing by one more than the number of lines leaves room before the ready line, and the
  // factor 0.95 pulls them slightly forward. With 20 lines and a duration of 21, the step is 1,
  // the first line comes at 0.95, the last at 19 and the ready line at 21.
  const double step = duration / static_cast<double>(logs.size() + 1);
  for (size_t i = 0; i < logs.size(); ++i) lines.emplace_back(step * static_cast<double>(i + 1) * 0.95, logs[i]);
  for (const auto& [off, line] : lines) {
    d.timeline.emplace(at + scaled(off), [line](DpuState& s) { s.log.push_back(line); });
  }
  // The login prompt reaches the console halfway through, well before the log reports ready, so a
  // prompt alone does not mean that the boot is complete.
  d.timeline.emplace(at + scaled(duration * 0.5), [](DpuState& s) {
    s.console += "\r\nCorvane DPU Linux 5.15.0-1049-corvane\r\n\r\nlocalhost login: ";
  });
  if (with_ready) {
    const std::string ready = " INFO[MISC]: " + ready_text_for_mode(d.spec.mode);
    lines.emplace_back(duration, ready);
    if (ready_in_misc) d.timeline.emplace(at + scaled(duration), [ready](DpuState& s) { s.log.push_back(ready); });
  }
  return lines;
}

// Renders the misc file as key and value lines. The levels build on each other: 0 gives the
// settings, 1 adds three more, 2 adds the log. Callers hold mu_ and have called advance.
std::string Host::misc_text(DpuState& d, bool consume) {
  std::string s;
  s += fmt("DISPLAY_LEVEL   %d (0:basic, 1:advanced, 2:log)\n", d.display_level);
  s += "BOOT_MODE       1 (0:gatvo, 1:emmc, 2:emmc-boot-swap)\n";
  s += "BOOT_TIMEOUT    150 (seconds)\n";
  s += "DROP_MODE       0 (0:normal, 1:drop)\n";
  s += "SW_RESET        0 (1: reset)\n";
  if (d.spec.mgmt_pci) s += "DEV_NAME        pcie-" + *d.spec.mgmt_pci + "\n";
  s += fmt("DEV_INFO        Corvane%d(Rev 1)\n", d.spec.generation);
  s += fmt("UP_TIME         %lld(s)\n", static_cast<long long>(nominal_uptime(d)));
  if (d.display_level >= 1) {
    s += fmt("CLEAR_ON_READ   %d\n", d.clear_on_read ? 1 : 0);
    s += "SECURE_NIC_MODE 0 (0:no, 1:yes)\n";
    s += "FORCE_CMD       0 (1: send Force command)\n";
  }
  if (d.display_level >= 2) {
    s += std::string(39, '-') + "\n" + std::string(13, ' ') + "Log Messages\n" + std::string(39, '-') + "\n";
    // The flood stands in front of the regular log, so a reader has to get through all of it
    // before reaching the boot lines.
    if (d.flooded) s += flood_text(d.spec.misc_flood);
    for (const auto& l : d.log) s += l + "\n";
  }
  // Clear-on-read takes the buffered log out whatever the display level shows.
  if (consume && d.clear_on_read) {
    d.log.clear();
    d.flooded = false;
  }
  return s;
}

// Builds the filler once per size and hands back the stored copy afterwards; the caller must hold
// mu_, which guards the cache.
const std::string& Host::flood_text(std::size_t bytes) {
  auto [it, fresh] = flood_texts_.try_emplace(bytes);
  if (fresh) {
    // Distinct lines of 64 bytes each, line end included.
    std::string& text = it->second;
    text.reserve(bytes);
    // Only whole lines are added, so the result may be shorter than asked: 1000 bytes give 15
    // lines, or 960 bytes.
    for (std::size_t i = 0; text.size() + 64 <= bytes; ++i) {
      const std::size_t start = text.size();
      text += fmt(" INFO[TRACE]: flood line %012zu ", i);
      // Dots fill the line to 63 characters and the newline makes 64. The counter has a fixed
      // width of twelve digits, which keeps the text before the dots at a constant length.
      text.append(start + 63 - text.size(), '.');
      text += '\n';
    }
  }
  return it->second;
}

// Shows the text without taking the log out, whatever clear_on_read says. Together with
// misc_consumed it splits a read in two: look first, then clear once the content was really read.
std::string Host::misc_peek(int i) {
  Lock g(mu_);
  advance(dpus_[i]);
  return misc_text(dpus_[i], false);
}

// Second half of a read begun with misc_peek: records it and clears the log if the DPU is set to
// do so. It does not call advance, so it adds no newly due lines just before wiping the log.
void Host::misc_consumed(int i) {
  Lock g(mu_);
  DpuState& d = dpus_[i];
  journal({{"kind", "misc_read"}, {"channel", d.spec.channel}, {"ok", true}});
  if (d.clear_on_read) {
    d.log.clear();
    d.flooded = false;
  }
}

std::string Host::console_bytes(int i) {
  Lock g(mu_);
  advance(dpus_[i]);
  return dpus_[i].console;
}

// A DPU stays hidden until the gatvo service was restarted often enough: with
// appears_after_restarts 1 it shows up after the first successful restart. No advance is needed,
// because visibility depends on restarts_ alone.
std::vector<std::string> Host::visible_channels() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> v;
  for (const auto& d : dpus_)
    if (d.spec.appears_after_restarts <= restarts_) v.push_back(d.spec.channel);
  return v;
}

// A DPU with more than one port contributes a second node with the suffix ".1"; one without a node
// name is left out.
std::vector<std::string> Host::hqt_nodes() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> v;
  for (const auto& d : dpus_) {
    if (!d.spec.hqt) continue;
    v.push_back(*d.spec.hqt);
    if (d.spec.ports > 1) v.push_back(*d.spec.hqt + ".1");
  }
  return v;
}

// Gives the index that the misc and console methods expect, or -1 for a channel that is unknown or
// still hidden. The index stays good, since dpus_ keeps its size and order after construction. It
// locks mu_, so code that already holds it cannot call this.
int Host::channel_index(const std::string& channel) {
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < dpus_.size(); ++i)
    if (dpus_[i].spec.channel == channel && dpus_[i].spec.appears_after_restarts <= restarts_) return static_cast<int>(i);
  return -1;
}

int Host::misc_open_read(int i, bool truncating, std::string& snapshot) {
  Lock g(mu_);
  DpuState& d = dpus_[i];
  advance(d);
  if (truncating) journal({{"kind", "misc_truncate"}, {"channel", d.spec.channel}});
  // A negative misc_read_fails makes each read fail; a positive one fails that many reads first.
  // With 2, the first and second return -EIO and the third succeeds. A failed read leaves both the
  // snapshot and the log untouched.
  if (d.spec.misc_read_fails < 0 || d.misc_read_failures < d.spec.misc_read_fails) {
    ++d.misc_read_failures;
    journal({{"kind", "misc_read"}, {"channel", d.spec.channel}, {"ok", false}});
    return -EIO;
  }
  snapshot = misc_text(d);
  journal({{"kind", "misc_read"}, {"channel", d.spec.channel}, {"ok", true}});
  return 0;
}

void Host::misc_truncate(int i) {
  Lock g(mu_);
  journal({{"kind", "misc_truncate"}, {"channel", dpus_[i].spec.channel}});
}

// Takes one "KEY value" pair per write, like the lines misc_text prints. The raw data is journaled
// before parsing, so unknown keys leave a trace although they change nothing.
void Host::misc_write(int i, const std::string& data) {
  Lock g(mu_);
  DpuState& d = dpus_[i];
  advance(d);
  journal({{"kind", "misc_write"}, {"channel", d.spec.channel}, {"data", data}});
  std::istringstream in(data);
  std::string key, value;
  in >> key >> value;
  if (key == "DISPLAY_LEVEL") {
    // Text that is no number keeps the old level, because std::stoi throws before the assignment.
    try {
      d.display_level = std::stoi(value);
    } catch (...) {
    }
  } else if (key == "CLEAR_ON_READ") {
    d.clear_on_read = value == "1";
  } else if (key == "SW_RESET" && value == "1") {
    note("reset " + d.spec.channel);
    const auto now = Clock::now();
    // Drops what an earlier boot or install still had planned; otherwise its late lines would turn
    // up in the new boot's log.
    d.timeline.clear();
    // A reset brings pending "atf" and "uefi" versions into use, while a pending "nic" version
    // stays pending. This is emplaced before schedule_boot adds its own callback for the same
    // moment, whose banner prints the running versions.
    d.timeline.emplace(now, [](DpuState& s) {
      for (const char* c : {"atf", "uefi"}) {
        auto it = s.pending.find(c);
        if (it != s.pending.end()) {
          s.running[c] = it->second;
          s.pending.erase(it);
        }
      }
    });
    const double duration = d.spec.boot_seconds;
    schedule_boot(d, now, duration, !d.spec.never_ready && !d.spec.ready_only_in_install_log, !d.spec.never_ready);
    // The two events set for now are already due, so the log is cleared and the banner written
    // before the write returns.
    advance(d);
  }
  cv_.notify_all();
}

uint64_t Host::console_end(int i) {
  Lock g(mu_);
  advance(dpus_[i]);
  return dpus_[i].console.size();
}

bool Host::console_read(int i, uint64_t offset, size_t max, std::string& out) {
  Lock g(mu_);
  DpuState& d = dpus_[i];
  advance(d);
  // False means there is nothing beyond the offset yet, and out is left as it was. The boot
  // callbacks append to the console, so the same offset can be tried again later.
  if (offset >= d.console.size()) return false;
  out = d.console.substr(offset, max);
  return true;
}

// Imitates a driver bind for each address in the written text, separated by white space. An
// address is journaled even if no such device exists.
void Host::bind_written(const std::string& content) {
  Lock g(mu_);
  std::istringstream in(content);
  std::string addr;
  while (in >> addr) {
    journal({{"kind", "bind"}, {"address", addr}});
    const fs::path dev = fs::path(root_) / "sys/bus/pci/devices" / addr;
    const fs::path drv = fs::path(root_) / "sys/bus/pci/drivers/kvt5_core";
    std::error_code ec;
    if (!fs::is_directory(dev, ec)) continue;
    // A device that already has a driver link is skipped, which makes a repeated bind harmless.
    if (fs::exists(dev / "driver", ec)) continue;
    // Both link targets are relative, so they resolve inside the simulated root: from
    // drivers/kvt5_core, "../../devices/" leads back to sys/bus/pci/devices. Errors land in ec and
    // are passed over.
    fs::create_directory_symlink("../../devices/" + addr, drv / addr, ec);
    fs::create_directory_symlink("../../drivers/kvt5_core", dev / "driver", ec);
  }
}

// Maps the device names a command may use to an index, or -1. The last character of the PCI
// address is the function number and is replaced by each port: "0000:03:00.0" with two ports also
// matches "0000:03:00.1". HQT nodes match with or without the "/dev/hqt/" prefix. Callers hold
// mu_.
int Host::find_dpu(const std::string& dev) {
  for (size_t i = 0; i < dpus_.size(); ++i) {
    const auto& s = dpus_[i].spec;
    const std::string base = s.pci.substr(0, s.pci.size() - 1);
    for (int p = 0; p < s.ports; ++p)
      if (dev == base + std::to_string(p)) return static_cast<int>(i);
    if (s.hqt) {
      const std::string node = "/dev/hqt/" + *s.hqt;
      if (dev == node || dev == *s.hqt || dev == node + ".1" || dev == *s.hqt + ".1") return static_cast<int>(i);
    }
  }
  return -1;
}

// Runs one fake command from start to end under mu_. It does not sleep: delays, hangs and timed
// output are written into the Reply as numbers for others to act out, while the DPU timelines run
// on by the clock.
Reply Host::handle(const Request& req) {
  Lock g(mu_);
  advance_all();
  int fault_index = -1;
  const std::string name = req.argv.empty() ? "" : req.argv[0];
  const std::string args = join_args(req.argv);
  const Fault* fault = nullptr;
  // The first fault that fits wins, so scenario order matters. A fault with times 2 applies to two
  // matching calls and then lets later entries or the normal answer through; a negative value has
  // no limit.
  for (size_t i = 0; i < scenario_.faults.size(); ++i) {
    const Fault& f = scenario_.faults[i];
    if (f.command != name) continue;
    if (!f.match.empty() && args.find(f.match) == std::string::npos) continue;
    if (f.times >= 0 && fault_uses_[i] >= f.times) continue;
    ++fault_uses_[i];
    fault = &f;
    fault_index = static_cast<int>(i);
    break;
  }
  std::vector<DpuState> saved;
  int saved_restarts = restarts_;
  // A fault without effect still runs the command, to get a realistic reply, and then puts the
  // DPUs and the restart count back. The copy is made after advance_all, so events already due are
  // kept. The fault's use count is not rolled back.
  if (fault && !fault->effect) saved = dpus_;
  nlohmann::json extra = nlohmann::json::object();
  Reply r;
  try {
    if (name == "cvb-install") r = cmd_cvb_install(req.argv, req.cwd, extra);
    else if (name == "kvtreg") r = cmd_kvtreg(req.argv, req.stdin_data);
    else if (name == "kvt-mkcvb") r = cmd_mkcvb(req.argv, req.cwd);
    else r = dispatch(req, fault_index);
  } catch (const std::exception& e) {
    // An exception becomes a reply with status 70, so the rollback and the journal record below
    // still happen.
    r = text(std::string("cvsim: internal error: ") + e.what() + "\n", 70);
  }
  if (fault && !fault->effect) {
    dpus_ = std::move(saved);
    restarts_ = saved_restarts;
  }
  if (fault) {
    // The order of these steps matters: output replaces what the command printed, the non-UTF-8
    // bytes go behind it, and the delay is put in front of everything.
    if (fault->output) r.steps = {Step{0, *fault->output, false}};
    if (fault->non_utf8) r.steps.push_back(Step{0, std::string("caf\xe9 \xff\xfe\x80 bytes\n"), false});
    if (fault->delay > 0) r.steps.insert(r.steps.begin(), Step{scaled_ms(fault->delay), "", false});
    if (fault->status) r.status = *fault->status;
    // Scaled like other times but capped at ten minutes, which also keeps the value within an int:
    // 30 nominal seconds at scale 0.1 give 3000 ms.
    if (fault->hang) r.hang_ms = static_cast<int>(std::min<double>(*fault->hang * scale_ * 1000.0, 600000.0));
    r.ignore_sigterm = fault->ignore_sigterm;
    if (fault->grandchild) r.grandchild_ms = static_cast<int>(std::min<double>(*fault->grandchild * scale_ * 1000.0, 600000.0));
    if (!fault->remove.empty()) {
      // Gone before the caller hears the answer (its working directory, say).
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::path(root_) / fault->remove, ignored);
    }
  }
  // When no input data came along, the record carries the kind of standard input instead. Keys
  // from extra are merged last and replace a key of the same name.
  nlohmann::json rec = {{"kind", "command"}, {"argv", req.argv}, {"cwd", req.cwd}, {"stdin", req.stdin_data.empty() ? req.stdin_kind : req.stdin_data},
                        {"status", r.status}};
  if (fault_index >= 0) rec["fault"] = fault_index;
  for (auto& [k, v] : extra.items()) rec[k] = v;
  journal(rec);
  cv_.notify_all();
  return r;
}

Reply Host::dispatch(const Request& req, int&) {
  const auto& a = req.argv;
  const std::string& n = a[0];
  if (n == "lspci") return cmd_lspci(a);
  if (n == "hqt") return cmd_hqt(a);
  if (n == "gatvo") return cmd_gatvo(a);
  if (n == "systemctl") return cmd_systemctl(a);
  if (n == "pryle") return cmd_pryle(a);
  if (n == "kvtconfig") return cmd_kvtconfig(a);
  if (n == "kvtprivhost") return cmd_kvtprivhost(a);
  if (n == "kvtfwreset") return cmd_kvtfwreset(a);
  if (n == "hqtdump") return cmd_hqtdump(a);
  if (n == "qemu-aarch64-static") return cmd_qemu(a);
  // The reply was worked out by the caller and is passed through, so that "which" is journaled and
  // open to faults like the other commands.
  if (n == "which") return text(req.local_output, req.local_status);
  return text("cvsim: unknown command " + n + "\n", 127);
}

// ---- lspci -----------------------------------------------------------------

Reply Host::cmd_lspci(const std::vector<std::string>& a) {
  // With -s the answer is a long description of one port. An address that find_dpu does not know
  // gives empty output with status 0, not an error.
  if (auto addr = opt(a, "-s")) {
    const int i = find_dpu(*addr);
    if (i < 0) return text("");
    const auto& s = dpus_[i].spec;
    std::string o = *addr + fmt(" Ethernet controller: Corvane Technologies CV%d integrated network controller (rev 01)\n", s.generation);
    o += "\tSubsystem: Corvane Technologies Device 0051\n";
    o += "\tControl: I/O- Mem+ BusMaster+ SpecCycle- MemWINV- VGASnoop- ParErr+ Stepping- SERR+ FastB2B- DisINTx+\n";
    o += "\tStatus: Cap+ 66MHz- UDF- FastB2B- ParErr- DEVSEL=fast >TAbort- <TAbort- <MAbort- >SERR- <PERR- INTx-\n";
    o += "\tLatency: 0, Cache Line Size: 64 bytes\n\tInterrupt: pin A routed to IRQ 16\n\tNUMA node: 0\n";
    o += "\tRegion 0: Memory at 6000000000 (64-bit, prefetchable) [size=32M]\n";
    o += "\tCapabilities: [60] Express (v2) Endpoint, MSI 00\n\t\tDevCap:\tMaxPayload 512 bytes, PhantFunc 0, Latency L0s unlimited, L1 unlimited\n";
    o += "\tCapabilities: [48] Vital Product Data\n";
    o += fmt("\t\tProduct Name: Corvane-%d DPU 200GbE/NDR200 dual-port QSFP112\n", s.generation);
    o += "\t\tRead-only fields:\n";
    o += "\t\t\t[PN] Part number: " + s.part_number + "\n";
    o += "\t\t\t[EC] Engineering changes: A3\n";
    o += "\t\t\t[V2] Vendor specific: " + s.part_number + "\n";
    o += "\t\t\t[SN] Serial number: " + s.serial_number + "\n";
    o += "\t\t\t[V3] Vendor specific: 2b8f1a06c48fee118000b83fd2a1b2c4\n";
    o += "\t\t\t[VA] Vendor specific: CV:MODL=CV3220:MN=CORVANE:CSKU=V2:UUID=V3:PCI=V0\n";
    o += "\t\t\t[V0] Vendor specific: PCIeGen5 x16\n";
    o += "\t\t\t[RV] Reserved: checksum good, 1 byte(s) reserved\n\t\tEnd\n";
    o += "\tCapabilities: [9c] MSI-X: Enable+ Count=64 Masked-\n";
    o += "\tKernel driver in use: kvt5_core\n\tKernel modules: kvt5_core\n\n";
    return text(o);
  }
  std::string o;
  if (scenario_.host_devices) {
    o += "0000:00:00.0 Host bridge [0600]: Intel Corporation Device [8086:09a2] (rev 04)\n";
    o += "0000:00:1f.0 ISA bridge [0601]: Intel Corporation C621 Series Chipset LPC/eSPI Controller [8086:a1c3] (rev 09)\n";
    o += "0000:02:00.0 Ethernet controller [0200]: Intel Corporation Ethernet Controller X710 for 10GbE SFP+ [8086:1572] (rev 02)\n";
  }
  std::vector<const DpuState*> sorted;
  for (const auto& d : dpus_) sorted.push_back(&d);
  // Sorts pointers, so dpus_ keeps the order its indexes rely on. Comparing the addresses as text
  // gives bus order as long as they share one width and letter case.
  std::sort(sorted.begin(), sorted.end(), [](const DpuState* x, const DpuState* y) { return x->spec.pci < y->spec.pci; });
  for (const DpuState* d : sorted) {
    const auto& s = d->spec;
    const std::string id = s.generation == 3 ? "c3ac" : "c3a6";
    const std::string base = s.pci.substr(0, s.pci.size() - 1);
    for (int p = 0; p < s.ports; ++p)
      o += base + std::to_string(p) +
           fmt(" Ethernet controller [0200]: Corvane Technologies CV%d integrated network controller [1f2e:%s] (rev 01)\n",
               s.generation, id.c_str());
    if (s.mgmt_pci)
      o += *s.mgmt_pci + fmt(" DMA controller [0801]: Corvane Technologies CV%d SoC Management Interface [1f2e:%s] (rev 01)\n",
                             s.generation, s.generation == 3 ? "c2d5" : "c2d2");
  }
  return text(o);
}

// ---- hqt, gatvo, systemctl ------------------------------------------------

Reply Host::cmd_hqt(const std::vector<std::string>& a) {
  const std::string sub = a.size() > 1 ? a[1] : "";
  if (sub == "start") return text("Starting HQT (Corvane tools) driver set\nLoading HQT PCI configuration module - Success\nCreate devices\nSuccess\n");
  if (sub == "version") return text("hqt: " + scenario_.hqt_version + "\n  built on Nov 12 2026, 10:11:12. Git SHA Hash: N/A\n");
  if (sub == "status") {
    std::string o = "HQT modules:\n------------\n    HQT PCI module is not loaded\n    HQT PCI configuration module loaded\n\nPCI devices:\n------------\n";
    o += pad("DEVICE_TYPE", 24) + pad("HQT", 33) + pad("PCI", 10) + pad("RDMA", 16) + pad("NET", 24) + "NUMA\n";
    // Counts only DPUs that have an HQT node, and device names derive from it: for the second one,
    // k is 1, so port 1 becomes kvt5_3 and net-ens4f1np1. Ports are listed from the highest down.
    int k = 0;
    for (const auto& d : dpus_) {
      const auto& s = d.spec;
      if (!s.hqt) continue;
      const std::string type = fmt("Corvane%d(rev:1)", s.generation);
      const std::string base = s.pci.substr(0, s.pci.size() - 1);
      for (int p = s.ports - 1; p >= 0; --p) {
        std::string addr = base + std::to_string(p);
        // Removes the default PCI domain, turning "0000:03:00.1" into "03:00.1"; other domains
        // stay visible.
        if (addr.rfind("0000:", 0) == 0) addr = addr.substr(5);
        const std::string node = "/dev/hqt/" + *s.hqt + (p ? ".1" : "");
        o += pad(type, 24) + pad(node, 33) + pad(addr, 10) + pad(fmt("kvt5_%d", k * 2 + p), 16) +
             pad(fmt("net-ens%df%dnp%d", 3 + k, p, p), 24) + "-1\n";
      }
      ++k;
    }
    o += "\n";
    return text(o);
  }
  return text("Usage: hqt {start|stop|restart|status [-v]|version}\n", 1);
}

Reply Host::cmd_gatvo(const std::vector<std::string>& a) {
  if (has(a, "--version") || has(a, "-V")) return text("gatvo " + scenario_.gatvo_version + "\n");
  return text("Usage: gatvo [--version]\n", 1);
}

Reply Host::cmd_systemctl(const std::vector<std::string>& a) {
  const std::string verb = a.size() > 1 ? a[1] : "";
  const std::string unit = a.size() > 2 ? a[2] : "";
  const bool ours = unit == "gatvo.service" || unit == "gatvo";
  if (verb == "restart") {
    if (!ours) return text("Failed to restart " + unit + ": Unit " + unit + " not found.\n", 5);
    // Only a successful restart counts, and the count is what uncovers DPUs with
    // appears_after_restarts set. With a failing restart_status they remain hidden however often
    // it is tried.
    if (scenario_.restart_status == 0) {
      ++restarts_;
      note("gatvo restart " + std::to_string(restarts_));
    }
    return text(scenario_.restart_status == 0 ? "" : "Job for gatvo.service failed because the control process exited with error code.\n",
                scenario_.restart_status);
  }
  if (verb == "status") {
    if (!ours) return text("Unit " + unit + " could not be found.\n", 4);
    const bool failed = scenario_.service_state == "failed";
    std::string o = "● gatvo.service - gatvo driver for the Corvane SoC\n";
    o += "     Loaded: loaded (/lib/systemd/system/gatvo.service; enabled; preset: enabled)\n";
    o += failed ? "     Active: failed (Result: exit-code) since Mon 2026-12-21 10:11:12 UTC; 3s ago\n"
                : "     Active: active (running) since Mon 2026-12-21 10:11:12 UTC; 3s ago\n";
    o += "   Main PID: 4242 (gatvo)\n      Tasks: 4 (limit: 154312)\n     Memory: 1.2M\n        CPU: 21ms\n";
    o += "     CGroup: /system.slice/gatvo.service\n             └─4242 /usr/sbin/gatvo\n";
    // A failed service is reported through status 3 as well as in the text, as systemctl does for
    // a unit that is not active.
    return text(o, failed ? 3 : 0);
  }
  return text("Unknown command verb " + verb + ".\n", 1);
}

// ---- pryle, kvtconfig, kvtprivhost ---------------------------------------

Reply Host::cmd_pryle(const std::vector<std::string>& a) {
  const auto dev = opt(a, "-d");
  const int i = dev ? find_dpu(*dev) : -1;
  if (i < 0) return text("-E- Cannot open Device: " + dev.value_or("") + ". No such file or directory\n", 1);
  DpuState& d = dpus_[i];
  const auto& s = d.spec;
  // Reactivating the old image discards the pending "nic" version, so a later query shows just the
  // running one.
  if (has(a, "ir")) {
    d.pending.erase("nic");
    d.dual_fw = false;
    return text("-I- Image reactivation for device " + *dev + " ...\nImage reactivation ... Done\n");
  }
  if (!has(a, "q") && !has(a, "query")) return text("-E- Unknown command\n", 1);
  const std::string running = d.running.count("nic") ? d.running.at("nic") : "N/A";
  // The second image is reported only if the DPU has two images and a "nic" version is pending.
  // With B pending and A running, "FW Version" shows B and "FW Version(Running)" shows A;
  // otherwise there is one line with the running version.
  const bool dual = d.dual_fw && d.pending.count("nic");
  const std::string burned = dual ? d.pending.at("nic") : running;
  std::string o;
  auto kv = [&o](const std::string& k, const std::string& v) { o += pad(k + ":", 23) + v + "\n"; };
  kv("Image type", "FS4");
  kv("FW Version", burned);
  if (dual) kv("FW Version(Running)", running);
  kv("FW Release Date", "21.11.2026");
  kv("Part Number", s.part_number);
  kv("Description", fmt("Corvane-%d DPU 200GbE/NDR200 dual-port QSFP112; PCIe Gen5.0 x16", s.generation));
  o += std::string(23, ' ') + "Crypto Enabled; Secure Boot Enabled\n";
  kv("Product Version", burned);
  kv("Rom Info", "type=UEFI Virtio net version=21.4.10 cpu=AMD64,AARCH64");
  o += std::string(23, ' ') + "type=UEFI version=14.37.14 cpu=AMD64,AARCH64\n";
  kv("Description", "UID                GuidsNumber");
  kv("Base GUID", "b83fd20300a1b2c4        8");
  kv("Base MAC", "b83fd2a1b2c4            8");
  kv("Image VSD", "N/A");
  kv("Device VSD", "N/A");
  kv("PSID", s.psid);
  kv("Security Attributes", "secure-fw");
  return text(o);
}

Reply Host::cmd_kvtconfig(const std::vector<std::string>& a) {
  const auto dev = opt(a, "-d");
  const int i = dev ? find_dpu(*dev) : -1;
  if (i < 0) return text("-E- Failed to open device: " + dev.value_or("") + ". No such file or directory\n", 3);
  const DpuState& d = dpus_[i];
  const bool all_columns = has(a, "-e");
  // Zero can stand for "not found", since index 0 is the command name. What follows the query word
  // is read as parameter names, so options such as -e belong in front of it.
  size_t qpos = 0;
  for (size_t k = 1; k < a.size(); ++k)
    if (a[k] == "q" || a[k] == "query") qpos = k;
  if (!qpos) return text("-E- Unknown command\n", 3);
  std::vector<std::string> wanted(a.begin() + static_cast<long>(qpos) + 1, a.end());
  std::vector<ConfigParam> params;
  // The first parameter follows from the DPU's mode, so it agrees with the ready text; the
  // scenario's own parameters come after it.
  const std::string mode_val = d.spec.mode == "DPU" ? "ENABLED(0)" : "DISABLED(1)";
  params.push_back({"INTERNAL_CPU_OFFLOAD_ENGINE", "ENABLED(0)", mode_val, mode_val, false});
  for (const auto& p : d.spec.config) params.push_back(p);
  std::string o = "\nDevice #1:\n----------\n\n";
  o += fmt("Device type:        Corvane%d\n", d.spec.generation);
  o += "Name:               " + d.spec.part_number + "_Ax\n";
  o += fmt("Description:        Corvane-%d DPU\n", d.spec.generation);
  o += "Device:             " + *dev + "\n\n";
  if (all_columns)
    o += pad("Configurations:", 57) + pad("Default", 20) + pad("Current", 20) + "Next Boot\n";
  else
    o += pad("Configurations:", 57) + "Next Boot\n";
  for (const auto& p : params) {
    if (!wanted.empty() && !has(wanted, p.name)) continue;
    // "RO" takes precedence over the star. The star marks a value that changes at the next boot
    // and appears only with -e, where both columns can be seen.
    const std::string mark = p.read_only ? "RO" : (all_columns && p.current != p.next_boot ? "*" : "");
    if (all_columns)
      o += pad(mark, 8) + pad(p.name, 44) + pad(p.default_value, 20) + pad(p.current, 20) + p.next_boot + "\n";
    else
      o += pad(mark, 8) + pad(p.name, 49) + p.next_boot + "\n";
  }
  // Checked after the rows are built, so known names are still printed ahead of the error for the
  // first unknown one, with status 3.
  for (const auto& w : wanted)
    if (std::none_of(params.begin(), params.end(), [&w](const ConfigParam& p) { return p.name == w; }))
      return text(o + "-E- The Device doesn't support " + w + " parameter\n", 3);
  return text(o);
}

Reply Host::cmd_kvtprivhost(const std::vector<std::string>& a) {
  const auto dev = opt(a, "-d");
  const int i = dev ? find_dpu(*dev) : -1;
  if (i < 0) return text("-E- Failed to open device: " + dev.value_or("") + "\n", 1);
  return text(std::string("Current host configuration:\n") + pad("level", 30) + ": " +
              (dpus_[i].spec.privileged ? "PRIVILEGED" : "RESTRICTED") + "\n");
}

// ---- kvtreg ----------------------------------------------------------------

Reply Host::cmd_kvtreg(const std::vector<std::string>& a, const std::string& input) {
  const auto dev = opt(a, "-d");
  const int i = dev ? find_dpu(*dev) : -1;
  if (i < 0) return text("-E- Failed to open device: " + dev.value_or("") + "\n", 1);
  DpuState& d = dpus_[i];
  const std::string reg = opt(a, "--reg_name").value_or("");
  std::string index = opt(a, "--index").value_or(opt(a, "--indexes").value_or(""));
  // Reads one number from text such as "type=1,query_pending=1"; strtol stops at the comma, and
  // base 0 also accepts hex with 0x. A missing key gives -1, which the register code treats as not
  // asked for.
  auto index_value = [&index](const std::string& key) -> long {
    const size_t p = index.find(key + "=");
    if (p == std::string::npos) return -1;
    return std::strtol(index.c_str() + p + key.size() + 1, nullptr, 0);
  };
  if (reg == "MISOC") {
    const long type = index_value("type");
    const long pending = index_value("query_pending");
    static const char* names[] = {"atf", "uefi", "bmc", "cec"};
    std::vector<std::pair<std::string, uint32_t>> f{{"type", static_cast<uint32_t>(type)},
                                                    {"query_pending", static_cast<uint32_t>(pending)}};
    std::string value;
    bool available = false;
    // Only generation 3 answers this register, and the type has to be an index into names.
    // Anything else reports query_not_available as 1 with all version bytes zero.
    if (d.spec.generation == 3 && type >= 0 && type < 4) {
      const VersionMap& m = pending == 1 ? d.pending : d.running;
      const bool limited = limited_misoc(d.running.count("atf") ? d.running.at("atf") : "");
      // With an old ATF, running "atf" and "uefi" versions are still given, while pending queries
      // and the types 2 and 3 look available but empty. A caller therefore has to check the text
      // as well as the flag.
      if (limited && (pending == 1 || type >= 2)) {
        available = true;  // answers, but with no text
      } else if (m.count(names[type])) {
        available = true;
        value = m.at(names[type]);
      }
    }
    f.emplace_back("query_not_available", available ? 0 : 1);
    // One character per field, padded with zeros to 32 fields; a longer version is cut off there.
    for (int k = 0; k < 32; ++k)
      f.emplace_back(fmt("version[%d]", k), k < static_cast<int>(value.size()) ? static_cast<unsigned char>(value[k]) : 0);
    return text(reg_dump(f));
  }
  if (reg == "MCQI") {
    const long pending = index_value("read_pending_component");
    std::string value;
    const VersionMap& m = pending == 1 ? d.pending : d.running;
    if (m.count("nic")) value = m.at("nic");
    std::vector<std::pair<std::string, uint32_t>> f{{"info_type", 1}, {"info_size", 0x34}, {"offset", 0},
                                                    {"version", 0x2b2b03f6}, {"build_time_hour", 0x10},
                                                    {"version_string_length", static_cast<uint32_t>(value.size())}};
    // The string travels as 13 words of four characters, 52 bytes or 0x34 as info_size says. The
    // first character takes the highest byte, so "28.4" becomes 0x32382e34, and positions past the
    // end are zero.
    for (int k = 0; k < 13; ++k) {
      uint32_t w = 0;
      for (int b = 0; b < 4; ++b) {
        const size_t pos = static_cast<size_t>(k * 4 + b);
        const uint32_t c = pos < value.size() ? static_cast<unsigned char>(value[pos]) : 0;
        w |= c << (8 * (3 - b));
      }
      f.emplace_back(fmt("version_string[%d]", k), w);
    }
    std::string o = reg_dump(f);
    o += "You are about to send access register: MCQI with the following data: info_type=1,data_size=0x34,offset=0\n";
    o += "Do you want to continue ? (y/n) [n] : ";
    // The fields come before the question, so they are in the output whichever way it is answered.
    // Only an input starting with y or Y sends; empty input takes the default, no.
    if (!input.empty() && (input[0] == 'y' || input[0] == 'Y')) o += "\n-I- Register sent\n";
    else o += "\nAborted by user\n";
    return text(o);
  }
  if (reg == "MFRL") {
    return text(reg_dump({{"reset_trigger", 0}, {"reset_type", 0}, {"pci_sync_for_fw_update_resp", 0},
                          {"pci_sync_for_fw_update_start", 0},
                          {"pci_rescan_required", static_cast<uint32_t>(d.spec.pci_rescan_required)},
                          {"reset_level", 9}}));
  }
  if (reg == "MIDV") {
    if (!d.spec.midv)
      return text("-E- Failed to send access register: ICMD error 0x3: ICMD operational error, Please check icmd.ctrl.status field "
                  "and the syndrome number is: 0xE76A6E\n",
                  1);
    const std::string doc = d.spec.midv->dump();
    // Rounds up to whole parts of 128 bytes: a document of 300 bytes gives 427 / 128, which is 3,
    // and part 2 holds bytes 256 to 299 followed by zeros.
    const size_t parts = (doc.size() + 127) / 128;
    const long part = index_value("part_number");
    // Without a part number the answer is the number of parts, which a caller needs before
    // fetching them one at a time.
    if (part < 0)
      return text(reg_dump({{"number_of_parts", static_cast<uint32_t>(parts)},
                            {"info_not_available", d.spec.midv_not_available ? 1u : 0u}}));
    if (static_cast<size_t>(part) >= parts) return text("-E- Invalid part_number index\n", 1);
    std::vector<std::pair<std::string, uint32_t>> f{{"part_number", static_cast<uint32_t>(part)}};
    for (int k = 0; k < 128; ++k) {
      const size_t pos = static_cast<size_t>(part) * 128 + static_cast<size_t>(k);
      f.emplace_back(fmt("version[%d]", k), pos < doc.size() ? static_cast<unsigned char>(doc[pos]) : 0);
    }
    return text(reg_dump(f));
  }
  return text("-E- Unknown register name: " + reg + "\n", 1);
}

// ---- kvtfwreset, hqtdump, qemu -------------------------------------------

Reply Host::cmd_kvtfwreset(const std::vector<std::string>& a) {
  const auto dev = opt(a, "-d");
  const int i = dev ? find_dpu(*dev) : -1;
  if (i < 0) return text("-E- Failed to open device: " + dev.value_or("") + "\n", 1);
  if (!has(a, "q") && !has(a, "query")) return text("-E- Only the query command is available on this host\n", 1);
  const auto& s = dpus_[i].spec;
  // Prints one table of options. The first supported entry is marked as the default, and since the
  // items are listed in ascending order that is the lowest: with levels 3 and 4 supported, 3 gets
  // the mark.
  auto section = [](const std::string& header, const std::vector<std::pair<int, std::string>>& items, const std::vector<int>& ok) {
    std::string o = header + "\n";
    bool first_default = true;
    for (const auto& [num, desc] : items) {
      const bool sup = std::find(ok.begin(), ok.end(), num) != ok.end();
      std::string line = std::to_string(num) + ": " + desc;
      line = pad(line, 69) + (sup ? "-Supported" : "-Not Supported");
      if (sup && first_default) {
        line = pad(line, 84) + "(default)";
        first_default = false;
      }
      o += line + "\n";
    }
    return o;
  };
  std::string o;
  o += section("Reset-levels:",
               {{0, "Driver, PCI link, network link will remain up (\"live-Patch\")"},
                {1, "Only ARM side will not remain up (\"Immediate reset\")."},
                {3, "Driver restart and PCI reset"},
                {4, "Warm Reboot"}},
               s.reset_levels);
  o += section("Reset-types (relevant only for reset-levels 1,3,4):",
               {{0, "Full chip reset"}, {1, "Phy-less reset (keep network port active during reset)"},
                {2, "NIC only reset (for SoC devices)"}, {3, "ARM only reset"}, {4, "ARM OS shut down"}},
               s.reset_types);
  o += section("Reset sync (relevant only for reset-level 3):", {{0, "Tool is the owner"}, {1, "Driver is the owner"}}, s.reset_sync);
  o += section("Reset request method (relevant only for reset-levels 3,4):", {{0, "Link Disable"}, {1, "Hot reset (SBR)"}}, {0, 1});
  o += "Reset-reason: " + s.reset_reason + "\n";
  o += "Timestamp of last cold reset: 1765000000\n";
  return text(o);
}

Reply Host::cmd_hqtdump(const std::vector<std::string>& a) {
  const std::string dev = a.size() > 1 ? a.back() : "";
  const int i = find_dpu(dev);
  if (i < 0) return text("-E- Failed to open device: " + dev + "\n", 1);
  std::string o = "hqtdump: dumping " + dev + "\n";
  // The values are computed from k with wrapping unsigned arithmetic, so each dump of a device is
  // the same: the second line reads 0x000f0004 0x9e3779b1.
  for (int k = 0; k < 8; ++k) o += fmt("0x%08x 0x%08x\n", 0xf0000 + k * 4, (k * 2654435761u) & 0xffffffffu);
  o += "hqtdump: done\n";
  return text(o);
}

Reply Host::cmd_qemu(const std::vector<std::string>& a) {
  if (has(a, "--version") || has(a, "-version")) return text("qemu-aarch64 version 7.2.9 (Debian 1:7.2+dfsg-7+deb12u7)\n");
  return text("qemu-aarch64-static: no program given\n", 1);
}

// ---- kvt-mkcvb -------------------------------------------------------------

Reply Host::cmd_mkcvb(const std::vector<std::string>& a, const std::string& cwd) {
  // Extracts one section of a bundle into the caller's working directory. The image is the last
  // argument, whatever stands before it.
  const auto section = opt(a, "-n");
  if (!has(a, "-x") || !section || a.size() < 2) return text("Usage: kvt-mkcvb -x -n <section> <image>\n", 1);
  std::string image = a.back();
  // Relative paths are resolved against the caller's directory, because the daemon that runs this
  // has a working directory of its own.
  if (!image.empty() && image[0] != '/') image = cwd + "/" + image;
  std::string err;
  const auto sections = read_bundle(image, &err);
  if (!sections) return text("-E- " + a.back() + ": " + (err == "cannot open" ? "No such file or directory" : err) + "\n", 1);
  const auto it = sections->find(*section);
  if (it == sections->end()) return text("-E- Section " + *section + " not found in " + a.back() + "\n", 1);
  // A working directory that was removed under the caller: the section
  // cannot be written there, and nowhere else either.
  if (cwd.empty()) return text("-E- Cannot write dump-" + *section + ": No such file or directory\n", 1);
  const std::string out = cwd + "/dump-" + *section;
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << it->second;
  if (!f) return text("-E- Cannot write " + out + "\n", 1);
  return text("Extracting " + *section + " to dump-" + *section + "\n");
}

// ---- cvb-install -----------------------------------------------------------

Reply Host::cmd_cvb_install(const std::vector<std::string>& a, const std::string& cwd, nlohmann::json& extra) {
  if (has(a, "--help") || has(a, "-h")) {
    // True if the scenario lists any spelling of an option. This shapes the help text alone;
    // --runtime, --deferred and -a are acted on further down whether listed or not.
    auto listed = [this](std::initializer_list<const char*> names) {
      for (const char* n : names)
        if (has(scenario_.cvb_install_help_flags, n)) return true;
      return false;
    };
    std::string o = "Usage: cvb-install [options]\n\nInstall a Corvane image bundle on a DPU through its gatvo channel.\n\nOptions:\n";
    o += "  -b, --bundle <file>      image bundle (.cvb) to install\n";
    o += "  -r, --gatvo <gatvoN>     gatvo channel of the DPU\n";
    o += "  -c, --config <file>      configuration file for the DPU\n";
    o += "  -v, --verbose            print the DPU log while installing\n";
    if (listed({"-k", "--keep-log"})) o += "  -k, --keep-log           keep the install log on the DPU\n";
    if (listed({"--runtime"})) o += "  --runtime                upgrade while the DPU runs (no reset)\n";
    if (listed({"--deferred"})) o += "  --deferred               stage the upgrade for the next reset\n";
    if (listed({"-a", "--activate"})) o += "  -a, --activate <0|1>     activate the NIC firmware after the upgrade\n";
    o += "  -h, --help               this text\n";
    return text(o);
  }
  const auto channel = opt(a, "-r");
  int i = -1;
  if (channel)
    for (size_t k = 0; k < dpus_.size(); ++k)
      if (dpus_[k].spec.channel == *channel && dpus_[k].spec.appears_after_restarts <= restarts_) i = static_cast<int>(k);
  if (i < 0) return text("ERROR: gatvo device " + channel.value_or("") + " not found\n", 1);
  DpuState& d = dpus_[i];
  if (auto cfg = opt(a, "-c")) {
    std::string path = *cfg;
    if (!path.empty() && path[0] != '/') path = cwd + "/" + path;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // The configuration goes into the journal record and does not alter the DPU. It is read ahead
    // of the bundle checks, so it is recorded even for an install that is then refused.
    extra["config_file"] = *cfg;
    extra["config"] = in ? ss.str() : std::string("<unreadable>");
  }
  // Both options mean no reset: the DPU keeps its log and uptime.
  const bool runtime = has(a, "--runtime") || has(a, "--deferred");
  const std::string activate = opt(a, "-a").value_or("");
  const auto now = Clock::now();
  Reply r;
  // Turns moments counted from the start into the pauses a Reply needs. last holds the latest
  // moment so far: lines at 0, 5 and 5 get pauses of 0, 5 and 0 seconds, and a line set earlier
  // than last follows at once.
  auto say = [&r, this](double at_nominal, const std::string& line, double& last) {
    const double delta = std::max(0.0, at_nominal - last);
    r.steps.push_back(Step{scaled_ms(delta), line + "\n", false});
    last = std::max(last, at_nominal);
  };
  double last = 0;
  const auto bundle = opt(a, "-b");
  if (!bundle) {
    // Activation of pending firmware.
    if (activate != "1") return text("ERROR: nothing to do: give -b <bundle> or -a 1\n", 1);
    const bool has_pending = d.pending.count("nic") || d.dual_fw;
    if (!has_pending) return text("No pending firmware to activate\n");
    const std::string res = d.spec.activation;
    if (res == "not_supported") return text("Live Patch NIC Firmware reset not supported\n", 1);
    if (res == "pcie_not_found") return text("ERROR: Failed to activate LFWP, PCIe device not found\n", 1);
    if (res == "failed") return text("ERROR: Live Patch NIC Firmware reset failed\n", 1);
    say(0, "Live Patch NIC Firmware reset started", last);
    say(5, "Live Patch NIC Firmware reset done", last);
    // The state changes at the same nominal moment as the "done" line of the reply. A query made
    // before that still sees the old version. The rest of the timeline is left alone, unlike in an
    // install.
    d.timeline.emplace(now + scaled(5), [](DpuState& s) {
      if (s.pending.count("nic")) s.running["nic"] = s.pending["nic"];
      s.pending.erase("nic");
      s.dual_fw = false;
      s.log.push_back(" INFO[MISC]: Live Patch NIC Firmware reset done");
    });
    return r;
  }
  std::string path = *bundle;
  if (!path.empty() && path[0] != '/') path = cwd + "/" + path;
  std::string err;
  const auto sections = read_bundle(path, &err);
  if (!sections) return text("ERROR: Cannot read bundle " + *bundle + ": " + err + "\n", 1);
  nlohmann::json meta = nlohmann::json::object();
  // Parsing without exceptions yields a discarded value on bad JSON. That is no object, so take
  // finds nothing and the install goes on without new versions.
  if (sections->count("sim-meta-v0")) meta = nlohmann::json::parse((*sections).at("sim-meta-v0"), nullptr, false);
  const std::string gen = d.spec.generation == 3 ? "CV3_" : "CV2_";
  VersionMap bundle_versions;
  // Copies a version only if the key exists and holds a string; other components keep what they
  // had.
  auto take = [&](const std::string& key, const std::string& comp) {
    if (meta.is_object() && meta.contains(key) && meta[key].is_string()) bundle_versions[comp] = meta[key].get<std::string>();
  };
  take("atf", "atf");
  take("uefi", "uefi");
  take(gen + "NIC_FW", "nic");
  if (d.spec.generation == 3) {
    take(gen + "BMC_FW", "bmc");
    take(gen + "CEC_FW", "cec");
  }
  // The outcome is worked out now but applied later by a callback that holds its own copies, since
  // queries during the push must still show the old versions.
  VersionMap new_running = d.running, new_pending = d.pending;
  if (runtime) {
    // Example: with A running and a bundle of "atf" and "nic" B, both become pending. With -a 1
    // "nic" B is running at once and only "atf" waits. An install with reset puts both into
    // running and empties pending.
    for (const auto& [k, v] : bundle_versions) new_pending[k] = v;
    if (activate == "1" && bundle_versions.count("nic")) {
      new_running["nic"] = bundle_versions["nic"];
      new_pending.erase("nic");
    }
  } else {
    for (const auto& [k, v] : bundle_versions) new_running[k] = v;
    new_pending.clear();
  }
  // The scenario can dictate the end state, for instance to play an upgrade that did not take
  // hold, whatever the bundle holds.
  if (d.spec.after_running) new_running = *d.spec.after_running;
  if (d.spec.after_pending) new_pending = *d.spec.after_pending;

  const double push = d.spec.push_seconds;
  // ready_after counts from the start of the command and replaces push plus boot. With a push of
  // 10 and a boot of 60 the total is 70; a ready_after of 30 leaves 20 for the boot, and one below
  // the push leaves none.
  const double total = d.spec.ready_after.value_or(push + d.spec.boot_seconds);
  const double boot = std::max(0.0, total - push);
  // never_ready removes the ready line everywhere, while ready_only_in_install_log keeps it in the
  // command's output but out of the DPU's log.
  const bool ready_misc = !d.spec.never_ready && !d.spec.ready_only_in_install_log;
  const bool ready_out = !d.spec.never_ready;
  say(0, "Pushing bundle " + *bundle + " to " + *channel, last);
  // Cancels an earlier boot or install, so that its ready line cannot be mistaken for this one. It
  // comes after the checks above, so a refused install disturbs nothing.
  d.timeline.clear();
  if (!runtime) {
    // Emplaced before schedule_boot adds the boot for the same moment, so the console banner
    // already names the new versions.
    d.timeline.emplace(now + scaled(push), [new_running, new_pending](DpuState& s) {
      s.running = new_running;
      s.pending = new_pending;
      s.dual_fw = s.spec.dual_fw.value_or(true) && new_pending.count("nic") > 0;
    });
    say(push * 0.5, "Collecting DPU logs ...", last);
    const auto lines = schedule_boot(d, now + scaled(push), boot, ready_misc, ready_out);
    // The offsets count from the end of the push, hence the addition; the command prints each line
    // when the DPU logs it.
    for (const auto& [off, line] : lines) say(push + off, line, last);
  } else {
    std::vector<std::pair<double, std::string>> lines{{push, " INFO[MISC]: Runtime upgrade started"},
                                                      {push + boot * 0.5, " INFO[MISC]: Runtime upgrade in progress"}};
    if (ready_out) {
      // With a push of 10 and a boot of 60, the lines fall at 10, 40 and 64, and the one for the
      // activation at 70.
      lines.emplace_back(push + boot * 0.9, " INFO[MISC]: Runtime upgrade finished");
      if (activate == "1") lines.emplace_back(push + boot, " INFO[MISC]: Live Patch NIC Firmware reset done");
    }
    for (const auto& [off, line] : lines) {
      // Lines that tell of completion are recognised by their wording, so changing the texts above
      // means changing this test too.
      const bool is_ready = line.find("finished") != std::string::npos || line.find("reset done") != std::string::npos;
      if (!is_ready || ready_misc) d.timeline.emplace(now + scaled(off), [line](DpuState& s) { s.log.push_back(line); });
      say(off, line, last);
    }
    // Matches the time of the "finished" line, but takes place even if never_ready holds that line
    // back.
    d.timeline.emplace(now + scaled(push + boot * 0.9), [new_running, new_pending](DpuState& s) {
      s.running = new_running;
      s.pending = new_pending;
      s.dual_fw = s.spec.dual_fw.value_or(true) && new_pending.count("nic") > 0;
    });
  }
  say(total + 1, "Installation finished", last);
  // Set only once an install has passed its checks, so the journal tells real installs from
  // refused ones and from activations.
  extra["install"] = {{"channel", *channel}, {"runtime", runtime}, {"bundle", *bundle}};
  return r;
}

}  // namespace cvsim
