// Writes the whole-frame references that the render tests compare with: run only through
// scripts/regenerate-references, as a deliberate step whose new files are reviewed.
//
//   lumbrix_regenerate_references FOLDER [HOST_THREADS]   (1 by default)

#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "support/demo_references.h"

namespace refs = brel::test::references;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FOLDER [HOST_THREADS]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const int32_t threads = argc == 3 ? std::stoi(argv[2]) : 1;
  try {
    const std::vector<std::string> modes = refs::render_modes();
    for (const int bits : refs::depths) {
      // Both hosts share one file: they must agree as a render agrees with its reference (on
      // several host threads they differ only in the last bits, as two renders on one host do).
      const auto after_effects =
          refs::render_every_mode(lumbrix::Host_Kind::after_effects, bits, threads);
      const auto premiere =
          refs::render_every_mode(lumbrix::Host_Kind::premiere_pro, bits, threads);
      for (size_t m = 0; m < modes.size(); ++m) {
        const refs::Comparison hosts = refs::compare(premiere[m], after_effects[m]);
        if (!hosts.passes()) {
          std::fprintf(stderr, "the hosts differ in \"%s\" at %d bits: %s\n", modes[m].c_str(),
                       bits, hosts.describe().c_str());
          return 1;
        }
        const std::string path = refs::reference_path(folder, modes[m], bits);
        refs::write_reference(path, bits, after_effects[m]);
        std::printf("wrote %s\n", path.c_str());
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
