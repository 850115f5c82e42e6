// The bundle's target firmware versions.
//
// TARGET_FW_VERSIONS is the one process-wide table from target-version key
// (such as "CV3_NIC_FW", "SHARED_ATF") to the version text that the image
// bundle carries.  Keys keep the order of their first insertion; storing a
// key again replaces its value in place.  The table is never replaced: it is
// emptied and refilled in place, so every holder of a reference sees the
// current content.  It is written on the main thread before any reader runs
// and takes no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvo_installer::utils::firmware {

// An insertion-ordered mapping from key text to version text.
using TargetVersions = nlohmann::ordered_map<std::string, std::string>;

// The process-wide target-version table.
extern TargetVersions TARGET_FW_VERSIONS;

// A copy of the table's current entries; changing it leaves the table alone.
TargetVersions get_target_fw_versions();

// Empties the table in place.
void clear_target_fw_versions();

// --- extraction from an image bundle ------------------------------------------
//
// extract_firmware_versions_from_bundle has kvt-mkcvb pull the sections
// "info-v0" (the member list, JSON), "bl33-v0" (the gzip-compressed UEFI
// image) and "bl2-v0" (the ATF image) out of the bundle into a private
// directory "cv_fw_extract_*" below the system's temporary directory, three
// extractions at a time, then rebuilds TARGET_FW_VERSIONS from what came out:
// one key per member, then "SHARED_UEFI", then "SHARED_ATF".  The process
// works inside that directory meanwhile (so image_path must be absolute) and
// is back in its own directory, with the temporary directory removed, when the
// call returns.  Its commands start in that directory and nowhere else, also
// once it was removed meanwhile: they then fail there, and what they should
// have extracted counts as not extracted.  The directory is one of the run's scratch directories
// (core/process.hpp): when an interrupt ends the run meanwhile, the interrupt
// removes it.  Diagnostics are printed; every value that goes into a shell
// command line is shell-quoted.

// True exactly when the "info-v0" section was extracted (the table was then
// rebuilt, whatever it found).  False for a missing image, a missing
// kvt-mkcvb, a failed "info-v0" extraction (the table is still rebuilt from
// the other two sections when either came out) or an error in the process.
// Throws std::system_error / std::filesystem::filesystem_error only when the
// working directory cannot be read, the temporary directory cannot be made
// (ECANCELED once the run was interrupted), entered or removed, or the
// caller's directory cannot be entered again.
bool extract_firmware_versions_from_bundle(const std::string& image_path);

// The ordering part number in a firmware bundle's file name
// ("cv-fwbundle-<version>-<build>-<OPN>_<release>_prod.cvb", any letter
// case), exactly as written; nullopt for every other name (firmware bundles
// without OPN, full bundles "cv-bundle-*").  Only the last path component
// counts; nothing is opened or run.
std::optional<std::string> extract_opn_from_bundle_filename(std::string_view bundle_path);

// --- steps of the extraction (internal; declared here for the tests) ----------

// The sections, in the order their tasks are submitted.
inline constexpr const char* BUNDLE_SECTIONS[] = {"info-v0", "bl33-v0", "bl2-v0"};

// "<tool> -x -n <section> <image>", tool, section and image shell-quoted.
std::string _extract_command(const std::string& kvt_mkcvb_path, const std::string& component,
                             const std::string& image_path);

// Runs the extraction of one section in the working directory; true when the
// tool succeeded and temp_dir holds "dump-<component>".
bool _extract_component(const std::string& kvt_mkcvb_path, const std::string& component,
                        const std::string& image_path, const std::string& temp_dir);

// Empties the table and fills it from whichever dump files data_temp_dir
// holds.  Prints its diagnostics; never throws.
void _parse_bundle_firmware_info(const std::string& data_temp_dir);

// Stores the members of an "info-v0" document into table, in document order:
// "Name" -> "Version" when both are non-empty, "CV-" + version for a name
// containing "BMC_FW", version + "_n02" for the name "CV3_CEC_FW".  Returns
// the diagnostic line when the document is not JSON ("Error parsing JSON in
// info-v0: ...") or its member list is malformed ("Error processing info-v0
// file: ..."; the members stored before the fault stay).
std::optional<std::string> _store_info_members(std::string_view document, TargetVersions& table);

// The version a strings/grep/cut pipeline reported: its output trimmed at
// both ends, when the status is 0 and that is not empty.
std::optional<std::string> _pipeline_version(const std::string& output, int status);

// "<decompress> <dump> | strings -el | grep 'Corvane' | cut -d':' -f 2"
// (decompress is "zcat" or "gunzip -c"; the dump path is shell-quoted).
std::string _uefi_pipeline(const std::string& decompress_cmd, const std::string& bl33_path);

// "strings <dump> | grep '(release)' | cut -d':' -f 2" (path shell-quoted).
std::string _atf_pipeline(const std::string& bl2_path);

// The last component of a path: the text after the last "/", trailing "/"
// ignored.
std::string _bundle_file_name(std::string_view bundle_path);

}  // namespace orvo_installer::utils::firmware
