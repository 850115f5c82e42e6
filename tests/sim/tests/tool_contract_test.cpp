// The fakes answer in the forms the tool's own readers expect: the tool's
// discovery, channel map and register reads, run in this process against a
// simulated host, find what the scenario says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "orvo_installer/utils/core/utils.hpp"
#include "orvo_installer/utils/cv_utils.hpp"
#include "orvo_installer/utils/device/config_analyzer.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "sim_host.hpp"

namespace {

using orvo_sim::SimHost;
namespace utils = orvo_installer::utils;
using utils::device::FirmwareComponent;
using utils::device::FirmwareState;

// The three DPUs differ on purpose-relevant points: the first spells out versions, pending
// firmware and a changed setting, the second is in NIC mode with narrow reset support, and the
// third has no hqt. The tests rely on their order here as well as on their PCI order, and the two
// are not the same.
const char* kHost = R"(
tools: {gatvo_version: "2.0.21", hqt_version: "4.31.0-7"}
dpus:
  - generation: 3
    pci: "0000:03:00.0"
    psid: CV_0000000035
    part_number: 900-9D3B6-00CV-AA0
    serial_number: MT2245X00001
    firmware:
      running: {atf: 4.9.3-15-gd1a2b3c, uefi: 4.9.3-14-g4e5f6a7, nic: 32.43.1014, bmc: 24.10-5, cec: 00.02.0195}
      pending: {nic: 32.44.1000, atf: 4.10.0-1-gabc}
    midv: {Corvane: {ATF: "4.9.3"}, ORVO: {State: active}}
    config:
      - {name: VIRTIO_BLK_EMULATION_NUM_MSIX, default: "2", current: "0", next: "2"}
  - generation: 3
    pci: "0001:04:00.0"
    mode: NIC
    privileged: false
    reset: {levels: [0, 1], types: [0, 4], sync: [0]}
  - generation: 2
    pci: "0000:05:00.0"
    hqt: null
)";

// The tool's code runs inside the test process, so the process environment is what points it at
// the simulated host. Each test gets a new fixture object and with it a new host, which is built
// before SetUp() asks it for its paths.
class ToolContract : public ::testing::Test {
 protected:
  SimHost host{kHost};
  void SetUp() override {
    setenv("PATH", host.env_path().c_str(), 1);
    setenv("ORVO_INSTALLER_ROOT", host.root().c_str(), 1);
    setenv("ORVO_INSTALLER_TIME_SCALE", "0.01", 1);
    // The escaped quotes leave the variable to the shell, which expands it to the root set above.
    host.sh("mkdir -p \"$ORVO_INSTALLER_ROOT/var/log/orvo_installer_logs\"");
  }
  void TearDown() override { unsetenv("ORVO_INSTALLER_ROOT"); }
};

TEST_F(ToolContract, DiscoveryReadsEveryProbedField) {
  auto devices = utils::get_cv_devices_in_parallel();
  // An ASSERT, because the elements are indexed below and a shorter list must end the test first.
  ASSERT_EQ(devices.size(), 3u);
  const auto& a = *devices[0];
  EXPECT_EQ(a.cv_pci_address(), "0000:03:00.0");
  EXPECT_EQ(a.cv_type(), "cv3");
  EXPECT_EQ(a.gatvo_pci_address().value_or(""), "0000:03:00.2");
  EXPECT_EQ(a.hqt_address().value_or(""), "/dev/hqt/qd50086_pciconf0");
  EXPECT_EQ(a.psid().value_or(""), "CV_0000000035");
  EXPECT_EQ(a.part_number().value_or(""), "900-9D3B6-00CV-AA0");
  EXPECT_EQ(a.serial_number().value_or(""), "MT2245X00001");
  EXPECT_EQ(a.mode().value_or(""), "DPU");
  EXPECT_EQ(a.nic_fw_privileged_state().value_or(""), "ENABLED");
  EXPECT_TRUE(a.running_dual_fw());
  EXPECT_EQ(a.version(FirmwareComponent::ATF, FirmwareState::PRE_RUNNING), "4.9.3-15-gd1a2b3c");
  EXPECT_EQ(a.version(FirmwareComponent::CEC, FirmwareState::PRE_RUNNING), "00.02.0195");
  EXPECT_EQ(a.version(FirmwareComponent::NIC, FirmwareState::PRE_RUNNING), "32.43.1014");
  EXPECT_EQ(a.version(FirmwareComponent::NIC, FirmwareState::PRE_PENDING), "32.44.1000");
  EXPECT_EQ(a.version(FirmwareComponent::ATF, FirmwareState::PRE_PENDING), "4.10.0-1-gabc");
  // The scenario's pending entry names only nic and atf; a component without a pending version
  // reads as the text "N/A", not as an empty string.
  EXPECT_EQ(a.version(FirmwareComponent::UEFI, FirmwareState::PRE_PENDING), "N/A");
  ASSERT_TRUE(a.reset_manager.reset_capabilities.has_value());
  // This DPU has no reset entry in the scenario, so the answer comes from the simulated host's
  // defaults.
  EXPECT_TRUE(a.reset_manager.reset_capabilities->supports_corvane_system_reboot());

  // lspci lists by domain, then bus.
  const auto& b = *devices[2];
  EXPECT_EQ(b.cv_pci_address(), "0001:04:00.0");
  // Numbered 1 although this is the third device: the DPU between them has no hqt and takes no
  // number.
  EXPECT_EQ(b.hqt_address().value_or(""), "/dev/hqt/qd50086_pciconf1");
  EXPECT_EQ(b.mode().value_or(""), "NIC");
  EXPECT_EQ(b.nic_fw_privileged_state().value_or(""), "DISABLED");
  ASSERT_TRUE(b.reset_manager.reset_capabilities.has_value());
  // The scenario narrows this DPU to reset levels 0 and 1, types 0 and 4 and sync 0. That rules
  // out the reboot checked here but still leaves the system-level reset checked next.
  EXPECT_FALSE(b.reset_manager.reset_capabilities->supports_corvane_system_reboot());
  EXPECT_TRUE(b.reset_manager.reset_capabilities->supports_system_level_reset());

  // Third in the scenario but second here, since domain 0000 sorts before 0001.
  const auto& c = *devices[1];
  EXPECT_EQ(c.cv_type(), "cv2");
  EXPECT_FALSE(c.hqt_address().has_value());
  EXPECT_EQ(c.version(FirmwareComponent::NIC, FirmwareState::PRE_RUNNING), "24.43.1014");
}

TEST_F(ToolContract, ChannelMapAndRegistersAnswerTheReaders) {
  const auto channels = utils::get_gatvo_devices();
  EXPECT_EQ(channels.size(), 3u);
  // The count() test makes a missing key a failed comparison with "" instead of an exception from
  // at(). Channels follow the scenario's order, not the PCI order: 0001:04:00.0 is written second
  // and has gatvo1, while 0000:05:00.0 is written third and is given gatvo2 below.
  EXPECT_EQ(channels.count("0001:04:00.2") ? channels.at("0001:04:00.2") : "", "gatvo1");

  auto devices = utils::get_cv_devices_in_parallel();
  ASSERT_EQ(devices.size(), 3u);
  const auto [doc, error] = utils::get_midv_information(*devices[0]);
  ASSERT_TRUE(doc.has_value()) << error.value_or("");
  EXPECT_EQ((*doc)["ORVO"]["State"], "active");

  // The call gets a plain pointer; the devices vector keeps ownership and has to outlive the call.
  const auto changes = utils::device::check_all_devices_config_changes({devices[0].get()});
  ASSERT_EQ(changes.size(), 1u);
  // The current value "0" differs from the next value "2", so the parameter is reported. Its
  // default is also "2", so comparing next with default would find no change.
  EXPECT_EQ(changes[0].changed_parameters, std::vector<std::string>{"VIRTIO_BLK_EMULATION_NUM_MSIX"});

  const auto [atf, uefi] = utils::get_atf_uefi_versions(*devices[1]);
  EXPECT_FALSE(atf.has_value());  // no channel given to the generation-2 DPU yet
  // The versions are read over the channel, so the same query that gave nothing above succeeds
  // once the device knows its channel.
  devices[1]->set_gatvo_device("gatvo2");
  const auto [atf2, uefi2] = utils::get_atf_uefi_versions(*devices[1]);
  EXPECT_EQ(atf2.value_or(""), "4.9.3-15-gd1a2b3c");
  EXPECT_EQ(uefi2.value_or(""), "4.9.3-14-g4e5f6a7");
}

TEST_F(ToolContract, ServiceVersionQueriesGiveTheScenarioVersions) {
  EXPECT_EQ(utils::core::get_gatvo_version(), "2.0.21");
  EXPECT_EQ(utils::core::get_hqt_version(), "4.31.0-7");
}

}  // namespace
