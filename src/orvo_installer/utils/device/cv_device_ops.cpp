// The CVDevice methods that forward to the device probes and register reads.
#include "orvo_installer/utils/core/utils.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/device/device_operations.hpp"

namespace orvo_installer::utils::device {

// Turns the "N/A" marker into nullopt, so the refresh below hands the store an absent value rather
// than a text.
std::optional<std::string> CVDevice::_get_nic_fw_from_pryle(bool query_pending) {
  std::string version = FirmwareOperations(*this).get_nic_fw_from_pryle(query_pending);
  if (version == "N/A") return std::nullopt;
  return version;
}

// Refreshes the pryle map first because the NIC fallback reads it. If that query fails, the
// earlier map stays in use.
void CVDevice::_update_post_installation_fw_versions() {
  DevicePropertiesManager(*this).populate_pryle_dict();
  // Only generation 3 is refreshed; the record of another generation keeps
  // its post-installation slots as they are.
  if (cv_type() != "cv3") return;

  FirmwareOperations(*this).store_cv3_register_versions(
      InstallationPhase::POST_INSTALL, [this](bool query_pending) { return _get_nic_fw_from_pryle(query_pending); });

  // Must follow the register reads, since the decision rests on the ATF version just stored.
  std::string atf_running = firmware.get_version(FirmwareComponent::ATF, FirmwareState::POST_RUNNING);
  if (core::has_limited_misoc_support(atf_running)) {
    // With limited support, BMC and CEC lose both slots, and ATF and UEFI lose only the pending
    // one. The running ATF and UEFI versions and both NIC versions stay as read.
    firmware.set_version(FirmwareComponent::BMC, FirmwareState::POST_RUNNING, std::nullopt);
    firmware.set_version(FirmwareComponent::BMC, FirmwareState::POST_PENDING, std::nullopt);
    firmware.set_version(FirmwareComponent::CEC, FirmwareState::POST_RUNNING, std::nullopt);
    firmware.set_version(FirmwareComponent::CEC, FirmwareState::POST_PENDING, std::nullopt);
    firmware.set_version(FirmwareComponent::ATF, FirmwareState::POST_PENDING, std::nullopt);
    firmware.set_version(FirmwareComponent::UEFI, FirmwareState::POST_PENDING, std::nullopt);
  }
}

void CVDevice::set_display_level(const std::string& display_level) {
  DevicePropertiesManager(*this).set_display_level(display_level);
}

// The manager is a temporary that works on this record for the length of the call.
void CVDevice::bind_device() { DeviceStateManager(*this).bind_device(); }

}  // namespace orvo_installer::utils::device
