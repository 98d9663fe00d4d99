/*
 * Builds the server's route table on first use: each feature area's registration function adds its
 * routes to one table, and later calls return that same table.
 */
#include "server/routes.hpp"

namespace tess::server {

const RouteTable& route_table() {
  // A function-local static is built only once, even when several threads call this together.
  static const RouteTable table = [] {
    RouteTable t;
    add_config_routes(t);
    add_card_routes(t);
    add_host_routes(t);
    add_provision_routes(t);
    add_transfer_routes(t);
    add_image_routes(t);
    add_library_routes(t);
    add_recipe_routes(t);
    add_clone_routes(t);
    add_saves_routes(t);
    add_ps1_routes(t);
    add_cso_routes(t);
    add_card_contents_routes(t);
    add_job_routes(t);
    add_card_check_routes(t);
    add_dat_routes(t);
    return t;
  }();
  return table;
}

}  // namespace tess::server
