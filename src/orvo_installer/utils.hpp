// The utilities package: every module of the program except the entry
// module -- managing Corvane devices and firmware, from device discovery and
// validation to installation and its management.
//
// This umbrella re-exports into orvo_installer::utils the names its users
// may take from the sub-packages (each using-declaration names the defining
// module's own object, so TARGET_FW_VERSIONS is one table however it is
// reached), and lists in orvo_installer::utils::public_api the names the
// entry module works with.  The entry module takes the package as a whole
// (`using namespace orvo_installer::utils::public_api;`) and reaches no other
// module; no other module of the program includes this umbrella.
#pragma once

#include <string_view>

#include "orvo_installer/utils/core.hpp"
#include "orvo_installer/utils/cv_utils.hpp"
#include "orvo_installer/utils/device.hpp"
#include "orvo_installer/utils/device/config_analyzer.hpp"
#include "orvo_installer/utils/device/device_types.hpp"
#include "orvo_installer/utils/firmware/bundle_version_extraction.hpp"
#include "orvo_installer/utils/firmware/firmware_manager.hpp"
#include "orvo_installer/utils/firmware/reset_manager.hpp"
#include "orvo_installer/utils/infrastructure/logging_utils.hpp"
#include "orvo_installer/utils/infrastructure/misc_logger.hpp"
#include "orvo_installer/utils/infrastructure/system_operations.hpp"
#include "orvo_installer/utils/installation/config_processor.hpp"
#include "orvo_installer/utils/installation/installation_orchestrator.hpp"
#include "orvo_installer/utils/installation/process_utils.hpp"
#include "orvo_installer/utils/output.hpp"

namespace orvo_installer::utils {

// The package's version and one-line description.  Nothing reads them; the
// program prints the entry module's own VERSION, which has the same value.
inline constexpr std::string_view PACKAGE_VERSION = "1.3.10";
inline constexpr std::string_view PACKAGE_DESCRIPTION = "Modular Corvane device management utilities";

// --- re-exported names, by source --------------------------------------------

// device.device_types
using device::DeviceMode;
using device::DeviceType;
using device::FirmwareComponent;
using device::FirmwareState;
using device::DeviceState;
using device::PrivilegedState;
using device::get_target_fw_key;
using device::is_component_supported;
using device::COMPONENT_TARGET_MAPPING;
using device::SUPPORTED_COMPONENTS;

// firmware.firmware_manager
using firmware::FirmwareVersion;
using firmware::ComponentFirmware;
using firmware::FirmwareManager;

// device.cv_device
using device::DeviceIdentification;
using device::DeviceConfiguration;
using device::DeviceStatus;
using device::CVDevice;

// device.device_operations
using device::DeviceDiscovery;
using device::DevicePropertiesManager;
using device::FirmwareOperations;
using device::DeviceStateManager;
using device::setup_device_properties;

// device.device_validation
using device::DeviceValidator;
using device::DeviceFilter;

// device.register_access
using device::RegisterOperations;

// device.config_analyzer
using device::check_all_devices_config_changes;
using device::display_config_changes;

// firmware.reset_manager
using firmware::display_reset_recommendations;
using firmware::analyze_reset_requirements;

// installation.installation_orchestrator
// (extract_and_set_bmc_version: the installation orchestrator defines no such operation.)
using installation::kill_cvb_install;
using installation::install_cvb;
using installation::flash_gatvo_misc;
using installation::check_cvb_install_log_for_ready_status;
using installation::activate_device;
using installation::display_activation_results;

// installation.process_utils
using installation::print_services;
using installation::validate_advanced_mode_prerequisites;
using installation::is_pldm_image;
using installation::acquire_lock;
using installation::release_lock;
using installation::clear_up_procesess;

// installation.config_processor
using installation::generate_device_cfg;

// output, through its umbrella
using output::DeviceDisplayManager;
using output::display_cv_device_basic_info;
using output::display_cv_device_info_for_activation;
using output::display_cv_device_full_info;
using output::display_target_image_firmware_versions;
using output::display_running_firmware_info;
using output::display_firmware_comparison;
using output::display_verification_results;
using output::display_verification_summary;
using output::display_orvo_information;
using output::export_running_fw_to_yaml;
using output::export_firmware_comparison_to_yaml;
using output::export_target_fw_to_yaml;
using output::export_results_to_yaml;
using output::export_orvo_information_to_yaml;
using output::get_formatted_versions;

// device.device_validation
using device::check_cv_devices_prerequisites;
using device::check_cv_gatvo_devices;
using device::verify_device_fw_state;
using device::filter_excluded_devices;
using device::filter_devices_by_opn;

// installation.installation_orchestrator
using installation::install_bundle_orchestration;
using installation::verify_device;
using installation::verify_post_installation_versions;
using installation::activation_only_orchestration;

// infrastructure.logging_utils
using infrastructure::setup_logging;
using infrastructure::MiscLogger;
using infrastructure::CustomLogger;
using infrastructure::get_log_dir;

// firmware.bundle_version_extraction
using firmware::extract_firmware_versions_from_bundle;
using firmware::TARGET_FW_VERSIONS;
using firmware::get_target_fw_versions;
using firmware::clear_target_fw_versions;
using firmware::extract_opn_from_bundle_filename;

// infrastructure.system_operations
using infrastructure::set_gatvo_force_mode;
using infrastructure::restart_gatvo_service;
using infrastructure::start_xtk_tool;
using infrastructure::get_pci_hqt_map;

// core, through its umbrella
using core::run_command;
using core::format_value;
using core::is_version_match;
using core::get_gatvo_version;
using core::get_hqt_version;
using core::get_runtime_version;
using core::CVB_INSTALL_PATH;
using core::CONST_SEPERATOR_LENGTH;

// cv_utils (its names are defined in this namespace already)
using ::orvo_installer::utils::write_to_file;
using ::orvo_installer::utils::get_cv_devices_in_parallel;
using ::orvo_installer::utils::parse_cv_devices;
using ::orvo_installer::utils::get_gatvo_devices;
using ::orvo_installer::utils::dump_kvtconfig;
using ::orvo_installer::utils::hqtdump_device;
using ::orvo_installer::utils::sw_reset_cv_device;
using ::orvo_installer::utils::get_atf_uefi_versions;
using ::orvo_installer::utils::cleanup_and_exit;
using ::orvo_installer::utils::get_version_from_register;
using ::orvo_installer::utils::get_nic_fw_version_from_register;
using ::orvo_installer::utils::get_midv_information;

// --- the public list ------------------------------------------------------------

// What the entry module sees when it takes the package as a whole, in order.
namespace public_api {

using ::orvo_installer::utils::setup_logging;
using ::orvo_installer::utils::cleanup_and_exit;
using ::orvo_installer::utils::get_log_dir;
using ::orvo_installer::utils::get_cv_devices_in_parallel;
using ::orvo_installer::utils::check_cv_devices_prerequisites;
using ::orvo_installer::utils::check_cv_gatvo_devices;
using ::orvo_installer::utils::filter_excluded_devices;
using ::orvo_installer::utils::filter_devices_by_opn;
using ::orvo_installer::utils::verify_device_fw_state;
using ::orvo_installer::utils::DeviceValidator;
using ::orvo_installer::utils::check_all_devices_config_changes;
using ::orvo_installer::utils::display_config_changes;
using ::orvo_installer::utils::display_reset_recommendations;
using ::orvo_installer::utils::analyze_reset_requirements;
using ::orvo_installer::utils::install_bundle_orchestration;
using ::orvo_installer::utils::activation_only_orchestration;
using ::orvo_installer::utils::verify_post_installation_versions;
using ::orvo_installer::utils::extract_firmware_versions_from_bundle;
using ::orvo_installer::utils::extract_opn_from_bundle_filename;
using ::orvo_installer::utils::TARGET_FW_VERSIONS;
using ::orvo_installer::utils::DeviceDisplayManager;
using ::orvo_installer::utils::display_cv_device_basic_info;
using ::orvo_installer::utils::display_cv_device_full_info;
using ::orvo_installer::utils::display_cv_device_info_for_activation;
using ::orvo_installer::utils::display_running_firmware_info;
using ::orvo_installer::utils::display_firmware_comparison;
using ::orvo_installer::utils::display_target_image_firmware_versions;
using ::orvo_installer::utils::display_orvo_information;
using ::orvo_installer::utils::display_verification_results;
using ::orvo_installer::utils::display_verification_summary;
using ::orvo_installer::utils::export_running_fw_to_yaml;
using ::orvo_installer::utils::export_firmware_comparison_to_yaml;
using ::orvo_installer::utils::export_target_fw_to_yaml;
using ::orvo_installer::utils::export_results_to_yaml;
using ::orvo_installer::utils::export_orvo_information_to_yaml;
using ::orvo_installer::utils::print_services;
using ::orvo_installer::utils::validate_advanced_mode_prerequisites;
using ::orvo_installer::utils::is_pldm_image;
using ::orvo_installer::utils::acquire_lock;
using ::orvo_installer::utils::release_lock;
using ::orvo_installer::utils::clear_up_procesess;
using ::orvo_installer::utils::generate_device_cfg;

}  // namespace public_api

}  // namespace orvo_installer::utils
