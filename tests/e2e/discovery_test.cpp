// End-to-end: discovery of the DPUs on the simulated host with the real
// binary: the basic device table, the command logs of every query, and what a
// failing, hanging or malformed tool, a DPU without a management function
// and a host without DPUs do to the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvo_installer/utils/core/pystr.hpp"
#include "sim_host.hpp"
#include "support/e2e_text.hpp"

namespace {

using orvo_sim::RunResult;
using orvo_sim::SimHost;
namespace core = orvo_installer::utils::core;
using orvo_e2e::count;
using orvo_e2e::has;
using orvo_e2e::run_file;
using orvo_e2e::run_files_named;

// The cells of the basic device table's row for a PCI address (the text
// after "\nAvailable DPUs on host:\n"), trimmed; empty when there is none.
std::vector<std::string> table_row(const std::string& out, const std::string& pci) {
  // Starting at the heading keeps earlier messages that name the address out of the search.
  std::size_t start = out.find("\nAvailable DPUs on host:\n");
  if (start == std::string::npos) return {};
  for (const std::string& line : core::splitlines(out.substr(start))) {
    // Both parts are needed: the bar drops messages that mention the address, and the address
    // drops the heading and the other DPUs.
    if (!has(line, "│ ") || !has(line, pci)) continue;
    std::vector<std::string> cells;
    // Splitting "│ A │ B │" gives empty pieces at both ends, which are dropped. A blank cell would
    // be dropped as well and shift those after it, so the fixed positions used below rely on
    // unknown values being printed as N/A. They are 0 PSID, 1 part number, 2 serial number, 3
    // address, 4 mode, 5 privileged state.
    for (const std::string& cell : core::split(line, "│")) {
      std::string t = core::strip(cell);
      if (!t.empty()) cells.push_back(t);
    }
    return cells;
  }
  // Callers that pick a cell use at(), so a missing row throws and fails the test instead of
  // reading past the end.
  return {};
}

// True once the run went on past the basic device table (the gatvo check).
bool later_steps_ran(const RunResult& r) { return has(r.out, "GATVO"); }

// The text ends with a line break after its last list item, so tests can append a top-level
// "faults:" section to it. The three DPUs differ in generation, mode and privileged state, which
// lets a mixed-up row show.
const char* SMALL = R"(
dpus:
  - generation: 3
    pci: "0000:03:00.0"
    psid: CVN0000000030
    part_number: 900-9D3B6-00CV-AA0
    serial_number: MT2245X00001
  - generation: 3
    pci: "0000:04:00.0"
    mode: NIC
    psid: CVN0000000031
    part_number: 900-9D3B6-00CV-AB0
    serial_number: MT2245X00002
    privileged: false
    firmware:
      pending: {nic: "32.44.1000"}
  - generation: 2
    pci: "0000:05:00.0"
    psid: CVN0000000021
    part_number: 900-9D219-0086-ST1
    serial_number: MT2150X00003
)";

TEST(Discovery, MixedHostPrintsTheBasicDeviceTable) {
  SimHost host(SMALL);
  RunResult r = host.run({"--show-running-fw"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "INFO: Searching for interfering processes: minicom, screen\n")) << r.out;
  using Row = std::vector<std::string>;
  EXPECT_EQ(table_row(r.out, "0000:03:00.0"),
            (Row{"CVN0000000030", "900-9D3B6-00CV-AA0", "MT2245X00001", "0000:03:00.0", "DPU", "ENABLED"}));
  // "mode: NIC" and "privileged: false" of the scenario come back as the last two cells; the other
  // DPUs set neither and show DPU and ENABLED.
  EXPECT_EQ(table_row(r.out, "0000:04:00.0"),
            (Row{"CVN0000000031", "900-9D3B6-00CV-AB0", "MT2245X00002", "0000:04:00.0", "NIC", "DISABLED"}));
  EXPECT_EQ(table_row(r.out, "0000:05:00.0"),
            (Row{"CVN0000000021", "900-9D219-0086-ST1", "MT2150X00003", "0000:05:00.0", "DPU", "ENABLED"}));
  // The second port functions are not DPUs of their own.
  EXPECT_TRUE(table_row(r.out, "0000:03:00.1").empty());
  EXPECT_FALSE(has(r.out, "ERROR: Failed fetching details"));
  EXPECT_FALSE(has(r.out, "WARN: No management interface"));
}

TEST(Discovery, EveryQueryLeavesItsCommandLog) {
  SimHost host(SMALL);
  RunResult r = host.run({"--show-running-fw"}, "y\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // rfind with position 0 can match only at the very start, so a result of 0 means the log begins
  // with this text.
  EXPECT_EQ(run_file(host, "lspci_cmd_output_").rfind("Command: lspci -D -nn\n\n", 0), 0u);
  // The numeric vendor and device pair is printed because of the -nn option.
  EXPECT_TRUE(has(run_file(host, "lspci_cmd_output_"), "[1f2e:c3ac]"));
  EXPECT_EQ(run_file(host, "hqt_status_-v_for_map_").rfind("Command: hqt status -v\n\n", 0), 0u);
  EXPECT_EQ(run_file(host, "system_services_").rfind("Command: print_services\n\nSystem Services Information:\n", 0), 0u);

  // Some tools are given the PCI address and others the hqt device path, so both are kept for each
  // DPU.
  struct Expected {
    std::string pci;
    std::string hqt;
    bool gen3;
  };
  // The number after pciconf follows the order of the DPUs in the scenario: 0, 1, 2.
  for (const Expected& dpu : {Expected{"0000:03:00.0", "/dev/hqt/qd50086_pciconf0", true},
                              Expected{"0000:04:00.0", "/dev/hqt/qd50086_pciconf1", true},
                              Expected{"0000:05:00.0", "/dev/hqt/qd41686_pciconf2", false}}) {
    // Only the colons are replaced: 0000:03:00.0 becomes CV_0000_03_00.0, with its dot kept.
    const std::string id = "CV_" + core::replace_all(dpu.pci, ":", "_");
    // Keys are the part of the log's name after the DPU's prefix, values the exact command line in
    // its first line. Quotes and the piped "n" are part of that text, so a change in how a command
    // is put together shows up here.
    const std::map<std::string, std::string> headers = {
        {"_pryle_cmd_output_", "pryle -d " + dpu.pci + " q full"},
        {"_kvtconfig_check_nic_mode_cmd_output_", "kvtconfig -d " + dpu.pci + " -e q INTERNAL_CPU_OFFLOAD_ENGINE"},
        {"_lspci_verbose_cmd_output_", "lspci -s " + dpu.pci + " -vvv"},
        {"_kvtprivhost_cmd_output_", "kvtprivhost -d " + dpu.pci + " q"},
        {"_kvtfwreset_query_", "kvtfwreset -d " + dpu.hqt + " q"},
        {"_mcqi_nic_fw_pre_install_running_",
         "printf \"n\" | kvtreg -d " + dpu.hqt +
             " --reg_name MCQI --set \"info_type=1,data_size=0x34,offset=0\" "
             "--indexes=\"component_index=0,device_index=1,read_pending_component=0,device_type=0\""},
    };
    for (const auto& [suffix, command] : headers) {
      // Exactly one log for each query; a second one would mean that a healthy DPU was queried
      // twice.
      auto files = run_files_named(host, id + suffix);
      ASSERT_EQ(files.size(), 1u) << id + suffix;
      // The returned name includes the folder, which shows that each DPU's logs go to a directory
      // of its own.
      EXPECT_EQ(files[0].rfind(id + "_logs/", 0), 0u) << files[0];
      EXPECT_EQ(run_file(host, id + suffix).rfind("Command: " + command + "\n\n", 0), 0u) << id + suffix;
    }
    // Generation 3: ten register reads; generation 2: the running MCQI read only.
    EXPECT_EQ(run_files_named(host, id + "_misoc_").size(), dpu.gen3 ? 8u : 0u) << id;
    // With the eight MISOC logs these two make the ten reads of generation 3. The single one of
    // generation 2 is the running MCQI read already checked in the table above.
    EXPECT_EQ(run_files_named(host, id + "_mcqi_").size(), dpu.gen3 ? 2u : 1u) << id;
    if (dpu.gen3) {
      // The index carries the choice of version: query_pending=0 goes with the log named for the
      // running one.
      EXPECT_EQ(run_file(host, id + "_misoc_atf_pre_install_running_")
                    .rfind("Command: kvtreg -d " + dpu.hqt + " --reg_name MISOC --get --index type=0,query_pending=0\n\n", 0),
                0u);
    }
  }
}

TEST(Discovery, FailingLspciEndsTheRunWithTheSummary) {
  // The scenario still has its three DPUs, so the summary's "could not find" has to come from the
  // failed command and not from an empty host.
  SimHost host(std::string(SMALL) + R"(
faults:
  - {command: lspci, match: "-D -nn", status: 1, output: "pcilib: Cannot open /proc/bus/pci\n"}
)");
  RunResult r = host.run({"--show-running-fw"}, "y\n");
  EXPECT_EQ(r.status, 1);
  // One unbroken string, so the order and the blank lines are checked too: the tool's own output,
  // the summary, the result, then the exit line.
  EXPECT_TRUE(has(r.out,
                  "ERROR: Failed to run lspci command: pcilib: Cannot open /proc/bus/pci\n\n"
                  "\nSummary:\nERROR: Could not find any CV devices on the host via the lspci command.\n"
                  "CV Device Firmware Upgrade Result: FAILED\n\n"
                  "ERROR: Process is terminating with exit code 1!\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "Available DPUs on host:"));
  // The output of the failed listing is still logged, while the two checks after it show that no
  // later query was started.
  EXPECT_TRUE(has(run_file(host, "lspci_cmd_output_"), "pcilib: Cannot open /proc/bus/pci"));
  EXPECT_TRUE(host.commands("hqtdump").empty());
  EXPECT_TRUE(host.commands("pryle").empty());
}

TEST(Discovery, HostWithoutDpusEndsWithStatusOne) {
  SimHost host("dpus: []\n");
  RunResult r = host.run({"--show-running-fw"}, "y\n");
  EXPECT_EQ(r.status, 1);
  // Here lspci succeeds with nothing to list, so the summary follows the process search directly,
  // without a line about a failed command.
  EXPECT_TRUE(has(r.out,
                  "INFO: Searching for interfering processes: minicom, screen\n"
                  "\nSummary:\nERROR: Could not find any CV devices on the host via the lspci command.\n"
                  "CV Device Firmware Upgrade Result: FAILED\n\n"
                  "ERROR: Process is terminating with exit code 1!\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "INFO: Running hqtdump"));
  EXPECT_TRUE(host.commands("hqtdump").empty());
  // The listing did run, and once only.
  EXPECT_EQ(run_files_named(host, "lspci_cmd_output_").size(), 1u);
}

TEST(Discovery, ADpuWhoseToolsFailKeepsItsDefaultsAndTheOthersAreFilled) {
  // Each fault is tied to the second DPU by what its command line holds, the PCI address or the
  // device path. Matching lspci on "-s" leaves the first listing of all devices intact, and pryle
  // is not made to fail.
  SimHost host(std::string(SMALL) + R"(
faults:
  - {command: kvtconfig, match: "0000:04:00.0", status: 3, output: "-E- Failed to open device: 0000:04:00.0\n"}
  - {command: lspci, match: "-s 0000:04:00.0", status: 1, output: "lspci: bad slot\n"}
  - {command: kvtprivhost, match: "0000:04:00.0", status: 1, output: "-E- Failed\n"}
  - {command: kvtreg, match: "qd50086_pciconf1", status: 1, output: "-E- Failed to open device: /dev/hqt/qd50086_pciconf1\n"}
  - {command: kvtfwreset, match: "qd50086_pciconf1", status: 1, output: "-E- Failed to query\n"}
)");
  RunResult r = host.run({"--show-running-fw"}, "y\n");
  const std::string pci = "0000:04:00.0";
  EXPECT_TRUE(has(r.out, "ERROR: Failed to get part number and serial number for CV device " + pci + "\n")) << r.out;
  EXPECT_TRUE(has(r.out, "ERROR: Failed to get privileged firmware state for CV device " + pci + "\n"));
  EXPECT_TRUE(has(r.out, "WARN: Failed to query reset capabilities for " + pci + ": -E- Failed to query\n"));
  // A tool that exits with an error leaves defaults and is not retried as a whole, unlike the
  // malformed answer in the next test.
  EXPECT_FALSE(has(r.out, "ERROR: Failed fetching details"));
  using Row = std::vector<std::string>;
  // The PSID survives because pryle still works. Part and serial number are lost with the verbose
  // lspci query, the mode with kvtconfig.
  EXPECT_EQ(table_row(r.out, pci), (Row{"CVN0000000031", "N/A", "N/A", pci, "N/A", "DISABLED"}));
  EXPECT_EQ(table_row(r.out, "0000:03:00.0"),
            (Row{"CVN0000000030", "900-9D3B6-00CV-AA0", "MT2245X00001", "0000:03:00.0", "DPU", "ENABLED"}));
  // Failed queries are logged like good ones.
  EXPECT_TRUE(has(run_file(host, "CV_0000_04_00.0_lspci_verbose_cmd_output_"), "lspci: bad slot"));
  EXPECT_TRUE(has(run_file(host, "CV_0000_04_00.0_misoc_atf_pre_install_running_"), "-E- Failed to open device"));
  // Failed probes of a single DPU do not change the status of the run.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Discovery, AMalformedModeAnswerIsRetriedOnceThenReported) {
  // The fault with "times: 1" spoils only the first answer, so the first DPU recovers on its
  // second attempt; the other fault has no limit and spoils both attempts.
  SimHost host(std::string(SMALL) + R"(
faults:
  - {command: kvtconfig, match: "0000:03:00.0", output: "INTERNAL_CPU_OFFLOAD_ENGINE ENABLED(0)\n", times: 1}
  - {command: kvtconfig, match: "0000:04:00.0", output: "INTERNAL_CPU_OFFLOAD_ENGINE ENABLED(0)\n"}
)");
  RunResult r = host.run({"--show-running-fw"}, "y\n");
  // A count of one shows that the DPU which recovered is not reported.
  EXPECT_EQ(count(r.out, "ERROR: Failed fetching details of "), 1) << r.out;
  EXPECT_TRUE(has(r.out, "ERROR: Failed fetching details of 0000:04:00.0 DPU after 1 retries\n"));
  // The retried DPU was filled by its second attempt; the failed one stays listed.
  EXPECT_EQ(table_row(r.out, "0000:03:00.0").at(4), "DPU");
  EXPECT_EQ(table_row(r.out, "0000:04:00.0").at(0), "CVN0000000031");
  // The mode keeps its default although the PSID beside it was filled: what was fetched before the
  // bad answer is kept.
  EXPECT_EQ(table_row(r.out, "0000:04:00.0").at(4), "N/A");
  int pryle_04 = 0;
  // Two full pryle queries, the first attempt and one retry, show that the retry repeats the DPU's
  // queries from pryle on and not just the mode query. "q full" sets them apart from other pryle
  // calls.
  for (const auto& c : host.commands("pryle")) pryle_04 += has(c.args(), "0000:04:00.0 q full") ? 1 : 0;
  EXPECT_EQ(pryle_04, 2);
}

TEST(Discovery, ADpuWithoutManagementFunctionIsStillProbed) {
  SimHost host(R"(
dpus:
  - {generation: 3, pci: "0000:03:00.0"}
  - {generation: 2, pci: "0000:05:00.0", mgmt_pci: null}
)");
  RunResult r = host.run({"--show-running-fw"}, "y\n");
  EXPECT_TRUE(has(r.out, "WARN: No management interface found for CV device 0000:05:00.0\n")) << r.out;
  EXPECT_FALSE(has(r.out, "WARN: No management interface found for CV device 0000:03:00.0"));
  // Six cells mean a complete row, so the DPU is listed like the others despite the warning.
  EXPECT_EQ(table_row(r.out, "0000:05:00.0").size(), 6u);
  EXPECT_EQ(run_files_named(host, "CV_0000_05_00.0_pryle_cmd_output_").size(), 1u);
  // Without a management function the DPU gets no gatvo channel.
  if (later_steps_ran(r)) {
    EXPECT_TRUE(has(r.out, "ERROR: Failed to find GATVO port for CV device 0000:05:00.0!"));
    EXPECT_EQ(r.status, 1);
  } else {
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Discovery, AHangingToolTimesOutAndDiscoveryGoesOn) {
  SimHost host(std::string(SMALL) + R"(
faults:
  - {command: kvtprivhost, match: "0000:03:00.0", hang: true, grandchild: true}
  - {command: pryle, match: "0000:05:00.0", non_utf8: true}
)");
  // The last argument limits the whole run, so timed_out would mean that the hanging tool had
  // blocked it.
  RunResult r = host.run({"--show-running-fw"}, "y\n", 120);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(has(r.out, "ERROR: Failed to get privileged firmware state for CV device 0000:03:00.0\n")) << r.out;
  EXPECT_TRUE(has(run_file(host, "CV_0000_03_00.0_kvtprivhost_cmd_output_"), "Command timed out after 120 seconds"));
  // The mixed host test shows ENABLED for this same DPU, so DISABLED is the default left by the
  // query that timed out.
  EXPECT_EQ(table_row(r.out, "0000:03:00.0").at(5), "DISABLED");
  EXPECT_EQ(table_row(r.out, "0000:03:00.0").at(4), "DPU");  // the probes after it ran
  // Output that is not UTF-8 is read with replacement characters.
  EXPECT_EQ(table_row(r.out, "0000:05:00.0").at(0), "CVN0000000021");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Discovery, InterferingTerminalProgramsAreEndedButNotTheToolsAncestors) {
  SimHost host(R"(
dpus:
  - {generation: 3, pci: "0000:03:00.0"}
)");
  // Inside the run's PID namespace: a "minicom" and an upper-case "SCREEN"
  // (copies of sleep), and the tool started from a shell named "screen",
  // which is its parent and so must survive.
  const std::string script =
      "d=\"$ORVO_INSTALLER_ROOT/procs\"; mkdir -p \"$d\"\n"
      "cp /bin/sleep \"$d/minicom\"; cp /bin/sleep \"$d/SCREEN\"; cp /bin/sh \"$d/screen\"\n"
      "\"$d/minicom\" 60 & m=$!\n"
      "\"$d/SCREEN\" 60 & u=$!\n"
      "\"$d/screen\" -c '\"$0\" --show-running-fw; echo \"TOOL_STATUS=$?\"' '" +
      orvo_sim::orvo_installer_binary() +
      "'\n"
      "wait $m; echo \"MINICOM_STATUS=$?\"\n"
      "if kill -0 $u 2>/dev/null; then echo UPPER_ALIVE; kill $u; fi\n";
  // The shell named "screen" receives the tool's path as its $0. The echo after the tool keeps
  // that shell waiting as the parent, where a lone last command might have replaced it. The copies
  // of sleep end by themselves after 60 seconds, so the script finishes within its limit even if
  // nothing ends them.
  RunResult r = host.exec({"/bin/sh", "-c", script}, "y\n", 120);
  EXPECT_TRUE(has(r.out, "INFO: Searching for interfering processes: minicom, screen\n")) << r.out << r.err;
  // One warning in all: neither the upper-case program nor the parent shell may be announced.
  EXPECT_EQ(count(r.out, "WARN: Found "), 1) << r.out;
  EXPECT_TRUE(has(r.out, "WARN: Found minicom, terminating\n"));
  // A shell reports a child ended by a signal as 128 plus its number, here 128 + 15; a sleep that
  // ran to its end would give 0.
  EXPECT_TRUE(has(r.out, "MINICOM_STATUS=143"));  // ended by SIGTERM
  EXPECT_TRUE(has(r.out, "UPPER_ALIVE"));         // the match is case-sensitive
  EXPECT_TRUE(has(r.out, "TOOL_STATUS=0"));       // its parent "screen" survived to report
}

}  // namespace
