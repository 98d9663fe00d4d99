#include "server/routes.hpp"

namespace tess::server {

void add_transfer_routes(RouteTable& table) { (void)table; }

}  // namespace tess::server
