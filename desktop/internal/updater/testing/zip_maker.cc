/*
 * Builds zip archives in memory, field by field, without checking names or modes, so tests can
 * feed the unpacker entries that ordinary tools refuse to write. MakeZip writes each entry's
 * header and data to the output while collecting its directory record separately, then appends
 * those records and the end record that locates them.
 */
#include "desktop/internal/updater/testing/zip_maker.h"

#include <zlib.h>

namespace vostrel::updatertest {

namespace {

// Low byte first, whatever the machine's byte order; bits above 16 are dropped, so names and entry
// counts must stay below 65536.
void U16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void U32(std::string& s, uint32_t v) {
  U16(s, v & 0xffff);
  U16(s, v >> 16);
}

}  // namespace

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // Taken before the header is written, since the directory record must point at the header's
    // first byte.
    uint32_t offset = static_cast<uint32_t>(out.size());
    uint32_t size = static_cast<uint32_t>(e.data.size());
    U32(out, 0x04034b50);
    U16(out, 20);    // version needed
    U16(out, 0);     // flags
    U16(out, 0);     // stored
    U16(out, 0);     // time
    U16(out, 0x21);  // date: 1980-01-01
    U32(out, crc);
    U32(out, size);
    U32(out, size);
    U16(out, static_cast<uint32_t>(e.name.size()));
    U16(out, 0);
    out += e.name;
    out += e.data;

    U32(central, 0x02014b50);
    U16(central, (3u << 8) | 20);  // made by Unix
    U16(central, 20);
    U16(central, 0);
    U16(central, 0);
    U16(central, 0);
    U16(central, 0x21);
    U32(central, crc);
    U32(central, size);
    U32(central, size);
    U16(central, static_cast<uint32_t>(e.name.size()));
    U16(central, 0);  // extra
    U16(central, 0);  // comment
    U16(central, 0);  // disk
    U16(central, 0);  // internal attributes
    // The Unix mode sits in the upper half of the external attributes: 0100644 is 0x81a4 and is
    // written as 0x81a40000.
    U32(central, e.mode << 16);
    U32(central, offset);
    central += e.name;
  }
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  U32(out, 0x06054b50);
  U16(out, 0);
  U16(out, 0);
  U16(out, static_cast<uint32_t>(entries.size()));
  U16(out, static_cast<uint32_t>(entries.size()));
  U32(out, static_cast<uint32_t>(central.size()));
  U32(out, cd_offset);
  U16(out, 0);
  return out;
}

std::vector<ZipEntry> BundleEntries(const std::string& folder, const std::string& version,
                                    int64_t build, const std::string& printed) {
  // Version "1.2.0" and build 7 give "1.2.0 7". The text lands inside single quotes in the script,
  // so it must not contain one.
  std::string line = printed.empty() ? version + " " + std::to_string(build) : printed;
  return {
      {.name = folder + "/", .data = "", .mode = 040755},
      {.name = folder + "/bin/", .data = "", .mode = 040755},
      {.name = folder + "/version.json",
       .data = "{\"version\": \"" + version + "\", \"build\": " + std::to_string(build) + "}\n"},
      {.name = folder + "/bin/vostrel",
       .data = "#!/bin/sh\n[ \"$1\" = -version ] && { echo '" + line + "'; exit 0; }\nexit 3\n",
       .mode = 0100755},
  };
}

}  // namespace vostrel::updatertest
