/*
 * Turns YAML text into plain structs whose member defaults stand for whatever the text leaves out.
 * The text is loaded into one shared document and read through small node views, which convert
 * scalars on demand. Each DPU is built in layers: built-in values for its position and generation,
 * then the scenario's defaults mapping, then the entry's own keys. A value of the wrong type is
 * raised as BadValue with its line, and parse_scenario rethrows it as a runtime_error with a
 * prefix. Keys that the code does not look up are ignored.
 */
#include "cvsim/scenario.hpp"

#include <charconv>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "orvo_installer/utils/installation/yaml_loader.hpp"

namespace cvsim {
namespace {

namespace yaml = orvo_installer::utils::installation::yaml;

// A value that is not of the type the scenario needs there.
class BadValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A node of the scenario document, or no node (a key that is not there).
class YNode {
 public:
  // Without a document this is "no node". Looking up a key in it gives no node again, so chained
  // lookups need no check in between.
  YNode() = default;
  // Each view shares ownership of the document, so it stays valid after the root view is gone.
  YNode(std::shared_ptr<const yaml::Document> doc, yaml::NodeId id) : doc_(std::move(doc)), id_(id) {}

  // A key that is present with a null value is still true here. Callers rely on this to tell "set
  // to nothing" from "not mentioned".
  explicit operator bool() const { return doc_ != nullptr; }
  // Also true for a missing node, so code that must tell the two apart has to test the node first.
  bool IsNull() const { return !doc_ || (kind() == yaml::NodeKind::SCALAR && node().tag == yaml::TAG_NULL); }
  bool IsMap() const { return doc_ && kind() == yaml::NodeKind::MAPPING; }
  bool IsSequence() const { return doc_ && kind() == yaml::NodeKind::SEQUENCE; }
  // A scalar's text as written (empty for anything else).
  std::string Scalar() const {
    return doc_ && kind() == yaml::NodeKind::SCALAR ? std::string(doc_->text(id_)) : std::string();
  }
  // True for whatever was not written as a plain scalar; to_json asks this only after it has dealt
  // with mappings and lists.
  bool quoted() const { return doc_ && !node().plain; }

  // The value under a text key of a mapping; no node for anything else.
  YNode operator[](std::string_view key) const {
    if (!IsMap()) return {};
    const auto children = doc_->children(id_);
    // Keys and values alternate, so a step of 2 visits keys only and i + 1 is the value that
    // belongs to the key. The first matching key wins.
    for (std::size_t i = 0; i < children.size(); i += 2) {
      const yaml::Node& k = doc_->node(children[i]);
      if (k.kind == yaml::NodeKind::SCALAR && doc_->text(children[i]) == key) return YNode(doc_, children[i + 1]);
    }
    return {};
  }
  // A list's items, or a mapping's keys and values one after the other.
  std::vector<YNode> children() const {
    std::vector<YNode> out;
    if (!doc_) return out;
    for (yaml::NodeId c : doc_->children(id_)) out.emplace_back(doc_, c);
    return out;
  }
  std::vector<YNode> items() const {
    if (!doc_ || kind() != yaml::NodeKind::SEQUENCE) return {};
    return children();
  }
  std::vector<std::pair<YNode, YNode>> pairs() const {
    std::vector<std::pair<YNode, YNode>> out;
    if (!IsMap()) return out;
    const std::vector<YNode> c = children();
    for (std::size_t i = 0; i + 1 < c.size(); i += 2) out.emplace_back(c[i], c[i + 1]);
    return out;
  }

  std::string as_string() const {
    // An unquoted null is refused as text too. Fields that may be null go through str or opt_str,
    // which test for it first.
    if (!doc_ || kind() != yaml::NodeKind::SCALAR || IsNull()) throw BadValue("bad conversion: expected text" + where());
    return Scalar();
  }
  long long as_integer() const {
    const std::string s = as_string();
    long long v = 0;
    // from_chars accepts a leading '-' but not a '+', so the plus is stepped over: "+5" reads as
    // 5. A lone "+" is left in place and fails.
    const char* begin = s.data() + (s.size() > 1 && s[0] == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
    // The whole text has to be used up: "12s" stops at the s and is refused. A number too large
    // for long long sets ec and is refused as well.
    if (ec != std::errc() || end != s.data() + s.size() || begin == s.data() + s.size())
      throw BadValue("bad conversion: expected an integer" + where());
    return v;
  }
  int as_int() const { return static_cast<int>(as_integer()); }
  std::size_t as_size() const {
    const long long v = as_integer();
    if (v < 0) throw BadValue("bad conversion: expected a count" + where());
    return static_cast<std::size_t>(v);
  }
  double as_double() const {
    const std::string s = as_string();
    std::size_t pos = 0;
    double v = 0;
    try {
      v = std::stod(s, &pos);
    } catch (const std::exception&) {
      // npos can never equal the size of the text, so text without a number takes the same throw
      // as "1.5x", where stod stops at position 3 of 4.
      pos = std::string::npos;
    }
    if (pos != s.size()) throw BadValue("bad conversion: expected a number" + where());
    return v;
  }
  bool as_bool() const {
    const std::optional<bool> b = yaml::bool_value(as_string());
    if (!b) throw BadValue("bad conversion: expected true or false" + where());
    return *b;
  }

 private:
  const yaml::Node& node() const { return doc_->node(id_); }
  yaml::NodeKind kind() const { return node().kind; }
  std::string where() const { return " at line " + std::to_string(node().start.line + 1); }

  std::shared_ptr<const yaml::Document> doc_;
  yaml::NodeId id_ = 0;
};

YNode load_document(const std::string& text) {
  auto doc = std::make_shared<yaml::Document>(yaml::load(text, "scenario"));
  if (doc->empty()) return {};
  // Fetched before the return because doc is moved there, and the order in which arguments are
  // evaluated is not fixed.
  const yaml::NodeId root = doc->root();
  return YNode(std::move(doc), root);
}

// A null value gives the default, not the value the field had before: an empty "psid:" clears the
// psid.
std::string str(const YNode& n, const std::string& dflt = "") {
  if (!n || n.IsNull()) return dflt;
  return n.as_string();
}

// Keeps three cases apart: a missing key leaves dflt as it is, a null removes the value, and text
// replaces it. That is how "hqt: null" takes away the node name default_dpu has set.
std::optional<std::string> opt_str(const YNode& parent, const char* key,
                                   const std::optional<std::string>& dflt) {
  if (!parent[key]) return dflt;
  if (parent[key].IsNull()) return std::nullopt;
  return parent[key].as_string();
}

VersionMap versions(const YNode& n) {
  VersionMap m;
  if (!n || n.IsNull()) return m;
  if (!n.IsMap()) throw std::runtime_error("versions must be a mapping");
  for (const auto& [key, value] : n.pairs()) {
    // A null version is left out of the map; apply_dpu handles such keys itself when it merges.
    // The others stay text as written, so an unquoted 24.10 does not become 24.1.
    if (value.IsNull()) continue;
    m[key.as_string()] = value.as_string();
  }
  return m;
}

// A missing key keeps the default list, while null gives an empty one. A value that is not a list
// also ends up empty, because items() yields nothing for it.
std::vector<int> int_list(const YNode& n, const std::vector<int>& dflt) {
  if (!n) return dflt;
  std::vector<int> v;
  if (n.IsNull()) return v;
  for (const auto& e : n.items()) v.push_back(e.as_int());
  return v;
}

// Works down recursively and keeps the key order of the scenario. Plain scalars become booleans or
// integers where they fit, and other text stays text, including fractions such as 1.5.
nlohmann::ordered_json to_json(const YNode& n) {
  if (n.IsMap()) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [key, value] : n.pairs()) o[key.as_string()] = to_json(value);
    return o;
  }
  if (n.IsSequence()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& e : n.items()) a.push_back(to_json(e));
    return a;
  }
  if (n.IsNull()) return nullptr;
  const std::string s = n.Scalar();
  // Has to come before the type tests, so that a quoted "5" or "true" remains text.
  if (n.quoted()) return s;
  if (s == "true") return true;
  if (s == "false") return false;
  try {
    size_t pos = 0;
    long long v = std::stoll(s, &pos);
    // stoll stops at the first character it cannot use, so "12ab" gives position 2 of 4 and stays
    // text. Text without a number, or with one that is too large, throws and stays text too.
    if (pos == s.size()) return v;
  } catch (...) {
  }
  return s;
}

// Sensible values for the DPU at position index, before the scenario's own.
DpuSpec default_dpu(int index, int generation) {
  DpuSpec d;
  d.generation = generation;
  char buf[64];
  // The bus number is written in hex and starts at 3: index 0 gives 0000:03:00.0 and index 7 gives
  // 0000:0a:00.0.
  std::snprintf(buf, sizeof buf, "0000:%02x:00.0", 3 + index);
  d.pci = buf;
  // The management function is function 2 of the same device, so 0000:03:00.0 leads to
  // 0000:03:00.2.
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
    // The lists in DpuSpec hold for generation 3, so only generation 2 narrows them here.
    d.reset_levels = {0, 3};
    d.reset_types = {0};
    d.reset_sync = {0};
  }
  return d;
}

// Runs up to twice on the same DpuSpec, first with the defaults and then with the DPU's own entry.
// It must therefore leave a field alone when its key is missing, or the second run would wipe out
// the first.
void apply_dpu(DpuSpec& d, const YNode& n) {
  if (n["pci"]) {
    d.pci = str(n["pci"]);
    // A new address moves the management function along with it. The mgmt_pci key is read
    // afterwards, so an explicit value or null still wins.
    d.mgmt_pci = d.pci.substr(0, d.pci.size() - 1) + "2";
  }
  d.mgmt_pci = opt_str(n, "mgmt_pci", d.mgmt_pci);
  if (n["ports"]) d.ports = n["ports"].as_int();
  if (n["channel"]) d.channel = str(n["channel"]);
  if (n["gatvo_appears_after_restarts"]) d.appears_after_restarts = n["gatvo_appears_after_restarts"].as_int();
  d.hqt = opt_str(n, "hqt", d.hqt);
  if (n["psid"]) d.psid = str(n["psid"]);
  if (n["part_number"]) d.part_number = str(n["part_number"]);
  if (n["serial_number"]) d.serial_number = str(n["serial_number"]);
  if (n["mode"]) d.mode = str(n["mode"]);
  if (n["privileged"]) d.privileged = n["privileged"].as_bool();
  // A null driver means "none" here, not an empty name.
  if (n["pci_driver"]) d.pci_driver = str(n["pci_driver"], "none");
  if (const auto fw = n["firmware"]) {
    if (fw["running"]) {
      // Running versions are merged key by key, unlike pending, which is replaced as a whole. With
      // {nic: X, bmc: null} the nic changes, the bmc is erased in the second loop, and the others
      // stay.
      for (const auto& [k, v] : versions(fw["running"])) d.running[k] = v;
      for (const auto& kv : fw["running"].pairs())
        if (kv.second.IsNull()) d.running.erase(kv.first.as_string());
    }
    if (fw["pending"]) d.pending = versions(fw["pending"]);
    if (fw["dual_fw"]) d.dual_fw = fw["dual_fw"].as_bool();
  }
  if (const auto ai = n["after_install"]) {
    // A null gives an empty map here, which differs from the unset optional left by a missing key.
    if (ai["running"]) d.after_running = versions(ai["running"]);
    if (ai["pending"]) d.after_pending = versions(ai["pending"]);
  }
  if (const auto r = n["reset"]) {
    d.reset_levels = int_list(r["levels"], d.reset_levels);
    d.reset_types = int_list(r["types"], d.reset_types);
    d.reset_sync = int_list(r["sync"], d.reset_sync);
    if (r["reason"]) d.reset_reason = str(r["reason"]);
  }
  if (n["mfrl"] && n["mfrl"]["pci_rescan_required"]) d.pci_rescan_required = n["mfrl"]["pci_rescan_required"].as_int();
  if (n["midv"]) {
    if (n["midv"].IsNull()) d.midv.reset();
    else d.midv = to_json(n["midv"]);
  }
  if (n["midv_not_available"]) d.midv_not_available = n["midv_not_available"].as_bool();
  if (const auto c = n["config"]) {
    // A config list replaces the earlier one completely; entries from the defaults are not merged
    // by name.
    d.config.clear();
    for (const auto& p : c.items()) {
      ConfigParam cp;
      cp.name = str(p["name"]);
      // Each value falls back on the one before it, so the order of these lines matters. With
      // default 0 and current 1, an entry without a next value gets 1 for the next boot.
      cp.default_value = str(p["default"], "0");
      cp.current = str(p["current"], cp.default_value);
      cp.next_boot = str(p["next"], cp.current);
      cp.read_only = p["ro"] && p["ro"].as_bool();
      d.config.push_back(cp);
    }
  }
  if (n["display_level"]) d.display_level = n["display_level"].as_int();
  if (n["uptime"]) d.uptime = n["uptime"].as_double();
  if (n["initial_log"]) {
    std::vector<std::string> lines;
    for (const auto& l : n["initial_log"].items()) lines.push_back(str(l));
    d.initial_log = lines;
  }
  if (const auto b = n["boot"]) {
    if (b["seconds"]) d.boot_seconds = b["seconds"].as_double();
    if (b["push_seconds"]) d.push_seconds = b["push_seconds"].as_double();
  }
  if (n["ready_after"]) d.ready_after = n["ready_after"].as_double();
  if (n["never_ready"]) d.never_ready = n["never_ready"].as_bool();
  if (n["ready_only_in_install_log"]) d.ready_only_in_install_log = n["ready_only_in_install_log"].as_bool();
  if (const auto m = n["misc_read_fails"]) {
    // The key takes a boolean or a count, so the text is compared first: true becomes -1, false
    // becomes 0, and other text has to be an integer.
    if (m.Scalar() == "true") d.misc_read_fails = -1;
    else if (m.Scalar() == "false") d.misc_read_fails = 0;
    else d.misc_read_fails = m.as_int();
  }
  if (n["misc_flood"]) d.misc_flood = n["misc_flood"].as_size();
  if (n["activation"]) d.activation = str(n["activation"]);
}

Fault parse_fault(const YNode& n) {
  Fault f;
  f.command = str(n["command"]);
  if (f.command.empty()) throw std::runtime_error("a fault needs a command");
  // An empty match is a substring of any argument list, so it does not narrow the fault.
  f.match = str(n["match"]);
  if (n["status"]) f.status = n["status"].as_int();
  if (n["output"]) f.output = str(n["output"]);
  if (n["non_utf8"]) f.non_utf8 = n["non_utf8"].as_bool();
  if (n["delay"]) f.delay = n["delay"].as_double();
  if (const auto h = n["hang"]) {
    // Plain true stands for "practically endless": 1e6 nominal seconds are about eleven and a half
    // days. False leaves the field unset.
    if (h.Scalar() == "true") f.hang = 1e6;
    else if (h.Scalar() != "false") f.hang = h.as_double();
  }
  if (n["ignore_sigterm"]) f.ignore_sigterm = n["ignore_sigterm"].as_bool();
  if (const auto g = n["grandchild"]) {
    if (g.Scalar() == "true") f.grandchild = 1e6;
    else if (g.Scalar() != "false") f.grandchild = g.as_double();
  }
  if (n["times"]) f.times = n["times"].as_int();
  if (n["effect"]) f.effect = n["effect"].as_bool();
  f.remove = str(n["remove"]);
  // Any ".." is refused, even inside a name such as "a..b", and so is a leading slash.
  if (f.remove.find("..") != std::string::npos || (!f.remove.empty() && f.remove[0] == '/')) {
    throw std::runtime_error("a fault's remove must be a path below the root");
  }
  return f;
}

BundleSpec bundle_from(const YNode& n) {
  BundleSpec b;
  if (n["file"]) b.file = str(n["file"]);
  if (n["name"]) b.name = str(n["name"]);
  if (n["version"]) b.version = str(n["version"]);
  if (n["atf"]) b.atf = str(n["atf"]);
  if (n["uefi"]) b.uefi = str(n["uefi"]);
  if (const auto m = n["members"]) {
    // Given members replace the default ones as a whole, in the order in which they are written.
    b.members.clear();
    for (const auto& kv : m.pairs()) b.members.emplace_back(kv.first.as_string(), str(kv.second));
  }
  if (const auto o = n["omit"])
    for (const auto& e : o.items()) b.omit.push_back(str(e));
  if (n["bad_json"]) b.bad_json = n["bad_json"].as_bool();
  return b;
}

}  // namespace

Scenario parse_scenario(const std::string& yaml_text) {
  YNode root;
  try {
    root = load_document(yaml_text);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("scenario is not valid YAML: ") + e.what());
  }
  Scenario s;
  // Empty text is a valid scenario: a host with the default tools and no DPUs.
  if (!root || root.IsNull()) return s;
  if (!root.IsMap()) throw std::runtime_error("scenario must be a mapping");
  try {
    if (const auto t = root["tools"]) {
      if (t["gatvo_version"]) s.gatvo_version = str(t["gatvo_version"]);
      if (t["hqt_version"]) s.hqt_version = str(t["hqt_version"]);
      if (t["kvt_mkcvb"]) s.kvt_mkcvb = t["kvt_mkcvb"].as_bool();
      if (t["qemu_aarch64_static"]) s.qemu_aarch64_static = t["qemu_aarch64_static"].as_bool();
      if (const auto c = t["cvb_install"]) {
        if (c["present"]) s.cvb_install_present = c["present"].as_bool();
        if (c["help_flags"]) {
          // Naming any help flags replaces the whole default list, so an empty list leaves none.
          s.cvb_install_help_flags.clear();
          for (const auto& e : c["help_flags"].items()) s.cvb_install_help_flags.push_back(str(e));
        }
      }
    }
    if (const auto g = root["gatvo_service"]) {
      if (g["conf"]) s.gatvo_conf = str(g["conf"]);
      if (g["restart_status"]) s.restart_status = g["restart_status"].as_int();
      if (g["state"]) s.service_state = str(g["state"]);
    }
    if (root["host_devices"]) s.host_devices = root["host_devices"].as_bool();
    const YNode defaults = root["defaults"];
    if (const auto ds = root["dpus"]) {
      int i = 0;
      for (const auto& n : ds.items()) {
        int gen = 3;
        // The generation must be settled before default_dpu, which picks its values by it;
        // apply_dpu does not read this key. The entry's own value comes first, then the one in
        // defaults, then 3.
        if (n["generation"]) gen = n["generation"].as_int();
        else if (defaults && defaults["generation"]) gen = defaults["generation"].as_int();
        if (gen != 2 && gen != 3) throw std::runtime_error("generation must be 2 or 3");
        DpuSpec d = default_dpu(i, gen);
        // The order sets the priority: what the entry says is applied last and wins over the
        // shared defaults.
        if (defaults) apply_dpu(d, defaults);
        apply_dpu(d, n);
        s.dpus.push_back(d);
        ++i;
      }
    }
    if (const auto bs = root["bundles"])
      for (const auto& n : bs.items()) s.bundles.push_back(bundle_from(n));
    if (const auto fs = root["faults"])
      for (const auto& n : fs.items()) s.faults.push_back(parse_fault(n));
  } catch (const BadValue& e) {
    throw std::runtime_error(std::string("scenario: ") + e.what());
  }
  return s;
}

// Shares bundle_from with the scenario's bundle list, so both accept the same keys. A BadValue
// leaves here without a prefix, still as a runtime_error.
BundleSpec parse_bundle_spec(const std::string& yaml_text) {
  const YNode n = load_document(yaml_text);
  if (!n || n.IsNull()) return BundleSpec{};
  return bundle_from(n);
}

}  // namespace cvsim
