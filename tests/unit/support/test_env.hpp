// Pieces of the unit tests' fixtures: a scratch directory, environment
// variables set for one test, fake tools first on PATH, the console capture
// and reading a file whole.  Each piece undoes itself when it goes, so a
// fixture holds them as members (declared in the order they are needed:
// they are undone in the reverse one).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "orvo_installer/utils/core/console.hpp"

namespace orvo_test {

// The whole content of a file ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything printed through the console writer while it lives.
struct ConsoleCapture {
  std::string text;
  ConsoleCapture() {
    orvo_installer::utils::core::set_stdout_writer([this](std::string_view t) { text += t; });
  }
  ~ConsoleCapture() { orvo_installer::utils::core::set_stdout_writer({}); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
};

// Sets an environment variable (or, with nullopt, removes it) while it lives;
// the variable's earlier state comes back afterwards.
class EnvVar {
 public:
  EnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Puts a directory first on PATH while it lives (where fake tools stand in
// for the host's).
class PathFirst : public EnvVar {
 public:
  explicit PathFirst(const std::filesystem::path& dir)
      : EnvVar("PATH", dir.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {}
};

// A fresh directory below the temporary directory, <name>_<pid> (emptied
// first if an earlier run left it), removed with its content when it goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes an executable /bin/sh script: "#!/bin/sh", then body.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace orvo_test
