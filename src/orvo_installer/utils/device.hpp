// The device package: the device model (device types and enumerations, the
// record of one DPU), device discovery and operations, register access,
// device validation and the version comparison.  Each module defines its
// names in orvo_installer::utils::device; this umbrella brings the modules in
// and lists the package's public names (the modules' own objects, not copies).
#pragma once

#include "orvo_installer/utils/device/device_types.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"

namespace orvo_installer::utils::device {

// device_types
using ::orvo_installer::utils::device::DeviceType;
using ::orvo_installer::utils::device::DeviceMode;
using ::orvo_installer::utils::device::DeviceState;
using ::orvo_installer::utils::device::FirmwareComponent;
using ::orvo_installer::utils::device::FirmwareState;
using ::orvo_installer::utils::device::PrivilegedState;
using ::orvo_installer::utils::device::InstallationPhase;
using ::orvo_installer::utils::device::DEVICE_TYPE_MAP;
using ::orvo_installer::utils::device::DEVICE_MODE_MAP;

// cv_device
using ::orvo_installer::utils::device::CVDevice;
using ::orvo_installer::utils::device::DeviceIdentification;
using ::orvo_installer::utils::device::DeviceConfiguration;
using ::orvo_installer::utils::device::DeviceStatus;

// device_operations, device_validation, register_access and
// comparison_analysis add their names here, in that order.

}  // namespace orvo_installer::utils::device
