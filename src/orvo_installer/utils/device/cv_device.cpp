/*
 * Builds the DPU record and gives other code locked, copy-returning access to its identification,
 * configuration and status fields. Enumeration-backed fields travel as text: the two helper
 * templates convert them, and a text that names no member comes back as an error message instead
 * of being stored. Version names such as "pre_install_atf_running_version" are split into
 * component, stage and timing, which select a slot in the firmware store. Each accessor locks
 * mutex_ for its own field only, so two calls in a row are not one atomic step.
 */
#include "orvo_installer/utils/device/cv_device.hpp"

#include "orvo_installer/utils/core/pystr.hpp"

namespace orvo_installer::utils::device {

namespace {

// A name belongs to the version family when it has one of these prefixes and the suffix. The
// parser skips a fixed two parts after splitting at "_", so a prefix with another number of parts
// needs a new offset there.
constexpr std::string_view PRE_PREFIX = "pre_install_";
constexpr std::string_view POST_PREFIX = "post_install_";
constexpr std::string_view VERSION_SUFFIX = "_version";

// Matches exactly and in upper case, so callers upper-case their text first. "NIC_FW" has no
// entry, which is why the parser treats that spelling separately.
std::optional<FirmwareComponent> component_from_text(std::string_view text) {
    static constexpr std::pair<std::string_view, FirmwareComponent> TABLE[] = {
        {"ATF", FirmwareComponent::ATF}, {"UEFI", FirmwareComponent::UEFI}, {"NIC", FirmwareComponent::NIC},
        {"BMC", FirmwareComponent::BMC}, {"CEC", FirmwareComponent::CEC},
    };
    for (const auto& [name, component] : TABLE) {
        if (name == text) return component;
    }
    return std::nullopt;
}

// Expects upper-case parts. An unknown timing, say "CURRENT", yields nullopt, and the lookup then
// reports no version.
std::optional<FirmwareState> state_from_parts(std::string_view stage, std::string_view timing) {
    if (stage == "PRE" && timing == "RUNNING") return FirmwareState::PRE_RUNNING;
    if (stage == "PRE" && timing == "PENDING") return FirmwareState::PRE_PENDING;
    if (stage == "POST" && timing == "RUNNING") return FirmwareState::POST_RUNNING;
    if (stage == "POST" && timing == "PENDING") return FirmwareState::POST_PENDING;
    return std::nullopt;
}

// The unqualified to_string call picks the overload of the enumeration E; an unset field prints as
// None without quotes.
template <typename E>
std::string optional_member_text(const std::optional<E>& member) {
    return member ? to_string(*member) : std::string("None");
}

// Writes an enumeration-backed text field: a non-empty text must be a value
// of the enumeration; absent or empty clears the field.
template <typename E>
std::optional<std::string> assign_member(std::optional<E>& field, const std::optional<std::string>& value) {
    if (!value || value->empty()) {
        field.reset();
        return std::nullopt;
    }
    auto [member, error] = from_value<E>(std::string_view(*value));
    // Returning before the assignment keeps the earlier value when the text is refused.
    if (!member) return error;
    field = member;
    return std::nullopt;
}

// The counterpart of assign_member: an unset field stays nullopt instead of becoming an empty
// text.
template <typename E>
std::optional<std::string> member_value_text(const std::optional<E>& field) {
    if (!field) return std::nullopt;
    return std::string(value(*field));
}

}  // namespace

std::string DeviceIdentification::to_string() const {
    return core::upper(value(device_type)) + "@" + pci_address;
}

// The device type goes both into the identification and into the firmware store. The status starts
// at UNKNOWN with both flags false, and the configuration starts empty.
CVDevice::CVDevice(std::string pci_address, DeviceType device_type)
    : identification{std::move(pci_address), device_type},
      configuration{},
      status{},
      firmware(device_type),
      reset_manager{},
      pryle_dict{} {}

// The text is converted before the delegated constructor runs, so an unknown type throws without
// any record having been built.
CVDevice::CVDevice(std::string pci_address, std::string_view device_type_str)
    : CVDevice(std::move(pci_address), from_value_or_throw<DeviceType>(device_type_str)) {}

// Resolves the text first and then uses the typed constructor, so a bad type comes back as the
// error half of the pair with a null pointer.
std::pair<std::unique_ptr<CVDevice>, std::optional<std::string>> CVDevice::create(std::string pci_address,
                                                                                   std::string_view device_type_str) {
    auto [type, error] = from_value<DeviceType>(device_type_str);
    if (!type) return {nullptr, error};
    return {std::make_unique<CVDevice>(std::move(pci_address), *type), std::nullopt};
}

// --- accessors ---------------------------------------------------------------

std::string CVDevice::cv_pci_address() const {
    std::lock_guard lock(mutex_);
    return identification.pci_address;
}

std::string CVDevice::cv_type() const {
    std::lock_guard lock(mutex_);
    return std::string(value(identification.device_type));
}

DeviceType CVDevice::device_type() const {
    std::lock_guard lock(mutex_);
    return identification.device_type;
}

// Generates a getter and a setter for one optional text field. NAME serves as both the accessor
// name and the field name inside RECORD, so the two must match. The getter's copy is made under
// the lock. The setter checks nothing: nullopt clears the field, while an empty text is stored as
// it is, unlike in set_mode.
#define ORVO_OPTIONAL_TEXT_ACCESSOR(NAME, RECORD)                   \
    std::optional<std::string> CVDevice::NAME() const {             \
        std::lock_guard lock(mutex_);                               \
        return RECORD.NAME;                                         \
    }                                                               \
    void CVDevice::set_##NAME(std::optional<std::string> value) {   \
        std::lock_guard lock(mutex_);                               \
        RECORD.NAME = std::move(value);                             \
    }

ORVO_OPTIONAL_TEXT_ACCESSOR(psid, identification)
ORVO_OPTIONAL_TEXT_ACCESSOR(part_number, identification)
ORVO_OPTIONAL_TEXT_ACCESSOR(serial_number, identification)
ORVO_OPTIONAL_TEXT_ACCESSOR(gatvo_device, configuration)
ORVO_OPTIONAL_TEXT_ACCESSOR(gatvo_pci_address, configuration)
ORVO_OPTIONAL_TEXT_ACCESSOR(hqt_address, configuration)
ORVO_OPTIONAL_TEXT_ACCESSOR(device_config_file, configuration)

#undef ORVO_OPTIONAL_TEXT_ACCESSOR

std::optional<std::string> CVDevice::mode() const {
    std::lock_guard lock(mutex_);
    return member_value_text(configuration.mode);
}

// The lock covers both the check and the store, so a concurrent reader sees the old mode or the
// new one.
std::optional<std::string> CVDevice::set_mode(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    return assign_member(configuration.mode, value);
}

bool CVDevice::running_dual_fw() const {
    std::lock_guard lock(mutex_);
    return configuration.running_dual_fw;
}

void CVDevice::set_running_dual_fw(bool value) {
    std::lock_guard lock(mutex_);
    configuration.running_dual_fw = value;
}

std::optional<std::string> CVDevice::nic_fw_privileged_state() const {
    std::lock_guard lock(mutex_);
    return member_value_text(configuration.privileged_state);
}

std::optional<std::string> CVDevice::set_nic_fw_privileged_state(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    return assign_member(configuration.privileged_state, value);
}

bool CVDevice::upgrade_completed() const {
    std::lock_guard lock(mutex_);
    return status.upgrade_completed;
}

void CVDevice::set_upgrade_completed(bool value) {
    std::lock_guard lock(mutex_);
    status.upgrade_completed = value;
    // This calls the method of the status struct, which takes no lock. Calling the record's own
    // setter here would lock the non-recursive mutex_ twice.
    if (value) status.set_upgrade_completed();
}

bool CVDevice::dpu_ready() const {
    std::lock_guard lock(mutex_);
    return status.dpu_ready;
}

void CVDevice::set_dpu_ready(bool value) {
    std::lock_guard lock(mutex_);
    status.dpu_ready = value;
    // As above, the struct's method runs under the lock already held, so flag and state change
    // together for readers using the accessors.
    if (value) status.set_ready();
}

DeviceState CVDevice::state() const {
    std::lock_guard lock(mutex_);
    return status.state;
}

// --- state queries -------------------------------------------------------------

bool CVDevice::is_ready() const { return state() == DeviceState::READY; }
// Goes through state(), which takes mutex_ itself, so these queries must not be called while the
// lock is held.
bool CVDevice::is_upgrading() const { return state() == DeviceState::UPGRADING; }
bool CVDevice::is_failed() const { return state() == DeviceState::FAILED; }

bool CVDevice::has_pending_firmware() const { return firmware.has_any_pending_changes(); }

// --- dynamic version attributes -----------------------------------------------

AttributeLookup CVDevice::lookup_attribute(std::string_view name) const {
    // Only prefix and suffix decide membership. "pre_install_foo_running_version" is therefore in
    // the family and gives no value and no error, whereas "foo" gives the attribute error.
    const bool family = (name.starts_with(PRE_PREFIX) || name.starts_with(POST_PREFIX)) &&
                        name.ends_with(VERSION_SUFFIX);
    if (family) return {_get_firmware_version_by_property_name(name), std::nullopt};
    return {std::nullopt, "'CVDevice' object has no attribute '" + std::string(name) + "'"};
}

// Splits the name at "_" and maps the pieces to a store slot. For
// "post_install_nic_fw_pending_version" the stage is POST and the rest is nic, fw, pending,
// version, so the NIC component is read at POST_PENDING.
std::optional<std::string> CVDevice::_get_firmware_version_by_property_name(std::string_view property_name) const {
    const std::vector<std::string> parts = core::split(property_name, "_");
    std::string stage;
    if (property_name.starts_with(PRE_PREFIX)) {
        stage = "PRE";
    } else if (property_name.starts_with(POST_PREFIX)) {
        stage = "POST";
    } else {
        return std::nullopt;
    }
    // Both prefixes are two parts long.
    const std::vector<std::string> remaining(parts.begin() + 2, parts.end());
    // Component, timing and "version" are the least a name needs, and the indexing below relies on
    // it. "pre_install_version" passes the family test but leaves one part, so it ends here.
    if (remaining.size() < 3) return std::nullopt;

    std::string component_text;
    std::string timing;
    // "nic_fw" spans two parts and would otherwise join to "NIC_FW", which the table lacks. Plain
    // "nic" takes the general branch and also ends up as NIC.
    if (remaining.size() >= 4 && remaining[0] == "nic" && remaining[1] == "fw") {
        component_text = "NIC";
        timing = core::upper(remaining[2]);
        if (remaining[3] != "version") return std::nullopt;
    } else {
        if (remaining.back() != "version") return std::nullopt;
        timing = core::upper(remaining[remaining.size() - 2]);
        // Whatever precedes the last two parts is the component, so atf, running, version leaves
        // "ATF".
        const std::vector<std::string> head(remaining.begin(), remaining.end() - 2);
        component_text = core::upper(core::join(head, "_"));
    }
    const auto component = component_from_text(component_text);
    const auto state = state_from_parts(stage, timing);
    if (!component || !state) return std::nullopt;
    return firmware.get_version(*component, *state);
}

std::string CVDevice::version(FirmwareComponent component, FirmwareState state) const {
    return firmware.get_version(component, state);
}

// --- text forms -------------------------------------------------------------------

std::string CVDevice::to_string() const {
    std::lock_guard lock(mutex_);
    // Reads the fields directly because the accessors would lock mutex_ again. The device::
    // qualifier is needed since the member to_string hides the namespace functions.
    return "CVDevice(" + identification.to_string() + ", mode=" + optional_member_text(configuration.mode) +
           ", state=" + device::to_string(status.state) + ")";
}

std::string CVDevice::repr() const {
    std::lock_guard lock(mutex_);
    // An unset psid prints as 'None' inside the quotes, while an unset mode prints without them.
    return "CVDevice(pci_address='" + identification.pci_address +
           "', device_type=" + device::to_string(identification.device_type) + ", psid='" +
           identification.psid.value_or("None") + "', mode=" + optional_member_text(configuration.mode) +
           ", state=" + device::to_string(status.state) + ")";
}

}  // namespace orvo_installer::utils::device
