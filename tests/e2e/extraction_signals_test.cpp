// Signals around the bundle extraction on the simulated host: the private
// "cv_fw_extract_*" directory (with the sections dumped into it) never
// outlives an interrupted run, whether the interrupt comes while a section
// dump is under way, while the query right before the extraction runs, or
// while the extraction is stuck on a paused reader of its output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim_host.hpp"
#include "support/e2e_text.hpp"
#include "support/host_signals.hpp"
#include "support/run_tool.hpp"

namespace orvo_e2e {
namespace {

using orvo_sim::SimHost;

TEST(ExtractionSignals, InterruptAroundTheExtractionLeavesNoExtractionDirectory) {
  struct Moment {
    const char* title;
    const char* fault;  // a faults: entry that holds the run at the moment
    // A shell test on $S (the tool's TMPDIR) and $J (the journal) that holds
    // once the run is there.
    const char* ready;
    bool directory_expected;  // the extraction directory exists at the signal
  };
  // Each delayed call lasts 30 s (scaled), far beyond the test; the tool runs
  // at a tenth of real time, so its 120-s command time-out (12 s) cannot end
  // the moment either.
  const Moment moments[] = {
      {"the dump of the last section under way, the other two dumped",
       "{command: kvt-mkcvb, match: \"-n bl2-v0\", delay: 3000}",
       "ls \"$S\"/cv_fw_extract_*/dump-info-v0 \"$S\"/cv_fw_extract_*/dump-bl33-v0 "
       "\"$S\"/cv_fw_extract_*/dump-bl2-v0 >/dev/null 2>&1",
       true},
      {"the tool-suite version query right before the extraction",
       "{command: hqt, match: \"version\", delay: 3000}",
       "grep -q '\"argv\":\\[\"hqt\",\"version\"\\]' \"$J\"", false},
  };
  const std::pair<const char*, const char*> signals[] = {{"TERM", "Terminated by signal SIGTERM"},
                                                         {"INT", "KeyboardInterrupt"}};
  for (const auto& moment : moments) {
    for (const auto& [sig, trace] : signals) {
      SCOPED_TRACE(std::string(moment.title) + ", SIG" + sig);
      SimHost host(std::string("bundles: [{file: cv-bundle.cvb}]\n"
                               "dpus: [{generation: 3}]\n"
                               "faults:\n  - ") +
                   moment.fault + "\n");
      const std::string vars = "S=" + host.path("scratch") + "; J=" + host.path(".sim/journal.jsonl") + "; ";
      const std::string prelude =
          vars + "mkdir -m 700 \"$S\"; TMPDIR=\"$S\" ORVO_INSTALLER_TIME_SCALE=0.1 ";
      const std::string ready = "{ " + vars + moment.ready + "; }";
      const std::string before_signal = vars + "ls -A \"$S\" > " + host.path("seen.txt") + "; ";
      Interrupted r =
          interrupt_run(host, "-b " + host.path("bundles/cv-bundle.cvb"), sig, "/dev/null", ready, prelude, before_signal);
      const std::string seen = host.read_file("seen.txt").value_or("<not looked at>");
      if (moment.directory_expected) {
        ASSERT_TRUE(has(seen, "cv_fw_extract_")) << "the run never reached the moment: " << seen << r.out;
      }
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(list_dir(host.path("scratch")), std::vector<std::string>{}) << "left behind";
      EXPECT_FALSE(r.lock_left);
      EXPECT_EQ(r.processes, "") << "left running";
      EXPECT_TRUE(has(r.out, trace)) << r.out;
    }
  }
}

// Standard output is a pipe whose reader (a pager, say) stops reading while
// the sections are being dumped: the test drains the pipe until the dumps
// are there, then fills it up and reads no more.  The failing last section's
// warning line then blocks the extraction with its directory in place, and
// the directory can only go if the interrupt itself removes it.
TEST(ExtractionSignals, InterruptWhileTheExtractionWaitsOnAPausedReaderLeavesNoExtractionDirectory) {
  using Clock = std::chrono::steady_clock;
  const std::pair<const char*, const char*> signals[] = {{"TERM", "Terminated by signal SIGTERM\n"},
                                                         {"INT", "KeyboardInterrupt\n"}};
  for (const auto& [sig, trace] : signals) {
    SCOPED_TRACE(std::string("SIG") + sig);
    // The last section's dump fails after 5 s (scaled).
    SimHost host(
        "bundles: [{file: cv-bundle.cvb}]\n"
        "dpus: [{generation: 3}]\n"
        "faults:\n"
        "  - {command: kvt-mkcvb, match: \"-n bl2-v0\", delay: 500, status: 1}\n");
    const std::string fifo = host.path("out.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string script =
        "R=" + host.root() + "; S=\"$R/scratch\"; mkdir -m 700 \"$S\"\n"
        "TMPDIR=\"$S\" ORVO_INSTALLER_TIME_SCALE=0.1 " + started_with_signals() + "\"" + orvo_sim::orvo_installer_binary() + "\" -b "
        "\"$R/bundles/cv-bundle.cvb\" </dev/null >\"$R/out.fifo\" 2>\"$R/err\" &\n"
        "p=$!\n"
        "i=0; until ls \"$S\"/cv_fw_extract_*/dump-info-v0 \"$S\"/cv_fw_extract_*/dump-bl33-v0 "
        "\"$S\"/cv_fw_extract_*/dump-bl2-v0 >/dev/null 2>&1 || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done\n"
        "echo yes > \"$R/reached\"\n"
        "i=0; until [ -e \"$R/filled\" ] || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done\n"
        "blocked() { grep -qsE '^(1|64) 0x1 ' /proc/$p/task/*/syscall; }\n"
        "i=0; until { blocked && sleep 0.3 && blocked; } || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done\n"
        "blocked && echo yes > \"$R/blocked\"\n"
        "ls -A \"$S\" > \"$R/seen\"\n"
        "kill -" + sig + " $p; wait $p; echo $? > \"$R/status\"\n"
        "sleep 0.3; ls \"$R/tmp\" | grep -c upgrade_cv.lock > \"$R/lock\"\n"
        "ps -eo pid=,stat=,comm= > \"$R/left.txt\"\n";
    orvo_sim::RunResult r;
    std::thread run([&] { r = host.sh(script, 120); });
    // Read what the run prints until the sections are dumped ...
    std::string out;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    char buf[4096];
    while (!host.read_file("reached") && Clock::now() < deadline) {
      pollfd p{held, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(held, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    // ... then fill the pipe to its last byte and stop reading.
    const std::string chunk(65536, '.');
    while (::write(held, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(held, ".", 1) == 1) {
    }
    write_file(host.path("filled"), "yes\n");
    run.join();
    ::close(held);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(host.read_file("blocked"), "yes\n") << "the run never blocked on its output: " << out;
    ASSERT_TRUE(has(host.read_file("seen").value_or(""), "cv_fw_extract_")) << "no extraction directory at the signal";
    EXPECT_EQ(host.read_file("status"), "1\n");
    EXPECT_EQ(list_dir(host.path("scratch")), std::vector<std::string>{}) << "left behind";
    EXPECT_EQ(host.read_file("lock"), "0\n");
    EXPECT_EQ(left_running(host.read_file("left.txt").value_or("")), "");
    EXPECT_EQ(host.read_file("err"), trace);
  }
}

}  // namespace
}  // namespace orvo_e2e
