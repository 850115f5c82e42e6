// Operations on the host's gatvo service and hqt tool suite.
//
//   set_gatvo_force_mode   makes /etc/gatvo.conf hold an active "FORCE_MODE 1"
//                          line (one shell edit when it does not).
//   restart_gatvo_service  force mode, then up to MAX_RETRIES restarts, each
//                          judged by the service status text and followed by a
//                          60-second pause.
//   start_xtk_tool         "hqt start".
//   get_pci_hqt_map        full PCI address -> hqt device node, from
//                          "hqt status -v" completed with the lspci domains.
//
// The text rules are pure functions (namespace system_parse) for testing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvo_installer::utils::infrastructure {

inline constexpr int MAX_RETRIES = 3;
inline constexpr int GATVO_SERVICE_RESTART_TIMEOUT = 60;

void set_gatvo_force_mode();
void restart_gatvo_service();
bool start_xtk_tool();
std::map<std::string, std::string> get_pci_hqt_map(std::string_view lspci_output);

namespace system_parse {

// The last force-mode line of a configuration text.
struct ForceModeScan {
  bool found = false;
  std::optional<int> value;
  std::optional<bool> commented;
};
ForceModeScan scan_force_mode(std::string_view config_text);
// The shell command that fixes the file at conf_path (as it is to appear in
// the command line), or absent when nothing is to be done.
std::optional<std::string> force_mode_command(const ForceModeScan& scan, std::string_view conf_path);

// True when a status text (any letter case) holds "failed" or "error".
bool gatvo_status_has_error(std::string_view status_text);

// Short address (bb:dd.f) -> full address, from every PCI address in the
// lspci text (a later one wins).
std::map<std::string, std::string> short_to_full_pci(std::string_view lspci_output);
// The map from a successful "hqt status -v" listing.  Nodes must lie below
// /dev/hqt/ and hold only characters safe in a command line.
std::map<std::string, std::string> parse_hqt_status(std::string_view status_output, std::string_view lspci_output);

}  // namespace system_parse

}  // namespace orvo_installer::utils::infrastructure
