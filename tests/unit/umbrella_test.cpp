/*
 * Checks that names reached through the umbrella headers are the very entities their modules
 * define, not look-alikes. Types are compared while compiling, so a mismatch stops the build;
 * objects and functions are compared by address when the tests run. The last test then changes the
 * shared target version table along one route and reads it along another. This matters most for
 * such mutable state, since a second copy could be filled in one place and still look empty in
 * another.
 */
#include "orvo_installer/utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "orvo_installer/utils/core.hpp"
#include "orvo_installer/utils/firmware.hpp"
#include "orvo_installer/utils/infrastructure.hpp"
#include "orvo_installer/utils/installation.hpp"

namespace utils = orvo_installer::utils;
namespace core = orvo_installer::utils::core;
namespace device = orvo_installer::utils::device;
namespace firmware = orvo_installer::utils::firmware;
namespace infrastructure = orvo_installer::utils::infrastructure;
namespace installation = orvo_installer::utils::installation;
namespace output = orvo_installer::utils::output;

namespace {

// The comparison is exact: a derived class or a const version of the type does not pass. The
// arguments are also turned into the message text, and a type with a comma outside parentheses
// would be split into two macro arguments.
#define SAME_TYPE(a, b) static_assert(std::is_same_v<a, b>, #a " is not " #b)

// A re-exported type is the defining module's type.
TEST(Umbrellas, ReExportedTypesAreTheModulesOwn) {
  // Nothing in this body runs. Once the file compiles, the test passes; it gives the assertions a
  // place and a name in the test report.
  SAME_TYPE(utils::DeviceMode, device::DeviceMode);
  SAME_TYPE(utils::DeviceType, device::DeviceType);
  SAME_TYPE(utils::FirmwareComponent, device::FirmwareComponent);
  SAME_TYPE(utils::FirmwareState, device::FirmwareState);
  SAME_TYPE(utils::DeviceState, device::DeviceState);
  SAME_TYPE(utils::PrivilegedState, device::PrivilegedState);
  SAME_TYPE(utils::FirmwareVersion, firmware::FirmwareVersion);
  SAME_TYPE(utils::ComponentFirmware, firmware::ComponentFirmware);
  SAME_TYPE(utils::FirmwareManager, firmware::FirmwareManager);
  SAME_TYPE(utils::DeviceIdentification, device::DeviceIdentification);
  SAME_TYPE(utils::DeviceConfiguration, device::DeviceConfiguration);
  SAME_TYPE(utils::DeviceStatus, device::DeviceStatus);
  SAME_TYPE(utils::CVDevice, device::CVDevice);
  SAME_TYPE(utils::DeviceDiscovery, device::DeviceDiscovery);
  SAME_TYPE(utils::DevicePropertiesManager, device::DevicePropertiesManager);
  SAME_TYPE(utils::FirmwareOperations, device::FirmwareOperations);
  SAME_TYPE(utils::DeviceStateManager, device::DeviceStateManager);
  SAME_TYPE(utils::DeviceValidator, device::DeviceValidator);
  SAME_TYPE(utils::DeviceFilter, device::DeviceFilter);
  SAME_TYPE(utils::RegisterOperations, device::RegisterOperations);
  SAME_TYPE(utils::DeviceDisplayManager, output::DeviceDisplayManager);
  SAME_TYPE(utils::MiscLogger, infrastructure::MiscLogger);
  SAME_TYPE(utils::CustomLogger, infrastructure::CustomLogger);
  // The public_api namespace is a route of its own beside utils, so a name exported by both is
  // checked along each.
  SAME_TYPE(utils::public_api::DeviceValidator, device::DeviceValidator);
  SAME_TYPE(utils::public_api::DeviceDisplayManager, output::DeviceDisplayManager);
  // In these last three pairs both sides lead to the same namespace, one through the alias
  // declared above. What they pin is that the included headers declare the names there.
  SAME_TYPE(infrastructure::MiscLogger, utils::infrastructure::MiscLogger);
  SAME_TYPE(device::ComponentState, utils::device::ComponentState);
  SAME_TYPE(device::DeviceComparisonResult, utils::device::DeviceComparisonResult);
}

// Re-exported objects and functions are the very ones of their modules, not
// copies: one address however they are reached.
TEST(Umbrellas, ReExportedObjectsAndFunctionsAreTheModulesOwn) {
// Equal content is not enough here, as two tables with the same entries at two addresses fail. The
// cast to const void* lets one macro serve objects of different types and makes a failure print
// plain addresses.
#define SAME(a, b) EXPECT_EQ(static_cast<const void*>(&a), static_cast<const void*>(&b)) << #a
// Function pointers are compared directly because static_cast cannot turn them into const void*.
// The name must not be overloaded, since the address of an overloaded name is ambiguous without a
// target type.
#define SAME_FN(a, b) EXPECT_TRUE(&a == &b) << #a
  // This table is checked along both routes because the last test relies on them meeting in one
  // object.
  SAME(utils::TARGET_FW_VERSIONS, firmware::TARGET_FW_VERSIONS);
  SAME(utils::public_api::TARGET_FW_VERSIONS, firmware::TARGET_FW_VERSIONS);
  SAME(utils::COMPONENT_TARGET_MAPPING, device::COMPONENT_TARGET_MAPPING);
  SAME(utils::SUPPORTED_COMPONENTS, device::SUPPORTED_COMPONENTS);
  SAME(utils::CVB_INSTALL_PATH, core::CVB_INSTALL_PATH);
  SAME(utils::CONST_SEPERATOR_LENGTH, core::CONST_SEPERATOR_LENGTH);
  SAME(utils::core::DEFAULT_TIMEOUT, core::DEFAULT_TIMEOUT);

  // A wrapper that only forwards the call would give the same results but fail here, as it has an
  // address of its own. A function must be re-exported with a using-declaration or the like, not
  // written again.
  SAME_FN(utils::get_target_fw_key, device::get_target_fw_key);
  SAME_FN(utils::is_component_supported, device::is_component_supported);
  SAME_FN(utils::setup_device_properties, device::setup_device_properties);
  SAME_FN(utils::check_all_devices_config_changes, device::check_all_devices_config_changes);
  SAME_FN(utils::display_config_changes, device::display_config_changes);
  SAME_FN(utils::display_reset_recommendations, firmware::display_reset_recommendations);
  SAME_FN(utils::analyze_reset_requirements, firmware::analyze_reset_requirements);
  SAME_FN(utils::kill_cvb_install, installation::kill_cvb_install);
  SAME_FN(utils::install_cvb, installation::install_cvb);
  SAME_FN(utils::flash_gatvo_misc, installation::flash_gatvo_misc);
  SAME_FN(utils::check_cvb_install_log_for_ready_status, installation::check_cvb_install_log_for_ready_status);
  SAME_FN(utils::activate_device, installation::activate_device);
  SAME_FN(utils::display_activation_results, installation::display_activation_results);
  SAME_FN(utils::print_services, installation::print_services);
  SAME_FN(utils::is_pldm_image, installation::is_pldm_image);
  SAME_FN(utils::acquire_lock, installation::acquire_lock);
  SAME_FN(utils::release_lock, installation::release_lock);
  SAME_FN(utils::clear_up_procesess, installation::clear_up_procesess);
  SAME_FN(utils::check_cv_devices_prerequisites, device::check_cv_devices_prerequisites);
  SAME_FN(utils::check_cv_gatvo_devices, device::check_cv_gatvo_devices);
  SAME_FN(utils::verify_device_fw_state, device::verify_device_fw_state);
  SAME_FN(utils::filter_excluded_devices, device::filter_excluded_devices);
  SAME_FN(utils::filter_devices_by_opn, device::filter_devices_by_opn);
  SAME_FN(utils::install_bundle_orchestration, installation::install_bundle_orchestration);
  SAME_FN(utils::verify_device, installation::verify_device);
  SAME_FN(utils::verify_post_installation_versions, installation::verify_post_installation_versions);
  SAME_FN(utils::activation_only_orchestration, installation::activation_only_orchestration);
  SAME_FN(utils::get_log_dir, infrastructure::get_log_dir);
  SAME_FN(utils::extract_firmware_versions_from_bundle, firmware::extract_firmware_versions_from_bundle);
  SAME_FN(utils::get_target_fw_versions, firmware::get_target_fw_versions);
  SAME_FN(utils::clear_target_fw_versions, firmware::clear_target_fw_versions);
  SAME_FN(utils::extract_opn_from_bundle_filename, firmware::extract_opn_from_bundle_filename);
  SAME_FN(utils::set_gatvo_force_mode, infrastructure::set_gatvo_force_mode);
  SAME_FN(utils::restart_gatvo_service, infrastructure::restart_gatvo_service);
  SAME_FN(utils::start_xtk_tool, infrastructure::start_xtk_tool);
  SAME_FN(utils::get_pci_hqt_map, infrastructure::get_pci_hqt_map);
  SAME_FN(utils::run_command, core::run_command);
  SAME_FN(utils::is_version_match, core::is_version_match);
  SAME_FN(utils::get_gatvo_version, core::get_gatvo_version);
  SAME_FN(utils::get_hqt_version, core::get_hqt_version);
  SAME_FN(utils::get_runtime_version, core::get_runtime_version);
  SAME_FN(utils::core::has_limited_misoc_support, core::has_limited_misoc_support);
  SAME_FN(utils::device::determine_exit_code, device::determine_exit_code);
  SAME_FN(utils::display_cv_device_basic_info, output::display_cv_device_basic_info);
  SAME_FN(utils::display_target_image_firmware_versions, output::display_target_image_firmware_versions);
  SAME_FN(utils::display_firmware_comparison, output::display_firmware_comparison);
  SAME_FN(utils::export_target_fw_to_yaml, output::export_target_fw_to_yaml);
  SAME_FN(utils::get_formatted_versions, output::get_formatted_versions);
  // Overloaded names: every overload comes along.
  using SetupLogging = bool (*)(const std::string&);
  // The cast selects the overload that takes one const std::string& and returns bool. An overload
  // set has no single address, so SAME_FN cannot be used for it.
  EXPECT_TRUE(static_cast<SetupLogging>(&utils::setup_logging) ==
              static_cast<SetupLogging>(&infrastructure::setup_logging));
  using FormatText = std::string (*)(const std::optional<std::string>&);
  // The return type counts as well: this compiles only if both sides have an overload with exactly
  // this parameter and a std::string result.
  EXPECT_TRUE(static_cast<FormatText>(&utils::format_value) == static_cast<FormatText>(&core::format_value));
#undef SAME
#undef SAME_FN
}

// The entry module takes the public list as a whole; the names it uses
// resolve to the modules' own objects, and the target-version table read
// through it is the one the extraction fills and clears.
TEST(Umbrellas, PublicListReachesTheSharedTargetTable) {
  using namespace orvo_installer::utils::public_api;
  // The table outlives a single test, so entries left by an earlier one would spoil the count of
  // two below.
  firmware::clear_target_fw_versions();
  // Written through the firmware module; the unqualified reads below go through public_api.
  firmware::TARGET_FW_VERSIONS["CV3_NIC_FW"] = "32.44.1000";
  firmware::TARGET_FW_VERSIONS["SHARED_ATF"] = "4.9.2";
  // An ASSERT, because begin() on an empty table must not be dereferenced further down.
  ASSERT_EQ(TARGET_FW_VERSIONS.size(), 2u);
  EXPECT_EQ(TARGET_FW_VERSIONS.at("CV3_NIC_FW"), "32.44.1000");
  // CV3_NIC_FW is first both by insertion and by alphabet, so this holds whichever order the table
  // keeps.
  EXPECT_EQ(TARGET_FW_VERSIONS.begin()->first, "CV3_NIC_FW");
  // Cleared along a third route, utils, and then read through public_api again. This also leaves
  // the table empty for tests that run later.
  utils::clear_target_fw_versions();
  EXPECT_TRUE(TARGET_FW_VERSIONS.empty());

  // In this name the result is the part between the last hyphen and the first underscore; the
  // version fields on both sides of it must not leak in.
  EXPECT_EQ(extract_opn_from_bundle_filename("cv-fwbundle-3.2.0-14-7QPLM2_25.10_prod.cvb"), "7QPLM2");
  // The unqualified names come from the using-directive. A declaration of the same name in this
  // file's unnamed namespace would hide them, and the comparison would no longer test the public
  // list.
  EXPECT_TRUE(&install_bundle_orchestration == &installation::install_bundle_orchestration);
  // Compared with the utils route, not with a defining module, so it shows only that the two
  // routes agree.
  EXPECT_TRUE(&get_cv_devices_in_parallel == &utils::get_cv_devices_in_parallel);
  EXPECT_TRUE(&display_reset_recommendations == &firmware::display_reset_recommendations);
  EXPECT_TRUE(&export_orvo_information_to_yaml == &output::export_orvo_information_to_yaml);
  // The exact version text is pinned, so raising the package version means changing this line too.
  EXPECT_EQ(utils::PACKAGE_VERSION, "1.3.10");
}

}  // namespace
