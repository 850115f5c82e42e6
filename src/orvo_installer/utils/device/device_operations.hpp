// Discovery of the DPUs in the PCI listing and the probes that fill one DPU's
// record from the host's tools.
//
//   DeviceDiscovery          the lspci parser: one CVDevice per DPU line.
//   setup_device_properties  fills one record (the body of each discovery task).
//   DevicePropertiesManager  firmware query table (pryle), PSID, dual firmware,
//                            DPU/NIC mode, part and serial number, privilege
//                            state, gatvo display level.
//   FirmwareOperations       the pre-installation versions from the registers,
//                            with the NIC fallback on the pryle table.
//   DeviceStateManager       binding the DPU's PCI functions to kvt5_core.
//
// Each manager wraps one CVDevice owned by the caller and keeps nothing else.
// Every query saves its output as a log in the DPU's log directory before its
// status is judged; a failed query prints its line and leaves its default.
// The text parsers are pure functions (namespace probe_parse) for testing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvo_installer/utils/device/device_types.hpp"

namespace orvo_installer::utils::device {

class CVDevice;

// PCI address -> hqt device node.
using PciHqtMap = std::map<std::string, std::string>;

class DeviceDiscovery {
 public:
  // One record per DPU line of "lspci -D -nn" (vendor 1f2e, device c3ac
  // "cv3" or c3a6 "cv2"), the second port functions (".1") skipped, in
  // listing order.
  static std::vector<std::unique_ptr<CVDevice>> parse_cv_devices(std::string_view lspci_output);
};

// Fills one record: management function, hqt node, then the probes in their
// fixed order and the reset-capability query.  An error that escapes a probe
// ends the call (the discovery task counts as failed).
void setup_device_properties(CVDevice& device, const PciHqtMap& pci_hqt_map, std::string_view lspci_output);

class DevicePropertiesManager {
 public:
  explicit DevicePropertiesManager(CVDevice& device) : device(device) {}

  CVDevice& device;

  std::string cv_pci_address() const;
  std::string cv_type() const;
  DeviceType device_type() const;
  std::optional<std::string> gatvo_device() const;

  void populate_pryle_dict();
  void set_psid();
  void set_running_dual_fw();
  // Throws std::out_of_range for a matching line with fewer than three fields.
  void set_device_mode();
  void set_nic_part_and_serial_number();
  void set_privileged_mode();
  void set_display_level(const std::string& display_level = "2");
};

class FirmwareOperations {
 public:
  explicit FirmwareOperations(CVDevice& device) : device(device) {}

  CVDevice& device;

  DeviceType device_type() const;

  // The NIC version that pryle_dict holds: running or pending; "N/A" when
  // the table has none.
  std::string get_nic_fw_from_pryle(bool query_pending = false) const;
  // Fills the PRE_RUNNING and PRE_PENDING slots of the record's store.
  void set_pre_install_firmware_versions();
  // The register reads of a generation-3 DPU for a phase (PRE_INSTALL or
  // POST_INSTALL): running bank, then pending bank, each ATF, UEFI, BMC and
  // CEC from MISOC and then the NIC firmware from MCQI, or from
  // nic_fallback(query_pending) when MCQI gives nothing.  Each result is
  // stored, in the phase's running or pending slot, right after its read.
  void store_cv3_register_versions(InstallationPhase phase,
                                   const std::function<std::optional<std::string>(bool)>& nic_fallback);
};

class DeviceStateManager {
 public:
  explicit DeviceStateManager(CVDevice& device) : device(device) {}

  CVDevice& device;

  std::string cv_pci_address() const;

  // Binds the functions .0 and .1 of the DPU to kvt5_core where they are
  // neither bound nor (for .1) missing.
  void bind_device();
};

namespace probe_parse {

// The pryle "q full" table: "key: value" lines, indented lines continuing
// the current key.
std::map<std::string, std::string> parse_pryle_output(std::string_view output);
// "DPU", "NIC" or absent from the kvtconfig INTERNAL_CPU_OFFLOAD_ENGINE
// query; throws std::out_of_range for a matching line with fewer than three
// fields.
std::optional<std::string> parse_device_mode(std::string_view output);
// First "[PN] Part number: X" and "[SN] Serial number: X" of lspci -vvv.
struct PartAndSerial {
  std::optional<std::string> part_number;
  std::optional<std::string> serial_number;
};
PartAndSerial parse_part_and_serial(std::string_view output);
// True when the first line holding "level" ends in the word "PRIVILEGED".
bool parse_privileged(std::string_view output);
// The management function of the DPU at pci_address: the first listing line
// for the same bus and device that names "Management" or "DMA" and carries
// "[1f2e:" after it.
std::optional<std::string> find_management_function(std::string_view lspci_output, std::string_view pci_address);

// One DPU line of the listing.
struct DpuLine {
  std::string pci_address;
  std::string device_type;  // "cv2" or "cv3"
};
std::vector<DpuLine> parse_dpu_lines(std::string_view lspci_output);

}  // namespace probe_parse

}  // namespace orvo_installer::utils::device
