// The route table's parts, one registration function per feature area. Each area lives in
// its own routes_<area>.cpp and adds its routes with one line each. Exact routes are
// compared exactly, so the order of areas decides nothing; the job routes, which carry the
// job's id in their paths, are pattern routes tried after every exact route (handler.cpp).
#pragma once

#include <string>

#include "server/handler.hpp"

namespace tess::server {

void add_config_routes(RouteTable& table);     // settings
void add_card_routes(RouteTable& table);       // choosers, layout, volumes, eject
void add_host_routes(RouteTable& table);       // the host, folder browser, typed paths
void add_provision_routes(RouteTable& table);  // firmware onto a card
void add_transfer_routes(RouteTable& table);   // games onto a card
void add_image_routes(RouteTable& table);      // game icons from disc images
void add_library_routes(RouteTable& table);    // library listing, organize, ingest
void add_recipe_routes(RouteTable& table);     // models, recipes, recipe builds
void add_clone_routes(RouteTable& table);      // golden-card images
void add_saves_routes(RouteTable& table);      // game saves: listing, backup, restore
void add_ps1_routes(RouteTable& table);        // PS1 conversion
void add_cso_routes(RouteTable& table);        // CSO and ZSO images written again
// What a card holds: its games and problems, clean-up and removal.
void add_card_contents_routes(RouteTable& table);
void add_job_routes(RouteTable& table);  // job list, status and cancel

struct Job;
// The starting pattern's answer: 200 {"job_id": id}.
Answer job_started(const Job& job);

// Checks of a card's real capacity and speed.
void add_card_check_routes(RouteTable& table);
// DAT files, the library's dump check and its report.
void add_dat_routes(RouteTable& table);

// The setting "library_dir" as text; empty when it is not set. Throws Error when it is set
// to something other than text.
std::string library_dir_setting();

}  // namespace tess::server
