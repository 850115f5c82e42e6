// The .cvb bundle container of the simulated host.
//
// Layout: the line "CORVANE-CVB 1", then per section a line
// "@section <name> <size>" followed by <size> bytes and a line feed.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "cvsim/scenario.hpp"

namespace cvsim {

// The whole bundle file for spec.
std::string make_bundle_bytes(const BundleSpec& spec);

// Sections of the bundle at path, or none (with a reason in *error).
std::optional<std::map<std::string, std::string>> read_bundle(const std::string& path, std::string* error);

// A gzip stream holding data (stored blocks; any gunzip reads it).
std::string gzip_stored(const std::string& data);

}  // namespace cvsim
