/*
 * Decides which DPUs an installer run may act on, and prints why others are left out. Each check
 * takes a list of borrowed CVDevice pointers and returns a narrower list, mostly with a flag that
 * tells whether the run can go on, so the result of one check can feed the next. The gatvo check
 * also writes the port it finds into each record, which the exclusion filter later reads. The
 * firmware check can run a reset command on a device. The free functions at the end forward to the
 * two classes.
 */
#include "orvo_installer/utils/device/device_validation.hpp"

#include <iostream>
#include <string>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/cv_utils.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/device/device_operations.hpp"
#include "orvo_installer/utils/device/probe_text.hpp"
#include "orvo_installer/utils/infrastructure/system_operations.hpp"

namespace orvo_installer::utils::device {

namespace core = orvo_installer::utils::core;

namespace {

// A missing value and an empty string count the same in the checks below, so an empty option means
// that nothing was asked for.
bool is_empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// A missing list or a missing value matches nothing, so a device without a PSID or gatvo port
// cannot be excluded by that list.
bool listed(const std::optional<std::vector<std::string>>& list, const std::optional<std::string>& value) {
  if (!list || !value) return false;
  for (const auto& v : *list) {
    if (v == *value) return true;
  }
  return false;
}

bool has_elements(const std::optional<std::vector<std::string>>& list) { return list && !list->empty(); }

// How the messages of the generation-2 rule name an operation, and the advice
// they close with.
struct IncompatibleOperation {
  // Must equal a string that operation_name returns, since the lookup compares the two texts
  // exactly.
  std::string_view operation;
  std::string_view name;
  std::string_view suggestion;
};

// An operation without a row, such as "normal_install", is allowed on both generations. A new
// operation that CV2 lacks needs a row here as well as a branch in operation_name.
constexpr IncompatibleOperation CV2_INCOMPATIBLE_OPERATIONS[] = {
    {"runtime", "Runtime upgrade", "Runtime upgrade is not supported on CV2 devices."},
    {"deferred", "Deferred upgrade", "Deferred upgrade is not supported on CV2 devices."},
    {"activation_only", "Activation-only mode (--activate=1)",
     "Firmware activation is not supported on CV2 devices."},
    {"show_orvo_info", "--show-orvo-info", "ORVO component information is not available on CV2 devices."},
    {"show_running_fw", "--show-running-fw", "Firmware version display is not available on CV2 devices."},
    {"compare", "--compare", "Firmware comparison is not available on CV2 devices."},
};

const IncompatibleOperation* find_incompatible(std::string_view operation) {
  for (const auto& row : CV2_INCOMPATIBLE_OPERATIONS) {
    if (row.operation == operation) return &row;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Gatvo channel check

GatvoCheckServices GatvoCheckServices::real() {
  // The three steps are passed as functions so that the check can also run with substitutes that
  // touch no service or device.
  GatvoCheckServices s;
  s.restart_service = [] { infrastructure::restart_gatvo_service(); };
  s.list_channels = [] { return get_gatvo_devices(); };
  s.set_display_level = [](CVDevice& device) { DevicePropertiesManager(device).set_display_level(); };
  return s;
}

DeviceFilterResult DeviceValidator::check_gatvo_availability(const std::vector<CVDevice*>& devices,
                                                             const std::optional<std::string>& specific_gatvo) {
  return check_gatvo_availability(devices, specific_gatvo, GatvoCheckServices::real());
}

DeviceFilterResult DeviceValidator::check_gatvo_availability(const std::vector<CVDevice*>& devices,
                                                             const std::optional<std::string>& specific_gatvo,
                                                             const GatvoCheckServices& services) {
  // The number of devices that must have a port for an attempt to succeed. An empty device list
  // gives 0, so without a named port the first attempt succeeds with an empty result.
  std::size_t expected = devices.size();
  const bool named = !is_empty(specific_gatvo);
  for (int attempt = 0; attempt < MAX_RETRIES; ++attempt) {
    // The restart comes before the listing in each attempt, so a retry works from a newly read
    // channel map and not from the one that lacked a port.
    services.restart_service();
    const auto channels = services.list_channels();
    for (CVDevice* device : devices) {
      std::optional<std::string> channel;
      if (const auto pci = device->gatvo_pci_address()) {
        auto it = channels.find(*pci);
        if (it != channels.end()) channel = it->second;
      }
      // Stored even when nothing was found, which clears a port left from an earlier attempt;
      // otherwise the selection below would keep the device on an outdated port.
      device->set_gatvo_device(channel);
      if (is_empty(channel)) {
        core::print("ERROR: Failed to find GATVO port for CV device " + device->cv_pci_address() + "!");
        continue;
      }
      // Runs after the port is stored, because the service receives just the device and has to
      // find the port in its record.
      services.set_display_level(*device);
    }
    std::vector<CVDevice*> kept;
    for (CVDevice* device : devices) {
      if (!is_empty(device->gatvo_device())) kept.push_back(device);
    }
    // A named port narrows the result to the devices on it. Expected is lowered to match, so
    // missing ports on other devices no longer hold up the run. If no device has the named port,
    // the check ends at once without another attempt.
    if (named) {
      std::vector<CVDevice*> selected;
      for (CVDevice* device : kept) {
        if (device->gatvo_device() == *specific_gatvo) selected.push_back(device);
      }
      if (selected.empty()) {
        core::print("ERROR: Got request to upgrade specific GATVO device " + *specific_gatvo + "!\n");
        core::print("ERROR: Failed to find device with GATVO port " + *specific_gatvo + "!\n");
        return {false, {}};
      }
      kept = std::move(selected);
      expected = kept.size();
    }
    // With three devices and two ports found, this prints "1 out of 3" and starts the next
    // attempt. Once MAX_RETRIES attempts are used up, the check fails with an empty list, even
    // though some devices had ports.
    if (kept.size() < expected) {
      core::print("ERROR: " + std::to_string(expected - kept.size()) + " out of " + std::to_string(expected) +
                  " CV DPUs missing GATVO port! Retrying...");
      continue;
    }
    return {true, kept};
  }
  return {false, {}};
}

// ---------------------------------------------------------------------------
// Operation compatibility

CompatibilityResult DeviceValidator::validate_operation_compatibility(const std::vector<CVDevice*>& devices,
                                                                      const std::string& operation) {
  // The outcome depends on the mix: without CV2 devices or without a matching row, the whole list
  // passes and no message is returned; with CV2 devices alone the operation is refused; with both
  // generations the CV3 devices pass along with a warning. Nothing is printed here, so the caller
  // must show the messages.
  std::vector<CVDevice*> cv2;
  std::vector<CVDevice*> cv3;
  for (CVDevice* device : devices) {
    switch (device->device_type()) {
      case DeviceType::CV2: cv2.push_back(device); break;
      case DeviceType::CV3: cv3.push_back(device); break;
    }
  }
  if (cv2.empty()) return {true, {}, devices};
  const IncompatibleOperation* row = find_incompatible(operation);
  if (row == nullptr) return {true, {}, devices};

  std::vector<std::string> messages;
  if (cv3.empty()) {
    messages.push_back("ERROR: " + std::string(row->name) + " is not supported on CV2 devices.");
    messages.push_back("Found " + std::to_string(cv2.size()) + " CV2 device(s):");
    for (CVDevice* device : cv2) messages.push_back("  - " + device->cv_pci_address());
    messages.push_back("\n" + std::string(row->suggestion));
    return {false, messages, {}};
  }
  messages.push_back("WARNING: " + std::string(row->name) + " is not supported on CV2 devices.");
  messages.push_back("Proceeding with " + std::to_string(cv3.size()) + " CV3 device(s):");
  for (CVDevice* device : cv3) messages.push_back("  - " + device->cv_pci_address());
  messages.push_back("Skipping " + std::to_string(cv2.size()) + " CV2 device(s):");
  for (CVDevice* device : cv2) messages.push_back("  - " + device->cv_pci_address());
  messages.push_back(std::string(row->suggestion));
  // True together with messages marks the mixed case, which the caller recognises by the shorter
  // list and puts to the user.
  return {true, messages, cv3};
}

std::string DeviceValidator::operation_name(const OperationOptions& args) {
  // The order of the tests settles combined options: activation-only together with deferred gives
  // "activation_only", and runtime together with compare gives "runtime".
  if (args.activation_only_mode) return "activation_only";
  if (args.deferred) return "deferred";
  if (args.runtime) return "runtime";
  if (args.show_orvo_info) return "show_orvo_info";
  if (args.show_running_fw) return "show_running_fw";
  if (args.compare) return "compare";
  return "normal_install";
}

DeviceFilterResult DeviceValidator::validate_and_filter_devices_for_operation(
    const OperationOptions& args, const std::vector<CVDevice*>& all_devices) {
  return validate_and_filter_devices_for_operation(args, all_devices, std::cin);
}

DeviceFilterResult DeviceValidator::validate_and_filter_devices_for_operation(
    const OperationOptions& args, const std::vector<CVDevice*>& all_devices, std::istream& input) {
  // An empty list is accepted without a message or a question; finding no devices is not treated
  // as an error at this step.
  if (all_devices.empty()) return {true, all_devices};
  auto [ok, messages, compatible] = validate_operation_compatibility(all_devices, operation_name(args));
  for (const auto& message : messages) core::print(message);
  if (!ok) return {false, {}};
  // The question is asked when devices were dropped but some remain: of four devices with one CV2,
  // three are compatible, and 3 < 4 leads to the prompt.
  if (!messages.empty() && compatible.size() < all_devices.size()) {
    core::print();
    core::out("Continue with the available devices? (y/N): ");
    std::string answer;
    // End of input (or an unreadable answer) declines, like any answer
    // other than "y".
    if (!std::getline(input, answer)) return {false, {}};
    // The answer is lowered first, so "Y" is accepted too, while "yes" or an empty line declines.
    if (core::lower(answer) != "y") return {false, {}};
  }
  return {true, compatible};
}

// ---------------------------------------------------------------------------
// Prerequisites

bool DeviceValidator::_is_valid_pci_address(std::string_view pci_address) {
  // A trailing line feed is accepted, as an end anchor does.
  if (!pci_address.empty() && pci_address.back() == '\n') pci_address.remove_suffix(1);
  // The parameter is a view, so removing the line feed leaves the caller's string as it was.
  return probe_text::is_full_pci_address(pci_address);
}

DeviceFilterResult DeviceValidator::check_prerequisites(const std::vector<CVDevice*>& devices,
                                                        const std::optional<std::string>& specific_psid,
                                                        const std::string& report_mode) {
  // A report mode other than "ERROR" or "WARN" leaves the prefix empty, which silences the
  // messages about a missing PSID or a bad address. The devices are still dropped, and the PSID
  // mismatch line is printed in every mode.
  std::string prefix;
  if (report_mode == "ERROR") {
    prefix = "ERROR: Device ";
  } else if (report_mode == "WARN") {
    prefix = "WARN: Device ";
  }
  const bool report = !prefix.empty();
  std::vector<CVDevice*> passed;
  for (CVDevice* device : devices) {
    const std::string pci = device->cv_pci_address();
    const auto psid = device->psid();
    // A missing PSID differs from whatever was asked for, so such a device is skipped here and
    // shown as "None". The next test therefore matters when no PSID was requested.
    if (!is_empty(specific_psid) && psid != *specific_psid) {
      core::print("Device " + pci + " PSID " + psid.value_or("None") + " doesn't match required " + *specific_psid +
                  " - Skipping");
      continue;
    }
    if (is_empty(psid)) {
      if (report) core::print(prefix + pci + " has no PSID information");
      continue;
    }
    // Every record carries a device type (it is built from one), so the
    // "has unknown device type" case cannot arise here.
    if (!_is_valid_pci_address(pci)) {
      if (report) core::print(prefix + pci + " has invalid PCI address format");
      continue;
    }
    passed.push_back(device);
  }
  // False when no device passed, which includes an empty input list.
  return {!passed.empty(), passed};
}

// ---------------------------------------------------------------------------
// Firmware state

std::vector<CVDevice*> DeviceValidator::verify_firmware_state(const std::vector<CVDevice*>& devices,
                                                              bool activation_only) {
  // Splits the devices by the dual-firmware flag. The flagged ones are the targets of an
  // activation-only run, but in other runs they need a reset before they may continue.
  std::vector<CVDevice*> flagged;
  std::vector<CVDevice*> others;
  for (CVDevice* device : devices) {
    (device->running_dual_fw() ? flagged : others).push_back(device);
  }
  // This branch just reports and returns the flagged devices; no reset is run, since their pending
  // firmware is what the run is to activate.
  if (activation_only) {
    if (!flagged.empty()) {
      core::print("INFO: Found " + std::to_string(flagged.size()) + " device(s) with pending firmware for activation.");
      for (CVDevice* device : flagged) {
        core::print("INFO: Device " + device->cv_pci_address() + " has pending firmware that will be activated.");
      }
    } else {
      core::print("INFO: No devices found with pending firmware to activate.");
    }
    return flagged;
  }
  for (CVDevice* device : flagged) {
    const std::string pci = device->cv_pci_address();
    core::print("WARN: Device " + pci + " is running unloaded burned FW, running pryle image reactivate");
    // The command is passed as one string, so the address is quoted to stay a single argument.
    auto [output, status] = core::run_command("pryle -d " + core::shell_quote(pci) + " ir");
    if (status == 0) {
      // A device that was reset joins the end of the list, so the input order can change: flagged
      // A before unflagged B comes back as B, A. A device whose reset failed is left out, and the
      // run goes on with the rest.
      others.push_back(device);
    } else {
      core::print("ERROR: Failed to reset IR on device " + pci + ": " + output);
    }
  }
  return others;
}

// ---------------------------------------------------------------------------
// Filters

DeviceFilterResult DeviceFilter::filter_excluded_devices(
    const std::vector<CVDevice*>& devices, const std::optional<std::vector<std::string>>& excluded_gatvos,
    const std::optional<std::vector<std::string>>& excluded_pci_addresses,
    const std::optional<std::vector<std::string>>& excluded_psids) {
  // Without any exclusion the list passes as it is and the result is true even for an empty list,
  // whereas with an exclusion an empty result gives false.
  if (!has_elements(excluded_gatvos) && !has_elements(excluded_pci_addresses) && !has_elements(excluded_psids)) {
    return {true, devices};
  }
  std::vector<CVDevice*> remaining;
  for (CVDevice* device : devices) {
    std::vector<std::string> reasons;
    const auto gatvo = device->gatvo_device();
    const std::string pci = device->cv_pci_address();
    const auto psid = device->psid();
    // The three tests are independent, so a device matching several lists is printed once with all
    // its reasons, such as "pci: ..., psid: ...". Reading *gatvo and *psid is valid here because
    // listed returns false for a missing value.
    if (listed(excluded_gatvos, gatvo)) reasons.push_back("gatvo: " + *gatvo);
    if (listed(excluded_pci_addresses, pci)) reasons.push_back("pci: " + pci);
    if (listed(excluded_psids, psid)) reasons.push_back("psid: " + *psid);
    if (!reasons.empty()) {
      core::print("  Excluded: " + pci + " (" + core::join(reasons, ", ") + ")");
    } else {
      remaining.push_back(device);
    }
  }
  if (remaining.empty()) core::print("No devices remaining after exclusion filter");
  return {!remaining.empty(), remaining};
}

DeviceFilterResult DeviceFilter::filter_by_opn(const std::vector<CVDevice*>& devices, const std::string& target_opn) {
  std::vector<CVDevice*> remaining;
  std::size_t dropped = 0;
  for (CVDevice* device : devices) {
    const auto part_number = device->part_number();
    // A device without a part number cannot be shown to match, so it is dropped. It gets no line
    // of its own and appears just in the total below.
    if (is_empty(part_number)) {
      ++dropped;
    } else if (*part_number == target_opn) {
      remaining.push_back(device);
    } else {
      ++dropped;
      core::print("  Excluded: " + device->cv_pci_address() + " (OPN " + *part_number + " != " + target_opn + ")");
    }
  }
  // The total covers both kinds of dropped device: one without a part number and two with another
  // OPN print two "Excluded" lines and a count of 3.
  if (dropped > 0) {
    core::print("Filtered out " + std::to_string(dropped) + " device(s) - keeping only devices with OPN '" +
                target_opn + "'");
  }
  return {!remaining.empty(), remaining};
}

// ---------------------------------------------------------------------------
// Entry points

DeviceFilterResult check_cv_gatvo_devices(const std::vector<CVDevice*>& cv_devices,
                                          const std::optional<std::string>& specific_gatvo_device) {
  return DeviceValidator::check_gatvo_availability(cv_devices, specific_gatvo_device);
}

DeviceFilterResult check_cv_devices_prerequisites(const std::vector<CVDevice*>& cv_devices,
                                                  const std::optional<std::string>& specific_psid,
                                                  const std::string& report_mode) {
  return DeviceValidator::check_prerequisites(cv_devices, specific_psid, report_mode);
}

DeviceFilterResult filter_excluded_devices(const std::vector<CVDevice*>& cv_devices,
                                           const std::optional<std::vector<std::string>>& excluded_gatvo_devices) {
  // Passes on just the gatvo list; the PCI address and PSID lists keep their default arguments.
  return DeviceFilter::filter_excluded_devices(cv_devices, excluded_gatvo_devices);
}

DeviceFilterResult filter_devices_by_opn(const std::vector<CVDevice*>& cv_devices, const std::string& target_opn) {
  return DeviceFilter::filter_by_opn(cv_devices, target_opn);
}

std::vector<CVDevice*> verify_device_fw_state(const std::vector<CVDevice*>& cv_devices, bool activation_only) {
  return DeviceValidator::verify_firmware_state(cv_devices, activation_only);
}

}  // namespace orvo_installer::utils::device
