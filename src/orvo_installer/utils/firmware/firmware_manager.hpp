// The firmware version store of one DPU: for every component that the DPU's
// generation has, one version per FirmwareState (pre/post installation,
// running/pending).  A missing, empty or "N/A" version reads "N/A"; asking for
// a component that the device type lacks gives "N/A" and never fails.
//
// The store takes no lock: it belongs to one device record, and only the
// thread that currently works on that device writes it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvo_installer/utils/device/device_types.hpp"

namespace orvo_installer::utils::firmware {

using device::DeviceType;
using device::FirmwareComponent;
using device::FirmwareState;

// One firmware version with its availability.  A present version that is
// neither empty nor "N/A" makes the record available.
struct FirmwareVersion {
    std::optional<std::string> version;
    bool is_available = false;

    FirmwareVersion() = default;
    explicit FirmwareVersion(std::optional<std::string> version_, bool is_available_ = false);

    // Text form: the version when present and not empty, else "N/A".
    std::string to_string() const;
    // Truth value: is_available.
    explicit operator bool() const { return is_available; }
};

// The versions of one component across the four states.
struct ComponentFirmware {
    FirmwareComponent component;
    FirmwareVersion pre_running{};
    FirmwareVersion pre_pending{};
    FirmwareVersion post_running{};
    FirmwareVersion post_pending{};

    explicit ComponentFirmware(FirmwareComponent component_, FirmwareVersion pre_running_ = {},
                               FirmwareVersion pre_pending_ = {}, FirmwareVersion post_running_ = {},
                               FirmwareVersion post_pending_ = {})
        : component(component_),
          pre_running(std::move(pre_running_)),
          pre_pending(std::move(pre_pending_)),
          post_running(std::move(post_running_)),
          post_pending(std::move(post_pending_)) {}

    // The stored record of the state's slot (not a copy).  A value outside
    // the four states throws std::out_of_range.
    FirmwareVersion& get_version(FirmwareState state);
    const FirmwareVersion& get_version(FirmwareState state) const;
    // Replaces the state's slot with a new record built from the version.
    void set_version(FirmwareState state, std::optional<std::string> version);
    // True when post_pending is available and reads differently from post_running.
    bool has_pending_changes() const;
};

// The versions of all supported components of one DPU, in the order of
// SUPPORTED_COMPONENTS for its device type.
class FirmwareManager {
public:
    explicit FirmwareManager(DeviceType device_type);

    DeviceType device_type;

    // The component's record, or nullptr when the device type lacks it.
    ComponentFirmware* get_component(FirmwareComponent component);
    const ComponentFirmware* get_component(FirmwareComponent component) const;
    // The version text: "N/A" for an unsupported component or an empty slot.
    std::string get_version(FirmwareComponent component, FirmwareState state) const;
    // Stores the version; does nothing for an unsupported component.
    void set_version(FirmwareComponent component, FirmwareState state, std::optional<std::string> version);
    // True when some component has pending changes (asked in store order).
    bool has_any_pending_changes() const;
    // The store's components, in order.
    std::vector<FirmwareComponent> components() const;
    // Debug text form: "FirmwareManager(device_type=DeviceType.CV3, components=[<FirmwareComponent.ATF: 'atf'>, ...])".
    std::string repr() const;

private:
    std::vector<ComponentFirmware> _components;
};

}  // namespace orvo_installer::utils::firmware
