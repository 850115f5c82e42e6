/*
 * Builds bundle files as byte strings and splits them back into named sections. make_bundle_bytes
 * fills a map of section bodies from the spec, packs one of them with gzip_stored and writes them
 * in a fixed order behind the magic line. read_bundle walks the same framing by the sizes in the
 * section lines and returns the bodies as stored, still packed. Filler seeds and the gzip header
 * are constants, so equal specs give equal bytes.
 */
#include "cvsim/bundle.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace cvsim {
namespace {

uint32_t crc32(const std::string& data) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Filler that looks like an image and holds no printable runs of 4 or more.
std::string filler(size_t n, unsigned seed) {
  std::string s;
  unsigned x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Every third byte is zero and the others have the top bit set (0x80 to 0xFF), so a scan for
    // ASCII strings finds nothing in the filler itself.
    s.push_back(static_cast<char>((i % 3 == 0) ? 0 : ((x >> 16) & 0x7F) | 0x80));
  }
  return s;
}

}  // namespace

std::string gzip_stored(const std::string& data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  size_t pos = 0;
  // The body runs once even for empty data, because a deflate stream needs a final block. A stored
  // block's length has 16 bits: 70000 bytes become blocks of 65535 and 4465, the second one
  // flagged as last.
  do {
    const size_t n = std::min<size_t>(65535, data.size() - pos);
    const bool last = pos + n >= data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(data, pos, n);
    pos += n;
  } while (pos < data.size());
  put_le32(out, crc32(data));
  put_le32(out, static_cast<uint32_t>(data.size()));
  return out;
}

std::string make_bundle_bytes(const BundleSpec& spec) {
  std::map<std::string, std::string> sections;
  nlohmann::ordered_json info;
  info["Name"] = spec.name;
  info["Version"] = spec.version;
  info["Members"] = nlohmann::ordered_json::array();
  for (const auto& [name, version] : spec.members)
    info["Members"].push_back({{"Name", name}, {"Version", version}});
  // The broken variant stops inside the open Members array, so a JSON parser fails at the end of
  // the input.
  sections["info-v0"] = spec.bad_json ? std::string("{\"Name\": \"") + spec.name + "\", \"Members\": [" : info.dump(4);

  std::string bl33 = filler(512, 7) + utf16le("UEFI firmware volume") + std::string(4, '\0') +
                     utf16le("Corvane:" + spec.uefi) + std::string(4, '\0') + filler(256, 9);
  sections["bl33-v0"] = gzip_stored(bl33);
  sections["bl2-v0"] = filler(384, 3) + std::string("v2.2(release):") + spec.atf + std::string(1, '\0') +
                       filler(64, 5) + "Built : 10:11:12, Nov 21 2026" + std::string(1, '\0') + filler(128, 11);
  nlohmann::ordered_json meta = {{"atf", spec.atf}, {"uefi", spec.uefi}};
  for (const auto& [name, version] : spec.members) meta[name] = version;
  sections["sim-meta-v0"] = meta.dump();
  sections["bl31-v0"] = filler(256, 13);

  std::string out = "CORVANE-CVB 1\n";
  for (const char* name : {"info-v0", "bl2-v0", "bl31-v0", "bl33-v0", "sim-meta-v0"}) {
    if (std::find(spec.omit.begin(), spec.omit.end(), name) != spec.omit.end()) continue;
    const std::string& body = sections[name];
    // The size counts the body alone, not the line feed after it, so a body may itself hold line
    // feeds.
    out += std::string("@section ") + name + " " + std::to_string(body.size()) + "\n";
    out += body;
    out += "\n";
  }
  return out;
}

std::optional<std::map<std::string, std::string>> read_bundle(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open";
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  const std::string magic = "CORVANE-CVB 1\n";
  if (data.compare(0, magic.size(), magic) != 0) {
    if (error) *error = "not a CVB image";
    return std::nullopt;
  }
  std::map<std::string, std::string> sections;
  size_t pos = magic.size();
  while (pos < data.size()) {
    const size_t eol = data.find('\n', pos);
    if (eol == std::string::npos) break;
    std::istringstream hdr(data.substr(pos, eol - pos));
    std::string tag, name;
    size_t size = 0;
    if (!(hdr >> tag >> name >> size) || tag != "@section" || eol + 1 + size > data.size()) {
      if (error) *error = "corrupt section table";
      return std::nullopt;
    }
    sections[name] = data.substr(eol + 1, size);
    // Skips the body and its line feed. With the section line ending at offset 30 and a size of
    // 256, the body is 31 to 286 and the next section line starts at 288.
    pos = eol + 1 + size + 1;
  }
  return sections;
}

}  // namespace cvsim
