#pragma once
// Zip archives made byte by byte for tests, so that any entry can be written: absolute names,
// "..", links, devices, FIFOs, set-id bits (entries are stored, not compressed, with Unix modes).

#include <cstdint>
#include <string>
#include <vector>

namespace vostrel::updatertest {

struct ZipEntry {
  std::string name{};
  std::string data{};       // a link's target for a link
  uint32_t mode = 0100644;  // type and permission bits, as st_mode
};

std::string MakeZip(const std::vector<ZipEntry>& entries);

// The entries of an installed copy: "<folder>/version.json" and "<folder>/bin/vostrel", a script
// whose "-version" prints `printed` (by default "<version> <build>").
std::vector<ZipEntry> BundleEntries(const std::string& folder, const std::string& version,
                                    int64_t build, const std::string& printed = "");

}  // namespace vostrel::updatertest
