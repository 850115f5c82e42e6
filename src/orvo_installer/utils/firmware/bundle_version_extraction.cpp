#include "orvo_installer/utils/firmware/bundle_version_extraction.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/process.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/core/threads.hpp"

namespace orvo_installer::utils::firmware {

TargetVersions TARGET_FW_VERSIONS;

TargetVersions get_target_fw_versions() { return TARGET_FW_VERSIONS; }

void clear_target_fw_versions() { TARGET_FW_VERSIONS.clear(); }

}  // namespace orvo_installer::utils::firmware

// --- extraction from an image bundle ------------------------------------------

namespace orvo_installer::utils::firmware {

namespace fs = std::filesystem;

namespace {

std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path);
  return text.str();
}

// The text of a JSON member entry, "" when missing; throws when it is there
// but not text.
std::string member_text(const nlohmann::ordered_json& member, const char* key, std::size_t index) {
  auto it = member.find(key);
  if (it == member.end()) return "";
  if (!it->is_string()) {
    throw std::runtime_error("member " + std::to_string(index) + ": \"" + key + "\" is not text but " +
                             it->type_name());
  }
  return it->get<std::string>();
}

// Runs tasks on threads of their own and joins every started thread when it
// goes out of scope, however the scope is left.  A task that gets no thread
// runs at once on the caller's.
class Workers {
 public:
  template <class F>
  void start(F&& body) {
    std::function<void()> task(std::forward<F>(body));
    const std::string name = "ExtractThread-" + std::to_string(threads_.size());
    if (threads_.emplace_back().start(name, task) != 0) task();
  }
  // The number of tasks started.
  std::size_t size() const { return threads_.size(); }

 private:
  std::vector<core::Thread> threads_;
};

struct TaskEnd {
  std::size_t index = 0;
  bool result = false;
  std::optional<std::string> error;
};

// Steps after the working directory moved into temp_dir: locate the tool,
// extract the three sections side by side, rebuild the table.
bool run_extraction(const std::string& image_path, const std::string& temp_dir) {
  auto [which_out, which_status] = core::run_command("which kvt-mkcvb");
  if (which_status != 0) {
    core::print("Warning: kvt-mkcvb does not exist on host - can't extract versions.");
    return false;
  }
  const std::string kvt_mkcvb_path = core::strip(which_out);

  constexpr std::size_t kSections = std::size(BUNDLE_SECTIONS);
  bool component_results[kSections] = {};

  {
    // The queue outlives the workers, which are joined first.
    std::mutex mutex;
    std::condition_variable finished;
    std::deque<TaskEnd> ended;
    Workers pool;
    for (std::size_t i = 0; i < kSections; ++i) {
      pool.start([&, i] {
        TaskEnd end{i, false, std::nullopt};
        try {
          end.result = _extract_component(kvt_mkcvb_path, BUNDLE_SECTIONS[i], image_path, temp_dir);
        } catch (const std::exception& e) {
          end.error = e.what();
        } catch (...) {
          end.error = "unknown error";
        }
        std::lock_guard<std::mutex> lock(mutex);
        ended.push_back(std::move(end));
        finished.notify_one();
      });
    }
    // In the order the tasks finish.
    for (std::size_t taken = 0; taken < pool.size(); ++taken) {
      std::unique_lock<std::mutex> lock(mutex);
      finished.wait(lock, [&] { return !ended.empty(); });
      TaskEnd end = std::move(ended.front());
      ended.pop_front();
      lock.unlock();
      if (end.error) {
        core::print(std::string("Error extracting ") + BUNDLE_SECTIONS[end.index] + ": " + *end.error);
        component_results[end.index] = false;
      } else {
        component_results[end.index] = end.result;
      }
    }
  }

  if (component_results[0]) {
    _parse_bundle_firmware_info(temp_dir);
    return true;
  }
  core::print("Warning: info-v0 component could not be extracted from the image.");
  if (component_results[1] || component_results[2]) _parse_bundle_firmware_info(temp_dir);
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_or_dot(char c) { return is_digit(c) || c == '.'; }

// Byte length of the character at pos when it belongs to [A-Za-z] (or to
// [A-Za-z0-9] with digits) as Python's re matches the class with case
// ignored, else 0: an ASCII letter, or one of the four letters whose case is
// an ASCII letter (U+0130 and U+0131, the dotted capital and the dotless small
// i; U+017F, the long s; U+212A, the Kelvin sign).
std::size_t letter_length(std::string_view s, std::size_t pos, bool digits_too) {
  const char c = s[pos];
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (digits_too && is_digit(c))) return 1;
  const core::Utf8Unit u = core::decode_utf8_at(s, pos);
  const bool folds = u.cp == 0x0130 || u.cp == 0x0131 || u.cp == 0x017F || u.cp == 0x212A;
  return u.valid && folds ? u.len : 0;
}

std::size_t letter_run_end(std::string_view s, std::size_t pos, bool digits_too) {
  std::size_t len;
  while (pos < s.size() && (len = letter_length(s, pos, digits_too)) > 0) pos += len;
  return pos;
}

// The literal parts of the pattern: none of their letters matches a
// non-ASCII character with case ignored, so an ASCII fold compares them.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool has_at_icase(std::string_view s, std::size_t pos, std::string_view literal) {
  if (pos > s.size() || s.size() - pos < literal.size()) return false;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (ascii_lower(s[pos + i]) != ascii_lower(literal[i])) return false;
  }
  return true;
}

// End of the longest run of characters satisfying pred that begins at pos.
template <class Pred>
std::size_t run_end(std::string_view s, std::size_t pos, Pred pred) {
  while (pos < s.size() && pred(s[pos])) ++pos;
  return pos;
}

// "_<digits and dots>_prod.cvb" at pos.
bool release_tail_at(std::string_view name, std::size_t pos) {
  if (pos >= name.size() || name[pos] != '_') return false;
  const std::size_t end = run_end(name, pos + 1, is_digit_or_dot);
  return end > pos + 1 && has_at_icase(name, end, "_prod.cvb");
}

// The OPN of a match of
//   cv-fwbundle-[\d.]+-\d+-([^_]+(?:_[A-Z]+(?:_[A-Za-z0-9]+)?)?)_[\d.]+_prod\.cvb
// (ignoring case) that begins at start.  Every run in the pattern is followed
// by a character its class excludes, so each greedy run has exactly one
// length that can lead on; only the optional suffixes are tried in turn
// (longest first), as a backtracking matcher would.
std::optional<std::string> opn_match_at(std::string_view name, std::size_t start) {
  static constexpr std::string_view kPrefix = "cv-fwbundle-";
  if (!has_at_icase(name, start, kPrefix)) return std::nullopt;
  std::size_t pos = start + kPrefix.size();
  std::size_t end = run_end(name, pos, is_digit_or_dot);
  if (end == pos || end >= name.size() || name[end] != '-') return std::nullopt;
  pos = end + 1;
  end = run_end(name, pos, is_digit);
  if (end == pos || end >= name.size() || name[end] != '-') return std::nullopt;
  const std::size_t opn_begin = end + 1;
  const std::size_t underscore = name.find('_', opn_begin);
  if (underscore == std::string_view::npos || underscore == opn_begin) return std::nullopt;
  auto opn = [&](std::size_t opn_end) { return std::string(name.substr(opn_begin, opn_end - opn_begin)); };

  const std::size_t letters_end = letter_run_end(name, underscore + 1, false);
  if (letters_end > underscore + 1) {
    if (letters_end < name.size() && name[letters_end] == '_') {
      const std::size_t alnum_end = letter_run_end(name, letters_end + 1, true);
      if (alnum_end > letters_end + 1 && release_tail_at(name, alnum_end)) return opn(alnum_end);
    }
    if (release_tail_at(name, letters_end)) return opn(letters_end);
  }
  if (release_tail_at(name, underscore)) return opn(underscore);
  return std::nullopt;
}

}  // namespace

std::string _extract_command(const std::string& kvt_mkcvb_path, const std::string& component,
                             const std::string& image_path) {
  return core::shell_quote(kvt_mkcvb_path) + " -x -n " + core::shell_quote(component) + " " +
         core::shell_quote(image_path);
}

bool _extract_component(const std::string& kvt_mkcvb_path, const std::string& component,
                        const std::string& image_path, const std::string& temp_dir) {
  auto [output, status] = core::run_command(_extract_command(kvt_mkcvb_path, component, image_path));
  (void)output;
  if (status != 0) {
    core::print("Warning: Failed to extract " + component +
                " - component may not exist in image or extraction not supported.");
    return false;
  }
  return path_exists(join_path(temp_dir, "dump-" + component));
}

std::optional<std::string> _store_info_members(std::string_view document, TargetVersions& table) {
  if (!core::is_valid_utf8(document)) {
    return std::string("Error processing info-v0 file: the file is not valid UTF-8 text");
  }
  nlohmann::ordered_json data;
  try {
    data = nlohmann::ordered_json::parse(document);
  } catch (const nlohmann::json::parse_error& e) {
    return std::string("Error parsing JSON in info-v0: ") + e.what();
  }
  try {
    if (!data.is_object() || !data.contains("Members")) return std::nullopt;
    const auto& members = data["Members"];
    if (!members.is_array()) {
      throw std::runtime_error(std::string("\"Members\" is not a list but ") + members.type_name());
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto& member = members[i];
      if (!member.is_object()) {
        throw std::runtime_error("member " + std::to_string(i) + " is not an object but " + member.type_name());
      }
      const std::string name = member_text(member, "Name", i);
      const std::string version = member_text(member, "Version", i);
      if (!name.empty() && !version.empty()) table[name] = version;
      if (core::contains(name, "BMC_FW")) table[name] = "CV-" + version;
      if (name == "CV3_CEC_FW") table[name] = version + "_n02";
    }
  } catch (const std::exception& e) {
    return std::string("Error processing info-v0 file: ") + e.what();
  }
  return std::nullopt;
}

std::optional<std::string> _pipeline_version(const std::string& output, int status) {
  if (status != 0) return std::nullopt;
  std::string version = core::strip(output);
  if (version.empty()) return std::nullopt;
  return version;
}

std::string _uefi_pipeline(const std::string& decompress_cmd, const std::string& bl33_path) {
  return decompress_cmd + " " + core::shell_quote(bl33_path) + " | strings -el | grep 'Corvane' | cut -d':' -f 2";
}

std::string _atf_pipeline(const std::string& bl2_path) {
  return "strings " + core::shell_quote(bl2_path) + " | grep '(release)' | cut -d':' -f 2";
}

void _parse_bundle_firmware_info(const std::string& data_temp_dir) {
  try {
    TARGET_FW_VERSIONS.clear();

    const std::string info_file = join_path(data_temp_dir, "dump-info-v0");
    if (path_exists(info_file)) {
      try {
        if (auto message = _store_info_members(read_text_file(info_file), TARGET_FW_VERSIONS)) core::print(*message);
      } catch (const std::exception& e) {
        core::print(std::string("Error processing info-v0 file: ") + e.what());
      }
    }

    const std::string bl33_file = join_path(data_temp_dir, "dump-bl33-v0");
    if (path_exists(bl33_file)) {
      try {
        std::string decompress_cmd;
        if (core::run_command("which zcat").second == 0) {
          decompress_cmd = "zcat";
        } else if (core::run_command("which gunzip").second == 0) {
          decompress_cmd = "gunzip -c";
        }
        if (decompress_cmd.empty()) {
          core::print("Warning: Neither zcat nor gunzip is available for UEFI version extraction");
        } else {
          auto [output, status] = core::run_command(_uefi_pipeline(decompress_cmd, bl33_file));
          if (auto version = _pipeline_version(output, status)) {
            TARGET_FW_VERSIONS["SHARED_UEFI"] = *version;
          } else {
            core::print("Warning: Failed to extract UEFI version from bl33-v0.");
          }
        }
      } catch (const std::exception& e) {
        core::print(std::string("Error extracting UEFI version: ") + e.what());
      }
    }

    const std::string bl2_file = join_path(data_temp_dir, "dump-bl2-v0");
    if (path_exists(bl2_file)) {
      try {
        auto [output, status] = core::run_command(_atf_pipeline(bl2_file));
        if (auto version = _pipeline_version(output, status)) {
          TARGET_FW_VERSIONS["SHARED_ATF"] = *version;
        } else {
          core::print("Warning: Failed to extract ATF version from bl2-v0.");
        }
      } catch (const std::exception& e) {
        core::print(std::string("Error extracting ATF version: ") + e.what());
      }
    }
  } catch (const std::exception& e) {
    core::print(std::string("Error parsing firmware info: ") + e.what());
  }
}

bool extract_firmware_versions_from_bundle(const std::string& image_path) {
  if (!path_exists(image_path)) {
    core::print("Error: Image file " + image_path + " does not exist.");
    return false;
  }

  // A working directory that was lost meanwhile is left for "/" first; it is
  // "/" that is remembered then.
  core::leave_lost_working_directory();
  const fs::path original_cwd = fs::current_path();
  // A directory of the run's registry: an interrupt that ends the run while
  // the extraction works removes it too.  It goes when this scope is left,
  // however it is left (a failure to enter it included).
  core::ScratchDirectory scratch(core::temporary_directory(), "cv_fw_extract_");
  const std::string& temp_dir = scratch.path();
  fs::current_path(temp_dir);

  // Back to the caller's directory, then the temporary directory goes, never
  // while it is still the working directory.  When the caller's directory
  // was removed meanwhile the run goes on from "/"; when it cannot be entered
  // for another reason, the run is taken to "/" all the same and that
  // failure reaches the caller once the temporary directory is gone.
  auto restore = [&] {
    std::error_code cd_error;
    fs::current_path(original_cwd, cd_error);
    if (cd_error) {
      std::error_code root_error;
      fs::current_path("/", root_error);
      if (cd_error == std::errc::no_such_file_or_directory && !root_error) cd_error.clear();
    }
    const std::error_code rm_error = scratch.remove();
    if (cd_error) throw fs::filesystem_error("cannot return to the working directory", original_cwd, cd_error);
    if (rm_error) throw fs::filesystem_error("cannot remove the temporary directory", temp_dir, rm_error);
  };

  bool result = false;
  try {
    // Its commands start in the temporary directory and nowhere else: once a
    // cleaner removed it, kvt-mkcvb fails there and writes nothing, and the
    // sections count as not extracted.
    core::CommandDirectory commands_start_here(temp_dir);
    result = run_extraction(image_path, temp_dir);
  } catch (const std::exception& e) {
    core::print(std::string("Error in firmware extraction process: ") + e.what());
    result = false;
  } catch (...) {
    try {
      restore();
    } catch (...) {
    }
    throw;
  }
  restore();
  return result;
}

std::string _bundle_file_name(std::string_view bundle_path) {
  std::size_t end = bundle_path.size();
  while (end > 0 && bundle_path[end - 1] == '/') --end;
  const std::string_view trimmed = bundle_path.substr(0, end);
  const std::size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

std::optional<std::string> extract_opn_from_bundle_filename(std::string_view bundle_path) {
  const std::string name = _bundle_file_name(bundle_path);
  for (std::size_t start = 0; start < name.size(); ++start) {
    if (auto opn = opn_match_at(name, start)) return opn;
  }
  return std::nullopt;
}

}  // namespace orvo_installer::utils::firmware
