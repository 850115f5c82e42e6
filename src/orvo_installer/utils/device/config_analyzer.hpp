// Non-volatile configuration changes that wait for a reset.
//
// Each DPU keeps its NVCONFIG values in force now ("Current") and the values
// that take effect after the next reset ("Next Boot").  This module queries
// them with "kvtconfig -d <hqt> -e q", keeps the parameters whose two values
// differ, and prints a report with the reset that would activate them, chosen
// from the DPU's reset capabilities.  Nothing is changed or reset here: the
// reset commands are printed as advice only.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvo_installer::utils::device {

class CVDevice;

// The configuration of one DPU could not be queried (no hqt address, or the
// query failed); its message says why.
class DeviceConfigQueryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row of kvtconfig's configuration table.
struct ConfigParameter {
  std::string name;
  std::string default_value;
  std::string current_value;
  std::string next_boot_value;
  bool is_read_only = false;
  // Always computed from the values: true when current and next-boot differ.
  // (The tool's own "*" change mark does not decide it.)
  bool has_changes = false;

  ConfigParameter(std::string name, std::string default_value, std::string current_value,
                  std::string next_boot_value, bool is_read_only = false);
};

// The parameters of one DPU and which of them wait for a reset.
struct DeviceConfigAnalysis {
  CVDevice* device = nullptr;
  std::vector<ConfigParameter> parameters;
  // Both computed from the parameters when the record is built.
  bool has_config_changes = false;
  std::vector<std::string> changed_parameters;

  DeviceConfigAnalysis(CVDevice* device, std::vector<ConfigParameter> parameters);
};

// Queries every given DPU in turn, printing a progress line for each, and
// returns the analyses of the DPUs that have changes, in input order.  A DPU
// whose query fails is reported and skipped; never throws for a DPU's failure.
std::vector<DeviceConfigAnalysis> check_all_devices_config_changes(
    const std::vector<CVDevice*>& cv_devices);

// Queries one DPU.  Returns nullopt (after a warning) when the output holds no
// parameter row.  Throws DeviceConfigQueryException when the DPU has no hqt
// address or the query fails.
std::optional<DeviceConfigAnalysis> analyze_device_config_changes(CVDevice& device);

// Reads kvtconfig's table (header line with "Configurations:", "Default",
// "Current" and "Next Boot", then one row per parameter).  Runs nothing and
// accepts any text.
std::vector<ConfigParameter> _parse_kvtconfig_output(std::string_view output);

// Prints the report for a non-empty list of analyses.
void display_config_changes(const std::vector<DeviceConfigAnalysis>& devices_with_changes);

}  // namespace orvo_installer::utils::device
