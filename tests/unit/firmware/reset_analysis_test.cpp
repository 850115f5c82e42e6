// Pool reset strategy, reset requirement analysis and the recommendation
// report.  The MFRL register reads go to a fake kvtreg: a DPU whose hqt node
// contains "mfrl" demands a PCI rescan, every other node reports 0.
#include "orvo_installer/utils/firmware/reset_manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvo_installer/utils/device/comparison_analysis.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "unit/support/fake_tools.hpp"

using namespace orvo_installer::utils::firmware;
using orvo_installer::utils::device::ComponentComparisonRecord;
using orvo_installer::utils::device::CVDevice;
using orvo_installer::utils::device::DeviceComparisonResult;
using orvo_installer::utils::device::DeviceType;

namespace {

// Capability kinds of a test DPU.
enum class Caps { L3, L4, BOTH, EMPTY, NONE };

// Fills the capability maps with the options that the printed commands use: level "3" with sync
// "1" for "-l 3 --sync 1", and level "1" with type "4" for "-l 1 -t 4". BOTH sets all four
// entries. EMPTY sets none but still returns an object, which is how it differs from NONE, for
// which add() never calls this function.
ResetCapabilities make_caps(Caps kind) {
    ResetCapabilities caps;
    auto on = [](CapabilityMap& map, const char* key) { map[key] = CapabilityEntry{true, "x", false}; };
    if (kind == Caps::L3 || kind == Caps::BOTH) {
        on(caps.reset_levels, "3");
        on(caps.reset_sync, "1");
    }
    if (kind == Caps::L4 || kind == Caps::BOTH) {
        on(caps.reset_levels, "1");
        on(caps.reset_types, "4");
    }
    return caps;
}

// Index 0 gives 0000:03:00.0. The index must stay at 6 or below, since 7 would add a digit and
// give 0000:010:00.0, which no longer has the form of a PCI address.
std::string address(int i) { return "0000:0" + std::to_string(i + 3) + ":00.0"; }

// Owns the fake tools and the DPUs of the pool under test. Each DPU sits behind its own
// unique_ptr, so the raw pointers from add() and all() stay valid while the vector grows, and
// dangle once owned is cleared.
class ResetAnalysisTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The register is read with "kvtreg -d NODE --reg_name MFRL --get", so $2 is the hqt node,
        // and its name alone decides the reported value. A test therefore picks the register state
        // of a DPU through the node it passes to add().
        tools.tool("kvtreg",
                   "case \"$2\" in *mfrl*) v=0x00000001;; *) v=0x00000000;; esac\n"
                   "echo \"Field Name          | Data\"\n"
                   "echo \"pci_rescan_required | $v\"");
        // The stored analysis outlives a fixture. Clearing it here and again in TearDown keeps a
        // report of one test from showing up in another.
        clear_reset_analysis();
    }
    void TearDown() override { clear_reset_analysis(); }

    // A generation-3 DPU at address(i); hqt "" means none.
    CVDevice* add(Caps caps, const std::string& hqt = "") {
        // The size of owned before the push is the index of the new DPU, so its address matches
        // its place in the pool.
        auto d = std::make_unique<CVDevice>(address(static_cast<int>(owned.size())), DeviceType::CV3);
        // A DPU without an hqt node gets no register read, so it can never demand a reset through
        // MFRL.
        if (!hqt.empty()) d->set_hqt_address(hqt);
        // For NONE the field stays as the constructor left it, which stands for capabilities that
        // were never read. EMPTY assigns an object without entries. Both must end in a power
        // cycle.
        if (caps != Caps::NONE) d->reset_manager.reset_capabilities = make_caps(caps);
        owned.push_back(std::move(d));
        return owned.back().get();
    }

    // A comparison result with a pending version for each listed component.
    static DeviceComparisonResult pending(CVDevice* d, const std::vector<std::string>& components,
                                          const std::vector<std::string>& without_pending = {}) {
        DeviceComparisonResult r;
        r.device = d;
        auto record = [](const std::string& key, std::optional<std::string> pending_version) {
            ComponentComparisonRecord rec;
            rec.component = key;
            rec.pending = std::move(pending_version);
            return std::make_pair(key, rec);
        };
        // These records go in ahead of the others, so a reason that fails to skip them would begin
        // with the wrong name.
        for (const auto& key : without_pending) r.components.push_back(record(key, std::nullopt));
        for (const auto& key : components) r.components.push_back(record(key, "2.0"));
        // Set even when no record carries a version. That combination is what produces the
        // "Unknown requirement" reason.
        r.has_pending = true;
        return r;
    }

    // Gives non-owning pointers in the order the DPUs were added, which is the order that the
    // analysis sees as cv_devices.
    std::vector<CVDevice*> all() const {
        std::vector<CVDevice*> v;
        for (const auto& d : owned) v.push_back(d.get());
        return v;
    }

    orvo_test::FakeTools tools;
    std::vector<std::unique_ptr<CVDevice>> owned;
};

// --- pool strategy ------------------------------------------------------------

TEST_F(ResetAnalysisTest, PoolStrategyIsTheLeastDisruptiveMethodEveryDpuSupports) {
    struct Case {
        const char* name;
        std::vector<Caps> pool;
        ResetMethod method;
        std::string level;
        std::string reason;
        std::string command;
        std::optional<std::vector<int>> affected;  // indexes into the pool
    };
    // The weakest DPU decides for the whole pool: level 3 if all support it, else level 4, else a
    // power cycle. A DPU with level 3 alone does not stand in the way of level 4, so L3, L4, L3
    // gives a system level reset with only index 1 affected. In EMPTY, L4, NONE, L3 the indexes 0
    // and 2 support neither level, so 2 devices are counted, and the level-4-only DPU is not
    // listed.
    const Case cases[] = {
        {"all level 3", {Caps::L3, Caps::BOTH, Caps::L3}, ResetMethod::CORVANE_REBOOT, "3",
         "All 3 device(s) support Level 3 reset", CORVANE_REBOOT_COMMAND, std::nullopt},
        {"one level-4-only", {Caps::L3, Caps::L4, Caps::L3}, ResetMethod::SYSTEM_LEVEL_RESET, "4",
         "1 device(s) don't support Level 3, but all support Level 4", SYSTEM_LEVEL_RESET_COMMAND,
         std::vector<int>{1}},
        {"all level-4-only", {Caps::L4, Caps::L4}, ResetMethod::SYSTEM_LEVEL_RESET, "4",
         "2 device(s) don't support Level 3, but all support Level 4", SYSTEM_LEVEL_RESET_COMMAND,
         std::vector<int>{0, 1}},
        {"capabilities never read", {Caps::L3, Caps::NONE, Caps::L3}, ResetMethod::POWER_CYCLE, "manual",
         "1 device(s) require full power cycle", POWER_CYCLE_COMMAND, std::vector<int>{1}},
        {"empty capabilities and interleaved groups", {Caps::EMPTY, Caps::L4, Caps::NONE, Caps::L3},
         ResetMethod::POWER_CYCLE, "manual", "2 device(s) require full power cycle", POWER_CYCLE_COMMAND,
         std::vector<int>{0, 2}},
        {"empty pool", {}, ResetMethod::CORVANE_REBOOT, "3", "All 0 device(s) support Level 3 reset",
         CORVANE_REBOOT_COMMAND, std::nullopt},
    };
    for (const auto& c : cases) {
        // Addresses are numbered from the size of owned, so emptying it makes each case start
        // again at address(0).
        owned.clear();
        for (Caps caps : c.pool) add(caps);
        const PoolResetStrategy s = determine_pool_reset_strategy(all());
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.method, c.method);
        EXPECT_EQ(s.level, c.level);
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_EQ(s.command, c.command);
        std::vector<std::string> expected_all;
        for (std::size_t i = 0; i < c.pool.size(); ++i) expected_all.push_back(address(static_cast<int>(i)));
        EXPECT_EQ(s.all_devices, expected_all);
        std::optional<std::vector<std::string>> expected_affected;
        if (c.affected) {
            // Makes a list present before it is filled. A pool that can use level 3 has no list at
            // all, which compares unequal to an empty one.
            expected_affected.emplace();
            for (int i : *c.affected) expected_affected->push_back(address(i));
        }
        EXPECT_EQ(s.affected_devices, expected_affected);
    }
    EXPECT_EQ(tools.printed(), "");
}

// --- requirement analysis -------------------------------------------------------

TEST_F(ResetAnalysisTest, NothingPendingAndNoRegisterDemandGivesNoneAfterOneReadPerDpu) {
    CVDevice* a = add(Caps::L3, "/dev/hqt/a");
    add(Caps::L3, "/dev/hqt/b");
    // Its has_pending keeps the default, so the result names a DPU but asks for nothing.
    DeviceComparisonResult settled;
    settled.device = a;
    EXPECT_EQ(analyze_reset_requirements({settled}, all()), std::nullopt);
    // The second DPU has no comparison result and is read all the same, so the reads follow
    // cv_devices and not the results.
    EXPECT_EQ(tools.calls(), (std::vector<std::string>{"kvtreg -d /dev/hqt/a --reg_name MFRL --get",
                                                        "kvtreg -d /dev/hqt/b --reg_name MFRL --get"}));
}

TEST_F(ResetAnalysisTest, RegisterDemandForcesSystemLevelResetForThePool) {
    struct Case {
        const char* name;
        std::vector<std::pair<Caps, std::string>> dpus;  // capabilities, hqt node
        std::vector<int> with_pending;                    // DPUs with a pending nic version
        std::vector<int> expected_all;
        std::vector<int> expected_affected;
        std::string expected_reason;
        std::vector<std::string> expected_device_reasons;  // in the order of expected_all
    };
    // One demanding register is enough to override the capabilities, even where all DPUs support
    // level 3 or none were ever read. Covered DPUs are listed with the pending ones first,
    // followed by those that only their register brings in. In the last case DPU 1 is pending
    // while 0 and 2 demand a rescan, so the order is 1, 0, 2 and only 0 and 2 are affected. A DPU
    // with neither a pending version nor a demand, such as index 2 of the third case, is left out.
    const Case cases[] = {
        {"register alone, no comparison results", {{Caps::L3, "/dev/hqt/mfrl0"}}, {}, {0}, {0},
         "MFRL register requires SLR for 1 device(s)", {"MFRL pci_rescan_required=1"}},
        {"pending pair, second also demands", {{Caps::L3, "/dev/hqt/a"}, {Caps::L3, "/dev/hqt/mfrl1"}}, {0, 1},
         {0, 1}, {1}, "MFRL register requires SLR for 1 device(s)",
         {"Pending NIC_FW", "Pending NIC_FW and MFRL pci_rescan_required=1"}},
        {"no result for the demanding DPU, others never read",
         {{Caps::NONE, ""}, {Caps::NONE, "/dev/hqt/mfrl1"}, {Caps::NONE, "/dev/hqt/c"}}, {0}, {0, 1}, {1},
         "MFRL register requires SLR for 1 device(s)", {"Pending NIC_FW", "MFRL pci_rescan_required=1"}},
        {"two demands, pending first in the order",
         {{Caps::L3, "/dev/hqt/mfrl0"}, {Caps::L3, "/dev/hqt/b"}, {Caps::L3, "/dev/hqt/mfrl2"}}, {1}, {1, 0, 2},
         {0, 2}, "MFRL register requires SLR for 2 device(s)",
         {"Pending NIC_FW", "MFRL pci_rescan_required=1", "MFRL pci_rescan_required=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owned.clear();
        for (const auto& [caps, hqt] : c.dpus) add(caps, hqt);
        std::vector<DeviceComparisonResult> results;
        for (int i : c.with_pending) results.push_back(pending(owned[i].get(), {"nic"}));
        const auto analysis = analyze_reset_requirements(results, all());
        ASSERT_TRUE(analysis.has_value());
        const PoolResetStrategy& s = analysis->strategy;
        EXPECT_EQ(s.method, ResetMethod::SYSTEM_LEVEL_RESET);
        EXPECT_EQ(s.level, "4");
        EXPECT_EQ(s.command, SYSTEM_LEVEL_RESET_COMMAND);
        EXPECT_EQ(s.reason, c.expected_reason);
        std::vector<std::string> all_addresses, affected;
        DeviceReasons reasons;
        // One index walks both lists, so expected_device_reasons must be as long as expected_all.
        for (std::size_t k = 0; k < c.expected_all.size(); ++k) {
            all_addresses.push_back(address(c.expected_all[k]));
            reasons.emplace_back(address(c.expected_all[k]), c.expected_device_reasons[k]);
        }
        for (int i : c.expected_affected) affected.push_back(address(i));
        EXPECT_EQ(s.all_devices, all_addresses);
        EXPECT_EQ(s.affected_devices, affected);
        EXPECT_EQ(analysis->device_reasons, reasons);
    }
}

TEST_F(ResetAnalysisTest, PendingOnlyPoolTakesTheCapabilityStrategy) {
    CVDevice* a = add(Caps::L3, "/dev/hqt/a");
    CVDevice* b = add(Caps::BOTH, "/dev/hqt/b");
    // The results name b before a, while all() gives a before b, so the outcome shows which of the
    // two orders is used.
    const auto analysis = analyze_reset_requirements({pending(b, {"nic"}), pending(a, {"atf"})}, all());
    ASSERT_TRUE(analysis.has_value());
    // The pool is walked in the order of the results.
    PoolResetStrategy expected = determine_pool_reset_strategy({b, a});
    // Comparing whole strategies also checks that nothing is added on top of the capability choice
    // when no register demands a rescan.
    EXPECT_EQ(analysis->strategy, expected);
    EXPECT_EQ(analysis->strategy.method, ResetMethod::CORVANE_REBOOT);
    EXPECT_EQ(analysis->strategy.affected_devices, std::nullopt);
}

TEST_F(ResetAnalysisTest, ReasonNamesPendingComponentsInRecordOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> pending_components;
        std::vector<std::string> without_pending;
        std::string reason;
    };
    // Of the keys used here only "nic" gets a name of its own, NIC_FW. The others appear in upper
    // case, including "xyz", which is not a known component.
    const Case cases[] = {
        {"atf and nic", {"atf", "nic"}, {}, "Pending ATF, NIC_FW"},
        {"record order, never sorted", {"nic", "atf"}, {}, "Pending NIC_FW, ATF"},
        {"unknown key in upper case", {"bmc", "xyz"}, {}, "Pending BMC, XYZ"},
        {"records without a pending version are not named", {"cec"}, {"uefi"}, "Pending CEC"},
        {"flag without any pending record", {}, {"uefi"}, "Unknown requirement"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owned.clear();
        // There is no hqt node, so no register text can be added and the reason comes from the
        // records alone.
        CVDevice* d = add(Caps::L3);
        const auto analysis = analyze_reset_requirements({pending(d, c.pending_components, c.without_pending)}, all());
        ASSERT_TRUE(analysis.has_value());
        EXPECT_EQ(analysis->device_reasons, (DeviceReasons{{address(0), c.reason}}));
    }
}

TEST_F(ResetAnalysisTest, DpuWithPendingAndRegisterDemandIsListedOnce) {
    CVDevice* d = add(Caps::L3, "/dev/hqt/mfrl0");
    // Two results name the same DPU. The first one supplies the reason, so UEFI appears and ATF
    // does not, and the register demand is joined to it with "and" instead of making a second
    // entry.
    const auto analysis = analyze_reset_requirements({pending(d, {"uefi"}), pending(d, {"atf"})}, all());
    ASSERT_TRUE(analysis.has_value());
    EXPECT_EQ(analysis->strategy.all_devices, (std::vector<std::string>{address(0)}));
    EXPECT_EQ(analysis->device_reasons,
              (DeviceReasons{{address(0), "Pending UEFI and MFRL pci_rescan_required=1"}}));
}

// --- recommendation report ----------------------------------------------------

const std::string RULE80(80, '=');
// The parentheses matter: with braces the string would hold the two characters 60 and '-', that is
// "<-", and not a rule of 60 dashes.
const std::string RULE60(60, '-');

// Builds the start that all three kinds of report share, up to the blank line before the section
// for the chosen method. Each reason is passed complete, as the address, a colon and the text.
std::string head(const std::vector<std::string>& reasons) {
    std::string text = "FIRMWARE ACTIVATION REQUIRED\n" + RULE80 +
                       "\n[!]  Some devices require reset for firmware activation.\n\nDEVICES REQUIRING RESET:\n";
    for (const auto& r : reasons) text += "   - " + r + "\n";
    return text + "\n";
}

TEST_F(ResetAnalysisTest, ReportForLevel3PoolPrintsOneCommandPerDpu) {
    CVDevice* a = add(Caps::L3, "/dev/hqt/a");
    CVDevice* b = add(Caps::BOTH, "/dev/hqt/b");
    // A result whose DPU is not among cv_devices: its command names the PCI address.
    auto stray = std::make_unique<CVDevice>("0000:0a:00.0", DeviceType::CV3);
    // Needed to keep the pool at level 3, since a covered DPU without capabilities would turn the
    // whole report into a power cycle.
    stray->reset_manager.reset_capabilities = make_caps(Caps::L3);
    // The stray DPU is covered through its result alone, so the report counts 3 devices although
    // all() holds only two.
    display_reset_recommendations({pending(a, {"nic"}), pending(b, {"atf", "uefi"}), pending(stray.get(), {"bmc"})},
                                  all());
    EXPECT_EQ(tools.printed(),
              head({"0000:03:00.0: Pending NIC_FW", "0000:04:00.0: Pending ATF, UEFI", "0000:0a:00.0: Pending BMC"}) +
                  "[L3] CORVANE SYSTEM REBOOT (Level 3 - No Host Reboot)\n" + RULE60 +
                  "\n"
                  "   Reason: All 3 device(s) support Level 3 reset\n"
                  "   Impact: Device-level reset, no host downtime\n"
                  "\n"
                  "   COMMANDS (execute for each device):\n"
                  "      kvtfwreset -d /dev/hqt/a -y -l 3 --sync 1 r\n"
                  "      kvtfwreset -d /dev/hqt/b -y -l 3 --sync 1 r\n"
                  "      kvtfwreset -d 0000:0a:00.0 -y -l 3 --sync 1 r\n"
                  "\n"
                  "SUMMARY: Using CORVANE_REBOOT (Level 3) for ALL 3 device(s)\n" +
                  RULE80 + "\n");
    // Besides printing, the report stores its analysis, with one reason for each covered DPU
    // including the stray one.
    const auto stored = get_reset_analysis();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->strategy.method, ResetMethod::CORVANE_REBOOT);
    EXPECT_EQ(stored->device_reasons.size(), 3u);
}

TEST_F(ResetAnalysisTest, ReportForSystemLevelResetNamesTheFirstCoveredDpuOfTheList) {
    CVDevice* a = add(Caps::L3, "/dev/hqt/a");
    CVDevice* b = add(Caps::L4, "/dev/hqt/b");
    CVDevice* c = add(Caps::L3, "/dev/hqt/c");
    // The results come as c, b, a, and the list of devices follows that order. The command goes by
    // all() instead and so names a, even though b is the one that lacks level 3. A single command
    // is printed because it affects all Corvane devices.
    display_reset_recommendations({pending(c, {"nic"}), pending(b, {"nic"}), pending(a, {"nic"})}, all());
    EXPECT_EQ(tools.printed(),
              head({"0000:05:00.0: Pending NIC_FW", "0000:04:00.0: Pending NIC_FW", "0000:03:00.0: Pending NIC_FW"}) +
                  "\U0001F7E1 SYSTEM LEVEL RESET (Level 4 - Host Reboot Required)\n" + RULE60 +
                  "\n"
                  "   Reason: 1 device(s) don't support Level 3, but all support Level 4\n"
                  "   Impact: Host reboot affects ALL devices\n"
                  "\n"
                  "   Devices that don't support Level 3:\n"
                  "   - 0000:04:00.0 (Level 4 only)\n"
                  "\n"
                  "   \U0001F4CB STEPS:\n"
                  "      1. Execute the kvtfwreset command:\n"
                  "         kvtfwreset -d /dev/hqt/a -l 1 -t 4 r\n"
                  "      2. Perform a warm reboot of the host:\n"
                  "         reboot\n"
                  "   Note: Step 1 affects ALL Corvane devices, Step 2 completes the reset process\n"
                  "\n"
                  "SUMMARY: Using SYSTEM_LEVEL_RESET (Level 4) for ALL 3 device(s)\n" +
                  RULE80 + "\n");
}

TEST_F(ResetAnalysisTest, ReportForRegisterDemandCountsAllCoveredDpusInTheSummary) {
    add(Caps::NONE);  // no hqt node: not read, not covered
    CVDevice* b = add(Caps::L3, "/dev/hqt/b");
    // The node name makes the fake register demand a rescan, so this DPU is covered without any
    // comparison result. Its unread capabilities would otherwise call for a power cycle, but the
    // register demand comes first.
    add(Caps::NONE, "/dev/hqt/mfrl2");
    // Two DPUs are covered, b by its pending version and the last one by its register. The summary
    // therefore says 2, while the reason counts only the 1 demanding register. The command names
    // b, because the DPU ahead of it in all() is not covered.
    display_reset_recommendations({pending(b, {"nic"})}, all());
    EXPECT_EQ(tools.printed(),
              head({"0000:04:00.0: Pending NIC_FW", "0000:05:00.0: MFRL pci_rescan_required=1"}) +
                  "\U0001F7E1 SYSTEM LEVEL RESET (Level 4 - Host Reboot Required)\n" + RULE60 +
                  "\n"
                  "   Reason: MFRL register requires SLR for 1 device(s)\n"
                  "   Impact: Host reboot affects ALL devices\n"
                  "\n"
                  "   Devices that don't support Level 3:\n"
                  "   - 0000:05:00.0 (Level 4 only)\n"
                  "\n"
                  "   \U0001F4CB STEPS:\n"
                  "      1. Execute the kvtfwreset command:\n"
                  "         kvtfwreset -d /dev/hqt/b -l 1 -t 4 r\n"
                  "      2. Perform a warm reboot of the host:\n"
                  "         reboot\n"
                  "   Note: Step 1 affects ALL Corvane devices, Step 2 completes the reset process\n"
                  "\n"
                  "SUMMARY: Using SYSTEM_LEVEL_RESET (Level 4) for ALL 2 device(s)\n" +
                  RULE80 + "\n");
}

TEST_F(ResetAnalysisTest, ReportForPowerCyclePrintsManualStepsAndNoCommand) {
    CVDevice* a = add(Caps::L3);
    // Without capabilities this DPU supports neither level, which forces the power cycle on the
    // pool. Only its address appears under the devices requiring it, while the summary counts
    // both.
    CVDevice* b = add(Caps::NONE);
    display_reset_recommendations({pending(a, {"nic"}), pending(b, {"cec"})}, all());
    // The level of this strategy is the text "manual", and the summary prints it as it stands,
    // hence "Level manual".
    EXPECT_EQ(tools.printed(),
              head({"0000:03:00.0: Pending NIC_FW", "0000:04:00.0: Pending CEC"}) +
                  "[PC] FULL POWER CYCLE REQUIRED\n" + RULE60 +
                  "\n"
                  "   Reason: 1 device(s) require full power cycle\n"
                  "   Impact: Full host shutdown and manual power cycle\n"
                  "\n"
                  "   Devices requiring power cycle:\n"
                  "   - 0000:04:00.0\n"
                  "\n"
                  "   STEPS:\n"
                  "      1. Save ALL work and notify users\n"
                  "      2. Manually power cycle the host\n"
                  "      3. Power on and verify firmware activation\n"
                  "\n"
                  "SUMMARY: Using POWER_CYCLE (Level manual) for ALL 2 device(s)\n" +
                  RULE80 + "\n");
    // Neither DPU has an hqt node, so there is no register to read, and the steps of the report
    // are text for the operator.
    EXPECT_EQ(tools.calls(), std::vector<std::string>{});
}

TEST_F(ResetAnalysisTest, ReportWithNothingToResetPrintsNothingAndClearsTheStore) {
    add(Caps::L3, "/dev/hqt/a");
    // Puts an older analysis into the store. Without it the check after the report would pass even
    // if the report never cleared anything.
    store_reset_analysis(determine_pool_reset_strategy(all()), DeviceReasons{{address(0), "old"}});
    ASSERT_TRUE(get_reset_analysis().has_value());
    // There are no results and the register of the only DPU reports 0, so the analysis has no
    // value and the report ends without output.
    display_reset_recommendations({}, all());
    EXPECT_EQ(tools.printed(), "");
    EXPECT_EQ(get_reset_analysis(), std::nullopt);
    EXPECT_EQ(tools.calls().size(), 1u);  // the MFRL read, and no command of the report's own
}

}  // namespace
