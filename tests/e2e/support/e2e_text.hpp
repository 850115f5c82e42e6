// Small helpers for reading what a run left behind on the simulated host:
// text searches over its output and the files of its run directory.
//
//   has(r.out, "...")                    the text occurs
//   count(r.out, "...")                  how often it occurs (overlaps count)
//   run_dir(host)                        the newest run directory, below the root
//   run_files(host, "CV_0000_04_00.0_logs/CV_")   files whose path begins so
//   run_files_named(host, "lspci_cmd_output_")     files whose own name begins so
//   run_file(host, "lspci_cmd_output_")  the content of the one file so named
#pragma once

#include <string>
#include <vector>

#include "orvo_installer/utils/core/pystr.hpp"
#include "sim_host.hpp"

namespace orvo_e2e {

inline bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

inline int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (std::size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// The newest run directory, relative to the host root ("" when there is none).
inline std::string run_dir(const orvo_sim::SimHost& host) {
  auto dirs = host.log_dirs();
  return dirs.empty() ? std::string() : "var/log/orvo_installer_logs/" + dirs.back();
}

// The files of the run directory (paths relative to it) that begin with prefix.
inline std::vector<std::string> run_files(const orvo_sim::SimHost& host, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& f : host.log_files()) {
    if (f.rfind(prefix, 0) == 0) found.push_back(f);
  }
  return found;
}

// The files anywhere below the run directory (paths relative to it) whose own
// names begin with prefix.
inline std::vector<std::string> run_files_named(const orvo_sim::SimHost& host, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& f : host.log_files()) {
    if (orvo_installer::utils::core::base_name(f).rfind(prefix, 0) == 0) found.push_back(f);
  }
  return found;
}

// The content of the one run file whose own name begins with prefix; a text
// that says how many there were otherwise.
inline std::string run_file(const orvo_sim::SimHost& host, const std::string& prefix) {
  auto files = run_files_named(host, prefix);
  if (files.size() != 1) return "<" + std::to_string(files.size()) + " files named " + prefix + ">";
  return host.read_file(run_dir(host) + "/" + files[0]).value_or("<unreadable>");
}

}  // namespace orvo_e2e
