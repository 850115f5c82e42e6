/*
 * Pins how running, target and pending versions become component states, device flags, an exit
 * code and a grouped summary. The table at the top calls the decision function directly; later
 * tests build devices with make_device, run analyze_device_versions on them, and one feeds those
 * results to the summary. TARGETS and CV3_TARGET_VERSIONS agree with each other, so many tests
 * start from a fully matching device and change a version or two to provoke the state they want. A
 * result holds a plain pointer to its device, so the device has to outlive it.
 */
#include "orvo_installer/utils/device/comparison_analysis.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dev = orvo_installer::utils::device;
using dev::AnalyzeOptions;
using dev::ComponentState;
using dev::CVDevice;
using dev::DeviceComparisonResult;
using dev::DeviceType;
using dev::FirmwareComponent;
using dev::FirmwareState;
using orvo_installer::utils::firmware::TargetVersions;

namespace {

// An absent version. The table treats it as a separate input from an empty string and from the
// text "N/A".
const std::optional<std::string> NONE = std::nullopt;

// --- the component-state decision --------------------------------------------

struct StateCase {
    const char* name;
    std::optional<std::string> running;
    std::optional<std::string> target;
    std::optional<std::string> pending;
    // The two expectations differ only in rows where the pending version decides: PENDING_MATCH
    // without runtime mode, MATCH with it.
    ComponentState without_runtime;
    ComponentState with_runtime;
};

// GoogleTest finds this by argument lookup and prints the case name on failure instead of the raw
// bytes of the struct.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

const ComponentState MATCH = ComponentState::MATCH;
const ComponentState PENDING = ComponentState::PENDING_MATCH;
const ComponentState MISMATCH = ComponentState::MISMATCH;
const ComponentState UNAVAILABLE = ComponentState::UNAVAILABLE;

// The rules apply in order: an unusable running or target text gives UNAVAILABLE, then running is
// compared with target, then pending with target, and what is left is MISMATCH. Usability has to
// come before containment, because an empty string is contained in every string and "ERROR 4.9.2"
// contains "4.9.2". The "N/A" test is case-sensitive, so "n/a" is compared as a version and
// mismatches, while "error" and "failed" are found in either case.
const std::vector<StateCase> STATE_CASES = {
    {"equal_versions_match", "4.9.2", "4.9.2", NONE, MATCH, MATCH},
    {"running_with_build_suffix_contains_target", "4.9.0-13", "4.9.0", NONE, MATCH, MATCH},
    {"shorter_running_contained_in_target", "4.9", "4.9.0", NONE, MATCH, MATCH},
    // The loose match is kept on purpose: containment either way is a match.
    {"containment_trap_24_1_in_24_10", "24.1", "24.10", NONE, MATCH, MATCH},
    {"containment_trap_inside_other_number", "1.2", "11.2.3", NONE, MATCH, MATCH},
    {"different_versions_mismatch", "4.9.1", "4.9.2", NONE, MISMATCH, MISMATCH},
    {"running_na_is_unavailable", "N/A", "4.9.2", NONE, UNAVAILABLE, UNAVAILABLE},
    {"running_empty_is_unavailable_not_a_universal_match", "", "4.9.2", NONE, UNAVAILABLE, UNAVAILABLE},
    {"running_absent_is_unavailable", NONE, "4.9.2", NONE, UNAVAILABLE, UNAVAILABLE},
    {"running_not_supported_is_unavailable", "Not Supported", "4.9.2", NONE, UNAVAILABLE, UNAVAILABLE},
    {"lower_case_na_is_a_version_text", "n/a", "4.9.2", NONE, MISMATCH, MISMATCH},
    {"running_error_text_any_case", "Query Error: timeout", "4.9.2", NONE, UNAVAILABLE, UNAVAILABLE},
    {"running_failed_text_any_case", "read failed", "4.9.2", NONE, UNAVAILABLE, UNAVAILABLE},
    {"error_text_beats_containment", "ERROR 4.9.2", "4.9.2", NONE, UNAVAILABLE, UNAVAILABLE},
    {"target_na_is_unavailable", "4.9.2", "N/A", NONE, UNAVAILABLE, UNAVAILABLE},
    {"target_na_against_na_is_unavailable", "N/A", "N/A", NONE, UNAVAILABLE, UNAVAILABLE},
    {"target_empty_is_unavailable_not_a_universal_match", "4.9.2", "", NONE, UNAVAILABLE, UNAVAILABLE},
    {"target_not_supported_is_unavailable", "4.9.2", "Not Supported", NONE, UNAVAILABLE, UNAVAILABLE},
    {"target_absent_is_unavailable", "4.9.2", NONE, NONE, UNAVAILABLE, UNAVAILABLE},
    {"pending_match_needs_activation", "4.9.1", "4.9.2", "4.9.2", PENDING, MATCH},
    {"pending_match_by_containment", "4.9.1", "4.9.2", "4.9.2-3", PENDING, MATCH},
    {"pending_without_match_is_mismatch", "4.9.1", "4.9.2", "4.9.3", MISMATCH, MISMATCH},
    {"empty_pending_is_no_pending", "4.9.1", "4.9.2", "", MISMATCH, MISMATCH},
    {"running_match_wins_over_pending", "4.9.2", "4.9.2", "5.0.0", MATCH, MATCH},
    {"unavailable_running_wins_over_matching_pending", "N/A", "4.9.2", "4.9.2", UNAVAILABLE, UNAVAILABLE},
};

class ComponentStateDecision : public ::testing::TestWithParam<StateCase> {};

TEST_P(ComponentStateDecision, FollowsRulesInOrder) {
    const StateCase& c = GetParam();
    // Each row is run in both modes, so a change to runtime handling cannot shift the other states
    // unnoticed.
    EXPECT_EQ(dev::_determine_component_state(c.running, c.target, c.pending, false), c.without_runtime);
    EXPECT_EQ(dev::_determine_component_state(c.running, c.target, c.pending, true), c.with_runtime);
}

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ComponentStateDecision, ::testing::ValuesIn(STATE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// --- device analysis -----------------------------------------------------------

const TargetVersions TARGETS = {
    {"CV3_NIC_FW", "32.41.1000"}, {"CV3_BMC_FW", "CV-24.10-5"}, {"CV3_CEC_FW", "4.5.6_n02"},
    {"CV2_NIC_FW", "24.41.1000"}, {"SHARED_UEFI", "4.9.2-14-g7af1e0c"}, {"SHARED_ATF", "4.9.2-14-g7af1e0c"},
};

using Versions = std::map<FirmwareComponent, std::string>;

// Mirrors the CV3 and SHARED entries of TARGETS; ATF and UEFI each have their own shared entry.
// Change both tables together, or the tests that start from a full match fail.
const Versions CV3_TARGET_VERSIONS = {
    {FirmwareComponent::ATF, "4.9.2-14-g7af1e0c"}, {FirmwareComponent::UEFI, "4.9.2-14-g7af1e0c"},
    {FirmwareComponent::NIC, "32.41.1000"},         {FirmwareComponent::BMC, "CV-24.10-5"},
    {FirmwareComponent::CEC, "4.5.6_n02"},
};

// Versions go into the pre-installation slots unless other states are passed. A component left out
// of the map gets no version at all, which is how tests produce an unavailable one. Each device
// made here has the same address, PSID and serial number, so these cannot tell two of them apart.
std::unique_ptr<CVDevice> make_device(DeviceType type, const Versions& running, const Versions& pending = {},
                                      FirmwareState running_state = FirmwareState::PRE_RUNNING,
                                      FirmwareState pending_state = FirmwareState::PRE_PENDING) {
    auto d = std::make_unique<CVDevice>("0000:03:00.0", type);
    d->set_psid("CVE0000000042");
    d->set_serial_number("MT2301X00001");
    for (const auto& [c, v] : running) d->firmware.set_version(c, running_state, v);
    for (const auto& [c, v] : pending) d->firmware.set_version(c, pending_state, v);
    return d;
}

// The base is taken by value, so the shared table stays unchanged and calls can be nested to alter
// several components.
Versions with(Versions base, FirmwareComponent c, const std::string& v) {
    base[c] = v;
    return base;
}

// Keeps the order of the result, so a test can compare the states by position: atf, uefi, nic,
// bmc, cec for a CV3 device.
std::vector<ComponentState> states_of(const DeviceComparisonResult& r) {
    std::vector<ComponentState> s;
    for (const auto& [_, rec] : r.components) s.push_back(rec.state);
    return s;
}

TEST(AnalyzeDeviceVersions, FullyMatchingGeneration3DeviceIsAllMatch) {
    auto d = make_device(DeviceType::CV3, CV3_TARGET_VERSIONS);
    DeviceComparisonResult r = dev::analyze_device_versions(d.get(), TARGETS, {.compare_mode = true});
    ASSERT_EQ(r.components.size(), 5u);
    std::vector<std::string> keys;
    for (const auto& [k, rec] : r.components) {
        keys.push_back(k);
        // The name is stored twice, as the key and inside the record, and the two have to agree.
        EXPECT_EQ(rec.component, k);
        EXPECT_EQ(rec.state, MATCH);
        EXPECT_EQ(rec.pending, NONE);
        EXPECT_EQ(rec.fetch_error, NONE);
    }
    // This is not alphabetical order, which would put bmc and cec before nic and uefi. Consumers
    // see the components in this fixed sequence.
    EXPECT_EQ(keys, (std::vector<std::string>{"atf", "uefi", "nic", "bmc", "cec"}));
    EXPECT_TRUE(r.all_match);
    EXPECT_FALSE(r.pending_ready || r.has_mismatch || r.has_unavailable || r.has_pending);
    EXPECT_EQ(r.device, d.get());
}

TEST(AnalyzeDeviceVersions, MatchingPendingNeedsActivationUnlessRuntimeMode) {
    // Running 32.40.1000 and target 32.41.1000 do not contain each other, so the pending
    // 32.41.1000 decides the state.
    auto d = make_device(DeviceType::CV3, with(CV3_TARGET_VERSIONS, FirmwareComponent::NIC, "32.40.1000"),
                         {{FirmwareComponent::NIC, "32.41.1000"}});
    DeviceComparisonResult r = dev::analyze_device_versions(d.get(), TARGETS);
    EXPECT_EQ(r.component("nic")->state, PENDING);
    EXPECT_EQ(r.component("nic")->pending, "32.41.1000");
    EXPECT_TRUE(r.pending_ready);
    EXPECT_TRUE(r.has_pending);
    EXPECT_FALSE(r.all_match);
    EXPECT_EQ(r.get_pending_match_components(), std::vector<std::string>{"nic"});

    DeviceComparisonResult rt = dev::analyze_device_versions(d.get(), TARGETS, {.runtime_mode = true});
    EXPECT_EQ(rt.component("nic")->state, MATCH);
    EXPECT_TRUE(rt.all_match);
    EXPECT_FALSE(rt.pending_ready);
    // has_pending only records that a differing pending version exists, so it stays set in runtime
    // mode. pending_ready is cleared because no component is in the PENDING_MATCH state any more.
    EXPECT_TRUE(rt.has_pending);
}

TEST(AnalyzeDeviceVersions, PendingEqualToRunningOrUnavailableTextIsNoPending) {
    // The first value equals the running version, so nothing would change on activation. The other
    // two are placeholder texts. In each case the record drops the pending value instead of
    // keeping it as text.
    for (const std::string pending : {"32.41.1000", "N/A", "Not Supported"}) {
        auto d = make_device(DeviceType::CV3, CV3_TARGET_VERSIONS, {{FirmwareComponent::NIC, pending}});
        DeviceComparisonResult r = dev::analyze_device_versions(d.get(), TARGETS);
        EXPECT_EQ(r.component("nic")->pending, NONE) << pending;
        EXPECT_FALSE(r.has_pending) << pending;
        EXPECT_TRUE(r.all_match) << pending;
    }
}

TEST(AnalyzeDeviceVersions, MissingRunningWithMatchingPendingIsUnavailableAndPending) {
    Versions running = CV3_TARGET_VERSIONS;
    // A matching pending version does not make up for a missing running one. The component is
    // UNAVAILABLE, which keeps pending_ready false, yet the pending version is still noted in
    // has_pending.
    running.erase(FirmwareComponent::NIC);
    auto d = make_device(DeviceType::CV3, running, {{FirmwareComponent::NIC, "32.41.1000"}});
    DeviceComparisonResult r = dev::analyze_device_versions(d.get(), TARGETS);
    const auto* nic = r.component("nic");
    EXPECT_EQ(nic->state, UNAVAILABLE);
    EXPECT_EQ(nic->running, "N/A");
    EXPECT_EQ(nic->fetch_error, "Failed to fetch version");
    EXPECT_TRUE(r.has_unavailable);
    EXPECT_TRUE(r.has_pending);
    EXPECT_FALSE(r.all_match || r.pending_ready);
}

TEST(AnalyzeDeviceVersions, TargetKeyMissingMakesThatComponentUnavailable) {
    // Works on a copy. Only the component whose key is gone loses its target; the other four are
    // still compared.
    TargetVersions targets = TARGETS;
    targets.erase("CV3_BMC_FW");
    auto d = make_device(DeviceType::CV3, CV3_TARGET_VERSIONS);
    DeviceComparisonResult r = dev::analyze_device_versions(d.get(), targets);
    EXPECT_EQ(r.component("bmc")->target, "N/A");
    EXPECT_EQ(states_of(r), (std::vector<ComponentState>{MATCH, MATCH, MATCH, UNAVAILABLE, MATCH}));

    // Without targets the result still has a record for each of the five components instead of an
    // empty list.
    DeviceComparisonResult empty = dev::analyze_device_versions(d.get(), TargetVersions{});
    EXPECT_EQ(states_of(empty), std::vector<ComponentState>(5, UNAVAILABLE));
}

TEST(AnalyzeDeviceVersions, Generation2ComparesAtfUefiNicOnlyAgainstItsOwnKey) {
    // TARGETS holds NIC versions for both generations, 32.41.1000 and 24.41.1000, so a match here
    // shows that the key was picked by device type.
    auto d = make_device(DeviceType::CV2, {{FirmwareComponent::ATF, "4.9.2-14-g7af1e0c"},
                                           {FirmwareComponent::UEFI, "4.9.2-14-g7af1e0c"},
                                           {FirmwareComponent::NIC, "24.41.1000"}});
    DeviceComparisonResult r = dev::analyze_device_versions(d.get(), TARGETS);
    ASSERT_EQ(r.components.size(), 3u);
    EXPECT_EQ(r.component("nic")->target, "24.41.1000");
    // A component that is not compared has no record: the lookup gives null, and its absence does
    // not count against all_match.
    EXPECT_EQ(r.component("bmc"), nullptr);
    EXPECT_TRUE(r.all_match);
}

TEST(AnalyzeDeviceVersions, InstallModeReadsPostInstallationStates) {
    // Versions are stored in the post-installation slots only, so the pre slots are empty.
    auto d = make_device(DeviceType::CV3, CV3_TARGET_VERSIONS, {}, FirmwareState::POST_RUNNING,
                         FirmwareState::POST_PENDING);
    EXPECT_TRUE(dev::analyze_device_versions(d.get(), TARGETS, {.install_mode = true}).all_match);
    // Reading the same device in compare mode finds nothing, which shows that the modes do not
    // fall back on each other's slots.
    DeviceComparisonResult pre = dev::analyze_device_versions(d.get(), TARGETS, {.compare_mode = true});
    EXPECT_EQ(states_of(pre), std::vector<ComponentState>(5, UNAVAILABLE));
}

TEST(AnalyzeDeviceVersions, ComponentListsKeepComponentOrder) {
    // The wrong versions must not be contained in their targets. "1.0" does not occur in
    // "32.41.1000", but "1.1" does and would count as a match.
    Versions running = with(with(CV3_TARGET_VERSIONS, FirmwareComponent::NIC, "1.0"), FirmwareComponent::BMC, "x");
    running.erase(FirmwareComponent::CEC);
    // The UEFI running version already matches, so this pending text only sets has_pending and
    // uefi stays in the matching list.
    auto d = make_device(DeviceType::CV3, running, {{FirmwareComponent::UEFI, "new"}});
    DeviceComparisonResult r = dev::analyze_device_versions(d.get(), TARGETS);
    EXPECT_EQ(r.get_mismatched_components(), (std::vector<std::string>{"nic", "bmc"}));
    EXPECT_EQ(r.get_matching_components(), (std::vector<std::string>{"atf", "uefi"}));
    EXPECT_EQ(r.get_unavailable_components(), std::vector<std::string>{"cec"});
    EXPECT_TRUE(r.get_pending_match_components().empty());
    EXPECT_TRUE(r.has_mismatch && r.has_unavailable && r.has_pending);
}

// --- exit code -----------------------------------------------------------------------

DeviceComparisonResult flags(bool mismatch, bool unavailable, bool pending_ready = false) {
    // Device and components stay unset, as the exit code cases work on the flags alone. all_match
    // is derived from the arguments, so a case cannot contradict itself.
    DeviceComparisonResult r;
    r.has_mismatch = mismatch;
    r.has_unavailable = unavailable;
    r.pending_ready = pending_ready;
    r.all_match = !mismatch && !unavailable && !pending_ready;
    return r;
}

TEST(DetermineExitCode, FirstApplyingRuleGivesStatus) {
    CVDevice failed("0000:04:00.0", DeviceType::CV3);
    // Points to the local device above, which outlives the cases that copy this list.
    const std::vector<CVDevice*> one_failed{&failed};
    struct Case {
        const char* name;
        std::vector<DeviceComparisonResult> results;
        std::optional<std::vector<CVDevice*>> failed;
        int expected;
    };
    // A failed installation gives 1 even when the versions match or there are no results. After
    // that a mismatch gives 1 and an unavailable component 2. In the outranking case the
    // unavailable device comes first and the status is still 1, so a mismatch anywhere in the list
    // has to be looked for before 2 is returned. A pending match alone counts as success.
    const std::vector<Case> cases = {
        {"no_results", {}, std::nullopt, 0},
        {"no_results_but_failed_install", {}, one_failed, 1},
        {"empty_failed_list_counts_as_none", {flags(false, false)}, std::vector<CVDevice*>{}, 0},
        {"all_match_with_failed_install", {flags(false, false)}, one_failed, 1},
        {"mismatch_outranks_unavailable", {flags(false, true), flags(true, false)}, std::nullopt, 1},
        {"unavailable_only", {flags(false, false), flags(false, true)}, std::nullopt, 2},
        {"pending_ready_is_success", {flags(false, false, true), flags(false, false)}, std::nullopt, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(dev::determine_exit_code(c.results, c.failed), c.expected) << c.name;
}

// --- summary ---------------------------------------------------------------------------

TEST(BuildComparisonSummary, SortsEachResultIntoExactlyOneBucket) {
    auto matching = make_device(DeviceType::CV3, CV3_TARGET_VERSIONS);
    auto pending = make_device(DeviceType::CV3, with(CV3_TARGET_VERSIONS, FirmwareComponent::BMC, "CV-24.04-1"),
                               {{FirmwareComponent::BMC, "CV-24.10-5"}});
    auto mismatched = make_device(DeviceType::CV3, with(CV3_TARGET_VERSIONS, FirmwareComponent::NIC, "32.39.1000"));
    Versions partial = CV3_TARGET_VERSIONS;
    partial.erase(FirmwareComponent::CEC);
    auto unavailable = make_device(DeviceType::CV3, partial);
    // Lacks the CEC version and has a wrong NIC version, so one device is both unavailable and
    // mismatched. That combination is what the mixed bucket is for.
    auto mixed = make_device(DeviceType::CV3, with(partial, FirmwareComponent::NIC, "32.39.1000"));
    auto bare = std::make_unique<CVDevice>("0000:09:00.0", DeviceType::CV3);

    // A result with a device but no component records. It lands among the unavailable devices,
    // which is why that count is 2.
    DeviceComparisonResult no_components;
    no_components.device = bare.get();

    std::vector<DeviceComparisonResult> results;
    for (CVDevice* d : {matching.get(), pending.get(), mismatched.get(), unavailable.get(), mixed.get()})
        results.push_back(dev::analyze_device_versions(d, TARGETS));
    results.push_back(no_components);

    dev::ComparisonSummary s = dev::build_comparison_summary(results);
    // The buckets add up to the total, 1 + 1 + 1 + 2 + 1 = 6, so no result is dropped or counted
    // twice.
    EXPECT_EQ(s.statistics.total, 6);
    EXPECT_EQ(s.statistics.matching, 1);
    EXPECT_EQ(s.statistics.pending_activation, 1);
    EXPECT_EQ(s.statistics.mismatched, 1);
    EXPECT_EQ(s.statistics.unavailable, 2);
    EXPECT_EQ(s.statistics.mixed, 1);

    const auto& m = s.matching_devices.at(0);
    EXPECT_EQ(m.pci_address, "0000:03:00.0");
    EXPECT_EQ(m.psid, "CVE0000000042");
    EXPECT_EQ(m.serial, "MT2301X00001");
    EXPECT_EQ(m.device_type, "CV3");
    // These fields are optional and stay unset for a matching device; they are not empty lists.
    EXPECT_FALSE(m.pending_components || m.mismatched_components || m.unavailable_components ||
                 m.failed_components || m.component_details);

    const auto& p = s.pending_activation_devices.at(0);
    EXPECT_EQ(p.pending_components, std::vector<std::string>{"bmc"});
    // Fatal checks, because the lines below dereference the optional and index into the list.
    ASSERT_TRUE(p.component_details);
    // Details cover only the component that put the device in this bucket, not the four that
    // match.
    ASSERT_EQ(p.component_details->size(), 1u);
    EXPECT_EQ(p.component_details->at(0).first, "bmc");
    EXPECT_EQ(p.component_details->at(0).second.target, "CV-24.10-5");
    EXPECT_EQ(p.component_details->at(0).second.running, "CV-24.04-1");
    EXPECT_EQ(p.component_details->at(0).second.pending, "CV-24.10-5");
    EXPECT_FALSE(p.component_details->at(0).second.failed);

    const auto& mm = s.mismatched_devices.at(0);
    EXPECT_EQ(mm.mismatched_components, std::vector<std::string>{"nic"});
    EXPECT_FALSE(mm.unavailable_components);
    EXPECT_EQ(mm.component_details->at(0).second.pending, NONE);

    const auto& u = s.unavailable_devices.at(0);
    // In this bucket the names are in failed_components, while a mixed device lists them in
    // unavailable_components.
    EXPECT_EQ(u.failed_components, std::vector<std::string>{"cec"});
    EXPECT_TRUE(u.component_details->at(0).second.failed);
    EXPECT_EQ(u.component_details->at(0).second.error, "Failed to fetch version");
    EXPECT_EQ(u.component_details->at(0).second.running, "N/A");

    const auto& x = s.mixed_devices.at(0);
    EXPECT_EQ(x.mismatched_components, std::vector<std::string>{"nic"});
    EXPECT_EQ(x.unavailable_components, std::vector<std::string>{"cec"});
    // The details of a mixed device describe the mismatched nic only; cec is listed by name
    // without a details entry.
    ASSERT_EQ(x.component_details->size(), 1u);
    EXPECT_EQ(x.component_details->at(0).first, "nic");

    // Second in its bucket because results keep their input order. PSID and serial were never set
    // on this device and read "N/A", and with no records there is no component to name as failed.
    const auto& none = s.unavailable_devices.at(1);
    EXPECT_EQ(none.pci_address, "0000:09:00.0");
    EXPECT_EQ(none.psid, "N/A");
    EXPECT_EQ(none.serial, "N/A");
    EXPECT_FALSE(none.failed_components || none.component_details);
}

TEST(BuildComparisonSummary, EmptyResultListGivesZeroCounts) {
    dev::ComparisonSummary s = dev::build_comparison_summary({});
    EXPECT_EQ(s.statistics.total + s.statistics.matching + s.statistics.pending_activation + s.statistics.mismatched +
                  s.statistics.unavailable + s.statistics.mixed,
              0);
    EXPECT_TRUE(s.matching_devices.empty() && s.pending_activation_devices.empty() && s.mismatched_devices.empty() &&
                s.unavailable_devices.empty() && s.mixed_devices.empty());
}

}  // namespace
