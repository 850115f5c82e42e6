// The simulated host's state, held by the daemon: DPUs, their misc buffers,
// consoles and timelines, the gatvo service, the journal, and the answers of
// every fake command.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvsim/scenario.hpp"

namespace cvsim {

using Clock = std::chrono::steady_clock;

struct Request {
  std::vector<std::string> argv;   // argv[0] is the command's base name
  std::string cwd;
  std::string stdin_data;          // read only for commands that take input
  std::string stdin_kind;          // <tty>, <pipe>, <file>, <null>, <none>, or "data"
  // What a fake that answers on its own side found (which: its look-ups on
  // the caller's PATH), and the status that goes with it.
  std::string local_output;
  int local_status = 0;
};

struct Step {
  int sleep_ms = 0;
  std::string out;
  bool to_err = false;
};

struct Reply {
  std::vector<Step> steps;
  int status = 0;
  int hang_ms = -1;
  bool ignore_sigterm = false;
  int grandchild_ms = -1;
};

nlohmann::json reply_to_json(const Reply& r);
Reply reply_from_json(const nlohmann::json& j);

struct DpuState {
  DpuSpec spec;
  VersionMap running;
  VersionMap pending;
  bool dual_fw = false;
  std::vector<std::string> log;
  bool flooded = false;  // the log begins with the filler lines of spec.misc_flood
  bool clear_on_read = false;
  int display_level = 0;
  Clock::time_point boot_start;
  double uptime_base = 0;  // nominal seconds at boot_start
  std::string console;
  std::multimap<Clock::time_point, std::function<void(DpuState&)>> timeline;
  int misc_read_failures = 0;
  uint64_t generation_of_boot = 0;
};

class Host {
 public:
  Host(Scenario scenario, std::string root, double scale);

  // A fake command's answer; records the journal entry.
  Reply handle(const Request& req);

  // gatvo channel files (the FUSE side).
  std::vector<std::string> visible_channels();
  std::vector<std::string> hqt_nodes();
  int channel_index(const std::string& channel);  // -1 when not visible
  int misc_open_read(int dpu, bool truncating, std::string& snapshot);  // 0 or -errno
  void misc_write(int dpu, const std::string& data);
  void misc_truncate(int dpu);
  // Plain-file mode: the text a read would give, without consuming it; and
  // the effect of a finished read (journal, clear-on-read).
  std::string misc_peek(int dpu);
  void misc_consumed(int dpu);
  std::string console_bytes(int dpu);
  uint64_t console_end(int dpu);
  bool console_read(int dpu, uint64_t offset, size_t max, std::string& out);  // false: nothing yet

  // sysfs: content written to the kvt5_core bind file.
  void bind_written(const std::string& content);

  void note(const std::string& text);
  void journal(nlohmann::json record);

  double scale() const { return scale_; }
  const std::string& root() const { return root_; }
  std::condition_variable& changed() { return cv_; }
  std::mutex& mutex() { return mu_; }

 private:
  using Lock = std::unique_lock<std::mutex>;
  Reply dispatch(const Request& req, int& fault_index);
  Reply cmd_lspci(const std::vector<std::string>& a);
  Reply cmd_hqt(const std::vector<std::string>& a);
  Reply cmd_gatvo(const std::vector<std::string>& a);
  Reply cmd_systemctl(const std::vector<std::string>& a);
  Reply cmd_pryle(const std::vector<std::string>& a);
  Reply cmd_kvtconfig(const std::vector<std::string>& a);
  Reply cmd_kvtprivhost(const std::vector<std::string>& a);
  Reply cmd_kvtreg(const std::vector<std::string>& a, const std::string& input);
  Reply cmd_kvtfwreset(const std::vector<std::string>& a);
  Reply cmd_hqtdump(const std::vector<std::string>& a);
  Reply cmd_mkcvb(const std::vector<std::string>& a, const std::string& cwd);
  Reply cmd_qemu(const std::vector<std::string>& a);
  Reply cmd_cvb_install(const std::vector<std::string>& a, const std::string& cwd, nlohmann::json& extra);

  int find_dpu(const std::string& dev);
  void advance(DpuState& d);
  void advance_all();
  std::string misc_text(DpuState& d, bool consume = true);
  // The filler lines of a flooded misc log of about `bytes` bytes (made once).
  const std::string& flood_text(std::size_t bytes);
  double nominal_uptime(const DpuState& d) const;
  Clock::duration scaled(double nominal_seconds) const;
  int scaled_ms(double nominal_seconds) const;
  // Plays a boot from at: reset, console messages, log lines, readiness text.
  // Returns the log lines with their nominal offsets from at.
  std::vector<std::pair<double, std::string>> schedule_boot(DpuState& d, Clock::time_point at, double duration,
                                                            bool ready_in_misc, bool with_ready);

  Scenario scenario_;
  std::string root_;
  double scale_;
  Clock::time_point start_;
  std::vector<DpuState> dpus_;
  std::vector<int> fault_uses_;
  std::map<std::size_t, std::string> flood_texts_;  // by size
  int restarts_ = 0;
  uint64_t seq_ = 0;
  int journal_fd_ = -1;
  std::mutex mu_;
  std::mutex journal_mu_;
  std::condition_variable cv_;
};

std::string ready_text_for_mode(const std::string& mode);

}  // namespace cvsim
