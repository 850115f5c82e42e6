/*
 * Builds one record per component that the device type supports and then answers reads and writes
 * of version text by component and state. The set of records is fixed in the constructor; later
 * calls search it in order and never add or remove an entry. Every lookup passes through
 * get_component, whose nullptr becomes "N/A" on a read and a silent no-op on a write. "N/A" is
 * filled in when text is asked for, so a slot can hold no version at all and still read properly.
 */
#include "orvo_installer/utils/firmware/firmware_manager.hpp"

#include <stdexcept>

namespace orvo_installer::utils::firmware {

namespace {
constexpr const char* NOT_AVAILABLE = "N/A";

std::vector<FirmwareComponent> supported_list(DeviceType device_type) {
    std::vector<FirmwareComponent> out;
    for (const auto& entry : device::EnumInfo<FirmwareComponent>::members) {
        if (device::is_component_supported(entry.member, device_type)) out.push_back(entry.member);
    }
    return out;
}
}  // namespace

FirmwareVersion::FirmwareVersion(std::optional<std::string> version_, bool is_available_)
    : version(std::move(version_)), is_available(is_available_) {
    // A usable version switches availability on whatever the caller passed, but nothing here
    // switches it off: (nullopt, true) stays available and reads "N/A".
    if (version && !version->empty() && *version != NOT_AVAILABLE) is_available = true;
}

std::string FirmwareVersion::to_string() const {
    if (version && !version->empty()) return *version;
    return NOT_AVAILABLE;
}

FirmwareVersion& ComponentFirmware::get_version(FirmwareState state) {
    switch (state) {
        case FirmwareState::PRE_RUNNING: return pre_running;
        case FirmwareState::PRE_PENDING: return pre_pending;
        case FirmwareState::POST_RUNNING: return post_running;
        case FirmwareState::POST_PENDING: return post_pending;
    }
    // Reached only by a value cast from outside the four enumerators, since each of them returns
    // above.
    throw std::out_of_range("FirmwareState value " + std::to_string(static_cast<int>(state)));
}

const FirmwareVersion& ComponentFirmware::get_version(FirmwareState state) const {
    // The cast only shares the switch: the other overload changes nothing, and its result goes out
    // as const again.
    return const_cast<ComponentFirmware*>(this)->get_version(state);
}

void ComponentFirmware::set_version(FirmwareState state, std::optional<std::string> version) {
    FirmwareVersion& slot = get_version(state);  // throws before anything changes
    // The whole record is replaced, so availability follows from the new version alone; nullopt,
    // "" or "N/A" makes the slot unavailable again.
    slot = FirmwareVersion(std::move(version));
}

bool ComponentFirmware::has_pending_changes() const {
    // The comparison uses the text forms: pending "1.2" over an empty running slot compares "1.2"
    // with "N/A" and counts as a change, while "1.2" over "1.2" does not.
    return static_cast<bool>(post_pending) && post_pending.to_string() != post_running.to_string();
}

FirmwareManager::FirmwareManager(DeviceType device_type_) : device_type(device_type_) {
    for (FirmwareComponent component : supported_list(device_type)) _components.emplace_back(component);
}

// The pointer leads into _components, which does not grow after construction, so it holds as long
// as the manager itself is neither destroyed nor assigned to.
ComponentFirmware* FirmwareManager::get_component(FirmwareComponent component) {
    if (!device::is_component_supported(component, device_type)) return nullptr;
    for (auto& entry : _components) {
        if (entry.component == component) return &entry;
    }
    return nullptr;
}

const ComponentFirmware* FirmwareManager::get_component(FirmwareComponent component) const {
    return const_cast<FirmwareManager*>(this)->get_component(component);
}

std::string FirmwareManager::get_version(FirmwareComponent component, FirmwareState state) const {
    const ComponentFirmware* entry = get_component(component);
    if (!entry) return NOT_AVAILABLE;
    return entry->get_version(state).to_string();
}

void FirmwareManager::set_version(FirmwareComponent component, FirmwareState state,
                                  std::optional<std::string> version) {
    if (ComponentFirmware* entry = get_component(component)) entry->set_version(state, std::move(version));
}

bool FirmwareManager::has_any_pending_changes() const {
    for (const auto& entry : _components) {
        if (entry.has_pending_changes()) return true;
    }
    return false;
}

std::vector<FirmwareComponent> FirmwareManager::components() const {
    std::vector<FirmwareComponent> out;
    out.reserve(_components.size());
    for (const auto& entry : _components) out.push_back(entry.component);
    return out;
}

std::string FirmwareManager::repr() const {
    std::string list;
    for (const auto& entry : _components) {
        if (!list.empty()) list += ", ";
        list += device::repr(entry.component);
    }
    return "FirmwareManager(device_type=" + device::to_string(device_type) + ", components=[" + list + "])";
}

}  // namespace orvo_installer::utils::firmware
