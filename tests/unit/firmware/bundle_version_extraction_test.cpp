/*
 * Tests the shared table of target firmware versions: key order after an overwrite, independence
 * of copies, and clearing. The table outlives a single test, so both tests clear it before filling
 * it and again before they end.
 */
#include "orvo_installer/utils/firmware/bundle_version_extraction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace fw = orvo_installer::utils::firmware;

namespace {

// Flattens the table to a vector of pairs, so that one comparison checks the values and the
// iteration order together.
std::vector<std::pair<std::string, std::string>> entries(const fw::TargetVersions& t) {
    return {t.begin(), t.end()};
}

TEST(TargetFwVersions, KeysKeepFirstInsertionPlace) {
    fw::clear_target_fw_versions();
    fw::TARGET_FW_VERSIONS["CV3_NIC_FW"] = "1.2.3";
    fw::TARGET_FW_VERSIONS["SHARED_UEFI"] = "4.9.2";
    fw::TARGET_FW_VERSIONS["CV3_NIC_FW"] = "1.2.4";
    EXPECT_EQ(entries(fw::TARGET_FW_VERSIONS),
              (std::vector<std::pair<std::string, std::string>>{{"CV3_NIC_FW", "1.2.4"}, {"SHARED_UEFI", "4.9.2"}}));
    fw::clear_target_fw_versions();
}

TEST(TargetFwVersions, CopyIsIndependentAndClearEmptiesTheSharedTable) {
    fw::clear_target_fw_versions();
    fw::TARGET_FW_VERSIONS["SHARED_ATF"] = "4.9.2";
    fw::TargetVersions& held = fw::TARGET_FW_VERSIONS;  // what other modules keep

    fw::TargetVersions copy = fw::get_target_fw_versions();
    copy["SHARED_ATF"] = "changed";
    copy["EXTRA"] = "x";
    EXPECT_EQ(entries(held), (std::vector<std::pair<std::string, std::string>>{{"SHARED_ATF", "4.9.2"}}));

    fw::clear_target_fw_versions();
    // The reference was taken before the clear, so it sees the change only if the table is emptied
    // in place.
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(copy.size(), 2u);
}

}  // namespace
