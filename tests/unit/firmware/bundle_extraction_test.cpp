/*
 * Checks how firmware versions are read out of a bundle image, from the small steps up to the
 * whole run. The run has kvt-mkcvb write three sections as dump files in a temporary directory,
 * reads member versions from the JSON of info-v0, takes one version each from bl33-v0 and bl2-v0
 * through shell pipelines, and stores them in the global TARGET_FW_VERSIONS. BundleHost supplies a
 * fake tool, sections of known text and a private TMPDIR. The table, the environment and the
 * working directory belong to the whole process, so a test must not leave its changes to the next
 * one.
 */
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/core/threads.hpp"
#include "orvo_installer/utils/firmware/bundle_version_extraction.hpp"
#include "unit/support/fake_tools.hpp"

namespace fw = orvo_installer::utils::firmware;
namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A list of pairs, so that a comparison also checks the order in which the table gives its keys.
Entries entries(const fw::TargetVersions& t) { return {t.begin(), t.end()}; }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// --- the member list of info-v0 ---------------------------------------------

struct InfoCase {
  const char* what;
  const char* document;
  Entries expected;
  const char* message_prefix;  // nullptr: no diagnostic
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.what; }

class InfoMembers : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoMembers, StoresMembersWithTheirRewrites) {
  const InfoCase& c = GetParam();
  fw::TargetVersions table;
  // A message does not mean an empty table: members stored before a bad one stay, so the table is
  // checked in both outcomes.
  auto message = fw::_store_info_members(c.document, table);
  EXPECT_EQ(entries(table), c.expected);
  if (c.message_prefix == nullptr) {
    EXPECT_FALSE(message) << *message;
  } else {
    ASSERT_TRUE(message);
    EXPECT_EQ(message->rfind(c.message_prefix, 0), 0u) << *message;
  }
}

// Rewrites come before the test for an empty version. A BMC member with an empty or missing
// version is therefore stored as CV-, and CV3_CEC_FW as _n02, while CV3_NIC_FW, which has no
// rewrite, is left out. Members with no name or an empty one are dropped too. Bytes that are not
// UTF-8 count as a processing error, not as a JSON error, hence the different prefix.
INSTANTIATE_TEST_SUITE_P(
    Documents, InfoMembers,
    ::testing::Values(
        InfoCase{"generation-3 bundle",
                 R"({"Name": "b", "Members": [{"Name": "CV3_NIC_FW", "Version": "1.2.3"},
                     {"Name": "CV3_BMC_FW", "Version": "2.0.1"}, {"Name": "CV3_CEC_FW", "Version": "4.5.6"}]})",
                 {{"CV3_NIC_FW", "1.2.3"}, {"CV3_BMC_FW", "CV-2.0.1"}, {"CV3_CEC_FW", "4.5.6_n02"}},
                 nullptr},
        InfoCase{"BMC prefix by containment, CEC suffix only for the exact name",
                 R"({"Members": [{"Name": "CV2_BMC_FW", "Version": "1.0"}, {"Name": "CV2_CEC_FW", "Version": "2.0"}]})",
                 {{"CV2_BMC_FW", "CV-1.0"}, {"CV2_CEC_FW", "2.0"}}, nullptr},
        InfoCase{"empty or missing versions",
                 R"({"Members": [{"Name": "CV3_BMC_FW", "Version": ""}, {"Name": "CV2_BMC_FW"},
                     {"Name": "CV3_CEC_FW", "Version": ""}, {"Name": "CV3_NIC_FW", "Version": ""},
                     {"Version": "9.9"}, {"Name": "", "Version": "1"}]})",
                 {{"CV3_BMC_FW", "CV-"}, {"CV2_BMC_FW", "CV-"}, {"CV3_CEC_FW", "_n02"}}, nullptr},
        InfoCase{"a repeated name keeps its first place and takes the later version",
                 R"({"Members": [{"Name": "A", "Version": "1"}, {"Name": "B", "Version": "2"},
                     {"Name": "A", "Version": "3"}]})",
                 {{"A", "3"}, {"B", "2"}}, nullptr},
        InfoCase{"no member list", R"({"Name": "bundle", "Version": "1"})", {}, nullptr},
        InfoCase{"not JSON", R"({"Members": [)", {}, "Error parsing JSON in info-v0: "},
        InfoCase{"member that is not an object keeps the earlier members",
                 R"({"Members": [{"Name": "A", "Version": "1"}, "B", {"Name": "C", "Version": "3"}]})",
                 {{"A", "1"}}, "Error processing info-v0 file: "},
        InfoCase{"name that is not text", R"({"Members": [{"Name": 7, "Version": "1"}]})", {},
                 "Error processing info-v0 file: "},
        InfoCase{"member list that is not a list", R"({"Members": 5})", {}, "Error processing info-v0 file: "},
        InfoCase{"not UTF-8", "{\"Members\": [{\"Name\": \"A\xff\", \"Version\": \"1\"}]}", {},
                 "Error processing info-v0 file: "}));

// --- the pipelines and the tool's command line -------------------------------

TEST(PipelineVersion, TrimsSuccessfulOutputAndRejectsBlankOrFailed) {
  // The status counts as much as the text. A timed-out run leaves its own message as output, which
  // would pass for a version if blank text were the one thing rejected.
  struct Case {
    const char* output;
    int status;
    std::optional<std::string> expected;
  } cases[] = {
      {" 4.9.2-14-gabc \n", 0, "4.9.2-14-gabc"},
      {"\n 1.0\n2.0 \n", 0, "1.0\n2.0"},  // several lines: all of them, trimmed at both ends only
      {" \n\t\n", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"4.9.2", 1, std::nullopt},
      {"Command timed out after 120 seconds", 124, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::_pipeline_version(c.output, c.status), c.expected) << c.output;
}

TEST(CommandLines, OrdinaryPathsReadPlainAndOddOnesAreQuoted) {
  EXPECT_EQ(fw::_extract_command("/usr/bin/kvt-mkcvb", "info-v0", "/data/cv-bundle-1.cvb"),
            "/usr/bin/kvt-mkcvb -x -n info-v0 /data/cv-bundle-1.cvb");
  // The path holds a blank, a semicolon, $(...) and a single quote. Inside single quotes the shell
  // takes them as plain text, except the quote itself, which closes the quoting, is added in
  // double quotes and opens it again.
  EXPECT_EQ(fw::_extract_command("/opt/my tools/kvt-mkcvb", "bl2-v0", "/data/a b;$(reboot)'.cvb"),
            "'/opt/my tools/kvt-mkcvb' -x -n bl2-v0 '/data/a b;$(reboot)'\"'\"'.cvb'");
  // The decompressor goes in unquoted because gunzip -c is a program and its option; quoted, the
  // shell would look for a program of that whole name. strings -el finds 16-bit little-endian
  // text, and cut takes what lies between the first and the second colon.
  EXPECT_EQ(fw::_uefi_pipeline("gunzip -c", "/tmp/cv_fw_extract_a1/dump-bl33-v0"),
            "gunzip -c /tmp/cv_fw_extract_a1/dump-bl33-v0 | strings -el | grep 'Corvane' | cut -d':' -f 2");
  EXPECT_EQ(fw::_atf_pipeline("/tmp/cv_fw_extract_a1/dump-bl2-v0"),
            "strings /tmp/cv_fw_extract_a1/dump-bl2-v0 | grep '(release)' | cut -d':' -f 2");
  EXPECT_EQ(fw::_atf_pipeline("/tmp/my dir/dump-bl2-v0"),
            "strings '/tmp/my dir/dump-bl2-v0' | grep '(release)' | cut -d':' -f 2");
}

// --- the OPN of a bundle file name -------------------------------------------

TEST(OpnFromBundleFileName, NamesAndTheirOpn) {
  // The OPN is a run without underscores, which may be followed by an underscore and letters, and
  // after that by an underscore with letters or digits. So 7QPLM2_AB_C3 is taken whole, while in
  // 7QPLM2_A1 the first suffix holds a digit and the name does not match. Case is ignored in
  // matching, but the OPN is returned as written. A name with nothing between the number 14 and
  // the release gives absent.
  struct Case {
    const char* path;
    std::optional<std::string> opn;
  } cases[] = {
      {"cv-fwbundle-3.2.0-14-910-7K2Q8-00XZ-TB1_25.10_prod.cvb", "910-7K2Q8-00XZ-TB1"},
      {"cv-fwbundle-3.2.0-14-7QPLM2_25.10_prod.cvb", "7QPLM2"},
      {"cv-fwbundle-3.2.0-14_25.10-prod.cvb", std::nullopt},
      {"cv-fwbundle-3.2.0-14_25.10prod.cvb", std::nullopt},
      {"/srv/images/CV-FWBUNDLE-3.2.0-14-7QPLM2_25.10_PROD.CVB", "7QPLM2"},
      {"cv-fwbundle-3.2.0-14-7qplm2_25.10_prod.cvb", "7qplm2"},
      {"cv-fwbundle-3.2.0-14-7QPLM2_AB_25.10_prod.cvb", "7QPLM2_AB"},
      {"cv-fwbundle-3.2.0-14-7QPLM2_AB_C3_25.10_prod.cvb", "7QPLM2_AB_C3"},
      {"cv-fwbundle-3.2.0-14-7QPLM2_ab_c3_25.10_prod.cvb", "7QPLM2_ab_c3"},
      {"cv-fwbundle-3.2.0-14-7QPLM2_A1_25.10_prod.cvb", std::nullopt},  // "_A1" is neither suffix nor release
      {"x-cv-fwbundle-3.2.0-14-7QPLM2_25.10_prod.cvb.bak", "7QPLM2"},
      {"cv-fwbundle-3.2.0-14-7QPLM2_25.10_dev.cvb", std::nullopt},
      {"cv-bundle-3.2.0-14-7QPLM2_25.10_prod.cvb", std::nullopt},
      {"cv-bundle-3.2.0-14_25.10-prod.cvb", std::nullopt},
      {"/cv-fwbundle-3.2.0-14-7QPLM2_25.10_prod.cvb/cv-bundle-3.2.0.cvb", std::nullopt},  // directories do not count
      {"/srv/cv-fwbundle-3.2.0-14-7QPLM2_25.10_prod.cvb/", "7QPLM2"},                       // trailing "/" ignored
      {"cv-fwbundle-3.2.0-14-cv-fwbundle-1-2-XY_1_prod.cvb", "cv-fwbundle-1-2-XY"},       // leftmost match wins
      {"cv-fwbundle-.-1-OPN_._prod.cvb", "OPN"},
      // With case ignored the letter classes also take the four non-ASCII
      // letters whose case is an ASCII letter, and no other.
      {"cv-fwbundle-3.2.0-14-7QPLM2_\xe2\x84\xaa_25.10_prod.cvb", "7QPLM2_\xe2\x84\xaa"},  // Kelvin sign
      {"cv-fwbundle-3.2.0-14-7QPLM2_\xc4\xb1\xc5\xbf_\xc4\xb0\xe2\x84\xaa" "3_25.10_prod.cvb",
       "7QPLM2_\xc4\xb1\xc5\xbf_\xc4\xb0\xe2\x84\xaa" "3"},
      {"cv-fwbundle-3.2.0-14-7QPLM2_\xc3\xa9_25.10_prod.cvb", std::nullopt},
      {"cv-fwbundle-3.2.0-14-7QPLM2_AB_\xc3\xa9" "3_25.10_prod.cvb", std::nullopt},
      {"cv-fwbundle-3.2.0-14-7QPLM2_\xe2\x84_25.10_prod.cvb", std::nullopt},  // a Kelvin sign cut short
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::extract_opn_from_bundle_filename(c.path), c.opn) << c.path;
}

// The hand matcher agrees with a backtracking regular-expression engine on
// names built from the pieces that matter.
TEST(OpnFromBundleFileName, AgreesWithBacktrackingRegexOnGeneratedNames) {
  // The reference engine works on single bytes, and the generated names are pure ASCII; the Kelvin
  // sign and its like are covered by the table above. The names hold no slash either, so the file
  // name is the whole input.
  const std::regex pattern(R"(cv-fwbundle-[\d\.]+-\d+-([^_]+(?:_[A-Z]+(?:_[A-Za-z0-9]+)?)?)_[\d\.]+_prod\.cvb)",
                           std::regex::ECMAScript | std::regex::icase);
  const std::vector<std::string> pieces = {"cv-fwbundle-", "CV-FwBundle-", "3", ".", "-", "_", "AB", "c", "7",
                                           "x",            "_prod.cvb",    "_PROD.CVB", ".cvb", "prod", "cv-bundle-"};
  // Slot alphabets: mostly what the slot takes, some characters it does not.
  const std::vector<std::string> version = {"3", ".", "14", "0", ".", "2", "x"};
  const std::vector<std::string> opn = {"7Q", "-", "AB", "c", "_", "_AB", "_c3", "x", "9", "_1"};
  const std::vector<std::string> junk = {"x", "-", "_", ".cvb", "cv-", "1"};
  // A fixed seed makes a failure repeatable with the same build. The distributions and the order
  // in which operands of + draw numbers are left to the implementation, so another compiler may
  // produce other names.
  std::mt19937 rng(20261221);
  std::uniform_int_distribution<std::size_t> count(0, 10), slot(1, 4), pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> coin(0, 1);
  auto random_run = [&](const std::vector<std::string>& from, std::size_t k) {
    std::uniform_int_distribution<std::size_t> which(0, from.size() - 1);
    std::string run;
    for (; k > 0; --k) run += from[which(rng)];
    return run;
  };
  int matched = 0, with_suffix = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string name;
    if (coin(rng)) {
      name = random_run(pieces, count(rng));
    } else {  // the pattern's skeleton with random runs in its slots
      // slot gives 1 to 4; less one it gives 0 to 3, so the junk before and after may be empty
      // while the inner slots are not. The junk checks that the match is searched for and not
      // anchored.
      name = random_run(junk, slot(rng) - 1) + "cv-fwbundle-" + random_run(version, slot(rng)) + "-" +
             random_run(version, slot(rng)) + "-" + random_run(opn, slot(rng)) + "_" + random_run(version, slot(rng)) +
             (coin(rng) ? "_prod.cvb" : "_PROD.cvb") + random_run(junk, slot(rng) - 1);
    }
    std::smatch m;
    std::optional<std::string> expected;
    if (std::regex_search(name, m, pattern)) expected = m[1].str();
    matched += expected.has_value();
    with_suffix += expected.has_value() && expected->find('_') != std::string::npos;
    ASSERT_EQ(fw::extract_opn_from_bundle_filename(name), expected) << name;
  }
  // The generator reaches the matching shapes, suffixed OPNs among them.
  EXPECT_GT(matched, 400);
  EXPECT_GT(with_suffix, 50);
}

// --- the whole extraction against a fake kvt-mkcvb ---------------------------

std::string utf16le(const std::string& ascii) {
  // Puts a zero byte after each character, so UE becomes U, 0, E, 0. This is UTF-16 for ASCII
  // input; other text would need a real conversion.
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// A fake host whose kvt-mkcvb writes the sections found in <root>/sections.
class BundleHost {
 public:
  BundleHost() {
    // The script accepts exactly -x -n section image, with the image an existing file, so a path
    // split by the shell ends in bad args. A .nofile marker gives success without a dump and is
    // looked at first; a missing section gives status 1. The dump goes to the current directory,
    // so the run must start the tool inside its own temporary directory.
    tools.tool("kvt-mkcvb",
               "[ \"$#\" -eq 4 ] && [ \"$1\" = -x ] && [ \"$2\" = -n ] && [ -f \"$4\" ] || { echo bad args; exit 2; }\n"
               "src='" + tools.root() + "/sections/'\"$3\"\n"
               "[ -f \"$src.nofile\" ] && exit 0\n"
               "[ -f \"$src\" ] || { echo \"-E- Section $3 not found in $4\"; exit 1; }\n"
               "cat \"$src\" > \"dump-$3\"\necho \"Extracting $3 to dump-$3\"");
    tmp = tools.root() + "/tmp";
    fs::create_directories(tmp);
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may make the pointer from getenv invalid. Absent and empty are
    // kept apart, so the destructor can unset the variable where it was not set.
    old_tmpdir = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    bundle = tools.root() + "/images/my bundle's.cvb";
    tools.write_file(bundle, "CORVANE-CVB 1\n");
    // The table is global: it is cleared here and in the destructor, so a test that wants old
    // entries must add them after construction.
    fw::clear_target_fw_versions();
  }
  ~BundleHost() {
    if (old_tmpdir) {
      ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fw::clear_target_fw_versions();
  }

  void section(const std::string& name, const std::string& content) {
    tools.write_file(tools.root() + "/sections/" + name, content);
  }
  void section_without_file(const std::string& name) { section(name + ".nofile", ""); }

  void all_sections(const std::string& info_json) {
    section("info-v0", info_json);
    // The literal is split after \x7f, because E would be read as a further hex digit. The bytes 1
    // and 2 are not printable and separate the header from the version text, from which cut keeps
    // 4.9.2-14-gab12.
    section("bl2-v0", std::string("\x7f" "ELF\x01\x02", 6) + "v2.2(release):4.9.2-14-gab12\n");
    const std::string raw = tools.root() + "/bl33.raw";
    // The text is UTF-16 and is compressed below, so finding the version takes both a decompressor
    // and strings -el. The closing pair of zero bytes ends the string.
    tools.write_file(raw, std::string("\0\x10", 2) + utf16le("UEFI firmware (version Corvane:4.9.2-14-gcd34") +
                              std::string("\0\0", 2));
    fs::create_directories(tools.root() + "/sections");
    // Makes a real gzip file with the host's gzip, so this has to run before restrict_path takes
    // gzip off PATH.
    const std::string cmd = "gzip -c '" + raw + "' > '" + tools.root() + "/sections/bl33-v0'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "gzip failed";
  }

  // Only these tools on PATH, besides the fakes: a host without zcat, say.
  void restrict_path(const std::vector<std::string>& real_tools) {
    // Links the named tools beside the fakes and then leaves that directory alone on PATH.
    // create_symlink throws if the name is taken, so do not list a tool that already has a fake.
    for (const auto& t : real_tools) {
      fs::create_symlink("/usr/bin/" + t, tools.root() + "/bin/" + t);
    }
    ::setenv("PATH", (tools.root() + "/bin").c_str(), 1);
  }

  // Runs the extraction and checks that the working directory is back and
  // no temporary directory is left.
  bool extract(const std::string& image) {
    const fs::path before = fs::current_path();
    const bool result = fw::extract_firmware_versions_from_bundle(image);
    EXPECT_EQ(fs::current_path(), before);
    for (const auto& e : fs::directory_iterator(tmp)) {
      EXPECT_NE(e.path().filename().string().rfind("cv_fw_extract_", 0), 0u) << e.path();
    }
    return result;
  }
  bool extract() { return extract(bundle); }

  orvo_test::FakeTools tools;
  std::string tmp;
  std::string bundle;
  std::optional<std::string> old_tmpdir;
};

const char* kInfo = R"({"Name": "cv-fwbundle", "Members": [{"Name": "CV3_NIC_FW", "Version": "1.2.3"},
    {"Name": "CV3_BMC_FW", "Version": "2.0.1"}, {"Name": "CV3_CEC_FW", "Version": "4.5.6"}]})";

// Members come first in their own order, then UEFI, then ATF, although the sections are extracted
// on threads: the order must not depend on which one ends first. The version in bl33-v0 ends in
// gcd34 and the one in bl2-v0 in gab12, so swapped sections would show.
TEST(ExtractFirmwareVersions, FullBundleFillsTableInKeyOrder) {
  BundleHost host;
  host.all_sections(kInfo);
  EXPECT_TRUE(host.extract());
  EXPECT_EQ(entries(fw::TARGET_FW_VERSIONS), (Entries{{"CV3_NIC_FW", "1.2.3"},
                                                      {"CV3_BMC_FW", "CV-2.0.1"},
                                                      {"CV3_CEC_FW", "4.5.6_n02"},
                                                      {"SHARED_UEFI", "4.9.2-14-gcd34"},
                                                      {"SHARED_ATF", "4.9.2-14-gab12"}}));
  EXPECT_EQ(host.tools.printed(), "");
  int extractions = 0;
  for (const auto& call : host.tools.calls()) extractions += call.rfind("kvt-mkcvb -x -n ", 0) == 0;
  EXPECT_EQ(extractions, 3);
}

TEST(ExtractFirmwareVersions, ASectionThatGetsNoThreadIsExtractedOnTheCallersThread) {
  // The first prefix refuses one of the threads, the second refuses them all. EAGAIN is what
  // pthread_create reports when the system is short of resources.
  for (const char* refused : {"ExtractThread-1", "ExtractThread-"}) {
    SCOPED_TRACE(refused);
    BundleHost host;
    host.all_sections(kInfo);
    orvo_installer::utils::core::set_thread_start_check(
        [refused](const std::string& name) { return name.rfind(refused, 0) == 0 ? EAGAIN : 0; });
    const bool extracted = host.extract();
    // The check is global, so it is cleared before the next pass or test starts.
    orvo_installer::utils::core::set_thread_start_check({});
    EXPECT_TRUE(extracted);
    EXPECT_EQ(entries(fw::TARGET_FW_VERSIONS).size(), 5u);
    EXPECT_EQ(host.tools.printed(), "");
  }
}

// The result follows info-v0: false when its dump is missing, true once it is there, even if it is
// not JSON or another section failed. The table follows the extraction as a whole: one section
// that came out is enough to rebuild it and drop OLD, and with none it stays as it was. A tool
// that reports success without a dump gets the general warning on info-v0 but not the one about a
// failed extraction.
TEST(ExtractFirmwareVersions, SectionFailures) {
  struct Case {
    const char* what;
    bool info, bl33, bl2;     // section present in the bundle
    bool info_without_file;   // tool succeeds for info-v0 but writes nothing
    const char* info_json;
    bool result;
    Entries table;            // before the call the table holds {"OLD", "1"}
    std::vector<std::string> printed;
    std::vector<std::string> not_printed;
  } cases[] = {
      {"only info-v0 fails: rebuilt from the other two", false, true, true, false, kInfo, false,
       {{"SHARED_UEFI", "4.9.2-14-gcd34"}, {"SHARED_ATF", "4.9.2-14-gab12"}},
       {"Warning: Failed to extract info-v0 - component may not exist in image or extraction not supported.\n",
        "Warning: info-v0 component could not be extracted from the image.\n"},
       {}},
      {"every section fails: table kept", false, false, false, false, kInfo, false, {{"OLD", "1"}},
       {"Warning: Failed to extract bl33-v0 - component may not exist in image or extraction not supported.\n",
        "Warning: Failed to extract bl2-v0 - component may not exist in image or extraction not supported.\n",
        "Warning: info-v0 component could not be extracted from the image.\n"},
       {}},
      {"tool succeeds without a dump file", true, false, false, true, kInfo, false, {{"OLD", "1"}},
       {"Warning: info-v0 component could not be extracted from the image.\n"},
       {"Failed to extract info-v0"}},
      {"info-v0 not JSON: versions still read, result true", true, true, true, false, "{\"Members\": [", true,
       {{"SHARED_UEFI", "4.9.2-14-gcd34"}, {"SHARED_ATF", "4.9.2-14-gab12"}},
       {"Error parsing JSON in info-v0: "},
       {"Warning"}},
      {"only bl2-v0 present", true, false, true, false, R"({"Members": []})", true,
       {{"SHARED_ATF", "4.9.2-14-gab12"}},
       {"Warning: Failed to extract bl33-v0"},
       {"UEFI version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BundleHost host;
    host.all_sections(c.info_json);
    if (!c.info) fs::remove(host.tools.root() + "/sections/info-v0");
    if (!c.bl33) fs::remove(host.tools.root() + "/sections/bl33-v0");
    if (!c.bl2) fs::remove(host.tools.root() + "/sections/bl2-v0");
    if (c.info_without_file) host.section_without_file("info-v0");
    fw::TARGET_FW_VERSIONS["OLD"] = "1";
    EXPECT_EQ(host.extract(), c.result);
    EXPECT_EQ(entries(fw::TARGET_FW_VERSIONS), c.table);
    const std::string out = host.tools.printed();
    for (const auto& line : c.printed) EXPECT_TRUE(contains(out, line)) << out;
    for (const auto& text : c.not_printed) EXPECT_FALSE(contains(out, text)) << out;
  }
}

TEST(ExtractFirmwareVersions, MissingImageOrToolStopsEarly) {
  {
    // No sections are set up: a missing image must be noticed before the tool is called or a
    // temporary directory is made.
    BundleHost host;
    fw::TARGET_FW_VERSIONS["OLD"] = "1";
    const std::string missing = host.tools.root() + "/images/none.cvb";
    EXPECT_FALSE(host.extract(missing));
    EXPECT_EQ(host.tools.printed(), "Error: Image file " + missing + " does not exist.\n");
    EXPECT_TRUE(host.tools.calls().empty());
    EXPECT_TRUE(fs::is_empty(host.tmp));
    EXPECT_EQ(entries(fw::TARGET_FW_VERSIONS), (Entries{{"OLD", "1"}}));
  }
  {
    BundleHost host;
    host.all_sections(kInfo);
    // Taking the fake away and narrowing PATH go together, so that a real kvt-mkcvb on the test
    // machine is not found either.
    fs::remove(host.tools.root() + "/bin/kvt-mkcvb");
    host.restrict_path({"which", "cat", "strings", "grep", "cut"});
    fw::TARGET_FW_VERSIONS["OLD"] = "1";
    EXPECT_FALSE(host.extract());
    EXPECT_EQ(host.tools.printed(), "Warning: kvt-mkcvb does not exist on host - can't extract versions.\n");
    EXPECT_EQ(entries(fw::TARGET_FW_VERSIONS), (Entries{{"OLD", "1"}}));
  }
}

// A relative TMPDIR names a directory below the caller's working directory;
// the extraction works inside its own directory all the same, finds the
// dumps there, and removes it afterwards.
TEST(ExtractFirmwareVersions, RelativeTemporaryDirectoryStillFindsTheDumps) {
  BundleHost host;
  host.all_sections(kInfo);
  const fs::path before = fs::current_path();
  // From here the relative name tmp is the same directory as host.tmp, which is built from the
  // host's root, so the cleanup checks look in the right place.
  fs::current_path(host.tools.root());
  ::setenv("TMPDIR", "tmp", 1);  // the host puts the old value back
  const bool result = host.extract();
  fs::current_path(before);
  EXPECT_TRUE(result);
  EXPECT_EQ(fw::TARGET_FW_VERSIONS.size(), 5u);
  EXPECT_EQ(host.tools.printed(), "");
  EXPECT_TRUE(fs::is_empty(host.tmp));
}

// zcat first, then "gunzip -c"; with neither, one warning and the ATF step
// still runs.
TEST(ExtractFirmwareVersions, DecompressorChoice) {
  struct Case {
    bool zcat, gunzip;
    const char* expected_call;  // nullptr: no decompressor ran
  } cases[] = {{true, true, "zcat "}, {false, true, "gunzip -c "}, {false, false, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_call ? c.expected_call : "none");
    BundleHost host;
    host.all_sections(kInfo);
    // The fakes pass the (already uncompressed) dump through.
    host.section("bl33-v0", utf16le("Corvane:4.9.2-14-gcd34") + std::string("\0\0", 2));
    // zcat gets the file as its first argument; gunzip gets -c first, so its fake reads the
    // second.
    if (c.zcat) host.tools.tool("zcat", "cat \"$1\"");
    if (c.gunzip) host.tools.tool("gunzip", "cat \"$2\"");
    // No real zcat or gunzip is listed, so the fakes above decide what the run can find.
    host.restrict_path({"which", "cat", "strings", "grep", "cut"});
    EXPECT_TRUE(host.extract());
    std::vector<std::string> decompress_calls;
    for (const auto& call : host.tools.calls()) {
      if (call.rfind("zcat", 0) == 0 || call.rfind("gunzip", 0) == 0) decompress_calls.push_back(call);
    }
    const std::string out = host.tools.printed();
    if (c.expected_call) {
      ASSERT_EQ(decompress_calls.size(), 1u);
      EXPECT_EQ(decompress_calls[0].rfind(c.expected_call, 0), 0u) << decompress_calls[0];
      EXPECT_EQ(fw::TARGET_FW_VERSIONS.at("SHARED_UEFI"), "4.9.2-14-gcd34");
      EXPECT_EQ(out, "");
    } else {
      EXPECT_TRUE(decompress_calls.empty());
      EXPECT_EQ(out, "Warning: Neither zcat nor gunzip is available for UEFI version extraction\n");
      EXPECT_EQ(fw::TARGET_FW_VERSIONS.count("SHARED_UEFI"), 0u);
    }
    EXPECT_EQ(fw::TARGET_FW_VERSIONS.at("SHARED_ATF"), "4.9.2-14-gab12");
  }
}

}  // namespace
