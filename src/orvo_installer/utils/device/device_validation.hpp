// Checks and filters that narrow the discovered DPUs down to those a run acts
// on, in the order the main flow applies them:
//   - the gatvo channel check, which gives every DPU its channel (restarting
//     the gatvo service before each of up to MAX_RETRIES attempts), or keeps
//     only the DPU of the channel named on the command line;
//   - the exclusion filter (channels named by --exclude);
//   - the generation-2 rules: jobs that generation 2 cannot take part in are
//     refused, or (when both generations are present) the operator is asked
//     whether to go on with the generation-3 DPUs alone;
//   - the prerequisite check (PSID, device type, PCI address form);
//   - the OPN filter of OPN-specific bundles;
//   - the firmware-state check, which reactivates the burned image of DPUs
//     running other firmware (or, for activation-only runs, selects them).
// Every filter returns the survivors in input order with a flag; none of them
// ends the run: that is the caller's decision.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace orvo_installer::utils::device {

class CVDevice;

// Largest number of attempts of the gatvo channel check.
inline constexpr int MAX_RETRIES = 5;

// A filter's outcome: whether any DPU is left, and the DPUs left.
using DeviceFilterResult = std::pair<bool, std::vector<CVDevice*>>;

// The outcome of validate_operation_compatibility: success flag, the lines to
// print, and the DPUs that can take part.
using CompatibilityResult = std::tuple<bool, std::vector<std::string>, std::vector<CVDevice*>>;

// The options that decide which operation a run performs (a view of the
// parsed command line).
struct OperationOptions {
  bool activation_only_mode = false;
  bool deferred = false;
  bool runtime = false;
  bool show_orvo_info = false;
  bool show_running_fw = false;
  bool compare = false;
};

// Takes the operation flags from any options record that has the fields
// deferred, runtime, show_orvo_info, show_running_fw and compare; a record
// without activation_only_mode counts as not in activation-only mode.
template <class Args>
OperationOptions operation_options_from(const Args& args) {
  OperationOptions o;
  if constexpr (requires { args.activation_only_mode; }) {
    o.activation_only_mode = static_cast<bool>(args.activation_only_mode);
  }
  o.deferred = static_cast<bool>(args.deferred);
  o.runtime = static_cast<bool>(args.runtime);
  o.show_orvo_info = static_cast<bool>(args.show_orvo_info);
  o.show_running_fw = static_cast<bool>(args.show_running_fw);
  o.compare = static_cast<bool>(args.compare);
  return o;
}

// What the gatvo channel check runs in each attempt.  The defaults are the
// real services (restart_gatvo_service, get_gatvo_devices and the channel's
// display level); tests replace them.
struct GatvoCheckServices {
  std::function<void()> restart_service;
  std::function<std::map<std::string, std::string>()> list_channels;
  std::function<void(CVDevice&)> set_display_level;

  static GatvoCheckServices real();
};

// Stateless checks on lists of DPUs.
class DeviceValidator {
 public:
  DeviceValidator() = delete;

  // Gives every DPU its gatvo channel.  Without a channel name: (true, all
  // DPUs) once every DPU has one, within MAX_RETRIES attempts, else (false,
  // {}).  With a non-empty channel name: after one attempt, (true, the DPUs
  // of exactly that channel) or (false, {}).
  static DeviceFilterResult check_gatvo_availability(
      const std::vector<CVDevice*>& devices,
      const std::optional<std::string>& specific_gatvo = std::nullopt);
  static DeviceFilterResult check_gatvo_availability(const std::vector<CVDevice*>& devices,
                                                     const std::optional<std::string>& specific_gatvo,
                                                     const GatvoCheckServices& services);

  // The generation-2 rule for one operation name; prints nothing.
  static CompatibilityResult validate_operation_compatibility(const std::vector<CVDevice*>& devices,
                                                              const std::string& operation);

  // The operation that the options select ("activation_only", "deferred",
  // "runtime", "show_orvo_info", "show_running_fw", "compare" or
  // "normal_install").
  static std::string operation_name(const OperationOptions& args);

  // Applies the generation-2 rule to the run's operation, prints its lines
  // and, when some DPUs would be skipped, asks "Continue with the available
  // devices? (y/N): " on `input`.  Only "y" or "Y" goes on; end of input is a
  // "no".  Returns (proceed, the DPUs to go on with).
  static DeviceFilterResult validate_and_filter_devices_for_operation(
      const OperationOptions& args, const std::vector<CVDevice*>& all_devices, std::istream& input);
  static DeviceFilterResult validate_and_filter_devices_for_operation(
      const OperationOptions& args, const std::vector<CVDevice*>& all_devices);
  template <class Args>
  static DeviceFilterResult validate_and_filter_devices_for_operation(
      const Args& args, const std::vector<CVDevice*>& all_devices) {
    return validate_and_filter_devices_for_operation(operation_options_from(args), all_devices);
  }

  // Drops DPUs whose PSID differs from specific_psid (when given), or that
  // lack a PSID, a device type or a well-formed PCI address.  report_mode
  // "ERROR" or "WARN" prints the lines of the last three checks with that
  // level; any other value keeps them silent.
  static DeviceFilterResult check_prerequisites(const std::vector<CVDevice*>& devices,
                                                const std::optional<std::string>& specific_psid = std::nullopt,
                                                const std::string& report_mode = "ERROR");

  // DDDD:BB:DD.F with hexadecimal digits of either case and a decimal
  // function digit (one trailing line feed is tolerated).
  static bool _is_valid_pci_address(std::string_view pci_address);

  // DPUs running firmware other than the burned one (running_dual_fw): in an
  // installation their burned image is reactivated ("pryle -d <pci> ir") and
  // a DPU whose reactivation fails is dropped; the result is the other DPUs
  // followed by the reactivated ones.  With activation_only, the flagged DPUs
  // are returned and nothing runs.
  static std::vector<CVDevice*> verify_firmware_state(const std::vector<CVDevice*>& devices,
                                                      bool activation_only = false);
};

// Stateless list filters.
class DeviceFilter {
 public:
  DeviceFilter() = delete;

  // Drops the DPUs whose channel, PCI address or PSID is listed; without any
  // listed value the given list comes back unchanged.
  static DeviceFilterResult filter_excluded_devices(
      const std::vector<CVDevice*>& devices,
      const std::optional<std::vector<std::string>>& excluded_gatvos = std::nullopt,
      const std::optional<std::vector<std::string>>& excluded_pci_addresses = std::nullopt,
      const std::optional<std::vector<std::string>>& excluded_psids = std::nullopt);

  // Keeps the DPUs whose part number equals target_opn exactly.
  static DeviceFilterResult filter_by_opn(const std::vector<CVDevice*>& devices,
                                          const std::string& target_opn);
};

// Entry points of the main flow.
DeviceFilterResult check_cv_gatvo_devices(const std::vector<CVDevice*>& cv_devices,
                                          const std::optional<std::string>& specific_gatvo_device = std::nullopt);
DeviceFilterResult check_cv_devices_prerequisites(const std::vector<CVDevice*>& cv_devices,
                                                  const std::optional<std::string>& specific_psid = std::nullopt,
                                                  const std::string& report_mode = "ERROR");
DeviceFilterResult filter_excluded_devices(
    const std::vector<CVDevice*>& cv_devices,
    const std::optional<std::vector<std::string>>& excluded_gatvo_devices = std::nullopt);
DeviceFilterResult filter_devices_by_opn(const std::vector<CVDevice*>& cv_devices,
                                         const std::string& target_opn);
std::vector<CVDevice*> verify_device_fw_state(const std::vector<CVDevice*>& cv_devices,
                                              bool activation_only = false);

}  // namespace orvo_installer::utils::device
