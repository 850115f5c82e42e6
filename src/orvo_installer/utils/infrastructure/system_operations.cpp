/*
 * Keeps the decisions about configuration and command output in pure text functions, and wraps
 * them in functions that run the shell commands. For force mode, the configuration text is
 * scanned, the scan picks at most one edit command, and that command is run. A restart does this
 * first, so the edit is in place before the service comes up again. The device map joins two
 * listings: the caller supplies the lspci text, and the hqt status is fetched here once its start
 * command succeeds. Nothing is remembered between calls.
 */
#include "orvo_installer/utils/infrastructure/system_operations.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/host.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/cv_utils.hpp"
#include "orvo_installer/utils/device/probe_text.hpp"

namespace orvo_installer::utils::infrastructure {

namespace pt = device::probe_text;

namespace system_parse {

// Every match overwrites the previous one, so the last line decides: "#FORCE_MODE 0" followed by
// "FORCE_MODE 1" gives value 1, not commented.
ForceModeScan scan_force_mode(std::string_view config_text) {
  // ^\s*(#)?\s*FORCE_MODE\s+([01]) at the start of each line.
  ForceModeScan scan;
  for (const std::string& line : pt::split_lines(config_text)) {
    std::string_view l = line;
    std::size_t i = pt::skip_spaces(l, 0);
    bool commented = false;
    if (i < l.size() && l[i] == '#') {
      commented = true;
      i = pt::skip_spaces(l, i + 1);
    }
    static constexpr std::string_view kKey = "FORCE_MODE";
    if (l.compare(i, kKey.size(), kKey) != 0) continue;
    std::size_t j = i + kKey.size();
    std::size_t k = pt::skip_spaces(l, j);
    // k == j means no blank follows the key, so "FORCE_MODE1" is passed over.
    if (k == j || k >= l.size() || (l[k] != '0' && l[k] != '1')) continue;
    scan.found = true;
    scan.commented = commented;
    scan.value = l[k] - '0';
  }
  return scan;
}

std::optional<std::string> force_mode_command(const ForceModeScan& scan, std::string_view conf_path) {
  std::string path = core::shell_quote(conf_path);
  // The append also covers a missing file, because the shell's >> creates it.
  if (!scan.found) return "echo 'FORCE_MODE 1' >> " + path;
  bool commented = scan.commented.value_or(false);
  if (scan.value == 0) {
    if (commented) return "sed -i 's/^#\\(FORCE_MODE[[:space:]]*\\)0/\\1 1/' " + path;
    // sed back-references have one digit, so \11 is group 1 followed by a literal 1: "FORCE_MODE
    // 0" becomes "FORCE_MODE 1".
    return "sed -i 's/^\\(FORCE_MODE[[:space:]]*\\)0/\\11/' " + path;
  }
  if (commented) return "sed -i '/FORCE_MODE[[:space:]]*1/s/^#\\s*//' " + path;
  // An active line with value 1 needs no edit.
  return std::nullopt;
}

bool gatvo_status_has_error(std::string_view status_text) {
  std::string lowered = core::lower(status_text);
  return lowered.find("failed") != std::string::npos || lowered.find("error") != std::string::npos;
}

std::map<std::string, std::string> short_to_full_pci(std::string_view lspci_output) {
  std::map<std::string, std::string> map;
  std::size_t i = 0;
  while (i + pt::PCI_ADDRESS_LENGTH <= lspci_output.size()) {
    if (pt::pci_address_at(lspci_output, i)) {
      std::string full(lspci_output.substr(i, pt::PCI_ADDRESS_LENGTH));
      // Dropping five characters removes the domain and its colon: "0000:3b:00.0" is filed under
      // "3b:00.0".
      map[full.substr(5)] = full;
      i += pt::PCI_ADDRESS_LENGTH;
    } else {
      ++i;
    }
  }
  return map;
}

std::map<std::string, std::string> parse_hqt_status(std::string_view status_output, std::string_view lspci_output) {
  std::map<std::string, std::string> shortened_to_full_map = short_to_full_pci(lspci_output);
  std::map<std::string, std::string> pci_to_hqt_map;
  for (const std::string& line : core::splitlines(status_output)) {
    std::vector<std::string> columns = core::split(line);
    if (columns.size() < 3) continue;
    const std::string& node = columns[1];
    const std::string& pci = columns[2];
    // Column headings and other rows without a device node and an address drop out here.
    if (!node.starts_with("/dev/hqt/") || pci.find(':') == std::string::npos) continue;
    // The node goes into command lines: keep only plain node names.
    if (!pt::is_shell_safe(node) || node.find("/../") != std::string::npos || node.ends_with("/..")) continue;
    // The colon count tells the address forms apart: "3b:00.0" has one and lacks its domain,
    // "0001:3b:00.0" has two and is used as it is. A short address unknown to lspci gets domain
    // 0000.
    std::size_t colons = static_cast<std::size_t>(std::count(pci.begin(), pci.end(), ':'));
    std::string key;
    if (colons == 1) {
      auto it = shortened_to_full_map.find(pci);
      key = it != shortened_to_full_map.end() ? it->second : "0000:" + pci;
    } else if (colons == 2) {
      key = pci;
    } else {
      continue;
    }
    // If two rows name the same address, the later node replaces the earlier one.
    pci_to_hqt_map[key] = node;
  }
  return pci_to_hqt_map;
}

}  // namespace system_parse

void set_gatvo_force_mode() {
  std::string conf = core::host_path("/etc/gatvo.conf");
  // A missing or unreadable file counts as one without a force-mode line.
  std::string text = core::decode_utf8_lossy(core::read_whole_file(conf).value_or(""));
  auto command = system_parse::force_mode_command(system_parse::scan_force_mode(text), conf);
  if (command) core::run_command(*command);
}

void restart_gatvo_service() {
  set_gatvo_force_mode();
  // A failed restart command and a bad status text each use up one attempt. Running out of
  // attempts returns just as success does, so only the printed errors tell them apart.
  for (int attempt = 0; attempt < MAX_RETRIES; ++attempt) {
    auto [restart_output, restart_status] =
        core::run_command("systemctl restart gatvo.service", GATVO_SERVICE_RESTART_TIMEOUT);
    if (restart_status != 0) {
      core::print("ERROR: Failed to restart GATVO service: " + restart_output);
      core::sleep_seconds(60);
      continue;
    }
    // The exit status is ignored; the text alone decides.
    auto [status_output, status_status] = core::run_command("systemctl status gatvo.service");
    (void)status_status;
    if (system_parse::gatvo_status_has_error(status_output)) {
      core::print("ERROR: Found error in GATVO service restart: " + status_output);
      core::sleep_seconds(60);
      continue;
    }
    core::sleep_seconds(60);
    return;
  }
}

bool start_xtk_tool() {
  auto [output, status] = core::run_command("hqt start");
  if (status != 0) {
    core::print("Failed to start XTK: " + output);
    return false;
  }
  return true;
}

// Either failing command yields an empty map, which looks the same to the caller as a listing
// without usable nodes.
std::map<std::string, std::string> get_pci_hqt_map(std::string_view lspci_output) {
  auto [start_output, start_status] = core::run_command("hqt start");
  (void)start_output;
  if (start_status != 0) {
    core::print("WARN: Failed to start HQT \n");
    return {};
  }
  auto [status_output, status] = core::run_command("hqt status -v");
  // Handed over before the status check, so the output of a failed listing is passed on too.
  write_to_file("hqt_status_-v_for_map", "hqt status -v", status_output);
  if (status != 0) {
    core::print("WARN: Failed to fetch hqt status -v");
    core::print("HQT Content:");
    core::print(status_output);
    return {};
  }
  return system_parse::parse_hqt_status(status_output, lspci_output);
}

}  // namespace orvo_installer::utils::infrastructure
