// The record of one DPU.
//
// A CVDevice groups the DPU's identification, configuration and status
// records, its firmware version store, its reset manager and the key/value
// map of its full firmware query.  Records are owned once (std::unique_ptr in
// the main flow) and passed around as pointers: identity is the address, so a
// record is non-copyable and serves as a map key through its pointer.
//
// Thread safety: the accessors and state queries of CVDevice take the
// record's own mutex, so the install worker, the misc monitor and the
// supervisor of one DPU may read and write them concurrently (writing
// dpu_ready true moves the state to READY under the same lock).  The public
// fields themselves are plain; code that touches them directly (discovery,
// which fills a record in its own worker) relies on owning the record then.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvo_installer/utils/device/device_types.hpp"
#include "orvo_installer/utils/firmware/firmware_manager.hpp"
#include "orvo_installer/utils/firmware/reset_manager.hpp"

namespace orvo_installer::utils::device {

// Core identification of a DPU.
struct DeviceIdentification {
    std::string pci_address;
    DeviceType device_type;
    std::optional<std::string> psid{};
    std::optional<std::string> part_number{};
    std::optional<std::string> serial_number{};

    // "CV3@0000:03:00.0": the device type's value in upper case, "@", the address.
    std::string to_string() const;
};

// Configuration and operational parameters of a DPU.
struct DeviceConfiguration {
    std::optional<DeviceMode> mode{};
    std::optional<PrivilegedState> privileged_state{};
    std::optional<std::string> gatvo_device{};       // gatvo channel name, such as gatvo0
    std::optional<std::string> gatvo_pci_address{};  // PCI address of the management function
    std::optional<std::string> hqt_address{};        // device node in the tool suite
    std::optional<std::string> device_config_file{}; // the DPU's own cvb-install configuration file
    bool running_dual_fw = false;

    bool is_in_dpu_mode() const { return mode == DeviceMode::DPU; }
    bool is_in_nic_mode() const { return mode == DeviceMode::NIC; }
};

// Operational status of a DPU.  The operations set the state from any state
// and never clear a flag.
struct DeviceStatus {
    DeviceState state = DeviceState::UNKNOWN;
    bool upgrade_completed = false;
    bool dpu_ready = false;

    void set_ready() { state = DeviceState::READY; dpu_ready = true; }
    void set_upgrading() { state = DeviceState::UPGRADING; }
    void set_upgrade_completed() { state = DeviceState::UPGRADE_COMPLETED; upgrade_completed = true; }
    void set_failed() { state = DeviceState::FAILED; }
};

// Result of a dynamic attribute lookup: {value, error}.  For a name of the
// version family the value is a version text, "N/A" or nullopt (malformed
// name) and the error is nullopt; for any other name the error holds
// "'CVDevice' object has no attribute '<name>'".
using AttributeLookup = std::pair<std::optional<std::string>, std::optional<std::string>>;

// The record of one DPU.
class CVDevice {
public:
    // A record for a PCI address and a device type; runs nothing.
    CVDevice(std::string pci_address, DeviceType device_type);
    // A record from a device type value ("cv2" or "cv3"); throws ValueError
    // ("'CV3' is not a valid DeviceType") for any other text.
    CVDevice(std::string pci_address, std::string_view device_type_str);
    // The same without throwing: {record, nullopt} or {nullptr, error text}.
    static std::pair<std::unique_ptr<CVDevice>, std::optional<std::string>> create(std::string pci_address,
                                                                                    std::string_view device_type_str);

    CVDevice(const CVDevice&) = delete;
    CVDevice& operator=(const CVDevice&) = delete;
    CVDevice(CVDevice&&) = delete;
    CVDevice& operator=(CVDevice&&) = delete;

    DeviceIdentification identification;
    DeviceConfiguration configuration;
    DeviceStatus status;
    firmware::FirmwareManager firmware;
    firmware::ResetManager reset_manager;
    std::map<std::string, std::string> pryle_dict;

    // --- accessors -----------------------------------------------------------
    std::string cv_pci_address() const;
    std::string cv_type() const;  // "cv2" or "cv3"
    DeviceType device_type() const;

    std::optional<std::string> psid() const;
    void set_psid(std::optional<std::string> value);
    std::optional<std::string> part_number() const;
    void set_part_number(std::optional<std::string> value);
    std::optional<std::string> serial_number() const;
    void set_serial_number(std::optional<std::string> value);

    // "DPU", "NIC" or nullopt.  Writing a non-empty text stores the member
    // with that value (nullopt returned); a text no member has is refused with
    // the error text ("'nic' is not a valid DeviceMode") and the mode kept;
    // nullopt or an empty text clears the mode.
    std::optional<std::string> mode() const;
    std::optional<std::string> set_mode(std::optional<std::string> value);

    std::optional<std::string> gatvo_device() const;
    void set_gatvo_device(std::optional<std::string> value);
    std::optional<std::string> gatvo_pci_address() const;
    void set_gatvo_pci_address(std::optional<std::string> value);
    std::optional<std::string> hqt_address() const;
    void set_hqt_address(std::optional<std::string> value);
    std::optional<std::string> device_config_file() const;
    void set_device_config_file(std::optional<std::string> value);
    bool running_dual_fw() const;
    void set_running_dual_fw(bool value);

    // "ENABLED", "DISABLED" or nullopt; written like mode, over PrivilegedState.
    std::optional<std::string> nic_fw_privileged_state() const;
    std::optional<std::string> set_nic_fw_privileged_state(std::optional<std::string> value);

    // Writing true also moves the state (UPGRADE_COMPLETED / READY);
    // writing false changes only the flag.
    bool upgrade_completed() const;
    void set_upgrade_completed(bool value);
    bool dpu_ready() const;
    void set_dpu_ready(bool value);

    // The state (read under the record's lock).
    DeviceState state() const;

    // --- state queries -------------------------------------------------------
    bool is_ready() const;
    bool is_upgrading() const;
    bool is_failed() const;
    bool has_pending_firmware() const;

    // --- methods defined in cv_device_ops.cpp (they need the device probes) ---
    // The NIC version pryle_dict holds for the state ("N/A" becomes nullopt).
    std::optional<std::string> _get_nic_fw_from_pryle(bool query_pending = false);
    // Re-reads the post-installation versions of a generation-3 DPU.
    void _update_post_installation_fw_versions();
    // Writes "DISPLAY_LEVEL <level>" into the DPU's gatvo misc file.
    void set_display_level(const std::string& display_level = "2");
    // Binds PCI functions 0 and 1 to the kvt5_core driver where unbound.
    void bind_device();

    // --- dynamic version attributes -----------------------------------------
    // Names "pre_install_<component>_<running|pending>_version" and
    // "post_install_..." read the version store; see AttributeLookup.
    AttributeLookup lookup_attribute(std::string_view name) const;
    // Parses a family name and reads the store; nullopt for a malformed name.
    std::optional<std::string> _get_firmware_version_by_property_name(std::string_view property_name) const;
    // Typed access for the code itself: the store's text for component and state.
    std::string version(FirmwareComponent component, FirmwareState state) const;

    // --- text forms ------------------------------------------------------------
    // "CVDevice(CV3@0000:03:00.0, mode=DeviceMode.DPU, state=DeviceState.UNKNOWN)"
    std::string to_string() const;
    // "CVDevice(pci_address='0000:03:00.0', device_type=DeviceType.CV3, psid='None', mode=None, state=DeviceState.UNKNOWN)"
    std::string repr() const;

private:
    mutable std::mutex mutex_;
};

}  // namespace orvo_installer::utils::device
