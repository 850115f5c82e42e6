/*
 * Finds DPUs in lspci output and fills their records by running pryle, kvtconfig, lspci and
 * kvtprivhost and scanning what they print. The probe_parse functions work on text alone; the
 * manager methods run a command, hand its output to write_to_file, parse it and store the result
 * in the record. parse_cv_devices creates the records, and setup_device_properties then fills each
 * one in a fixed order, because several steps read the pryle map that an earlier step loads. A
 * failing pryle, lspci or kvtprivhost command is printed and the remaining steps still run.
 */
#include "orvo_installer/utils/device/device_operations.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/host.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/cv_utils.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/device/probe_text.hpp"
#include "orvo_installer/utils/device/register_access.hpp"

namespace orvo_installer::utils::device {

namespace pt = probe_text;

namespace {

std::string log_prefix(const CVDevice& device) { return register_decode::device_log_prefix(device.cv_pci_address()); }

// The error_code overload reports a failed check as false instead of throwing, so a path that
// cannot be examined counts as absent.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsers

namespace probe_parse {

// Yields at most one entry per line, in input order. A line "0000:03:00.0 Ethernet controller
// [1f2e:c3ac]" gives that address with "cv3"; a line without an address followed by a known device
// ID gives nothing.
std::vector<DpuLine> parse_dpu_lines(std::string_view lspci_output) {
  // ([\da-fA-F]{4}:[\da-fA-F]{2}:[\da-fA-F]{2}\.[0-9]) .+\[1f2e:(c3ac|c3a6)\]
  // within one line; the greedy ".+" makes the last device ID of the line
  // decide.
  static constexpr std::string_view kCv3 = "[1f2e:c3ac]";
  static constexpr std::string_view kCv2 = "[1f2e:c3a6]";
  std::vector<DpuLine> lines;
  for (const std::string& line : pt::split_newline(lspci_output)) {
    std::string_view l = line;
    // The strict comparison keeps the character after the address readable for the test below.
    for (std::size_t i = 0; i + pt::PCI_ADDRESS_LENGTH < l.size(); ++i) {
      if (!pt::pci_address_at(l, i) || l[i + pt::PCI_ADDRESS_LENGTH] != ' ') continue;
      // The ID must come after the address, the space and at least one more character. For an
      // address at position 0 that is 12 + 2 = 14.
      std::size_t min_marker = i + pt::PCI_ADDRESS_LENGTH + 2;
      std::size_t c3 = l.rfind(kCv3);
      std::size_t c2 = l.rfind(kCv2);
      std::size_t best = std::string_view::npos;
      bool is_cv2 = false;
      if (c3 != std::string_view::npos && c3 >= min_marker) best = c3;
      // When both IDs occur in the line, the one further right wins.
      if (c2 != std::string_view::npos && c2 >= min_marker && (best == std::string_view::npos || c2 > best)) {
        best = c2;
        is_cv2 = true;
      }
      // When the first candidate address has no device ID after it, no later
      // one has either.
      if (best != std::string_view::npos) {
        lines.push_back({std::string(l.substr(i, pt::PCI_ADDRESS_LENGTH)), is_cv2 ? "cv2" : "cv3"});
      }
      break;
    }
  }
  return lines;
}

// Looks for another function of the same PCI device whose line names the management or DMA
// interface. "0000:03:00.0" is cut to "0000:03:00.", so a line "0000:03:00.2 DMA controller
// [1f2e:...]" returns "0000:03:00.2". The first fitting line wins, and the address must end in a
// dot and one digit for the cut to be right.
std::optional<std::string> find_management_function(std::string_view lspci_output, std::string_view pci_address) {
  // "(" + address without ".f" + "\.[0-9]) .*(Management|DMA).+\[1f2e:"
  if (pci_address.size() < 2) return std::nullopt;
  std::string head = std::string(pci_address.substr(0, pci_address.size() - 2)) + ".";
  std::size_t pos = 0;
  while ((pos = lspci_output.find(head, pos)) != std::string_view::npos) {
    std::size_t d = pos + head.size();
    // Checks the bounds before reading the function digit and the space that must follow it.
    if (d + 1 < lspci_output.size() && pt::is_ascii_digit(lspci_output[d]) && lspci_output[d + 1] == ' ') {
      std::size_t rest = d + 2;
      std::size_t line_end = lspci_output.find('\n', rest);
      if (line_end == std::string_view::npos) line_end = lspci_output.size();
      // Cutting at the newline stops a keyword or vendor ID on a later line from being credited to
      // this address.
      std::string_view line = lspci_output.substr(rest, line_end - rest);
      std::size_t kw_end = std::string_view::npos;
      for (std::string_view kw : {std::string_view("Management"), std::string_view("DMA")}) {
        std::size_t k = line.find(kw);
        // Keeps the keyword that ends earliest, which leaves the most room for the vendor ID that
        // has to follow it.
        if (k != std::string_view::npos && (kw_end == std::string_view::npos || k + kw.size() < kw_end)) {
          kw_end = k + kw.size();
        }
      }
      if (kw_end != std::string_view::npos) {
        std::size_t vendor = line.rfind("[1f2e:");
        // The extra 1 demands at least one character between keyword and vendor ID.
        if (vendor != std::string_view::npos && vendor >= kw_end + 1) {
          return std::string(lspci_output.substr(pos, head.size() + 1));
        }
      }
    }
    pos += 1;
  }
  return std::nullopt;
}

// Builds a table from "key: value" lines and joins indented lines to the value before them: "A: x"
// followed by "   y" gives A = "x y". A repeated key keeps its last value.
std::map<std::string, std::string> parse_pryle_output(std::string_view output) {
  std::map<std::string, std::string> table;
  std::optional<std::string> current_key;
  for (const std::string& line : pt::split_lines(output)) {
    if (core::strip(line).empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      // An indented line before the first key is dropped. If the key's own line had no value, the
      // joined text starts with a space.
      if (current_key) table[*current_key] = table[*current_key] + " " + core::strip(line);
      continue;
    }
    // Only the first colon separates, so a value may contain colons. A line without one is skipped
    // and leaves current_key unchanged.
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = core::strip(std::string_view(line).substr(0, colon));
    table[key] = core::strip(std::string_view(line).substr(colon + 1));
    current_key = key;
  }
  return table;
}

// Reads the third field of the parameter's row; if several rows match, the last decides, and with
// none the result is nullopt.
std::optional<std::string> parse_device_mode(std::string_view output) {
  std::optional<std::string> mode;
  for (const std::string& line : pt::split_lines(output)) {
    if (line.find("INTERNAL_CPU_OFFLOAD_ENGINE") == std::string::npos) continue;
    std::vector<std::string> fields = core::split(line);
    // A leading extra field, such as a change mark, would shift the columns. A row "* NAME
    // ENABLED(0) DISABLED(1) ENABLED(0)" has five fields; dropping the first puts DISABLED(1) at
    // index 2, which means NIC.
    if (fields.size() > 4) fields.erase(fields.begin());
    // Guards the access to index 2. The exception passes through set_device_mode and
    // setup_device_properties, as neither catches it.
    if (fields.size() < 3) {
      throw std::out_of_range("list index out of range in the INTERNAL_CPU_OFFLOAD_ENGINE line '" + line + "'");
    }
    mode = fields[2].find("DISABLED") != std::string::npos ? "NIC" : "DPU";
  }
  return mode;
}

namespace {

// The first non-empty run of non-white-space after one of the label's
// occurrences.
std::optional<std::string> value_after_label(std::string_view text, std::string_view label) {
  std::size_t pos = 0;
  while ((pos = text.find(label, pos)) != std::string_view::npos) {
    std::size_t start = pos + label.size();
    std::size_t end = pt::skip_non_spaces(text, start);
    // A label directly followed by white space or the end of the text has no value, so the search
    // moves on to its next occurrence.
    if (end > start) return std::string(text.substr(start, end - start));
    pos += 1;
  }
  return std::nullopt;
}

}  // namespace

// The two labels are searched independently, so one may be missing while the other is found. Each
// value ends at the first white space.
PartAndSerial parse_part_and_serial(std::string_view output) {
  return {value_after_label(output, "[PN] Part number: "), value_after_label(output, "[SN] Serial number: ")};
}

// The first line containing "level" decides alone. Its last field must be exactly PRIVILEGED;
// another word, or no such line, gives false.
bool parse_privileged(std::string_view output) {
  for (const std::string& line : pt::split_lines(output)) {
    if (line.find("level") == std::string::npos) continue;
    std::vector<std::string> fields = core::split(line);
    return !fields.empty() && fields.back() == "PRIVILEGED";
  }
  return false;
}

}  // namespace probe_parse

// ---------------------------------------------------------------------------
// Discovery

std::vector<std::unique_ptr<CVDevice>> DeviceDiscovery::parse_cv_devices(std::string_view lspci_output) {
  std::vector<std::unique_ptr<CVDevice>> devices;
  for (const probe_parse::DpuLine& line : probe_parse::parse_dpu_lines(lspci_output)) {
    // Skips function 1 so that a DPU showing two functions gets one record, held under its
    // function 0 address.
    if (line.pci_address.ends_with(".1")) continue;
    devices.push_back(std::make_unique<CVDevice>(line.pci_address, line.device_type == "cv2" ? DeviceType::CV2
                                                                                               : DeviceType::CV3));
  }
  return devices;
}

// Fills a fresh record. A missing management function only causes a warning, and an address absent
// from the map clears the hqt address.
void setup_device_properties(CVDevice& device, const PciHqtMap& pci_hqt_map, std::string_view lspci_output) {
  std::string pci = device.cv_pci_address();
  if (auto management = probe_parse::find_management_function(lspci_output, pci)) {
    device.set_gatvo_pci_address(*management);
  } else {
    core::print("WARN: No management interface found for CV device " + pci);
  }
  auto hqt = pci_hqt_map.find(pci);
  device.set_hqt_address(hqt == pci_hqt_map.end() ? std::nullopt : std::optional<std::string>(hqt->second));

  DevicePropertiesManager properties(device);
  FirmwareOperations firmware_operations(device);
  // Must come before the PSID, firmware version and dual firmware steps, which all read
  // pryle_dict.
  properties.populate_pryle_dict();
  properties.set_psid();
  firmware_operations.set_pre_install_firmware_versions();
  properties.set_running_dual_fw();
  properties.set_device_mode();
  properties.set_nic_part_and_serial_number();
  properties.set_privileged_mode();
  // Has no effect unless the record already holds a gatvo channel name; no step here stores one.
  properties.set_display_level();
  device.reset_manager.query_reset_capabilities(device);
}

// ---------------------------------------------------------------------------
// DevicePropertiesManager

std::string DevicePropertiesManager::cv_pci_address() const { return device.cv_pci_address(); }
std::string DevicePropertiesManager::cv_type() const { return device.cv_type(); }
DeviceType DevicePropertiesManager::device_type() const { return device.device_type(); }
std::optional<std::string> DevicePropertiesManager::gatvo_device() const { return device.gatvo_device(); }

void DevicePropertiesManager::populate_pryle_dict() {
  std::string pci = cv_pci_address();
  std::string cmd = "pryle -d " + core::shell_quote(pci) + " q full";
  auto [output, status] = core::run_command(cmd);
  // Written before the status check, so the output of a failed run is passed on too.
  write_to_file(log_prefix(device) + "_pryle_cmd_output", cmd, output, &device);
  if (status != 0) {
    core::print("ERROR: Failed to run pryle command (" + cmd + ") for " + pci);
    return;
  }
  // Replaces the whole map, so keys from an earlier query do not linger. After a failed command
  // the old map stays.
  device.pryle_dict = probe_parse::parse_pryle_output(output);
}

void DevicePropertiesManager::set_psid() {
  auto it = device.pryle_dict.find("PSID");
  // The strip also removes the leading space of a value that began on a continuation line. Without
  // a PSID key the stored value is left alone.
  if (it != device.pryle_dict.end()) device.set_psid(core::strip(it->second));
}

// The presence of the key decides, whatever its value.
void DevicePropertiesManager::set_running_dual_fw() {
  device.set_running_dual_fw(device.pryle_dict.contains("FW Version(Running)"));
}

void DevicePropertiesManager::set_device_mode() {
  std::string cmd = "kvtconfig -d " + core::shell_quote(cv_pci_address()) + " -e q INTERNAL_CPU_OFFLOAD_ENGINE";
  auto [output, status] = core::run_command(cmd);
  (void)status;  // the output is scanned whatever the status
  write_to_file(log_prefix(device) + "_kvtconfig_check_nic_mode_cmd_output", cmd, output, &device);
  // The parser returns "NIC", "DPU" or nullopt, so the error text of set_mode is not looked at.
  // Output without the parameter clears the mode.
  device.set_mode(probe_parse::parse_device_mode(output));
}

void DevicePropertiesManager::set_nic_part_and_serial_number() {
  std::string pci = cv_pci_address();
  std::string cmd = "lspci -s " + core::shell_quote(pci) + " -vvv";
  auto [output, status] = core::run_command(cmd);
  write_to_file(log_prefix(device) + "_lspci_verbose_cmd_output", cmd, output, &device);
  probe_parse::PartAndSerial values;
  if (status == 0) {
    values = probe_parse::parse_part_and_serial(output);
  } else {
    core::print("ERROR: Failed to get part number and serial number for CV device " + pci);
  }
  // Stored even after a failed command, so earlier values are overwritten rather than kept.
  device.set_part_number(values.part_number);
  device.set_serial_number(values.serial_number);
}

void DevicePropertiesManager::set_privileged_mode() {
  std::string pci = cv_pci_address();
  std::string cmd = "kvtprivhost -d " + core::shell_quote(pci) + " q";
  auto [output, status] = core::run_command(cmd);
  write_to_file(log_prefix(device) + "_kvtprivhost_cmd_output", cmd, output, &device);
  bool privileged = false;
  if (status == 0) {
    privileged = probe_parse::parse_privileged(output);
  } else {
    core::print("ERROR: Failed to get privileged firmware state for CV device " + pci);
  }
  // A failed query counts as DISABLED, so the state is set after every call. The field is written
  // without mutex_, which relies on the caller owning the record at this point.
  device.configuration.privileged_state = privileged ? PrivilegedState::ENABLED : PrivilegedState::DISABLED;
}

void DevicePropertiesManager::set_display_level(const std::string& display_level) {
  auto channel = gatvo_device();
  if (!channel || channel->empty()) return;
  std::string misc = core::host_path("/dev/" + *channel + "/misc");
  // Text and path are quoted separately so that the ">" between them stays a shell redirection.
  // The command's result is ignored.
  core::run_command("echo " + core::shell_quote("DISPLAY_LEVEL " + display_level) + " > " + core::shell_quote(misc));
}

// ---------------------------------------------------------------------------
// FirmwareOperations

DeviceType FirmwareOperations::device_type() const { return device.device_type(); }

// With both keys present, "FW Version(Running)" is the active version and "FW Version" the pending
// one: given 2.0 for "FW Version" and 1.0 for the running key, false returns 1.0 and true returns
// 2.0. With "FW Version" alone, it is the running version and pending is "N/A".
std::string FirmwareOperations::get_nic_fw_from_pryle(bool query_pending) const {
  const auto& table = device.pryle_dict;
  bool has_dual_fw = table.contains("FW Version(Running)");
  auto burned = table.find("FW Version");
  if (query_pending) {
    if (has_dual_fw && burned != table.end()) return burned->second;
    return "N/A";
  }
  if (has_dual_fw) return table.at("FW Version(Running)");
  return burned != table.end() ? burned->second : std::string("N/A");
}

// Stores ten versions: ATF, UEFI, BMC, CEC and NIC, each running and pending, in the PRE or POST
// slots that the phase selects.
void FirmwareOperations::store_cv3_register_versions(
    InstallationPhase phase, const std::function<std::optional<std::string>(bool)>& nic_fallback) {
  struct Step {
    const char* text;
    FirmwareComponent component;
  };
  static constexpr Step kMisoc[] = {{"ATF", FirmwareComponent::ATF},
                                    {"UEFI", FirmwareComponent::UEFI},
                                    {"BMC", FirmwareComponent::BMC},
                                    {"CEC", FirmwareComponent::CEC}};
  const bool post = phase == InstallationPhase::POST_INSTALL;
  for (bool pending : {false, true}) {
    FirmwareState state = post ? (pending ? FirmwareState::POST_PENDING : FirmwareState::POST_RUNNING)
                               : (pending ? FirmwareState::PRE_PENDING : FirmwareState::PRE_RUNNING);
    for (const Step& step : kMisoc) {
      device.firmware.set_version(step.component, state,
                                  RegisterOperations::get_misoc_version(device, step.text, pending, phase));
    }
    auto nic = RegisterOperations::get_mcqi_version(device, pending, phase);
    // An absent or empty register result falls back to the caller's function for the same timing.
    // The pre-installation caller supplies "N/A" when nothing is known, the post-installation one
    // nullopt.
    if (!nic || nic->empty()) nic = nic_fallback(pending);
    device.firmware.set_version(FirmwareComponent::NIC, state, nic);
  }
}

void FirmwareOperations::set_pre_install_firmware_versions() {
  auto& store = device.firmware;
  const auto phase = InstallationPhase::PRE_INSTALL;
  auto pryle_nic = [this](bool query_pending) -> std::optional<std::string> {
    return get_nic_fw_from_pryle(query_pending);
  };
  if (device_type() == DeviceType::CV3) {
    store_cv3_register_versions(phase, pryle_nic);
    return;
  }
  // Other generations get only running versions: NIC from the register or pryle, the rest as
  // "N/A". Their pending slots are not written here.
  auto nic = RegisterOperations::get_mcqi_version(device, false, phase);
  if (!nic || nic->empty()) nic = pryle_nic(false);
  store.set_version(FirmwareComponent::NIC, FirmwareState::PRE_RUNNING, nic);
  for (FirmwareComponent component :
       {FirmwareComponent::ATF, FirmwareComponent::UEFI, FirmwareComponent::BMC, FirmwareComponent::CEC}) {
    store.set_version(component, FirmwareState::PRE_RUNNING, std::string("N/A"));
  }
}

// ---------------------------------------------------------------------------
// DeviceStateManager

std::string DeviceStateManager::cv_pci_address() const { return device.cv_pci_address(); }

// Derives both functions from the address: "0000:03:00.0" gives the base "0000:03:00" and then
// ".0" and ".1". An address without a dot is used whole as the base.
void DeviceStateManager::bind_device() {
  std::string pci = cv_pci_address();
  std::size_t dot = pci.rfind('.');
  std::string base = dot == std::string::npos ? pci : pci.substr(0, dot);
  for (const char* function : {".0", ".1"}) {
    std::string addr = base + function;
    // Function 1 may not exist and is then passed over quietly. Function 0 is not checked, so if
    // it is missing the bind attempt fails and prints the warning.
    if (std::string_view(function) == ".1" && !path_exists(core::host_path("/sys/bus/pci/devices/" + addr))) continue;
    if (path_exists(core::host_path("/sys/bus/pci/drivers/kvt5_core/" + addr))) continue;
    // A function held by some other driver is left with it; only an unbound one is written to the
    // bind file.
    if (path_exists(core::host_path("/sys/bus/pci/devices/" + addr + "/driver"))) continue;
    std::string cmd = "echo " + core::shell_quote(addr) + " > " +
                      core::shell_quote(core::host_path("/sys/bus/pci/drivers/kvt5_core/bind"));
    auto [output, status] = core::run_command(cmd);
    // A failed bind is only reported, and the loop still goes on to the other function.
    if (status != 0) core::print("WARN: Failed to bind device " + addr + ": " + output);
  }
}

}  // namespace orvo_installer::utils::device
