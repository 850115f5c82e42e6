// End-to-end: hostile YAML configuration files (-c) on the simulated host.
// A document that holds an alias of itself, an integer too long to write
// or an impossible date ends the run like any other bad configuration file,
// before anything is installed; merge lists of anchors install with their
// merged values; a small file whose aliases stand for a million values
// installs normally in little memory; a file whose line breaks are
// carriage returns alone installs with its settings; a file that is no text
// ends the run at its first bad byte.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <utility>

#include "sim_host.hpp"
#include "support/e2e_text.hpp"
#include "support/run_tool.hpp"

namespace {

using orvo_e2e::has;
using orvo_sim::SimHost;

const char* TWO_DPUS = "bundles: [{file: cv-bundle.cvb}]\ndpus: [{generation: 3}, {generation: 3}]\n";

int install_runs(const SimHost& host) {
  int n = 0;
  for (const auto& c : host.commands("cvb-install")) n += c.raw.contains("install") ? 1 : 0;
  return n;
}

// The run installed on both DPUs, each with its own configuration text,
// and released the lock.
void expect_installed_with(const SimHost& host, const orvo_sim::RunResult& r, const std::string& gatvo0,
                           const std::string& gatvo1) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "[V] Upgrade Successful: 2")) << r.out;
  EXPECT_EQ(host.read_file("tmp/gatvo0-cv.cfg"), gatvo0);
  EXPECT_EQ(host.read_file("tmp/gatvo1-cv.cfg"), gatvo1);
  EXPECT_EQ(install_runs(host), 2);
  EXPECT_FALSE(host.exists("tmp/upgrade_cv.lock"));
}

TEST(ConfigFile, DocumentThatHoldsAnAliasOfItselfEndsTheRunBeforeInstalling) {
  const char* cases[] = {
      "global_configs: {x: &a [1, *a]}\n",
      "global_configs: &g {k: 1, <<: *g}\n",
      "variables: &v {A: 1, <<: *v}\n",
  };
  for (const char* yaml : cases) {
    SCOPED_TRACE(yaml);
    SimHost host(TWO_DPUS);
    orvo_e2e::write_file(host.path("cfg/settings.yaml"), yaml);
    auto r = host.run({"-b", host.path("bundles/cv-bundle.cvb"), "-c", host.path("cfg/settings.yaml")});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "Error: Invalid configuration document: the value at line 1 holds an alias of itself"))
        << r.err;
    EXPECT_TRUE(has(r.out, "The following DPUs are about to be upgrade:")) << r.out;
    EXPECT_TRUE(host.commands("cvb-install").empty());
    EXPECT_FALSE(host.exists("tmp/gatvo0-cv.cfg"));
    EXPECT_FALSE(host.exists("tmp/upgrade_cv.lock"));
  }
}

// A merge list of two anchors, one of which merges the other: each DPU
// gets the merged value; nothing of the document is overwritten on the way.
TEST(ConfigFile, MergeListOfAnchorsThatMergeEachOtherInstalls) {
  SimHost host(TWO_DPUS);
  orvo_e2e::write_file(host.path("cfg/settings.yaml"),
                       "a: &a {x: 1}\n"
                       "b: &b {<<: *a}\n"
                       "global_configs:\n"
                       "  variables: {<<: [*a, *b]}\n");

  auto r = host.run({"-b", host.path("bundles/cv-bundle.cvb"), "-c", host.path("cfg/settings.yaml")});

  expect_installed_with(host, r, "x=1\n", "x=1\n");
}

// Values that a safe loader refuses end the run like any other bad
// configuration file: an error line, status 1, the lock released, nothing
// installed.
TEST(ConfigFile, ValueASafeLoaderRefusesEndsTheRunBeforeInstalling) {
  const std::pair<std::string, const char*> cases[] = {
      {"global_configs: {variables: {A: 0x" + std::string(1 << 20, 'f') + "}}\n",
       "Error: integer in the configuration has more than 4300 decimal digits: '0xffff"},
      {"global_configs: {variables: {A: 2001-02-30}}\n",
       "Error: invalid timestamp in the configuration: '2001-02-30'"},
  };
  for (const auto& [yaml, error] : cases) {
    SCOPED_TRACE(error);
    SimHost host(TWO_DPUS);
    orvo_e2e::write_file(host.path("cfg/settings.yaml"), yaml);
    auto r = host.run({"-b", host.path("bundles/cv-bundle.cvb"), "-c", host.path("cfg/settings.yaml")});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, error)) << r.err.substr(0, 2000);
    EXPECT_TRUE(host.commands("cvb-install").empty());
    EXPECT_FALSE(host.exists("tmp/gatvo0-cv.cfg"));
    EXPECT_FALSE(host.exists("tmp/upgrade_cv.lock"));
  }
}

// Six levels of ten aliases each (each level a list of ten aliases of the
// level below) in 0.6 KB: a million values if they were copied.
TEST(ConfigFile, FileOfSixLevelsOfAliasesInstallsInLittleMemory) {
  std::string yaml = "levels:\n  - &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 6; ++i) {
    const std::string below = "*l" + std::to_string(i - 1);
    yaml += "  - &l" + std::to_string(i) + " [" + below;
    for (int k = 1; k < 10; ++k) yaml += "," + below;
    yaml += "]\n";
  }
  yaml += "global_configs:\n  variables: {BOOT_TIMEOUT: 150}\n  all: *l6\n"
          "gatvo:\n  gatvo1: {variables: {EXTRA: 1}, levels: *l6}\n";
  ASSERT_LT(yaml.size(), 700u);
  SimHost host(TWO_DPUS);
  orvo_e2e::write_file(host.path("cfg/settings.yml"), yaml);

  auto r = host.run({"-b", host.path("bundles/cv-bundle.cvb"), "-c", host.path("cfg/settings.yml")});

  expect_installed_with(host, r, "BOOT_TIMEOUT=150\n", "BOOT_TIMEOUT=150\nEXTRA=1\n");
  // The largest process this test waited for (the tool among them), in KiB.
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 100L * 1024) << "maximum resident set size in KiB";
}

// A file whose only line breaks are carriage returns is read as YAML 1.1
// reads it: every DPU gets its variable.
TEST(ConfigFile, FileWithCarriageReturnsAloneInstallsWithItsSettings) {
  SimHost host(TWO_DPUS);
  host.sh("mkdir -p " + host.path("cfg") + " && printf 'global_configs:\\r  variables:\\r    a: 1\\r' > " +
          host.path("cfg/settings.yaml"));
  ASSERT_EQ(host.read_file("cfg/settings.yaml"), "global_configs:\r  variables:\r    a: 1\r");

  auto r = host.run({"-b", host.path("bundles/cv-bundle.cvb"), "-c", host.path("cfg/settings.yaml")});

  expect_installed_with(host, r, "a=1\n", "a=1\n");
}

// A -c file that is no text (a link to a device that never ends) ends the
// run at its first bad byte with the reader's own error: status 1, nothing
// installed, the lock released, at once and in little memory.
TEST(ConfigFile, FileThatIsNoTextEndsTheRunAtItsFirstBadByte) {
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(device);
    SimHost host(TWO_DPUS);
    const std::string link = host.path("cfg/c.yaml");
    host.sh("mkdir -p " + host.path("cfg") + " && ln -s " + device + " " + link);

    auto r = host.run({"-b", host.path("bundles/cv-bundle.cvb"), "-c", link}, "", 60);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.out << r.err.substr(0, 2000);
    if (std::string(device) == "/dev/zero") {
      EXPECT_TRUE(has(r.err, "Error: invalid YAML at line 1, column 1: control characters are not allowed #x0000"))
          << r.err.substr(0, 2000);
    } else {
      // Whichever comes first: bytes that are no UTF-8, or a character
      // YAML forbids.
      EXPECT_TRUE(has(r.err, "Error: '" + link + "' is not valid UTF-8 text") ||
                  has(r.err, "Error: invalid YAML at line "))
          << r.err.substr(0, 2000);
    }
    EXPECT_TRUE(has(r.out, "The following DPUs are about to be upgrade:")) << r.out;
    EXPECT_TRUE(host.commands("cvb-install").empty());
    EXPECT_FALSE(host.exists("tmp/gatvo0-cv.cfg"));
    EXPECT_FALSE(host.exists("tmp/upgrade_cv.lock"));
    // The whole run, with every process it waited for: its CPU time and
    // its largest resident set.
    const double cpu = double(r.usage.ru_utime.tv_sec + r.usage.ru_stime.tv_sec) +
                       double(r.usage.ru_utime.tv_usec + r.usage.ru_stime.tv_usec) / 1e6;
    EXPECT_LT(cpu, 1.0) << "CPU seconds";
    EXPECT_LT(r.usage.ru_maxrss, 64L * 1024) << "maximum resident set size in KiB";
  }
}

}  // namespace
