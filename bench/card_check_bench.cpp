// Runs the card check on a folder and prints what it measured, for card_check_bench.sh:
//   card_check_bench FOLDER [full|speed]
// prints one line: "<bytes tested> <write seconds> <read seconds> <verdict>".
#include <cstdio>
#include <exception>
#include <string>

#include "psp/card_check.hpp"

int main(int argc, char** argv) {
  namespace cc = tess::psp::card_check;
  if (argc < 2) {
    std::fprintf(stderr, "usage: card_check_bench FOLDER [full|speed]\n");
    return 2;
  }
  auto mode = cc::parse_mode(argc > 2 ? argv[2] : "full");
  if (!mode) {
    std::fprintf(stderr, "the mode is full or speed\n");
    return 2;
  }
  try {
    cc::CheckResult r = cc::check_card(argv[1], *mode);
    const double written = static_cast<double>(r.bytes_tested);
    std::printf("%llu %.3f %.3f %s\n", static_cast<unsigned long long>(r.bytes_tested),
                r.write_speed > 0 ? written / r.write_speed : 0.0,
                r.read_speed > 0 ? written / r.read_speed : 0.0, r.verdict.c_str());
    return r.verdict == "ok" ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "card_check_bench: %s\n", e.what());
    return 1;
  }
}
