/*
 * Checks the device enumerations, their lookup tables and the text forms that imitate Python's.
 * The tests go from member to text, then from a raw value back to a member, with error texts in
 * the quoting style that is tested separately for py_repr. The last tests cover the tables that
 * link a firmware component and a device type to a target key and to a support flag. The cases
 * share no mutable state, so their order does not matter.
 */
#include "orvo_installer/utils/device/device_types.hpp"

#include <gtest/gtest.h>

#include "orvo_installer/utils/core/pystr.hpp"

#include <unordered_map>

using namespace orvo_installer::utils::device;

// repr shows the stored value as Python would, so text gets quotes ('atf') while an integer stays
// bare (6).
TEST(DeviceTypes, TextFormIsEnumerationAndMemberNameNeverTheValue) {
    EXPECT_EQ(to_string(DeviceType::CV3), "DeviceType.CV3");
    EXPECT_EQ(value(DeviceType::CV3), "cv3");
    EXPECT_EQ(to_string(DeviceMode::DPU), "DeviceMode.DPU");
    EXPECT_EQ(to_string(DeviceState::READY), "DeviceState.READY");
    EXPECT_EQ(to_string(InstallationPhase::CONSOLE_FALLBACK), "InstallationPhase.CONSOLE_FALLBACK");
    EXPECT_EQ(repr(FirmwareComponent::ATF), "<FirmwareComponent.ATF: 'atf'>");
    EXPECT_EQ(repr(DeviceState::FAILED), "<DeviceState.FAILED: 6>");
}

TEST(DeviceTypes, EveryMemberHasItsValueInDeclarationOrder) {
    const std::vector<std::string_view> components = {"atf", "uefi", "nic", "bmc", "cec"};
    ASSERT_EQ(EnumInfo<FirmwareComponent>::members.size(), components.size());
    for (std::size_t i = 0; i < components.size(); ++i) {
        EXPECT_EQ(EnumInfo<FirmwareComponent>::members[i].value, components[i]);
    }
    const std::vector<std::string_view> states = {"pre_running", "pre_pending", "post_running", "post_pending"};
    for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(EnumInfo<FirmwareState>::members[i].value, states[i]);
    // DeviceState counts from 1 in declaration order.
    int expected = 1;
    for (const auto& m : EnumInfo<DeviceState>::members) {
        // The stored value and the underlying integer must both follow the count: the third
        // member, READY, has 3 in both. A member inserted ahead of FAILED would shift the numbers
        // and break the fixed check on 6 below.
        EXPECT_EQ(m.value, expected++) << m.name;
        EXPECT_EQ(static_cast<int>(m.member), m.value);
    }
    EXPECT_EQ(value(DeviceState::UNKNOWN), 1);
    EXPECT_EQ(value(DeviceState::FAILED), 6);
    EXPECT_EQ(value(PrivilegedState::DISABLED), "DISABLED");
    EXPECT_EQ(value(InstallationPhase::UNKNOWN), "unknown");
    EXPECT_EQ(value(DeviceMode::NIC), "NIC");
    EXPECT_EQ(value(FirmwareComponent::NIC), "nic");
}

TEST(DeviceTypes, LookupByValueIsExactAndFailsWithPythonText) {
    // from_value returns a pair of optionals, the member and the error text. Comparing first with
    // a member also proves that it is set, since an empty optional equals no member.
    EXPECT_EQ(from_value<DeviceType>("cv3").first, DeviceType::CV3);
    EXPECT_EQ(from_value<DeviceMode>("NIC").first, DeviceMode::NIC);
    EXPECT_EQ(from_value<DeviceState>(3).first, DeviceState::READY);

    struct Case {
        std::optional<std::string> error;
        std::string expected;
    };
    // Matching is case-sensitive. The rejected value appears as Python's repr would show it: text
    // in single quotes, an integer without them, and it's in double quotes because it holds an
    // apostrophe. DeviceState ends at 6, so 7 is the first value past the range.
    const Case cases[] = {
        {from_value<DeviceType>("CV3").second, "'CV3' is not a valid DeviceType"},
        {from_value<DeviceType>("cv4").second, "'cv4' is not a valid DeviceType"},
        {from_value<DeviceMode>("dpu").second, "'dpu' is not a valid DeviceMode"},
        {from_value<DeviceState>(7).second, "7 is not a valid DeviceState"},
        {from_value<PrivilegedState>("").second, "'' is not a valid PrivilegedState"},
        {from_value<DeviceType>("it's").second, "\"it's\" is not a valid DeviceType"},
    };
    for (const auto& c : cases) {
        // Ends the test here because the next line dereferences the optional, which is undefined
        // when it is empty.
        ASSERT_TRUE(c.error.has_value()) << c.expected;
        EXPECT_EQ(*c.error, c.expected);
    }
    EXPECT_FALSE(from_value<DeviceType>("CV3").first.has_value());
    EXPECT_THROW(from_value_or_throw<DeviceType>("cv4"), ValueError);
}

TEST(DeviceTypes, PyReprEscapesLikePython) {
    EXPECT_EQ(py_repr("a\\b\n"), "'a\\\\b\\n'");
    // With both kinds of quote in the text, the single quote stays the delimiter and only the
    // apostrophe is escaped.
    EXPECT_EQ(py_repr("x'\""), "'x\\'\"'");
    EXPECT_EQ(py_repr("\x01\xC3\xA9"), "'\\x01\xC3\xA9'");
    // Bytes that are no UTF-8 (Python could not hold them) show as bytes.
    EXPECT_EQ(py_repr("a\xE2\x82" "b\xFF\xC0\x80"), R"('a\xe2\x82b\xff\xc0\x80')");
}

// Exactly what str.isprintable() rejects is escaped; the expected texts are
// Python 3.11's repr() of the same strings.
TEST(DeviceTypes, PyReprEscapesEveryNonPrintableCodePoint) {
    // The width of the escape follows the code point: two hex digits below 0x100, four up to
    // 0xFFFF and eight above that, so U+00A0 gives \xa0 and U+E0001 gives \U000e0001. Printable
    // ones stay raw however large they are, as the emoji shows.
    const std::pair<std::u32string, std::string> cases[] = {
        {U"\u200b", R"('\u200b')"},  // Cf
        {U"\u3000", R"('\u3000')"},  // Zs
        {U"\ufeff", R"('\ufeff')"},  // Cf
        {U"\ue000", R"('\ue000')"},  // Co
        {U"\u0378", R"('\u0378')"},  // Cn
        {U"\u00a0x\u00ad", R"('\xa0x\xad')"},
        {U"\x85\x9f\x7f", R"('\x85\x9f\x7f')"},
        {U"\u2028\u2029", R"('\u2028\u2029')"},
        {U"\U0001f600", R"('😀')"},
        {U"\U000e0001", R"('\U000e0001')"},
        {U"\U0010ffff", R"('\U0010ffff')"},
        {U"e\u0301\u00aa\u2160", "'e\u0301\u00aa\u2160'"},  // Mn, Lo, Nl stay raw
        {U"it's\u200b", R"("it's\u200b")"},
        {U"tab\there\r\n", R"('tab\there\r\n')"},
        {U"\\'\"", R"('\\\'"')"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(py_repr(orvo_installer::utils::core::u32_to_utf8(text)), expected) << expected;
    }
}

TEST(DeviceTypes, MapsAreLowerCaseAndMembersSameNamedAreDistinct) {
    EXPECT_EQ(DEVICE_MODE_MAP.at("dpu"), DeviceMode::DPU);
    EXPECT_EQ(DEVICE_MODE_MAP.at("nic"), DeviceMode::NIC);
    // The keys are lower case although the values of DeviceMode are upper case, so the map accepts
    // nic where from_value needs NIC. count is used because at would throw on a missing key.
    EXPECT_EQ(DEVICE_MODE_MAP.count("DPU"), 0u);
    EXPECT_EQ(DEVICE_TYPE_MAP.at("cv2"), DeviceType::CV2);
    EXPECT_EQ(DEVICE_TYPE_MAP.at("cv3"), DeviceType::CV3);
    // Members are usable as map keys; UNKNOWN of two enumerations differ in value.
    std::unordered_map<FirmwareComponent, int> by_component{{FirmwareComponent::NIC, 1}};
    EXPECT_EQ(by_component.count(FirmwareComponent::NIC), 1u);
    EXPECT_EQ(value(InstallationPhase::UNKNOWN), "unknown");
    EXPECT_EQ(value(DeviceState::UNKNOWN), 1);
    EXPECT_NE(to_string(DeviceMode::NIC), to_string(FirmwareComponent::NIC));
}

TEST(DeviceTypes, TargetKeysExistForEveryPairSupportedOrNot) {
    struct Case {
        FirmwareComponent component;
        DeviceType type;
        std::string key;
        bool supported;
    };
    // ATF and UEFI share one key between both device types; the other components carry the type as
    // a prefix. CV2 still has keys for BMC and CEC although they are unsupported, so finding a key
    // does not prove support; is_component_supported answers that.
    const Case cases[] = {
        {FirmwareComponent::ATF, DeviceType::CV2, "SHARED_ATF", true},
        {FirmwareComponent::ATF, DeviceType::CV3, "SHARED_ATF", true},
        {FirmwareComponent::UEFI, DeviceType::CV2, "SHARED_UEFI", true},
        {FirmwareComponent::UEFI, DeviceType::CV3, "SHARED_UEFI", true},
        {FirmwareComponent::NIC, DeviceType::CV2, "CV2_NIC_FW", true},
        {FirmwareComponent::NIC, DeviceType::CV3, "CV3_NIC_FW", true},
        {FirmwareComponent::BMC, DeviceType::CV2, "CV2_BMC_FW", false},
        {FirmwareComponent::BMC, DeviceType::CV3, "CV3_BMC_FW", true},
        {FirmwareComponent::CEC, DeviceType::CV2, "CV2_CEC_FW", false},
        {FirmwareComponent::CEC, DeviceType::CV3, "CV3_CEC_FW", true},
    };
    for (const auto& c : cases) {
        const std::string label = to_string(c.component) + "/" + to_string(c.type);
        EXPECT_EQ(get_target_fw_key(c.component, c.type), c.key) << label;
        EXPECT_EQ(COMPONENT_TARGET_MAPPING.at(c.component).at(c.type), c.key) << label;
        EXPECT_EQ(is_component_supported(c.component, c.type), c.supported) << label;
    }
}

TEST(DeviceTypes, SupportedComponentsKeepTheirOrder) {
    using FC = FirmwareComponent;
    // Vectors compare element by element, so a reordering fails just as a missing component does.
    EXPECT_EQ(SUPPORTED_COMPONENTS.at(DeviceType::CV2), (std::vector<FC>{FC::ATF, FC::UEFI, FC::NIC}));
    EXPECT_EQ(SUPPORTED_COMPONENTS.at(DeviceType::CV3), (std::vector<FC>{FC::ATF, FC::UEFI, FC::NIC, FC::BMC, FC::CEC}));
    // Outer order of the target mapping is the component order.
    std::vector<FC> outer;
    for (const auto& [component, inner] : COMPONENT_TARGET_MAPPING) outer.push_back(component);
    EXPECT_EQ(outer, (std::vector<FC>{FC::ATF, FC::UEFI, FC::NIC, FC::BMC, FC::CEC}));
}
