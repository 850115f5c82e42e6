#include "cvsim/scenario.hpp"

#include <cstdio>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

namespace cvsim {
namespace {

std::string str(const YAML::Node& n, const std::string& dflt = "") {
  if (!n || n.IsNull()) return dflt;
  return n.as<std::string>();
}

std::optional<std::string> opt_str(const YAML::Node& parent, const char* key,
                                   const std::optional<std::string>& dflt) {
  if (!parent[key]) return dflt;
  if (parent[key].IsNull()) return std::nullopt;
  return parent[key].as<std::string>();
}

VersionMap versions(const YAML::Node& n) {
  VersionMap m;
  if (!n || n.IsNull()) return m;
  if (!n.IsMap()) throw std::runtime_error("versions must be a mapping");
  for (const auto& kv : n) {
    if (kv.second.IsNull()) continue;
    m[kv.first.as<std::string>()] = kv.second.as<std::string>();
  }
  return m;
}

std::vector<int> int_list(const YAML::Node& n, const std::vector<int>& dflt) {
  if (!n) return dflt;
  std::vector<int> v;
  if (n.IsNull()) return v;
  for (const auto& e : n) v.push_back(e.as<int>());
  return v;
}

nlohmann::ordered_json to_json(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (const auto& kv : n) o[kv.first.as<std::string>()] = to_json(kv.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& e : n) a.push_back(to_json(e));
      return a;
    }
    case YAML::NodeType::Scalar: {
      const std::string s = n.Scalar();
      if (n.Tag() == "!") return s;  // quoted
      if (s == "true") return true;
      if (s == "false") return false;
      try {
        size_t pos = 0;
        long long v = std::stoll(s, &pos);
        if (pos == s.size()) return v;
      } catch (...) {
      }
      return s;
    }
    default:
      return nullptr;
  }
}

// Sensible values for the DPU at position index, before the scenario's own.
DpuSpec default_dpu(int index, int generation) {
  DpuSpec d;
  d.generation = generation;
  char buf[64];
  std::snprintf(buf, sizeof buf, "0000:%02x:00.0", 3 + index);
  d.pci = buf;
  d.mgmt_pci = d.pci.substr(0, d.pci.size() - 1) + "2";
  d.channel = "gatvo" + std::to_string(index);
  std::snprintf(buf, sizeof buf, "%s_pciconf%d", generation == 3 ? "qd50086" : "qd41686", index);
  d.hqt = buf;
  std::snprintf(buf, sizeof buf, "CV_%010d", generation == 3 ? 35 : 21);
  d.psid = buf;
  d.part_number = generation == 3 ? "900-9D3B6-00CV-AA0" : "900-9D219-0086-ST1";
  std::snprintf(buf, sizeof buf, "MT2245X%05d", index + 1);
  d.serial_number = buf;
  if (generation == 3) {
    d.running = {{"atf", "4.9.3-15-gd1a2b3c"}, {"uefi", "4.9.3-14-g4e5f6a7"},
                 {"nic", "32.43.1014"}, {"bmc", "24.10-5"}, {"cec", "00.02.0195"}};
  } else {
    d.running = {{"atf", "4.9.3-15-gd1a2b3c"}, {"uefi", "4.9.3-14-g4e5f6a7"}, {"nic", "24.43.1014"}};
    d.reset_levels = {0, 3};
    d.reset_types = {0};
    d.reset_sync = {0};
  }
  return d;
}

void apply_dpu(DpuSpec& d, const YAML::Node& n) {
  if (n["pci"]) {
    d.pci = str(n["pci"]);
    d.mgmt_pci = d.pci.substr(0, d.pci.size() - 1) + "2";
  }
  d.mgmt_pci = opt_str(n, "mgmt_pci", d.mgmt_pci);
  if (n["ports"]) d.ports = n["ports"].as<int>();
  if (n["channel"]) d.channel = str(n["channel"]);
  if (n["gatvo_appears_after_restarts"]) d.appears_after_restarts = n["gatvo_appears_after_restarts"].as<int>();
  d.hqt = opt_str(n, "hqt", d.hqt);
  if (n["psid"]) d.psid = str(n["psid"]);
  if (n["part_number"]) d.part_number = str(n["part_number"]);
  if (n["serial_number"]) d.serial_number = str(n["serial_number"]);
  if (n["mode"]) d.mode = str(n["mode"]);
  if (n["privileged"]) d.privileged = n["privileged"].as<bool>();
  if (n["pci_driver"]) d.pci_driver = str(n["pci_driver"], "none");
  if (const auto fw = n["firmware"]) {
    if (fw["running"]) {
      for (const auto& [k, v] : versions(fw["running"])) d.running[k] = v;
      for (const auto& kv : fw["running"])
        if (kv.second.IsNull()) d.running.erase(kv.first.as<std::string>());
    }
    if (fw["pending"]) d.pending = versions(fw["pending"]);
    if (fw["dual_fw"]) d.dual_fw = fw["dual_fw"].as<bool>();
  }
  if (const auto ai = n["after_install"]) {
    if (ai["running"]) d.after_running = versions(ai["running"]);
    if (ai["pending"]) d.after_pending = versions(ai["pending"]);
  }
  if (const auto r = n["reset"]) {
    d.reset_levels = int_list(r["levels"], d.reset_levels);
    d.reset_types = int_list(r["types"], d.reset_types);
    d.reset_sync = int_list(r["sync"], d.reset_sync);
    if (r["reason"]) d.reset_reason = str(r["reason"]);
  }
  if (n["mfrl"] && n["mfrl"]["pci_rescan_required"]) d.pci_rescan_required = n["mfrl"]["pci_rescan_required"].as<int>();
  if (n["midv"]) {
    if (n["midv"].IsNull()) d.midv.reset();
    else d.midv = to_json(n["midv"]);
  }
  if (n["midv_not_available"]) d.midv_not_available = n["midv_not_available"].as<bool>();
  if (const auto c = n["config"]) {
    d.config.clear();
    for (const auto& p : c) {
      ConfigParam cp;
      cp.name = str(p["name"]);
      cp.default_value = str(p["default"], "0");
      cp.current = str(p["current"], cp.default_value);
      cp.next_boot = str(p["next"], cp.current);
      cp.read_only = p["ro"] && p["ro"].as<bool>();
      d.config.push_back(cp);
    }
  }
  if (n["display_level"]) d.display_level = n["display_level"].as<int>();
  if (n["uptime"]) d.uptime = n["uptime"].as<double>();
  if (n["initial_log"]) {
    std::vector<std::string> lines;
    for (const auto& l : n["initial_log"]) lines.push_back(str(l));
    d.initial_log = lines;
  }
  if (const auto b = n["boot"]) {
    if (b["seconds"]) d.boot_seconds = b["seconds"].as<double>();
    if (b["push_seconds"]) d.push_seconds = b["push_seconds"].as<double>();
  }
  if (n["ready_after"]) d.ready_after = n["ready_after"].as<double>();
  if (n["never_ready"]) d.never_ready = n["never_ready"].as<bool>();
  if (n["ready_only_in_install_log"]) d.ready_only_in_install_log = n["ready_only_in_install_log"].as<bool>();
  if (const auto m = n["misc_read_fails"]) {
    if (m.Scalar() == "true") d.misc_read_fails = -1;
    else if (m.Scalar() == "false") d.misc_read_fails = 0;
    else d.misc_read_fails = m.as<int>();
  }
  if (n["misc_flood"]) d.misc_flood = n["misc_flood"].as<std::size_t>();
  if (n["activation"]) d.activation = str(n["activation"]);
}

Fault parse_fault(const YAML::Node& n) {
  Fault f;
  f.command = str(n["command"]);
  if (f.command.empty()) throw std::runtime_error("a fault needs a command");
  f.match = str(n["match"]);
  if (n["status"]) f.status = n["status"].as<int>();
  if (n["output"]) f.output = str(n["output"]);
  if (n["non_utf8"]) f.non_utf8 = n["non_utf8"].as<bool>();
  if (n["delay"]) f.delay = n["delay"].as<double>();
  if (const auto h = n["hang"]) {
    if (h.Scalar() == "true") f.hang = 1e6;
    else if (h.Scalar() != "false") f.hang = h.as<double>();
  }
  if (n["ignore_sigterm"]) f.ignore_sigterm = n["ignore_sigterm"].as<bool>();
  if (const auto g = n["grandchild"]) {
    if (g.Scalar() == "true") f.grandchild = 1e6;
    else if (g.Scalar() != "false") f.grandchild = g.as<double>();
  }
  if (n["times"]) f.times = n["times"].as<int>();
  if (n["effect"]) f.effect = n["effect"].as<bool>();
  f.remove = str(n["remove"]);
  if (f.remove.find("..") != std::string::npos || (!f.remove.empty() && f.remove[0] == '/')) {
    throw std::runtime_error("a fault's remove must be a path below the root");
  }
  return f;
}

BundleSpec bundle_from(const YAML::Node& n) {
  BundleSpec b;
  if (n["file"]) b.file = str(n["file"]);
  if (n["name"]) b.name = str(n["name"]);
  if (n["version"]) b.version = str(n["version"]);
  if (n["atf"]) b.atf = str(n["atf"]);
  if (n["uefi"]) b.uefi = str(n["uefi"]);
  if (const auto m = n["members"]) {
    b.members.clear();
    for (const auto& kv : m) b.members.emplace_back(kv.first.as<std::string>(), str(kv.second));
  }
  if (const auto o = n["omit"])
    for (const auto& e : o) b.omit.push_back(str(e));
  if (n["bad_json"]) b.bad_json = n["bad_json"].as<bool>();
  return b;
}

}  // namespace

Scenario parse_scenario(const std::string& yaml_text) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml_text);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(std::string("scenario is not valid YAML: ") + e.what());
  }
  Scenario s;
  if (!root || root.IsNull()) return s;
  if (!root.IsMap()) throw std::runtime_error("scenario must be a mapping");
  try {
    if (const auto t = root["tools"]) {
      if (t["gatvo_version"]) s.gatvo_version = str(t["gatvo_version"]);
      if (t["hqt_version"]) s.hqt_version = str(t["hqt_version"]);
      if (t["kvt_mkcvb"]) s.kvt_mkcvb = t["kvt_mkcvb"].as<bool>();
      if (t["qemu_aarch64_static"]) s.qemu_aarch64_static = t["qemu_aarch64_static"].as<bool>();
      if (const auto c = t["cvb_install"]) {
        if (c["present"]) s.cvb_install_present = c["present"].as<bool>();
        if (c["help_flags"]) {
          s.cvb_install_help_flags.clear();
          for (const auto& e : c["help_flags"]) s.cvb_install_help_flags.push_back(str(e));
        }
      }
    }
    if (const auto g = root["gatvo_service"]) {
      if (g["conf"]) s.gatvo_conf = str(g["conf"]);
      if (g["restart_status"]) s.restart_status = g["restart_status"].as<int>();
      if (g["state"]) s.service_state = str(g["state"]);
    }
    if (root["host_devices"]) s.host_devices = root["host_devices"].as<bool>();
    const YAML::Node defaults = root["defaults"];
    if (const auto ds = root["dpus"]) {
      int i = 0;
      for (const auto& n : ds) {
        int gen = 3;
        if (n["generation"]) gen = n["generation"].as<int>();
        else if (defaults && defaults["generation"]) gen = defaults["generation"].as<int>();
        if (gen != 2 && gen != 3) throw std::runtime_error("generation must be 2 or 3");
        DpuSpec d = default_dpu(i, gen);
        if (defaults) apply_dpu(d, defaults);
        apply_dpu(d, n);
        s.dpus.push_back(d);
        ++i;
      }
    }
    if (const auto bs = root["bundles"])
      for (const auto& n : bs) s.bundles.push_back(bundle_from(n));
    if (const auto fs = root["faults"])
      for (const auto& n : fs) s.faults.push_back(parse_fault(n));
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(std::string("scenario: ") + e.what());
  }
  return s;
}

BundleSpec parse_bundle_spec(const std::string& yaml_text) {
  const YAML::Node n = YAML::Load(yaml_text);
  if (!n || n.IsNull()) return BundleSpec{};
  return bundle_from(n);
}

}  // namespace cvsim
