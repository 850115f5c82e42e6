// Shared vocabulary of the device model: the enumerations that name device
// generations, modes, firmware components, version states, device states, the
// NIC firmware privilege and installation phases, and the constant tables that
// say which components each generation has and under which key the target
// version of each component is found.
//
// Every enumeration is an `enum class` with a constexpr table (`EnumInfo`) of
// member name and value.  The generic helpers below give:
//   to_string(m)        "DeviceType.CV3"            (text form)
//   value(m)            "cv3" (or 3 for DeviceState) (the member's value)
//   member_name(m)      "CV3"
//   repr(m)             "<DeviceType.CV3: 'cv3'>"   (debug form)
//   from_value<E>(v)    {member, nullopt} or {nullopt, "'cv4' is not a valid DeviceType"}
//   try_from_value<E>(v) the member or nullopt
#pragma once

#include <array>
#include <concepts>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvo_installer::utils::device {

// One member of an enumeration: the member, its name and its value.
template <typename E, typename V = std::string_view>
struct EnumMember {
    E member;
    std::string_view name;
    V value;
};

// Specialised for every enumeration: `name` (the enumeration's name) and
// `members` (an array of EnumMember in declaration order).
template <typename E>
struct EnumInfo;

template <typename E>
concept TableEnum = std::is_enum_v<E> && requires {
    { EnumInfo<E>::name } -> std::convertible_to<std::string_view>;
    EnumInfo<E>::members;
};

template <TableEnum E>
using enum_value_t = std::remove_cvref_t<decltype(EnumInfo<E>::members[0].value)>;

// The error of a failed lookup by value (Python's ValueError).
struct ValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Python's repr() of a text: single quotes unless the text holds a single
// quote and no double quote; backslashes and the quote escaped, and every
// character that str.isprintable() rejects written as \xNN, \uNNNN or
// \UNNNNNNNN (\n, \r and \t by name).
std::string py_repr(std::string_view text);

namespace detail {
template <typename V>
std::string value_repr(const V& v) {
    if constexpr (std::is_integral_v<V>) {
        return std::to_string(v);
    } else {
        return py_repr(v);
    }
}
}  // namespace detail

template <TableEnum E>
constexpr const EnumMember<E, enum_value_t<E>>* find_member(E m) {
    for (const auto& entry : EnumInfo<E>::members) {
        if (entry.member == m) return &entry;
    }
    return nullptr;
}

// The member's name ("CV3"); "?" for a value outside the table.
template <TableEnum E>
constexpr std::string_view member_name(E m) {
    const auto* entry = find_member(m);
    return entry ? entry->name : std::string_view{"?"};
}

// The member's value ("cv3", or the number for DeviceState).
template <TableEnum E>
constexpr enum_value_t<E> value(E m) {
    const auto* entry = find_member(m);
    if (!entry) throw std::out_of_range("enumeration member outside its table");
    return entry->value;
}

// Text form: "DeviceType.CV3".
template <TableEnum E>
std::string to_string(E m) {
    return std::string(EnumInfo<E>::name) + "." + std::string(member_name(m));
}

// Debug form: "<FirmwareComponent.ATF: 'atf'>", "<DeviceState.READY: 3>".
template <TableEnum E>
std::string repr(E m) {
    return "<" + to_string(m) + ": " + detail::value_repr(value(m)) + ">";
}

// Lookup by value, exact (case counts).
template <TableEnum E>
std::optional<E> try_from_value(const enum_value_t<E>& v) {
    for (const auto& entry : EnumInfo<E>::members) {
        if (entry.value == v) return entry.member;
    }
    return std::nullopt;
}

// The text of a failed lookup: "'cv4' is not a valid DeviceType".
template <TableEnum E>
std::string invalid_value_message(const enum_value_t<E>& v) {
    return detail::value_repr(v) + " is not a valid " + std::string(EnumInfo<E>::name);
}

// Lookup by value: the member, or the error text of a value no member has.
template <TableEnum E>
std::pair<std::optional<E>, std::optional<std::string>> from_value(const enum_value_t<E>& v) {
    if (auto m = try_from_value<E>(v)) return {m, std::nullopt};
    return {std::nullopt, invalid_value_message<E>(v)};
}

// Lookup by value that throws ValueError with the same text.
template <TableEnum E>
E from_value_or_throw(const enum_value_t<E>& v) {
    if (auto m = try_from_value<E>(v)) return *m;
    throw ValueError(invalid_value_message<E>(v));
}

// ---------------------------------------------------------------------------
// The enumerations.

// Operating mode of a DPU.
enum class DeviceMode { DPU, NIC };
// DPU generation.
enum class DeviceType { CV2, CV3 };
// Firmware component of a DPU.
enum class FirmwareComponent { ATF, UEFI, NIC, BMC, CEC };
// Which version of a component: before/after installation, running/pending.
enum class FirmwareState { PRE_RUNNING, PRE_PENDING, POST_RUNNING, POST_PENDING };
// Operational state of a DPU (values 1..6).
enum class DeviceState { UNKNOWN = 1, INITIALIZING, READY, UPGRADING, UPGRADE_COMPLETED, FAILED };
// NIC firmware privileged state.
enum class PrivilegedState { ENABLED, DISABLED };
// Installation phase identifier for logging and tracking.
enum class InstallationPhase { PRE_INSTALL, POST_INSTALL, CONSOLE_FALLBACK, UNKNOWN };

template <>
struct EnumInfo<DeviceMode> {
    static constexpr std::string_view name = "DeviceMode";
    static constexpr std::array<EnumMember<DeviceMode>, 2> members{{
        {DeviceMode::DPU, "DPU", "DPU"},
        {DeviceMode::NIC, "NIC", "NIC"},
    }};
};

template <>
struct EnumInfo<DeviceType> {
    static constexpr std::string_view name = "DeviceType";
    static constexpr std::array<EnumMember<DeviceType>, 2> members{{
        {DeviceType::CV2, "CV2", "cv2"},
        {DeviceType::CV3, "CV3", "cv3"},
    }};
};

template <>
struct EnumInfo<FirmwareComponent> {
    static constexpr std::string_view name = "FirmwareComponent";
    static constexpr std::array<EnumMember<FirmwareComponent>, 5> members{{
        {FirmwareComponent::ATF, "ATF", "atf"},
        {FirmwareComponent::UEFI, "UEFI", "uefi"},
        {FirmwareComponent::NIC, "NIC", "nic"},
        {FirmwareComponent::BMC, "BMC", "bmc"},
        {FirmwareComponent::CEC, "CEC", "cec"},
    }};
};

template <>
struct EnumInfo<FirmwareState> {
    static constexpr std::string_view name = "FirmwareState";
    static constexpr std::array<EnumMember<FirmwareState>, 4> members{{
        {FirmwareState::PRE_RUNNING, "PRE_RUNNING", "pre_running"},
        {FirmwareState::PRE_PENDING, "PRE_PENDING", "pre_pending"},
        {FirmwareState::POST_RUNNING, "POST_RUNNING", "post_running"},
        {FirmwareState::POST_PENDING, "POST_PENDING", "post_pending"},
    }};
};

template <>
struct EnumInfo<DeviceState> {
    static constexpr std::string_view name = "DeviceState";
    static constexpr std::array<EnumMember<DeviceState, int>, 6> members{{
        {DeviceState::UNKNOWN, "UNKNOWN", 1},
        {DeviceState::INITIALIZING, "INITIALIZING", 2},
        {DeviceState::READY, "READY", 3},
        {DeviceState::UPGRADING, "UPGRADING", 4},
        {DeviceState::UPGRADE_COMPLETED, "UPGRADE_COMPLETED", 5},
        {DeviceState::FAILED, "FAILED", 6},
    }};
};

template <>
struct EnumInfo<PrivilegedState> {
    static constexpr std::string_view name = "PrivilegedState";
    static constexpr std::array<EnumMember<PrivilegedState>, 2> members{{
        {PrivilegedState::ENABLED, "ENABLED", "ENABLED"},
        {PrivilegedState::DISABLED, "DISABLED", "DISABLED"},
    }};
};

template <>
struct EnumInfo<InstallationPhase> {
    static constexpr std::string_view name = "InstallationPhase";
    static constexpr std::array<EnumMember<InstallationPhase>, 4> members{{
        {InstallationPhase::PRE_INSTALL, "PRE_INSTALL", "pre_install"},
        {InstallationPhase::POST_INSTALL, "POST_INSTALL", "post_install"},
        {InstallationPhase::CONSOLE_FALLBACK, "CONSOLE_FALLBACK", "console_fallback"},
        {InstallationPhase::UNKNOWN, "UNKNOWN", "unknown"},
    }};
};

// ---------------------------------------------------------------------------
// Constant tables (built once, never changed).  std::map orders enumeration
// keys by declaration order and the text keys below alphabetically, which is
// also their declaration order.

// Text to device type: "cv2" -> CV2, "cv3" -> CV3.
extern const std::map<std::string, DeviceType, std::less<>> DEVICE_TYPE_MAP;
// Lower-case text to device mode: "dpu" -> DPU, "nic" -> NIC.
extern const std::map<std::string, DeviceMode, std::less<>> DEVICE_MODE_MAP;
// Component -> device type -> key of the component in the target-version table.
extern const std::map<FirmwareComponent, std::map<DeviceType, std::string>> COMPONENT_TARGET_MAPPING;
// Device type -> its components, in the order of every version store.
extern const std::map<DeviceType, std::vector<FirmwareComponent>> SUPPORTED_COMPONENTS;

// The key of a component's target version for a device type; defined for
// every pair of members, supported or not ("CV2_BMC_FW" exists).
const std::string& get_target_fw_key(FirmwareComponent component, DeviceType device_type);

// True when the device type's component list holds the component.
bool is_component_supported(FirmwareComponent component, DeviceType device_type);

}  // namespace orvo_installer::utils::device
