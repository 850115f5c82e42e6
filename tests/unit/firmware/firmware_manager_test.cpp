/*
 * Exercises the store of firmware versions, from a single version value up to the whole manager.
 * Text given to set_version lands in one slot per component and state, and get_version reads it
 * back or gives "N/A" where nothing is available. The device type decides which components have an
 * entry at all. The pending-change checks are derived from the two post-installation slots.
 */
#include "orvo_installer/utils/firmware/firmware_manager.hpp"

#include <gtest/gtest.h>

using namespace orvo_installer::utils::firmware;
using orvo_installer::utils::device::EnumInfo;
using FC = FirmwareComponent;
using FS = FirmwareState;

namespace {
// The valid states. The value 42 used further down lies outside them and makes a lookup throw for
// a supported component.
const FS ALL_STATES[] = {FS::PRE_RUNNING, FS::PRE_PENDING, FS::POST_RUNNING, FS::POST_PENDING};
}

TEST(FirmwareVersion, AvailableOnlyForANonEmptyTextOtherThanNA) {
    struct Case {
        std::optional<std::string> version;
        bool available;
        std::string text;
    };
    // Only the exact text "N/A" counts as not available. Lower-case "n/a" and the padded " 1.2 "
    // stay available and come back unchanged, without trimming or case folding.
    const Case cases[] = {
        {std::nullopt, false, "N/A"}, {"", false, "N/A"},        {"N/A", false, "N/A"},
        {"n/a", true, "n/a"},         {" 1.2 ", true, " 1.2 "},  {"24.10", true, "24.10"},
    };
    for (const auto& c : cases) {
        FirmwareVersion v(c.version);
        EXPECT_EQ(v.is_available, c.available) << c.text;
        EXPECT_EQ(static_cast<bool>(v), c.available) << c.text;
        EXPECT_EQ(v.to_string(), c.text);
    }
    // A given flag is kept when the version does not make it available.
    EXPECT_TRUE(FirmwareVersion(std::nullopt, true).is_available);
    EXPECT_FALSE(FirmwareVersion().is_available);
}

TEST(FirmwareManager, StoreHasOneEntryPerSupportedComponentInOrder) {
    FirmwareManager cv2(DeviceType::CV2);
    FirmwareManager cv3(DeviceType::CV3);
    EXPECT_EQ(cv2.components(), (std::vector<FC>{FC::ATF, FC::UEFI, FC::NIC}));
    EXPECT_EQ(cv3.components(), (std::vector<FC>{FC::ATF, FC::UEFI, FC::NIC, FC::BMC, FC::CEC}));
    EXPECT_EQ(cv2.get_component(FC::BMC), nullptr);
    EXPECT_EQ(cv2.get_component(FC::CEC), nullptr);
    ASSERT_NE(cv2.get_component(FC::NIC), nullptr);
    EXPECT_EQ(cv2.get_component(FC::NIC)->component, FC::NIC);
    // Walks the enum rather than the entries of the store, so for CV2 this covers empty slots as
    // well as BMC and CEC, which have no entry there.
    for (const auto& m : EnumInfo<FC>::members) {
        for (FS s : ALL_STATES) {
            EXPECT_EQ(cv3.get_version(m.member, s), "N/A");
            EXPECT_EQ(cv2.get_version(m.member, s), "N/A");
        }
    }
    EXPECT_FALSE(cv3.has_any_pending_changes());
    EXPECT_EQ(cv2.repr(),
              "FirmwareManager(device_type=DeviceType.CV2, components=[<FirmwareComponent.ATF: 'atf'>, "
              "<FirmwareComponent.UEFI: 'uefi'>, <FirmwareComponent.NIC: 'nic'>])");
}

TEST(FirmwareManager, UnsupportedComponentIgnoresWritesAndReadsNA) {
    FirmwareManager cv2(DeviceType::CV2);
    // The write is dropped without an error, because a CV2 store has no BMC entry to hold it.
    cv2.set_version(FC::BMC, FS::PRE_RUNNING, "1.0");
    EXPECT_EQ(cv2.get_version(FC::BMC, FS::PRE_RUNNING), "N/A");
    // Even a state outside the four gives N/A for an unsupported component...
    const auto bogus = static_cast<FS>(42);
    EXPECT_EQ(cv2.get_version(FC::CEC, bogus), "N/A");
    // ...and is a lookup error for a supported one.
    EXPECT_THROW(cv2.get_version(FC::ATF, bogus), std::out_of_range);
}

TEST(FirmwareManager, SlotsAreIndependentAndStoreTextUnchanged) {
    FirmwareManager store(DeviceType::CV3);
    store.set_version(FC::ATF, FS::PRE_RUNNING, " 4.9.3 ");
    store.set_version(FC::ATF, FS::POST_RUNNING, "first");
    store.set_version(FC::ATF, FS::POST_RUNNING, "second");
    EXPECT_EQ(store.get_version(FC::ATF, FS::PRE_RUNNING), " 4.9.3 ");
    EXPECT_EQ(store.get_version(FC::ATF, FS::POST_RUNNING), "second");
    EXPECT_EQ(store.get_version(FC::ATF, FS::PRE_PENDING), "N/A");
    EXPECT_EQ(store.get_version(FC::UEFI, FS::PRE_RUNNING), "N/A");
    for (const std::optional<std::string>& empty : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                    std::optional<std::string>{"N/A"}}) {
        // No value, empty text and "N/A" are three ways to write "nothing available", and all
        // three read back the same.
        store.set_version(FC::NIC, FS::PRE_PENDING, empty);
        EXPECT_EQ(store.get_version(FC::NIC, FS::PRE_PENDING), "N/A");
        EXPECT_FALSE(store.get_component(FC::NIC)->get_version(FS::PRE_PENDING).is_available);
    }
    // get_version of a record hands out the stored slot itself.
    ComponentFirmware* atf = store.get_component(FC::ATF);
    // Comparing addresses rather than text is what tells the stored slot from an equal copy.
    EXPECT_EQ(&atf->get_version(FS::POST_RUNNING), &atf->post_running);
}

TEST(FirmwareManager, PendingChangesComparePostSlotsOnly) {
    struct Case {
        std::optional<std::string> post_running;
        std::optional<std::string> post_pending;
        bool pending;
    };
    // A change is pending when post_pending is available and its text differs from that of
    // post_running. A running version that is not available counts as different, so no value
    // against "2.0" is pending, while "1.0" against "N/A" is not.
    const Case cases[] = {
        {std::nullopt, "2.0", true},  // running empty, pending set
        {"", "2.0", true},
        {"2.0", "2.0", false},       // same text
        {"abc", "ABC", true},        // case counts
        {"1.0", "N/A", false},       // pending not available
        {"1.0", "", false},
        {"N/A", "N/A", false},
        {"1.0", "2.0", true},
    };
    for (const auto& c : cases) {
        FirmwareManager store(DeviceType::CV3);
        store.set_version(FC::BMC, FS::POST_RUNNING, c.post_running);
        store.set_version(FC::BMC, FS::POST_PENDING, c.post_pending);
        EXPECT_EQ(store.get_component(FC::BMC)->has_pending_changes(), c.pending)
            << c.post_running.value_or("<none>") << " / " << c.post_pending.value_or("<none>");
        // BMC is the only component written, so the answer for the whole store must equal that of
        // this one record.
        EXPECT_EQ(store.has_any_pending_changes(), c.pending);
    }
    // Pre-installation slots play no part.
    FirmwareManager store(DeviceType::CV2);
    // The texts differ, so the same pair in the post slots would count as a pending change.
    store.set_version(FC::NIC, FS::PRE_RUNNING, "1");
    store.set_version(FC::NIC, FS::PRE_PENDING, "2");
    EXPECT_FALSE(store.has_any_pending_changes());
}
