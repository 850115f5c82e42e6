/*
 * Checks the CVDevice record: how it is built from an address and a type, how its setters accept
 * or refuse text, how readiness moves its state, and how firmware versions are read by name.
 * Setters report a refusal through a returned optional error, while the constructor throws. Mode
 * and privilege text lands in the configuration part, readiness in the status part and versions in
 * the firmware store, and the tests read the same value back through more than one of these
 * routes. Version names are resolved against the store at lookup time, so tests fill the store
 * first.
 */
#include "orvo_installer/utils/device/cv_device.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace orvo_installer::utils::device;
using FC = FirmwareComponent;
using FS = FirmwareState;

TEST(CVDevice, NewRecordHasOnlyItsIdentity) {
    CVDevice d("0000:03:00.0", "cv3");
    EXPECT_EQ(d.cv_pci_address(), "0000:03:00.0");
    EXPECT_EQ(d.cv_type(), "cv3");
    EXPECT_EQ(d.device_type(), DeviceType::CV3);
    // A braced list needs one element type, so this loop compiles only while the listed accessors
    // return the same optional type.
    for (const auto& field : {d.psid(), d.part_number(), d.serial_number(), d.mode(), d.gatvo_device(),
                              d.gatvo_pci_address(), d.hqt_address(), d.device_config_file(),
                              d.nic_fw_privileged_state()}) {
        EXPECT_FALSE(field.has_value());
    }
    EXPECT_FALSE(d.running_dual_fw());
    EXPECT_EQ(d.state(), DeviceState::UNKNOWN);
    EXPECT_FALSE(d.dpu_ready());
    EXPECT_FALSE(d.upgrade_completed());
    EXPECT_TRUE(d.pryle_dict.empty());
    EXPECT_FALSE(d.has_pending_firmware());
    EXPECT_FALSE(d.is_ready());
    EXPECT_FALSE(d.is_upgrading());
    EXPECT_FALSE(d.is_failed());
    EXPECT_FALSE(d.reset_manager.reset_capabilities.has_value());
    EXPECT_EQ(d.firmware.device_type, DeviceType::CV3);
    EXPECT_EQ(d.firmware.components().size(), 5u);
}

// The type text must match exactly, lower case included. The same bad text gives a null record
// plus a message from create, and a ValueError from the constructor.
TEST(CVDevice, ConstructionRefusesAnythingButTheTypeValues) {
    for (const char* bad : {"CV3", "cv4", "", "Cv2"}) {
        auto [record, error] = CVDevice::create("0000:03:00.0", bad);
        EXPECT_EQ(record, nullptr) << bad;
        // ASSERT ends the test here, so the dereference below never touches an empty optional.
        ASSERT_TRUE(error.has_value()) << bad;
        EXPECT_EQ(*error, "'" + std::string(bad) + "' is not a valid DeviceType");
        EXPECT_THROW(CVDevice("0000:03:00.0", std::string_view(bad)), ValueError) << bad;
    }
    auto [record, error] = CVDevice::create("0000:04:00.0", "cv2");
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(error.has_value());
    // The type fixes the set of firmware components: three for CV2 here, five for CV3 in the test
    // above.
    EXPECT_EQ(record->firmware.components().size(), 3u);
}

TEST(CVDevice, EnumerationBackedAccessorsConvertAndRefuse) {
    CVDevice d("0000:03:00.0", DeviceType::CV3);
    // An empty return means the value was accepted; a refusal returns the message instead.
    EXPECT_FALSE(d.set_mode("NIC").has_value());
    EXPECT_EQ(d.mode(), "NIC");
    EXPECT_TRUE(d.configuration.is_in_nic_mode());
    EXPECT_FALSE(d.configuration.is_in_dpu_mode());

    auto error = d.set_mode("nic");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "'nic' is not a valid DeviceMode");
    EXPECT_EQ(d.mode(), "NIC");  // kept

    EXPECT_FALSE(d.set_mode("").has_value());
    EXPECT_FALSE(d.mode().has_value());
    // With no mode set both predicates are false, so neither can be used as the negation of the
    // other.
    EXPECT_FALSE(d.configuration.is_in_nic_mode());
    EXPECT_FALSE(d.configuration.is_in_dpu_mode());
    // A mode is set first so that the nullopt write has something to clear.
    d.set_mode("DPU");
    d.set_mode(std::nullopt);
    EXPECT_FALSE(d.mode().has_value());

    EXPECT_FALSE(d.set_nic_fw_privileged_state("ENABLED").has_value());
    EXPECT_EQ(d.nic_fw_privileged_state(), "ENABLED");
    // The accessor returns text and the configuration holds the enumeration, two views of one
    // value that must stay in step.
    EXPECT_EQ(d.configuration.privileged_state, PrivilegedState::ENABLED);
    EXPECT_EQ(d.set_nic_fw_privileged_state("enabled"), "'enabled' is not a valid PrivilegedState");
    EXPECT_EQ(d.nic_fw_privileged_state(), "ENABLED");
}

// Writing true sets the flag and moves the state; writing false only drops the flag. State and
// flags can therefore disagree, and code that needs the present readiness has to choose which one
// it means.
TEST(CVDevice, StatusMovingWritesSetStateOnlyWhenTrue) {
    CVDevice d("0000:03:00.0", DeviceType::CV3);
    d.set_dpu_ready(true);
    EXPECT_EQ(d.state(), DeviceState::READY);
    EXPECT_TRUE(d.dpu_ready());
    EXPECT_TRUE(d.is_ready());
    d.set_dpu_ready(false);
    EXPECT_FALSE(d.dpu_ready());
    EXPECT_EQ(d.state(), DeviceState::READY);

    CVDevice e("0000:04:00.0", DeviceType::CV3);
    e.set_upgrade_completed(true);
    EXPECT_EQ(e.state(), DeviceState::UPGRADE_COMPLETED);
    // The latest true write decides the state, READY over UPGRADE_COMPLETED, while both flags stay
    // set.
    e.set_dpu_ready(true);
    EXPECT_EQ(e.state(), DeviceState::READY);
    EXPECT_TRUE(e.upgrade_completed());
    EXPECT_TRUE(e.dpu_ready());
    e.set_upgrade_completed(false);
    EXPECT_EQ(e.state(), DeviceState::READY);

    // Failing or starting an upgrade replaces the state but leaves dpu_ready true, so the flag
    // alone does not show that a device is still healthy.
    DeviceStatus s;
    s.set_ready();
    s.set_failed();
    EXPECT_EQ(s.state, DeviceState::FAILED);
    EXPECT_TRUE(s.dpu_ready);
    s.set_upgrading();
    EXPECT_EQ(s.state, DeviceState::UPGRADING);
    EXPECT_TRUE(s.dpu_ready);
}

// Meaningful under the sanitizer build: readers and a writer share the record.
TEST(CVDevice, ReadyFlagIsSafeAcrossThreads) {
    CVDevice d("0000:03:00.0", DeviceType::CV3);
    std::thread writer([&] {
        // Even i writes false and odd i writes true. The write after the loop fixes the final flag
        // whatever the loop count is.
        for (int i = 0; i < 2000; ++i) d.set_dpu_ready(i % 2 == 1);
        d.set_dpu_ready(true);
    });
    for (int i = 0; i < 2000; ++i) {
        (void)d.dpu_ready();
        (void)d.is_ready();
        (void)d.to_string();
    }
    // The join must come before the final checks, which need the writer's last value; destroying a
    // thread that is still joinable would also end the process.
    writer.join();
    EXPECT_TRUE(d.dpu_ready());
    EXPECT_TRUE(d.is_ready());
}

// The long form quotes the PSID even when it is missing, giving 'None', while a missing mode is a
// bare None. Both forms write the enumeration's member name, such as DeviceMode.DPU, not the plain
// text that mode() returns.
TEST(CVDevice, TextFormsWriteMembersAndNone) {
    CVDevice d("0000:03:00.0", "cv3");
    EXPECT_EQ(d.repr(),
              "CVDevice(pci_address='0000:03:00.0', device_type=DeviceType.CV3, psid='None', mode=None, "
              "state=DeviceState.UNKNOWN)");
    EXPECT_EQ(d.to_string(), "CVDevice(CV3@0000:03:00.0, mode=None, state=DeviceState.UNKNOWN)");
    d.set_mode("DPU");
    d.set_psid("CV_0000000001");
    EXPECT_EQ(d.to_string(), "CVDevice(CV3@0000:03:00.0, mode=DeviceMode.DPU, state=DeviceState.UNKNOWN)");
    EXPECT_EQ(d.repr(),
              "CVDevice(pci_address='0000:03:00.0', device_type=DeviceType.CV3, psid='CV_0000000001', "
              "mode=DeviceMode.DPU, state=DeviceState.UNKNOWN)");
    EXPECT_EQ(d.identification.to_string(), "CV3@0000:03:00.0");
}

TEST(CVDevice, RecordsAreDistinctByIdentity) {
    auto a = std::make_unique<CVDevice>("0000:03:00.0", DeviceType::CV3);
    auto b = std::make_unique<CVDevice>("0000:03:00.0", DeviceType::CV3);
    // The key is the pointer, so two records with the same PCI address still get two entries.
    std::map<const CVDevice*, int> progress;
    progress[a.get()] = 1;
    progress[b.get()] = 2;
    EXPECT_EQ(progress.size(), 2u);
    a->set_gatvo_device("gatvo0");
    EXPECT_FALSE(b->gatvo_device().has_value());
    // Copying is ruled out at compile time, since a copy would be a second record with a different
    // pointer and its own state.
    static_assert(!std::is_copy_constructible_v<CVDevice>);
}

TEST(CVDevice, PendingFirmwareFollowsTheStore) {
    CVDevice d("0000:03:00.0", DeviceType::CV3);
    // A single pending version in one slot is enough; no flag has to be set beside it.
    d.firmware.set_version(FC::NIC, FS::POST_PENDING, "32.41.1000");
    EXPECT_TRUE(d.has_pending_firmware());
}

// --- dynamic version attributes ------------------------------------------------

namespace {
// Fills the slots with text naming the component and state, such as "atf-pre_running", so a lookup
// that reaches the wrong slot shows which one it read. Returns the record it was given, not a
// copy.
CVDevice& stocked(CVDevice& d) {
    const std::pair<FC, const char*> components[] = {
        {FC::ATF, "atf"}, {FC::UEFI, "uefi"}, {FC::NIC, "nic"}, {FC::BMC, "bmc"}, {FC::CEC, "cec"}};
    const std::pair<FS, const char*> states[] = {{FS::PRE_RUNNING, "pre_running"},
                                                 {FS::PRE_PENDING, "pre_pending"},
                                                 {FS::POST_RUNNING, "post_running"},
                                                 {FS::POST_PENDING, "post_pending"}};
    for (const auto& [c, cn] : components) {
        for (const auto& [s, sn] : states) d.firmware.set_version(c, s, std::string(cn) + "-" + sn);
    }
    return d;
}
}  // namespace

TEST(CVDeviceAttributes, FamilyNamesReadTheStoreOrGiveNone) {
    CVDevice d("0000:03:00.0", DeviceType::CV3);
    stocked(d);
    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    // Component and state are matched without regard to case, so ATF_Running reaches the ATF slot,
    // but the nic_fw spelling works only in lower case. Text after an inner "_version" is ignored,
    // as in the "_x_version" name. A name with the right start and end but an unknown middle gives
    // no value.
    const Case cases[] = {
        {"pre_install_atf_running_version", "atf-pre_running"},
        {"pre_install_nic_fw_pending_version", "nic-pre_pending"},
        {"pre_install_nic_pending_version", "nic-pre_pending"},
        {"pre_install_ATF_Running_version", "atf-pre_running"},
        {"pre_install_uef\xC4\xB1_running_version", "uefi-pre_running"},  // dotless i upper-cases to I
        {"post_install_bmc_running_version", "bmc-post_running"},
        {"post_install_cec_pending_version", "cec-post_pending"},
        {"post_install_nic_fw_running_version_x_version", "nic-post_running"},
        {"pre_install_NIC_FW_running_version", std::nullopt},
        {"post_install_nic_fw_version", std::nullopt},
        {"pre_install_atf_version", std::nullopt},
        {"pre_install_version", std::nullopt},
        {"pre_install__version", std::nullopt},
        {"pre_install_atf_active_version", std::nullopt},
        {"pre_install_abc_running_version", std::nullopt},
        {"pre_install_nic_fw_running_Version_version", std::nullopt},
        {"pre_install_atf__running_version", std::nullopt},
    };
    for (const auto& c : cases) {
        auto [value, error] = d.lookup_attribute(c.name);
        // No error is expected even for names without a value: having nothing to report differs
        // from an unknown attribute.
        EXPECT_FALSE(error.has_value()) << c.name;
        EXPECT_EQ(value, c.expected) << c.name;
    }
}

TEST(CVDeviceAttributes, EmptySlotsAndMissingComponentsReadNA) {
    CVDevice cv2("0000:03:00.0", DeviceType::CV2);
    // An unset slot reads as the text "N/A", so has_value() does not tell whether a version is
    // known.
    EXPECT_EQ(cv2.lookup_attribute("pre_install_atf_running_version").first, "N/A");
    EXPECT_EQ(cv2.lookup_attribute("pre_install_bmc_running_version").first, "N/A");
    cv2.firmware.set_version(FC::ATF, FS::PRE_RUNNING, "4.9.3");
    EXPECT_EQ(cv2.lookup_attribute("pre_install_atf_running_version").first, "4.9.3");  // read live
    EXPECT_EQ(cv2.version(FC::ATF, FS::PRE_RUNNING), "4.9.3");
}

// The start "pre_install_" or "post_install_" and the end "_version" are compared exactly, unlike
// the middle of the name. One capital in either, or a missing underscore, turns the lookup into an
// error.
TEST(CVDeviceAttributes, NamesOutsideTheFamilyAreErrors) {
    CVDevice d("0000:03:00.0", DeviceType::CV3);
    for (const char* name : {"serial", "pre_install_atf_running", "Pre_install_atf_running_version",
                             "post_installatf_running_version", "pre_install_atf_running_VERSION"}) {
        auto [value, error] = d.lookup_attribute(name);
        EXPECT_FALSE(value.has_value()) << name;
        ASSERT_TRUE(error.has_value()) << name;
        EXPECT_EQ(*error, "'CVDevice' object has no attribute '" + std::string(name) + "'");
    }
}
