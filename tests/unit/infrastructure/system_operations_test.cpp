/*
 * Parser functions reached through sp are checked on literal text, while functions that touch the
 * system run against an orvo_test::FakeTools host. Such a test first puts files or tool scripts in
 * place, then calls the function and reads back the file, the recorded calls or the printed text.
 * A script given to tool() stays in force until the next tool() call for that name, and printed
 * text gathers until clear_printed(), so the order of steps within a test matters.
 */
#include "orvo_installer/utils/infrastructure/system_operations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/support/fake_tools.hpp"

namespace {

using namespace orvo_installer::utils::infrastructure;
namespace sp = system_parse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using StringMap = std::map<std::string, std::string>;

// The last matching line decides, commented or not: a commented 0 above an active 1 needs no edit,
// while the same two lines swapped select uncomment_zero.
TEST(ForceMode, TheLastForceModeLineChoosesTheEdit) {
  const std::string append = "echo 'FORCE_MODE 1' >> /etc/gatvo.conf";
  // The replacement adds its own blank after the captured ones, so "#FORCE_MODE 0" becomes
  // "FORCE_MODE  1" with two blanks, as the file test below expects.
  const std::string uncomment_zero = "sed -i 's/^#\\(FORCE_MODE[[:space:]]*\\)0/\\1 1/' /etc/gatvo.conf";
  // A sed back-reference has one digit, so \11 is group 1 followed by a literal 1, and the blanks
  // before the value are kept.
  const std::string set_one = "sed -i 's/^\\(FORCE_MODE[[:space:]]*\\)0/\\11/' /etc/gatvo.conf";
  // The address picks the lines and the substitution strips a leading # with its blanks; a line
  // that is already active has no # at its start and stays as it is.
  const std::string uncomment_one = "sed -i '/FORCE_MODE[[:space:]]*1/s/^#\\s*//' /etc/gatvo.conf";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", append},
      {"BOOT_TIMEOUT 150\n", append},
      {"FORCE_MODE 1\n", std::nullopt},
      {"#FORCE_MODE 0\nFORCE_MODE 1\n", std::nullopt},
      {"FORCE_MODE 1\n#FORCE_MODE 0\n", uncomment_zero},
      {"FORCE_MODE 0\n", set_one},
      {"#  FORCE_MODE   1 # comment\n", uncomment_one},
      {"  FORCE_MODE\t0\n", set_one},
      {"FORCE_MODE 10\n", std::nullopt},  // only the first digit counts: an active 1
      {"FORCE_MODE 2\n", append},
      {"##FORCE_MODE 1\n", append},
      {"FORCE_MODE1\n", append},
      {"FORCE_MODE 0\r\nFORCE_MODE 1\r\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(sp::force_mode_command(sp::scan_force_mode(text), "/etc/gatvo.conf"), expected) << text;
  }
}

TEST(ForceMode, EditsTheFileBelowTheHostRoot) {
  orvo_test::FakeTools host;
  const std::string conf = host.root() + "/etc/gatvo.conf";
  const std::pair<std::string, std::string> cases[] = {
      {"", "FORCE_MODE 1\n"},
      {"A 1\n#FORCE_MODE 0\n", "A 1\nFORCE_MODE  1\n"},
      {"FORCE_MODE   0\n", "FORCE_MODE   1\n"},
      {"#  FORCE_MODE 1\n", "FORCE_MODE 1\n"},
      {"FORCE_MODE 1\n#FORCE_MODE 1\n", "FORCE_MODE 1\nFORCE_MODE 1\n"},
  };
  for (const auto& [before, after] : cases) {
    host.write_file(conf, before);
    set_gatvo_force_mode();
    EXPECT_EQ(host.read_file(conf), after) << before;
  }
  // The append uses >>, which creates the file when it is absent.
  std::filesystem::remove(conf);
  set_gatvo_force_mode();  // a missing file gets the line
  EXPECT_EQ(host.read_file(conf), "FORCE_MODE 1\n");
  EXPECT_EQ(host.printed(), "");
}

TEST(GatvoRestart, JudgesEachAttemptByTheStatusText) {
  // The words count in either letter case, and a timeout text holds none of them, so a status
  // command that timed out does not count as a failure.
  const std::pair<std::string, bool> cases[] = {
      {"Active: active (running)", false},
      {"Active: Failed (Result: exit-code)", true},
      {"line one\nsome ERROR here", true},
      {"Command timed out after 120 seconds", false},
      {"Command execution failed: no shell", true},
  };
  for (const auto& [text, bad] : cases) EXPECT_EQ(sp::gatvo_status_has_error(text), bad) << text;

  orvo_test::FakeTools host;
  host.write_file(host.root() + "/etc/gatvo.conf", "FORCE_MODE 1\n");
  // The file n counts restart and status calls together: call 1 is a restart that fails, call 2
  // one that works, call 3 reports a failed status, and calls 4 and 5 succeed.
  host.tool("systemctl",
            "n=$(cat '" + host.root() + "/n' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + host.root() +
                "/n'\ncase \"$1\" in\nrestart) [ $n -le 1 ] && { echo 'Job failed'; exit 1; }; exit 0;;\n"
                "status) [ $n -le 3 ] && { echo 'Active: failed'; exit 3; }; echo 'Active: active'; exit 0;;\nesac");
  restart_gatvo_service();
  // A restart that fails is retried at once without asking for the status, which is why the first
  // two calls are both restarts.
  EXPECT_THAT(host.calls(), ElementsAre("systemctl restart gatvo.service", "systemctl restart gatvo.service",
                                        "systemctl status gatvo.service", "systemctl restart gatvo.service",
                                        "systemctl status gatvo.service"));
  EXPECT_EQ(host.printed(),
            "ERROR: Failed to restart GATVO service: Job failed\n\n"
            "ERROR: Found error in GATVO service restart: Active: failed\n\n");
}

TEST(HqtMap, CompletesShortAddressesFromTheListing) {
  // 04:00.0 is listed in domains 0001 and 0002, so completing that short address depends on which
  // listing line wins.
  const std::string lspci =
      "0000:03:00.0 Ethernet controller [0200]: CV3 [1f2e:c3ac]\n"
      "0001:04:00.0 Ethernet controller [0200]: CV3 [1f2e:c3ac]\n"
      "0002:04:00.0 Ethernet controller [0200]: CV3 [1f2e:c3ac]\n";
  struct Case {
    const char* name;
    std::string line;
    StringMap expected;
  };
  const Case cases[] = {
      {"short address completed", "Corvane3(rev:1) /dev/hqt/qd50086_pciconf0 03:00.0 kvt5_0 net -1",
       {{"0000:03:00.0", "/dev/hqt/qd50086_pciconf0"}}},
      {"the later domain wins", "Corvane3(rev:1) /dev/hqt/n1 04:00.0", {{"0002:04:00.0", "/dev/hqt/n1"}}},
      {"unknown short address gets 0000", "C /dev/hqt/n2 09:00.0", {{"0000:09:00.0", "/dev/hqt/n2"}}},
      {"full address kept", "C /dev/hqt/n3 0005:01:00.0", {{"0005:01:00.0", "/dev/hqt/n3"}}},
      {"two columns", "C /dev/hqt/n4", {}},
      {"node outside /dev/hqt", "C /dev/mst/n5 03:00.0", {}},
      {"no colon", "C /dev/hqt/n6 0300", {}},
      {"three colons", "C /dev/hqt/n7 0:0000:03:00.0", {}},
      {"shell characters in the node", "C /dev/hqt/n8;reboot 03:00.0", {}},
      {"parent directory in the node", "C /dev/hqt/../../etc 03:00.0", {}},
      {"header line", "DEVICE_TYPE             HQT                              PCI       RDMA", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sp::parse_hqt_status(c.line + "\n", lspci), c.expected) << c.name;
  // A later line with the same key replaces the earlier node.
  EXPECT_EQ(sp::parse_hqt_status("C /dev/hqt/a 03:00.0\nC /dev/hqt/b 0000:03:00.0\n", lspci),
            (StringMap{{"0000:03:00.0", "/dev/hqt/b"}}));
}

TEST(HqtMap, FailuresGiveAnEmptyMapAndTheirMessages) {
  orvo_test::FakeTools host;
  // Only start fails here. The status must then not be asked for, which the single recorded call
  // and the absent log show.
  host.tool("hqt", "[ \"$1\" = start ] && { echo 'cannot load'; exit 1; }\nexit 0");
  EXPECT_TRUE(get_pci_hqt_map("").empty());
  EXPECT_EQ(host.printed(), "WARN: Failed to start HQT \n\n");
  EXPECT_TRUE(host.logs("hqt_status").empty());
  EXPECT_THAT(host.calls(), ElementsAre("hqt start"));

  host.clear_printed();
  host.tool("hqt", "[ \"$1\" = status ] && { echo 'no driver'; exit 2; }\nexit 0");
  EXPECT_TRUE(get_pci_hqt_map("").empty());
  EXPECT_EQ(host.printed(), "WARN: Failed to fetch hqt status -v\nHQT Content:\nno driver\n\n");
  EXPECT_EQ(host.log("hqt_status_-v_for_map_"), "Command: hqt status -v\n\nno driver\n");

  host.clear_printed();
  // The script from the previous step is still in place and fails only for status, so start
  // succeeds.
  EXPECT_TRUE(start_xtk_tool());
  host.tool("hqt", "echo 'busy'; exit 1");
  EXPECT_FALSE(start_xtk_tool());
  EXPECT_EQ(host.printed(), "Failed to start XTK: busy\n\n");
}

}  // namespace
