// icon_resources ICO OUT_DIR FIRST_ID
//
// Splits an .ico file into what a resource compiler makes of it: the icon
// group (OUT_DIR/group.bin: the file's 6-byte header, then one 14-byte entry
// per image whose last field is the image's resource id) and one file per
// image (OUT_DIR/icon_<id>.bin, the image bytes exactly as in the .ico). Ids
// are FIRST_ID, FIRST_ID + 1, ... in the file's order. Exits 1 on a file that
// is not a well-formed icon file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::uint32_t Read16(const std::vector<unsigned char>& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t Read32(const std::vector<unsigned char>& b, std::size_t at) {
  return Read16(b, at) | (Read16(b, at + 2) << 16);
}
void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

bool Write(const std::string& path, const char* data, std::size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data, static_cast<std::streamsize>(size));
  return static_cast<bool>(f);
}

int Fail(const char* what) {
  std::fprintf(stderr, "icon_resources: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: icon_resources ICO OUT_DIR FIRST_ID");
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> ico((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string out_dir = argv[2];
  const unsigned long first_id = std::strtoul(argv[3], nullptr, 10);
  if (ico.size() < 6 || Read16(ico, 0) != 0 || Read16(ico, 2) != 1) return Fail("not an icon file");
  const std::uint32_t count = Read16(ico, 4);
  if (count == 0 || ico.size() < 6 + 16ull * count) return Fail("truncated directory");
  if (first_id == 0 || first_id + count > 0x10000) return Fail("bad first id");
  std::string group(reinterpret_cast<const char*>(ico.data()), 6);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * i;
    const std::uint32_t size = Read32(ico, e + 8);
    const std::uint32_t offset = Read32(ico, e + 12);
    if (size == 0 || offset > ico.size() || size > ico.size() - offset) return Fail("image outside the file");
    group.append(reinterpret_cast<const char*>(ico.data() + e), 12);  // width .. bytes in resource
    const unsigned long id = first_id + i;
    Put16(group, static_cast<std::uint32_t>(id));
    const std::string image_path = out_dir + "/icon_" + std::to_string(id) + ".bin";
    if (!Write(image_path, reinterpret_cast<const char*>(ico.data() + offset), size)) return Fail("cannot write");
  }
  if (!Write(out_dir + "/group.bin", group.data(), group.size())) return Fail("cannot write");
  return 0;
}
