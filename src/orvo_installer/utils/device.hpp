// The device package: the device model (device types and enumerations, the
// record of one DPU), device discovery and operations, register access,
// device validation and the version comparison.  Each module defines its
// names in orvo_installer::utils::device; this umbrella brings in six of the
// modules and lists the package's 27 public names (the modules' own objects,
// not copies).  config_analyzer and the component tables of device_types
// (SUPPORTED_COMPONENTS, COMPONENT_TARGET_MAPPING, get_target_fw_key,
// is_component_supported) are taken from their own modules.
#pragma once

#include "orvo_installer/utils/device/device_types.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/device/device_operations.hpp"
#include "orvo_installer/utils/device/device_validation.hpp"
#include "orvo_installer/utils/device/register_access.hpp"
#include "orvo_installer/utils/device/comparison_analysis.hpp"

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

// device_operations
using ::orvo_installer::utils::device::setup_device_properties;
using ::orvo_installer::utils::device::DeviceDiscovery;
using ::orvo_installer::utils::device::DevicePropertiesManager;
using ::orvo_installer::utils::device::FirmwareOperations;
using ::orvo_installer::utils::device::DeviceStateManager;

// device_validation
using ::orvo_installer::utils::device::DeviceValidator;
using ::orvo_installer::utils::device::DeviceFilter;

// register_access
using ::orvo_installer::utils::device::RegisterOperations;

// comparison_analysis
using ::orvo_installer::utils::device::ComponentState;
using ::orvo_installer::utils::device::ComponentComparisonRecord;
using ::orvo_installer::utils::device::DeviceComparisonResult;
using ::orvo_installer::utils::device::analyze_device_versions;
using ::orvo_installer::utils::device::build_comparison_summary;
using ::orvo_installer::utils::device::determine_exit_code;

}  // namespace orvo_installer::utils::device
