// A directory that passes as the directory for temporary files but in which
// the bundle extraction cannot make its scratch directory, for end-to-end
// tests of an extraction that fails with an error.
//
//   const std::string deep = directory_too_deep_for_scratch(host);
//   host.exec({"env", "TMPDIR=" + deep, ...});
//
// Its path is 4080 characters long: a file with a short name can still be
// made in it (the path of that file stays below the system's limit of 4096),
// while "<deep>/cv_fw_extract_XXXXXX" does not (ENAMETOOLONG).
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>

#include "sim_host.hpp"

namespace orvo_e2e {

inline std::string directory_too_deep_for_scratch(const orvo_sim::SimHost& host) {
  constexpr std::size_t kLength = 4080;
  std::string path = host.path("deep");
  while (path.size() < kLength) {
    // Components of at most 200 characters; none may be left with nothing
    // but its "/".
    const std::size_t left = kLength - path.size();
    std::size_t take = std::min<std::size_t>(200, left - 1);
    if (left - 1 - take == 1) --take;
    path += "/" + std::string(take, 'd');
  }
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace orvo_e2e
