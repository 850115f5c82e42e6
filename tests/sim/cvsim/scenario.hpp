// The scenario: what a simulated host looks like before anything happens.
//
// Read from YAML (tests/sim/README.md, "Scenario file"). Every duration is in
// nominal seconds; the daemon scales them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cvsim {

using VersionMap = std::map<std::string, std::string>;  // atf, uefi, nic, bmc, cec

struct ConfigParam {
  std::string name;
  std::string default_value;
  std::string current;
  std::string next_boot;
  bool read_only = false;
};

struct DpuSpec {
  int generation = 3;
  std::string pci;                       // 0000:03:00.0
  std::optional<std::string> mgmt_pci;   // absent: no management function
  int ports = 2;
  std::string channel;                   // gatvo0
  int appears_after_restarts = 0;
  std::optional<std::string> hqt;        // node name below /dev/hqt/; absent: not listed
  std::string psid;
  std::string part_number;
  std::string serial_number;
  std::string mode = "DPU";              // DPU or NIC
  bool privileged = true;
  std::string pci_driver = "kvt5_core";  // kvt5_core, none, or another driver name
  VersionMap running;
  VersionMap pending;
  std::optional<bool> dual_fw;
  std::optional<VersionMap> after_running;
  std::optional<VersionMap> after_pending;
  std::vector<int> reset_levels{0, 3, 4};
  std::vector<int> reset_types{0, 2, 3, 4};
  std::vector<int> reset_sync{0, 1};
  std::string reset_reason = "Warm reboot";
  int pci_rescan_required = 0;
  std::optional<nlohmann::ordered_json> midv;
  bool midv_not_available = false;
  std::vector<ConfigParam> config;
  int display_level = 0;
  double uptime = 16855;
  std::optional<std::vector<std::string>> initial_log;
  double boot_seconds = 30;
  double push_seconds = 10;
  std::optional<double> ready_after;
  bool never_ready = false;
  bool ready_only_in_install_log = false;
  int misc_read_fails = 0;               // -1: every read fails; N: the first N reads fail
  std::size_t misc_flood = 0;            // bytes of filler log lines every boot puts first into the misc log
  std::string activation = "ok";         // ok, not_supported, pcie_not_found, failed
};

struct Fault {
  std::string command;                   // base name of the fake command
  std::string match;                     // substring of the arguments joined by blanks
  std::optional<int> status;
  std::optional<std::string> output;     // replaces standard output (and error)
  bool non_utf8 = false;                 // append bytes that are not UTF-8
  double delay = 0;                      // before any output
  std::optional<double> hang;            // after the output, before exiting
  bool ignore_sigterm = false;
  std::optional<double> grandchild;      // a grandchild holding the output open this long
  int times = -1;                        // apply to the first N matching calls; -1: always
  bool effect = true;                    // false: the command changes no state
  std::string remove;                    // a path below the root, removed when the call is answered
};

struct BundleSpec {
  std::string file;                      // file name (in $ROOT/bundles) or output path
  std::string name = "cv-bundle";
  std::string version = "3.2.0-14";
  std::string atf = "4.10.0-20-g0a1b2c3";
  std::string uefi = "4.10.0-19-g1b2c3d4";
  std::vector<std::pair<std::string, std::string>> members{
      {"CV3_NIC_FW", "32.45.1020"}, {"CV3_BMC_FW", "25.04-7"},
      {"CV3_CEC_FW", "00.02.0201"}, {"CV2_NIC_FW", "24.45.1020"}};
  std::vector<std::string> omit;         // sections left out
  bool bad_json = false;                 // info-v0 is not JSON
};

struct Scenario {
  std::string gatvo_version = "2.0.19";
  std::string hqt_version = "4.30.0-139";
  bool kvt_mkcvb = true;
  bool qemu_aarch64_static = false;
  bool cvb_install_present = true;
  std::vector<std::string> cvb_install_help_flags{"-k", "--keep-log", "--runtime", "--deferred", "-a", "--activate"};
  std::string gatvo_conf = "# gatvo configuration\nDISPLAY_LEVEL 0\n#FORCE_MODE 0\n";
  int restart_status = 0;
  std::string service_state = "active";  // active or failed
  bool host_devices = true;
  std::vector<DpuSpec> dpus;
  std::vector<BundleSpec> bundles;
  std::vector<Fault> faults;
};

// Parses scenario YAML text; throws std::runtime_error with a readable message.
Scenario parse_scenario(const std::string& yaml_text);

// Parses bundle options from a YAML mapping text (the keys of a `bundles:` entry).
BundleSpec parse_bundle_spec(const std::string& yaml_text);

}  // namespace cvsim
