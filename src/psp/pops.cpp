#include "psp/pops.hpp"

#include <boost/json.hpp>

#include "platform/fs.hpp"
#include "psp/config.hpp"

namespace tess::psp::pops {

bool available() {
  auto cfg = config::load();
  const auto& bin = cfg.at("pops_bin");
  return bin.is_string() && !bin.get_string().empty() &&
         platform::exists(std::string(bin.get_string()));
}

}  // namespace tess::psp::pops
