// A throw-away host for unit tests of code that runs host commands: a temp
// root (ORVO_INSTALLER_ROOT) with a bin directory first on PATH, where a test
// writes small shell scripts in place of the maker's tools, and a capture of
// everything printed through the console writer.  Every fake appends its
// command line to <root>/calls.log.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "orvo_installer/utils/core/console.hpp"

namespace orvo_test {

class FakeTools {
 public:
  FakeTools() {
    char tmpl[] = "/tmp/orvo_fake_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(root_ + "/var/log/orvo_installer_logs");
    std::filesystem::create_directories(root_ + "/dev");
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (root_ + "/bin:" + old_path_).c_str(), 1);
    ::setenv("ORVO_INSTALLER_ROOT", root_.c_str(), 1);
    ::setenv("ORVO_INSTALLER_TIME_SCALE", "0.01", 1);
    orvo_installer::utils::core::set_stdout_writer([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      out_ += text;
    });
  }

  ~FakeTools() {
    orvo_installer::utils::core::set_stdout_writer({});
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("ORVO_INSTALLER_ROOT");
    ::unsetenv("ORVO_INSTALLER_TIME_SCALE");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::string& root() const { return root_; }
  std::string log_dir() const { return root_ + "/var/log/orvo_installer_logs"; }

  // Installs a fake command whose body is a /bin/sh script (after the line
  // that records the call).
  void tool(const std::string& name, const std::string& body) {
    std::string path = root_ + "/bin/" + name;
    std::ofstream f(path);
    f << "#!/bin/sh\necho \"" << name << " $*\" >> '" << root_ << "/calls.log'\n" << body << "\n";
    f.close();
    ::chmod(path.c_str(), 0755);
  }

  // A fake that prints `output` (verbatim) and exits with `status`.
  void tool_output(const std::string& name, const std::string& output, int status = 0) {
    std::string data = root_ + "/bin/" + name + ".out";
    write_file(data, output);
    tool(name, "cat '" + data + "'\nexit " + std::to_string(status));
  }

  void write_file(const std::string& path, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    f << content;
  }

  std::string read_file(const std::string& path) const {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // The recorded calls, one per line.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream f(root_ + "/calls.log");
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }

  std::string printed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  void clear_printed() {
    std::lock_guard<std::mutex> lock(mutex_);
    out_.clear();
  }

  // Log files (relative to the log directory) whose names begin with prefix.
  std::vector<std::string> logs(const std::string& prefix = "") const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(log_dir())) {
      if (!e.is_regular_file()) continue;
      std::string rel = std::filesystem::relative(e.path(), log_dir()).string();
      if (e.path().filename().string().rfind(prefix, 0) == 0) names.push_back(rel);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Content of the one log whose file name begins with prefix ("" if none).
  std::string log(const std::string& prefix) const {
    auto names = logs(prefix);
    return names.empty() ? std::string() : read_file(log_dir() + "/" + names.front());
  }

 private:
  std::string root_;
  std::string old_path_;
  mutable std::mutex mutex_;
  std::string out_;
};

}  // namespace orvo_test
