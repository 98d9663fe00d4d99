#include "server/routes.hpp"

namespace tess::server {

void add_ps1_routes(RouteTable& table) { (void)table; }

}  // namespace tess::server
