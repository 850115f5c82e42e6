// The scenario files shipped in tests/sim/scenarios start a host, and the demo
// host takes a real installation by the tool to a clean end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "sim_host.hpp"

namespace {

namespace fs = std::filesystem;
using orvo_sim::SimHost;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::string scenario_dir() { return orvo_sim::source_dir() + "/tests/sim/scenarios"; }

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts lines, not occurrences: the bool from contains() adds at most 1 for a line.
int count_lines_with(const std::string& text, const std::string& needle) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += contains(line, needle);
  return n;
}

// Entries of the top-level dpus: list (lines "  - " up to the next top-level key).
int dpu_entries(const std::string& yaml) {
  int n = 0;
  bool in_dpus = false;
  std::istringstream in(yaml);
  for (std::string line; std::getline(in, line);) {
    // A non-empty line that starts with neither a space nor # is a top-level key: "dpus:" opens
    // the list and another key closes it. Blank lines and comments at the margin change nothing.
    // An entry needs exactly two spaces before its dash, so "dpus:", "  - a", "      - x", "  -
    // b", "tools:" count as 2.
    if (!line.empty() && line[0] != ' ' && line[0] != '#') in_dpus = line.rfind("dpus:", 0) == 0;
    else if (in_dpus) n += line.rfind("  - ", 0) == 0;
  }
  return n;
}

TEST(Scenarios, EveryShippedScenarioStartsAHostWithItsDpus) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(scenario_dir())) {
    if (entry.path().extension() != ".yaml") continue;
    ++files;
    const std::string yaml = read_text(entry.path());
    SimHost host(yaml);
    const auto r = host.sh("lspci -D -nn");
    EXPECT_EQ(r.status, 0) << entry.path();
    // Without this, a scenario in which no entry is found could pass the next check as 0 == 0.
    EXPECT_GT(dpu_entries(yaml), 0) << entry.path();
    // The needle begins with the function number .0, so other functions of the same card do not
    // count as DPUs.
    EXPECT_EQ(count_lines_with(r.out, ".0 Ethernet controller [0200]: Corvane"), dpu_entries(yaml))
        << entry.path() << "\n" << r.out;
  }
  // The loop checks nothing when the directory holds no .yaml file; this turns that into a
  // failure.
  EXPECT_GE(files, 3);
}

TEST(Scenarios, DemoInstallReadiesEveryDpuAndEndsWithStatusZeroInAFewSeconds) {
  SimHost host(read_text(scenario_dir() + "/demo.yaml"));
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = host.run({"-b", host.path("bundles/cv-bundle-3.2.0-14_25.10-prod.cvb")});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GT(seconds, 1.5);   // the DPUs take their time to boot
  EXPECT_LT(seconds, 20.0);
  for (const char* pci : {"0000:03:00.0", "0000:04:00.0", "0000:81:00.0", "0000:82:00.0"})
    EXPECT_TRUE(contains(r.out, std::string("done: Device ") + pci + " is ready")) << pci << "\n" << r.out;
  EXPECT_TRUE(contains(r.out, "[V] Upgrade Successful: 3")) << r.out;
  EXPECT_FALSE(contains(r.out, "did not finish successfully")) << r.out;
  std::set<std::string> channels;
  // The set folds repeated installs on one channel into one entry. A record without a channel adds
  // "", which fails the comparison below.
  for (const auto& c : host.commands("cvb-install"))
    if (contains(c.args(), " -b ")) channels.insert(c.raw["install"].value("channel", ""));
  EXPECT_EQ(channels, (std::set<std::string>{"gatvo0", "gatvo1", "gatvo2", "gatvo3"}));
}

}  // namespace
