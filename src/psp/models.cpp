/*
 * Builds the fixed list of five PSP models once and hands out the same table on every call. Each
 * row fills the Model fields in declaration order (id, name, nick, ram, card, cfw, permanent,
 * notes), so a new field must be added at the same place in every row.
 */
#include "psp/models.hpp"

namespace tess::psp::models {

// The function-local static is built on first use, and the language runs that initialization
// exactly once even when several threads call at the same time.
const std::vector<Model>& all_models() {
  // The remarks use em dashes (U+2014), written as escapes so the table stays ASCII.
  static const std::vector<Model> MODELS = {
      {"1000", "PSP-1000", "the Fat", "32 MB", "Memory Stick PRO Duo (SD via adapter)",
       "6.61 PRO-C2 or ARK-4", "Pandora battery + Despertar del Cementerio (or Infinity 2)",
       "Original model, easiest to open and mod. Half the RAM of later units \u2014 a few heavy "
       "homebrew/emulators want more."},
      {"2000", "PSP-2000", "Slim", "64 MB", "Memory Stick PRO Duo (SD via adapter)",
       "6.61 PRO-C2 or ARK-4", "Infinity 2 (early boards: Pandora)",
       "Best all-rounder \u2014 light, doubled RAM, video-out. The sweet spot for most builds."},
      {"3000", "PSP-3000", "Brite", "64 MB", "Memory Stick PRO Duo (SD via adapter)",
       "6.61 PRO-C2 or ARK-4", "Infinity 2 (Pandora is patched on this model)",
       "Best screen (has faint interlacing). Use Infinity for permanent CFW \u2014 the Pandora "
       "method is blocked."},
      {"go", "PSP Go (N1000)", "Go", "64 MB", "16 GB internal + Memory Stick Micro (M2)",
       "6.61 PRO-C2 or ARK-4", "Infinity 2",
       "No UMD drive; uses M2 cards, not PRO Duo. Games live on internal storage or an M2."},
      {"e1000", "PSP-E1000", "Street", "64 MB", "Memory Stick PRO Duo (SD via adapter)",
       "6.61 PRO-C2 or ARK-4", "Infinity 2",
       "Budget model \u2014 no Wi-Fi, mono speaker, no video-out. Transfer games by card "
       "reader."},
  };
  // Returns a reference to the static, which lives until program exit.
  return MODELS;
}

}  // namespace tess::psp::models
