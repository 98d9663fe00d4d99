/*
 * Turns the settings object into a Choice, tells whether compression can run and why not, names
 * its output, and sends one compression to either maxcso or the built-in writer. Each compressor's
 * own progress report is reshaped into the shared (percentage, bytes done, estimated) form.
 */
#include "psp/compressor.hpp"

#include <boost/json/value.hpp>

#include "psp/lz4_block.hpp"
#include "psp/work.hpp"

namespace tess::psp::compressor {

namespace fs = std::filesystem;

namespace {

// An absent key or a non-string value never matches, so from_settings then keeps the Choice
// default for that field.
bool setting_is(const boost::json::object& cfg, std::string_view key, std::string_view value) {
  const boost::json::value* v = cfg.if_contains(key);
  return v && v->is_string() && v->get_string() == value;
}

}  // namespace

Choice from_settings(const boost::json::object& cfg) {
  Choice c;
  c.maxcso = setting_is(cfg, "compressor", MAXCSO);
  if (setting_is(cfg, "compress_profile", "emulator")) c.block = EMULATOR_BLOCK;
  if (setting_is(cfg, "compress_format", "zso")) c.format = cso::Format::zso;
  return c;
}

bool available(const Choice& choice) {
  if (choice.maxcso) return cso::available();
  // The built-in writer can always write CSO; it can write ZSO only when this build supports LZ4.
  return choice.format != cso::Format::zso || lz4::supported();
}

std::string refusal(const Choice& choice) {
  if (choice.maxcso) return cso::not_installed_refusal();
  return "this build cannot read or write ZSO images (no LZ4)";
}

std::string_view extension(const Choice& choice) {
  return !choice.maxcso && choice.format == cso::Format::zso ? ".zso" : ".cso";
}

std::string_view label(const Choice& choice) {
  return !choice.maxcso && choice.format == cso::Format::zso ? "ZSO" : "CSO";
}

cso::CompressResult compress(const fs::path& iso, const fs::path& target, std::uint64_t size,
                             const Choice& choice, const Progress& progress, std::stop_token stop) {
  if (choice.maxcso) {
    return cso::compress(
        iso, target,
        [&](double pct) {
          // maxcso reports only a percentage, so the bytes done are estimated from it: with a size
          // of 1,000,000 at 42.5% this gives 425,000, flagged as estimated.
          if (progress) progress(pct, static_cast<double>(size) * pct / 100.0, true);
        },
        std::move(stop));
  }
  return cso::compress_image(
      iso, target,
      {.format = choice.format,
       .block = choice.block,
       .progress =
           [&](std::uint64_t done) {
             if (progress) {
               // The built-in writer counts the bytes it has done, so these are exact and the
               // percentage comes from them and `size`.
               progress(percent_of(static_cast<double>(done), static_cast<double>(size)),
                        static_cast<double>(done), false);
             }
           },
       .stop = std::move(stop)});
}

}  // namespace tess::psp::compressor
