#include "orvo_installer/orvo_installer.hpp"

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <utility>

// The program is reached through the utilities package as a whole; the core
// console, host-path, text and process-exit helpers stand for the platform.
#include "orvo_installer/utils.hpp"
#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/host.hpp"
#include "orvo_installer/utils/core/pystr.hpp"

namespace orvo_installer {

namespace core = utils::core;
using namespace utils::public_api;

namespace {

// The device record and the held lock, as the package's operations hand them
// out (neither type is among the package's public names).
using CVDevice = decltype(get_cv_devices_in_parallel())::value_type::element_type;
using LockFile = decltype(acquire_lock(std::declval<const std::string&>()));

// The process's command line, as entrypoint received it.
std::vector<std::string>& process_argv() {
  static std::vector<std::string> argv;
  return argv;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* const kDescription = "Upgrade Corvane image bundle";

const char* const kMessageF =
    "The -b/--image-bundle argument is required unless using --show-running-fw, --show-orvo-info, "
    "--check-config-changes, or --activate 1";

// A usage error: the usage summary and the message on standard error, status 2.
[[noreturn]] void usage_error(const CLI::App& app, const std::string& prog, const std::string& message) {
  std::string usage = "Usage: " + prog + " [OPTIONS]\n";
  (void)app;
  core::err(usage + prog + ": error: " + message + "\n");
  core::exit_request(2);
}

// A failed consistency rule: the message on standard output, then the exit
// routine with status 1.
[[noreturn]] void rule_failed(const std::string& message) {
  core::print(message);
  cleanup_and_exit(1);
}

// Does a word look like an option rather than a value?  A lone "-" and
// negative numbers ("-5", "-.5", "-1.25") are values.
bool looks_like_option(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  const std::string rest = word.substr(1);
  const auto dot = rest.find('.');
  const std::string whole = rest.substr(0, dot);
  const bool digits_only = whole.find_first_not_of("0123456789") == std::string::npos;
  if (dot == std::string::npos) return !(digits_only && !whole.empty());
  const std::string frac = rest.substr(dot + 1);
  const bool frac_digits = !frac.empty() && frac.find_first_not_of("0123456789") == std::string::npos;
  return !(digits_only && frac_digits);
}

}  // namespace

ParsedArgs parse_args() { return parse_args(process_argv()); }

ParsedArgs parse_args(const std::vector<std::string>& argv) {
  const std::string prog = argv.empty() ? std::string("orvo_installer") : core::base_name(argv[0]);
  ParsedArgs args;

  // 1. The option parser.
  CLI::App app{kDescription, prog};
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_help_flag("-h,--help", "show this help message and exit");
  app.allow_extras();

  std::string image_bundle, gatvo, config_file, psid, activate_text, export_yaml;
  std::vector<std::string> exclude;
  auto* o_bundle = app.add_option("-b,--image-bundle", image_bundle,
                                  "Image bundle to install, can be cv-bundle or cv-fwbundle image.")
                       ->type_name("IMAGE_BUNDLE");
  auto* o_gatvo = app.add_option("-r,--gatvo", gatvo, "gatvo device to install on")->type_name("GATVO");
  auto* o_config = app.add_option("-c,--config-file", config_file, "Configuration file for all devices")
                       ->type_name("CONFIG_FILE");
  auto* o_psid =
      app.add_option("-p,--psid", psid, "PSID to install on. Use when wish to install on specific PSID")
          ->type_name("PSID");
  auto* o_exclude =
      app.add_option_function<std::vector<std::string>>(
             "--exclude", [&exclude](const std::vector<std::string>& v) { exclude = v; },
             "List of GATVO devices to exclude from installation (e.g. --exclude gatvo0 gatvo2 gatvo3)")
          ->expected(1, CLI::detail::expected_max_vector_size)
          ->trigger_on_parse()
          ->type_name("EXCLUDE");
  app.set_version_flag("-v,--version", prog + " " + std::string(VERSION), "script version");
  app.add_flag("--show-target-fw", args.show_target_fw,
               "Extract and display target firmware versions from the image bundle and exit");
  app.add_flag("--compare", args.compare,
               "Compare current device firmware versions with the provided image bundle versions and exit. "
               "Note: Not supported on CV2 devices.");
  app.add_flag("--show-running-fw", args.show_running_fw,
               "Display current firmware versions of all available devices and exit. Note: Not supported on "
               "CV2 devices.");
  app.add_flag("--show-orvo-info", args.show_orvo_info,
               "Display ORVO components information of DPU, as extracted from FW register of all available "
               "devices and exit. Note: Not supported on CV2 devices.");
  app.add_flag("--runtime", args.runtime,
               "Enable runtime upgrade mode (requires qemu-aarch64-static). Note: Not supported on CV2 devices.");
  app.add_flag("--deferred", args.deferred,
               "Enable deferred upgrade mode (requires qemu-aarch64-static). Use with --activate 1 to activate "
               "immediately after install. Note: Not supported on CV2 devices.");
  auto* o_activate =
      app.add_option("--activate", activate_text,
                     "Control activation. Use --activate 1 with --deferred for immediate activation, or standalone "
                     "--activate 1 (without bundle) for activation-only mode. Note: Not supported on CV2 devices.")
          ->type_name("{0,1}");
  auto* o_export = app.add_option("--export-yaml", export_yaml,
                                  "Save an additional copy of YAML results to specified directory. YAML results are "
                                  "always saved to the log directory regardless of this flag.")
                       ->type_name("DIRECTORY_PATH");
  app.add_flag("--check-config-changes", args.check_config_changes)->group("");

  // 2. Parse.  Help and version win over every rule below.
  bool wants_help = false;
  bool wants_version = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--") break;
    if (argv[i] == "-h" || argv[i] == "--help") wants_help = true;
    if (argv[i] == "-v" || argv[i] == "--version") wants_version = true;
  }
  // A valued option followed by nothing or by another option has no value
  // (the parser alone would take the next option as the value).
  const std::vector<std::pair<std::vector<std::string>, std::string>> valued = {
      {{"-b", "--image-bundle"}, "-b/--image-bundle"}, {{"-r", "--gatvo"}, "-r/--gatvo"},
      {{"-c", "--config-file"}, "-c/--config-file"},   {{"-p", "--psid"}, "-p/--psid"},
      {{"--exclude"}, "--exclude"},                     {{"--activate"}, "--activate"},
      {{"--export-yaml"}, "--export-yaml"}};
  std::optional<std::string> missing_value;
  for (std::size_t i = 1; i < argv.size() && !missing_value; ++i) {
    if (argv[i] == "--") break;
    for (const auto& [names, label] : valued) {
      for (const auto& n : names) {
        if (argv[i] != n) continue;
        if (i + 1 >= argv.size() || looks_like_option(argv[i + 1])) {
          missing_value = "argument " + label +
                          (label == "--exclude" ? ": expected at least one argument" : ": expected one argument");
        }
      }
    }
  }

  std::vector<const char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(a.c_str());
  if (cargv.empty()) cargv.push_back(prog.c_str());
  try {
    if (missing_value && !wants_help && !wants_version) usage_error(app, prog, *missing_value);
    app.parse(static_cast<int>(cargv.size()), cargv.data());
    if (!app.remaining().empty() && !wants_help && !wants_version) {
      usage_error(app, prog, "unrecognized arguments: " + core::join(app.remaining(), " "));
    }
  } catch (const CLI::CallForHelp&) {
    core::out(app.help());
    core::exit_request(0);
  } catch (const CLI::CallForAllHelp&) {
    core::out(app.help());
    core::exit_request(0);
  } catch (const CLI::CallForVersion& e) {
    core::print(e.what());
    core::exit_request(0);
  } catch (const CLI::ParseError& e) {
    if (wants_help) {
      core::out(app.help());
      core::exit_request(0);
    }
    if (wants_version) {
      core::print(prog + " " + std::string(VERSION));
      core::exit_request(0);
    }
    usage_error(app, prog, e.what());
  }

  if (o_bundle->count() > 0) args.image_bundle = image_bundle;
  if (o_gatvo->count() > 0) args.gatvo = gatvo;
  if (o_config->count() > 0) args.config_file = config_file;
  if (o_psid->count() > 0) args.psid = psid;
  if (o_exclude->count() > 0) args.exclude = exclude;
  if (o_export->count() > 0) args.export_yaml = export_yaml;
  if (o_activate->count() > 0) {
    auto v = core::parse_int(activate_text, 10);
    if (!v) usage_error(app, prog, "argument --activate: invalid int value: '" + activate_text + "'");
    if (*v != 0 && *v != 1) {
      usage_error(app, prog, "argument --activate: invalid choice: " + std::to_string(*v) + " (choose from 0, 1)");
    }
    args.activate = static_cast<int>(*v);
  }

  // 3. The consistency rules, in order.
  const bool bundle = given(args.image_bundle);
  const bool activate_one = args.activate && *args.activate == 1;
  if (args.runtime && args.deferred) {
    rule_failed(
        "Error: --runtime and --deferred cannot be used together.\n"
        "Please use either --runtime or --deferred, not both.\n");
  }
  if (args.deferred && !bundle) {
    rule_failed(
        "Error: --deferred requires --image-bundle to be provided.\n"
        "Deferred upgrade mode needs a bundle to install.\n");
  }
  if (args.runtime && !bundle) {
    rule_failed(
        "Error: --runtime requires --image-bundle to be provided.\n"
        "Runtime upgrade mode needs a bundle to install.\n");
  }
  if (activate_one && bundle && !args.deferred && !args.runtime) {
    rule_failed(
        "Error: --activate 1 (-a 1) with a bundle requires --deferred or --runtime.\n"
        "Immediate install already reboots, making LFWP redundant.\n");
  }
  args.activation_only_mode = activate_one && !bundle;
  if (!args.show_running_fw && !args.show_orvo_info && !args.check_config_changes &&
      !args.activation_only_mode && !bundle) {
    usage_error(app, prog, kMessageF);
  }
  // The path options are taken relative to the working directory.  When it
  // no longer exists (deleted under the operator's shell) a relative path
  // has nothing to stand on and is an error that ends the run here, before
  // anything runs; it is never taken from another directory.
  for (const auto* path : {&args.image_bundle, &args.config_file, &args.export_yaml}) {
    if (given(*path) && (**path)[0] != '/') (void)core::current_directory();
  }
  if (bundle && !path_exists(*args.image_bundle)) {
    rule_failed("Error: Image bundle file '" + *args.image_bundle + "' does not exist.");
  }
  if (bundle) args.image_bundle = core::abspath(*args.image_bundle);
  if (given(args.psid)) args.psid = core::strip(*args.psid);
  if (bundle && is_pldm_image(*args.image_bundle)) {
    rule_failed("Error: '" + *args.image_bundle +
                "' appears to be a PLDM image format.\n"
                "ORVO Installer does not support PLDM image formats.\n"
                "Please use the standard cv-bundle or cv-fwbundle format instead.");
  }
  if (given(args.config_file) && !path_exists(*args.config_file)) {
    rule_failed("Error: Configuration file '" + *args.config_file + "' does not exist.\n");
  }
  if (given(args.export_yaml) && !is_directory(*args.export_yaml)) {
    core::print("Warning: Export directory '" + *args.export_yaml +
                "' does not exist.\n"
                "YAML results will be saved to log directory only.\n");
    args.export_yaml.reset();
  }
  return args;
}

namespace {

// The bundle step of an installation, comparison or target-version run: the
// bundle's target versions are extracted and shown; --show-target-fw ends the
// run here, and so does a failed extraction for --show-target-fw or
// --compare.  Returns whether the target versions were extracted.
bool bundle_step(const ParsedArgs& args, const std::string& log_dir) {
  const std::string& image_bundle = *args.image_bundle;
  const bool needs_versions = args.show_target_fw || args.compare;
  bool fetched = false;
  try {
    core::print("\nExtracting firmware versions from " + image_bundle);
    fetched = extract_firmware_versions_from_bundle(image_bundle);
    if (!fetched) {
      core::print(
          "Warning: Failed to extract firmware versions from the image bundle - Will not be able to verify post "
          "installation versions.");
      if (needs_versions) {
        core::print("ERROR: Cannot extract firmware versions from the image bundle.");
        core::exit_request(1);
      }
    }
  } catch (const core::ExitRequest&) {
    throw;
  } catch (const std::exception& e) {
    fetched = false;
    core::print(std::string("ERROR: An unexpected error occurred while processing the image: ") + e.what());
    if (needs_versions) core::exit_request(1);
    core::print("Continuing with installation...\n");
  } catch (...) {
    fetched = false;
    core::print("ERROR: An unexpected error occurred while processing the image: unknown error");
    if (needs_versions) core::exit_request(1);
    core::print("Continuing with installation...\n");
  }
  if (fetched) display_target_image_firmware_versions();
  if (args.show_target_fw) {
    export_target_fw_to_yaml(TARGET_FW_VERSIONS, args.export_yaml);
    core::exit_request(0);
  }
  if (!args.compare) {
    core::print("\nBundle install of " + image_bundle + " image\n");
    core::print("Logs will be saved to " + log_dir + " directory\n");
  }
  return fetched;
}

// The OPN filter of an installation: when the bundle's file name names an
// OPN, only the candidates of that OPN stay; none left ends the run with 2.
void opn_filter(const ParsedArgs& args, const std::vector<CVDevice*>& all_cv_devices,
                std::vector<CVDevice*>& cv_devices_upgrade_candidate) {
  const std::optional<std::string> bundle_opn = extract_opn_from_bundle_filename(*args.image_bundle);
  if (!bundle_opn || bundle_opn->empty()) return;
  core::print("Detected OPN-specific bundle: '" + *bundle_opn + "'");
  core::print("Filtering devices to only those with OPN '" + *bundle_opn + "'...");
  auto [opn_ok, same_opn] = filter_devices_by_opn(cv_devices_upgrade_candidate, *bundle_opn);
  cv_devices_upgrade_candidate = same_opn;
  if (opn_ok) return;
  core::print("ERROR: No devices found with OPN '" + *bundle_opn + "' matching the bundle");
  core::print("Available devices and their OPNs:");
  for (CVDevice* d : all_cv_devices) {
    const auto part_number = d->part_number();
    core::print("  " + d->cv_pci_address() + ": OPN = " +
                (part_number && !part_number->empty() ? *part_number : std::string("Unknown")));
  }
  cleanup_and_exit(2, all_cv_devices);
}

}  // namespace

void main() {
  // 1. Options (every rule checked; the run may already have ended here).
  ParsedArgs args = parse_args();
  // The path options are absolute by now wherever the working directory was
  // lost; the run goes on from "/", so that neither the tool nor the
  // commands it starts stumble over the lost directory.
  core::leave_lost_working_directory();

  // 2. The run's log directory and transcript; the result is not looked at.
  setup_logging("CV_Upgrade.log");
  const std::string log_dir = get_log_dir();

  // 3. Tool and service versions.
  print_services(std::string(VERSION));

  // 4. Prerequisites of the runtime and deferred modes.
  if (args.runtime || args.deferred) {
    if (!validate_advanced_mode_prerequisites(args)) cleanup_and_exit(1);
  }

  // 5. Conflicting modes: a bundle wins over the read-only jobs.
  const bool bundle = given(args.image_bundle);
  if (bundle && args.show_running_fw) {
    core::print("\nINFO: Both bundle image and --show-running-fw flag were provided.");
    core::print("      The --show-running-fw flag will be ignored.");
    core::print("      Tool will proceed with bundle installation and display running firmware versions.\n");
    args.show_running_fw = false;
  }
  if (bundle && args.show_orvo_info) {
    core::print("\nINFO: Both bundle image and --show-orvo-info flag were provided.");
    core::print("      The --show-orvo-info flag will be ignored.");
    core::print("      Tool will proceed with bundle installation.\n");
    args.show_orvo_info = false;
  }

  // 6. The bundle step.
  bool fetched_target_bundle_fw_versions = false;
  if (args.show_running_fw) {
    core::print("\nGathering firmware versions from available devices...\n");
  } else if (args.show_orvo_info) {
    core::print("\nGathering ORVO component information from available devices...\n");
  } else if (args.activation_only_mode) {
    core::print("\nActivation-only mode detected (--activate 1 without bundle)");
    core::print("Running firmware activation without bundle installation...");
  } else if (bundle) {
    fetched_target_bundle_fw_versions = bundle_step(args, log_dir);
  }

  // 7. Terminal programs that would hold the DPUs' consoles.
  clear_up_procesess();

  // 8. Discovery.
  std::vector<std::unique_ptr<CVDevice>> discovered = get_cv_devices_in_parallel();
  std::vector<CVDevice*> all_cv_devices;
  for (const auto& d : discovered) all_cv_devices.push_back(d.get());
  if (all_cv_devices.empty()) {
    core::print(
        "\nSummary:\nERROR: Could not find any CV devices on the host via the lspci command.\n"
        "CV Device Firmware Upgrade Result: FAILED\n");
    cleanup_and_exit(1);
  }

  // 9. The basic device table.
  core::print("\nAvailable DPUs on host:");
  display_cv_device_basic_info(all_cv_devices);

  // 10. Gatvo channels.
  auto [gatvo_ok, with_channel] = check_cv_gatvo_devices(all_cv_devices, args.gatvo);
  if (!gatvo_ok) {
    core::print(
        "\nSummary:\nERROR: Issue was found in GATVO device. .\n"
        "ERROR: Please review the logs, and verify the GATVO devices status.\n"
        "CV Devices Upgrade Result: FAILED\n");
    cleanup_and_exit(1, all_cv_devices);
  }

  // 11. Exclusion.
  auto [exclusion_ok, not_excluded] = filter_excluded_devices(with_channel, args.exclude);
  if (!exclusion_ok) cleanup_and_exit(2, all_cv_devices);

  // 12. Operation compatibility (generation-2 rules; may ask the operator).
  auto [compatible_ok, compatible] =
      DeviceValidator::validate_and_filter_devices_for_operation(args, not_excluded);
  if (!compatible_ok) cleanup_and_exit(1, all_cv_devices);

  // 13. Prerequisites (PSID, device type, PCI address).
  auto [prerequisites_ok, cv_devices_upgrade_candidate] =
      check_cv_devices_prerequisites(compatible, args.psid);
  if (!prerequisites_ok) {
    core::print(
        "\nSummary:\nERROR: CV devices does not meet the prerequisites.\n"
        "CV Device Firmware Upgrade Result: FAILED\n");
    cleanup_and_exit(1, all_cv_devices);
  }

  // Job: running firmware.
  if (args.show_running_fw) {
    display_running_firmware_info(cv_devices_upgrade_candidate);
    export_running_fw_to_yaml(cv_devices_upgrade_candidate, args.export_yaml);
    core::exit_request(0);
  }

  // Job: component information of the DPUs in DPU mode.
  if (args.show_orvo_info) {
    std::vector<CVDevice*> dpu_mode;
    for (CVDevice* d : cv_devices_upgrade_candidate)
      if (d->mode() == "DPU") dpu_mode.push_back(d);
    if (dpu_mode.empty()) {
      core::print("INFO: --show-orvo-info is only supported in DPU mode.");
      core::print("ERROR: No devices in DPU mode found.");
      cleanup_and_exit(1, all_cv_devices);
    }
    for (CVDevice* d : cv_devices_upgrade_candidate)
      if (d->mode() != "DPU")
        core::print("Device: " + d->cv_pci_address() + " is running in NIC mode and will be skipped.");
    auto [component_data, read_count] = display_orvo_information(dpu_mode);
    export_orvo_information_to_yaml(dpu_mode, component_data, args.export_yaml);
    if (read_count == 0) cleanup_and_exit(1, all_cv_devices);
    core::exit_request(0);
  }

  // Job: configuration changes waiting for a reset, on every discovered DPU.
  if (args.check_config_changes) {
    core::print("Checking device configuration changes...");
    core::print("(Analyzing Current vs Next Boot differences)\n");
    auto with_changes = check_all_devices_config_changes(all_cv_devices);
    if (!with_changes.empty()) {
      display_config_changes(with_changes);
      core::print("\nSUMMARY: " + std::to_string(with_changes.size()) + "/" + std::to_string(all_cv_devices.size()) +
                  " device(s) have configuration changes requiring reset");
    } else {
      core::print("[V] No devices have configuration changes requiring reset");
    }
    core::exit_request(0);
  }

  // Job: comparison of the running and pending versions with the bundle's.
  // Without target versions (activation-only mode) the comparison is skipped.
  if (args.compare && fetched_target_bundle_fw_versions) {
    const int status = display_firmware_comparison(cv_devices_upgrade_candidate);
    export_firmware_comparison_to_yaml(cv_devices_upgrade_candidate, TARGET_FW_VERSIONS,
                                               args.export_yaml);
    core::exit_request(status);
  }

  // OPN filter: a firmware bundle made for one OPN goes only to DPUs of it.
  if (!args.activation_only_mode) opn_filter(args, all_cv_devices, cv_devices_upgrade_candidate);

  // Firmware state: in activation-only mode the DPUs with firmware waiting
  // for activation; otherwise every DPU whose burned image could be
  // reactivated where it differs from the running one.
  cv_devices_upgrade_candidate =
      verify_device_fw_state(cv_devices_upgrade_candidate, args.activation_only_mode);

  if (args.activation_only_mode) {
    if (cv_devices_upgrade_candidate.empty()) {
      core::print(
          "\nSummary:\nINFO: No devices found with pending firmware to activate.\n"
          "Activation has nothing to do - all devices are already using their active firmware.\n");
      core::exit_request(0);
    }
    core::print("\nThe following DPUs will be activated:");
    display_cv_device_info_for_activation(cv_devices_upgrade_candidate);
    auto [all_activated, activated] = activation_only_orchestration(cv_devices_upgrade_candidate);
    if (all_activated) {
      core::print("\nFirmware activation completed successfully on all devices.");
      core::exit_request(0);
    }
    core::print("\nFirmware activation failed on " +
                std::to_string(cv_devices_upgrade_candidate.size() - activated.size()) + " device(s).");
    core::exit_request(1);
  }

  // Installation on every remaining DPU at once.
  core::print("\nThe following DPUs are about to be upgrade:");
  display_cv_device_full_info(cv_devices_upgrade_candidate);
  // Each candidate's own configuration file for cvb-install; a file type that
  // is not supported is an error that ends the run.
  if (given(args.config_file)) generate_device_cfg(cv_devices_upgrade_candidate, *args.config_file);
  auto [all_ready, ready_devices, unfinished] = install_bundle_orchestration(
      cv_devices_upgrade_candidate, *args.image_bundle, args.deferred, args.activate, args.runtime);
  (void)all_ready;

  // Outcome.
  if (ready_devices.empty()) {
    core::print("\n\nERROR: No devices are ready after install in time");
    cleanup_and_exit(1, cv_devices_upgrade_candidate);
  }
  if (fetched_target_bundle_fw_versions) {
    core::exit_request(verify_post_installation_versions(
        cv_devices_upgrade_candidate, args.export_yaml, args.runtime, args.deferred));
  }
  // Nothing verifies a DPU whose cvb-install failed or timed out, even when
  // it came back up: it is named on its own line, not as a success.
  if (!unfinished.empty()) core::print();
  for (const auto& u : unfinished) {
    core::print("ERROR: Installation on device " + u.device->cv_pci_address() + " did not finish: " + u.reason +
                ". The DPU is up again, but its firmware cannot be verified.");
  }
  std::vector<std::string> ready_addresses;
  for (CVDevice* d : ready_devices) {
    bool installed = true;
    for (const auto& u : unfinished) installed = installed && u.device != d;
    if (installed) ready_addresses.push_back(d->cv_pci_address());
  }
  if (!ready_addresses.empty()) {
    core::print("\nInstallation completed successfully on device(s): " + core::join(ready_addresses, ", "));
  }
  core::print(
      "However, the provided bundle does not contain the required 'info-v0' component needed for firmware "
      "version validation.");
  // Only a run that installed some DPU cleanly speaks of a success.
  if (!ready_addresses.empty()) {
    core::print("The installation was successful, but post-installation verification cannot be performed.");
  }
  core::print("Make sure to verify the devices manually.");
  // A DPU that did not become ready, or whose cvb-install did not succeed, is
  // a failed installation, even when it cannot be verified.
  const bool every_dpu_installed = ready_addresses.size() == cv_devices_upgrade_candidate.size();
  core::exit_request(every_dpu_installed ? 0 : 1);
}


namespace {

// The lock as the run holds it, shared by the normal way out and the
// interrupt thread so that it is released exactly once.
struct HeldLock {
  std::timed_mutex mutex;
  std::string path;
  LockFile file;
  bool held = false;
};

HeldLock& held_lock() {
  static HeldLock lock;
  return lock;
}

// The interrupt waits at most `patience` for the other way out (which may be
// held up by a blocked console write while it releases the lock itself).
void release_held_lock(std::optional<std::chrono::milliseconds> patience = std::nullopt) {
  HeldLock& h = held_lock();
  std::unique_lock<std::timed_mutex> guard(h.mutex, std::defer_lock);
  if (patience) {
    if (!guard.try_lock_for(*patience)) return;
  } else {
    guard.lock();
  }
  if (!h.held) return;
  h.held = false;
  release_lock(h.path, h.file);
}

// The interrupt's line on standard error; SIGQUIT is taken as SIGTERM.
std::string interrupt_trace(int sig) {
  if (sig == SIGINT) return "KeyboardInterrupt\n";
  return sig == SIGQUIT ? "Terminated by signal SIGQUIT\n" : "Terminated by signal SIGTERM\n";
}

}  // namespace

void install_run_interrupt_handling() {
  core::install_interrupt_handling([](int sig) {
    release_held_lock(std::chrono::seconds(1));
    core::err_now(interrupt_trace(sig));
  });
}

void take_run_lock(const std::function<void()>& after_locking) {
  const std::string lock_path = core::host_path(PROCESS_LOCK_FILE);
  {
    // Under the mutex the interrupt's release takes: an interrupt that comes
    // while the lock is being taken finds it held once it may look, and
    // removes the file.  An interrupt that came before takes the mutex first
    // or has been noted already: no lock file is made then.
    HeldLock& h = held_lock();
    std::lock_guard<std::timed_mutex> guard(h.mutex);
    if (!core::interrupt_requested()) {
      LockFile file = acquire_lock(lock_path);
      if (after_locking) after_locking();
      h.path = lock_path;
      h.file = std::move(file);
      h.held = true;
      return;
    }
  }
  core::hold_if_interrupted();
}

int entrypoint(int argc, char** argv) {
  process_argv().assign(argv, argv + argc);
  // A closed standard output must not kill the run while it holds the lock
  // or devices are being written; the console drops what it cannot write.
  // Nor must a file-size limit (ulimit -f, a service's LimitFSIZE=): a write
  // past it fails like a write to a full disk, and the run goes on.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // A SIGCHLD that whoever started the tool left ignored (the disposition
  // survives exec) has the kernel reap every child at once, so that no
  // command's status could be read: back to the default before any child
  // starts.
  std::signal(SIGCHLD, SIG_DFL);

  // Signals are taken on a thread of their own from here on.  SIGINT, SIGTERM
  // and SIGQUIT end the children the run started, release the lock and end
  // with status 1 (one that was ignored when the tool started stays
  // ignored); a hang-up is only noted and the run goes on.
  try {
    install_run_interrupt_handling();
  } catch (const std::exception& e) {
    core::err(std::string("Error: ") + e.what() + "\n");
    return 1;
  }

  try {
    take_run_lock();
  } catch (const core::ExitRequest& e) {
    core::hold_if_interrupted();
    return e.code;
  }

  int status = 0;
  std::optional<std::string> error;
  try {
    main();
  } catch (const core::ExitRequest& e) {
    status = e.code;
  } catch (const std::exception& e) {
    error = e.what();
    status = 1;
  } catch (...) {
    error = "unknown error";
    status = 1;
  }
  core::hold_if_interrupted();
  release_held_lock();
  if (error) core::err("Error: " + *error + "\n");
  return status;
}

}  // namespace orvo_installer
