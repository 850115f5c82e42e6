/*
 * Finds DPUs whose configuration will change at the next boot and prints how to activate it.
 * check_all_devices_config_changes queries the DPUs one after another through
 * analyze_device_config_changes, which runs kvtconfig, logs the output and parses its table into
 * parameters. Only analyses with changes are returned, and display_config_changes prints them with
 * a reset suggestion. An analysis holds a raw CVDevice pointer, so the devices must still exist
 * when it is displayed.
 */
#include "orvo_installer/utils/device/config_analyzer.hpp"

#include <exception>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/constants.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/cv_utils.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"

namespace orvo_installer::utils::device {

namespace core = orvo_installer::utils::core;

// has_changes compares the stored members, because the arguments have been moved from by then.
// Members are initialized in declaration order, so has_changes must stay declared after
// current_value and next_boot_value. The comparison is by exact text, and the default value plays
// no part in it.
ConfigParameter::ConfigParameter(std::string name_, std::string default_value_, std::string current_value_,
                                 std::string next_boot_value_, bool is_read_only_)
    : name(std::move(name_)),
      default_value(std::move(default_value_)),
      current_value(std::move(current_value_)),
      next_boot_value(std::move(next_boot_value_)),
      is_read_only(is_read_only_),
      has_changes(current_value != next_boot_value) {}

// The loop reads the member, since parameters_ is already moved from. Only names are collected, so
// the values have to be looked up in parameters again.
DeviceConfigAnalysis::DeviceConfigAnalysis(CVDevice* device_, std::vector<ConfigParameter> parameters_)
    : device(device_), parameters(std::move(parameters_)) {
  for (const auto& p : parameters) {
    if (p.has_changes) changed_parameters.push_back(p.name);
  }
  has_config_changes = !changed_parameters.empty();
}

namespace {

bool is_blank_code_point(char32_t c) { return core::is_space_code_point(c); }

// One table row, read as "^(\*?)\s*(RO\s+)?(\w+)\s+(.+)$" reads it.
struct RowMatch {
  bool read_only = false;
  std::u32string name;
  // Still one unsplit text; the parser cuts it into the value columns.
  std::u32string values;
};

// The name, blanks and a non-empty rest from position pos on.
bool match_name_and_rest(const std::u32string& s, std::size_t pos, RowMatch& m) {
  // Taking the longest run of word characters is enough, because a shorter one would be followed
  // by a word character instead of the required blank.
  std::size_t i = pos;
  while (i < s.size() && core::is_word_code_point(s[i])) ++i;
  if (i == pos) return false;
  std::size_t j = i;
  while (j < s.size() && is_blank_code_point(s[j])) ++j;
  if (j == i) return false;
  // ".+" takes the rest; "\s+" is greedy, but when the rest is all blanks
  // it gives one back to ".+".
  if (j == s.size()) {
    // One blank cannot serve both as the separator and as the rest, so at least two are needed.
    if (j - i < 2) return false;
    j = s.size() - 1;
  }
  // m is written only on success, so match_row can reuse it after a failed first attempt.
  m.name = s.substr(pos, i - pos);
  m.values = s.substr(j);
  return true;
}

std::optional<RowMatch> match_row(const std::u32string& s) {
  std::size_t i = 0;
  // The leading star is optional and is dropped without being recorded; changes are found by
  // comparing values instead.
  if (i < s.size() && s[i] == U'*') ++i;
  while (i < s.size() && is_blank_code_point(s[i])) ++i;
  RowMatch m;
  // The optional read-only mark: "RO" and at least one blank.
  if (s.compare(i, 2, U"RO") == 0 && i + 2 < s.size() && is_blank_code_point(s[i + 2])) {
    std::size_t k = i + 2;
    while (k < s.size() && is_blank_code_point(s[k])) ++k;
    if (match_name_and_rest(s, k, m)) {
      m.read_only = true;
      return m;
    }
  }
  // Reached also when "RO" turns out to be the name itself. For "RO x", the text after the mark is
  // "x" with no values, so the first attempt fails and this one gives name "RO" and values "x",
  // not read-only.
  if (match_name_and_rest(s, i, m)) return m;
  return std::nullopt;
}

}  // namespace

// A row "* RO PARAM_A 0 0 1" gives PARAM_A with default 0, current 0 and next boot 1, read-only
// and changed.
std::vector<ConfigParameter> _parse_kvtconfig_output(std::string_view output) {
  std::vector<ConfigParameter> parameters;
  bool in_table = false;
  for (const auto& raw : core::split(output, "\n")) {
    std::string line = core::strip(raw);
    if (core::contains(line, "Configurations:") && core::contains(line, "Default") &&
        core::contains(line, "Current") && core::contains(line, "Next Boot")) {
      // Lines before the heading are ignored, and once it is seen every later non-empty line is
      // tried as a row.
      in_table = true;
      continue;
    }
    if (!in_table || line.empty()) continue;
    // Matching works on code points, so a multi-byte character is classified as a whole.
    auto row = match_row(core::utf8_to_u32(line));
    if (!row) continue;
    auto values = core::split(core::u32_to_utf8(row->values));
    // Rows with fewer than three values are skipped, and values after the third are ignored.
    if (values.size() < 3) continue;
    parameters.emplace_back(core::u32_to_utf8(row->name), values[0], values[1], values[2], row->read_only);
  }
  return parameters;
}

// A missing HQT address or a failed command throws, whereas output without a single usable row
// gives nullopt.
std::optional<DeviceConfigAnalysis> analyze_device_config_changes(CVDevice& device) {
  const std::string pci = device.cv_pci_address();
  const auto hqt = device.hqt_address();
  if (!hqt || hqt->empty()) {
    throw DeviceConfigQueryException("No HQT address for " + pci + " - cannot analyze config changes");
  }
  const std::string cmd = "kvtconfig -d " + core::shell_quote(*hqt) + " -e q";
  auto [output, status] = core::run_command(cmd);
  // The log is written before the status is checked, so the output of a failed query is kept too.
  write_to_file("CV_" + core::replace_all(pci, ":", "_") + "_kvtconfig_config_changes", cmd, output, &device);
  if (status != 0) {
    throw DeviceConfigQueryException("Failed to query device configuration for " + pci + ": " + output);
  }
  auto parameters = _parse_kvtconfig_output(output);
  if (parameters.empty()) {
    core::print("WARN: Could not parse kvtconfig output for " + pci);
    return std::nullopt;
  }
  return DeviceConfigAnalysis(&device, std::move(parameters));
}

std::vector<DeviceConfigAnalysis> check_all_devices_config_changes(const std::vector<CVDevice*>& cv_devices) {
  std::vector<DeviceConfigAnalysis> with_changes;
  core::print("Checking configuration changes on " + std::to_string(cv_devices.size()) + " device(s)...\n");
  for (CVDevice* device : cv_devices) {
    core::print("Analyzing device " + device->cv_pci_address() + "...");
    // Exceptions are caught per device, so one failing DPU does not stop the others; it is just
    // left out of the returned list.
    try {
      auto analysis = analyze_device_config_changes(*device);
      if (analysis && analysis->has_config_changes) {
        core::print("  ✅ Found " + std::to_string(analysis->changed_parameters.size()) + " parameter change(s)");
        with_changes.push_back(std::move(*analysis));
      } else {
        core::print("  ✅ No configuration changes");
      }
    } catch (const DeviceConfigQueryException& e) {
      core::print(std::string("  ❌ Config query failed: ") + e.what());
    } catch (const std::exception& e) {
      core::print(std::string("  ❌ Unexpected error: ") + e.what());
    }
  }
  return with_changes;
}

void display_config_changes(const std::vector<DeviceConfigAnalysis>& devices_with_changes) {
  const std::string rule(core::CONST_SEPERATOR_LENGTH, '=');
  core::print("CONFIGURATION CHANGES DETECTED");
  core::print(rule);
  core::print("⚠️  Some devices have NVCONFIG changes requiring reset activation.\n");
  for (const auto& analysis : devices_with_changes) {
    const CVDevice& device = *analysis.device;
    const std::string hqt = device.hqt_address().value_or("None");
    core::print("- Device: " + device.cv_pci_address() + " (HQT: " + hqt + ")");
    core::print("   Changed Parameters: " + std::to_string(analysis.changed_parameters.size()));
    for (const auto& name : analysis.changed_parameters) {
      for (const auto& p : analysis.parameters) {
        // changed_parameters holds names only, so the values come from the first parameter with
        // that name.
        if (p.name != name) continue;
        core::print("   * " + name + ": " + p.current_value + " → " + p.next_boot_value);
        break;
      }
    }
    // Without known capabilities a power cycle is suggested. Otherwise the first supported method
    // wins: the Corvane reboot, then the system-level reset, and a power cycle when neither is
    // supported.
    const auto& caps = device.reset_manager.reset_capabilities;
    if (!caps) {
      core::print("   Reset Required: Power cycle (capabilities unknown)");
    } else if (caps->supports_corvane_system_reboot()) {
      core::print("   Reset Required: CORVANE_REBOOT (Level 3)");
      core::print("   Command: kvtfwreset -d " + hqt + " -y -l 3 --sync 1 r");
    } else if (caps->supports_system_level_reset()) {
      core::print("   Reset Required: SYSTEM_LEVEL_RESET (Level 4)");
      core::print("   Steps:");
      core::print("     1. kvtfwreset -d " + hqt + " -l 1 -t 4 r");
      core::print("     2. reboot  # Warm reboot required");
    } else {
      core::print("   Reset Required: POWER_CYCLE (Manual)");
      core::print("   Command: ipmitool power cycle");
    }
    core::print();
  }
  core::print(rule);
}

}  // namespace orvo_installer::utils::device
