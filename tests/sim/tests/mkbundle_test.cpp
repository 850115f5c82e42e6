// The bundle maker writes the file it is given and nothing else: a call for
// help or an unknown option in the file's place writes no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sim_host.hpp"

namespace fs = std::filesystem;

TEST(MkBundle, AnOptionInTheFilesPlaceWritesNothing) {
  const fs::path dir = fs::temp_directory_path() / ("mkbundle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case { const char* arg; int status; };
  for (const Case c : {Case{"--help", 0}, Case{"-h", 0}, Case{"--bogus", 2}}) {
    auto r = orvo_sim::run_process({"/bin/sh", "-c", "cd '" + dir.string() + "' && exec '" + orvo_sim::cvsim_binary() +
                                                         "' mkbundle " + c.arg},
                                   {}, "", 30);
    EXPECT_EQ(r.status, c.status) << c.arg;
    EXPECT_TRUE(fs::is_empty(dir)) << c.arg;
  }
  auto r = orvo_sim::run_process({orvo_sim::cvsim_binary(), "mkbundle", (dir / "b.cvb").string()}, {}, "", 30);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(dir / "b.cvb"));
  fs::remove_all(dir);
}
