#include "psp/cso_check.hpp"

#include <boost/json.hpp>

#include "platform/errors.hpp"
#include "psp/cso_read.hpp"
#include "psp/cso_write.hpp"

namespace tess::psp::cso {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// What the console's readers can follow: the custom firmware that the model reference names
// for every model reads one block size and keeps block positions in 32-bit numbers.
constexpr std::uint32_t FIRMWARE_BLOCK = CONSOLE_BLOCK;
constexpr std::uint64_t FIRMWARE_POSITION_LIMIT = 0xFFFFFFFFull;

constexpr std::string_view INVALID_PREFIX = "invalid CSO image: ";

std::uint64_t file_size_of(const fs::path& path) { return ImageFile(path).size(); }

}  // namespace

std::vector<std::string> firmware_problems(const fs::path& image) {
  std::vector<std::string> problems;
  std::optional<CsoReader> reader;
  try {
    reader.emplace(image);
  } catch (const NotFound&) {
    return problems;
  } catch (const Error& e) {
    // A header whose sizes the file cannot hold; anything else (no such image at all, a
    // file that cannot be read) is not a firmware matter.
    std::string_view what = e.what();
    if (what.starts_with(INVALID_PREFIX)) {
      what.remove_prefix(INVALID_PREFIX.size());
      problems.push_back("Its header does not agree with the file (" + std::string(what) +
                         "): no console can read it.");
    }
    return problems;
  }
  if (reader->block() != FIRMWARE_BLOCK) {
    problems.push_back("Blocks of " + std::to_string(reader->block()) +
                       " bytes: the console's firmware reads only 2048-byte blocks.");
  }
  std::uint64_t end = 0;
  bool end_known = true;
  try {
    end = reader->block_position(reader->nblocks());
  } catch (const Error&) {
    end_known = false;  // a position past 64 bits
  }
  if (!end_known || end > FIRMWARE_POSITION_LIMIT) {
    problems.push_back("Index shift " + std::to_string(reader->align()) +
                       " places blocks past 4 GiB: the console's firmware counts block "
                       "positions in 32 bits.");
  }
  if (end_known && end > reader->file_size()) {
    problems.push_back("Its index ends at byte " + std::to_string(end) + " but the file holds " +
                       std::to_string(reader->file_size()) +
                       ": the image is cut short and its last blocks cannot be read.");
  }
  return problems;
}

std::optional<std::string> firmware_problem(const fs::path& image) {
  std::vector<std::string> problems = firmware_problems(image);
  if (problems.empty()) return std::nullopt;
  std::string text = problems[0];
  for (std::size_t i = 1; i < problems.size(); ++i) text += " " + problems[i];
  return text;
}

json::value recompress(const std::vector<fs::path>& images, Work& work) {
  // The plain sizes first, so that a missing or broken image fails before anything is
  // written.
  struct Planned {
    fs::path path;
    std::uint64_t total = 0;
    Format format = Format::cso;
  };
  std::vector<Planned> planned;
  std::uint64_t grand_total = 0;
  for (const fs::path& p : images) {
    CsoReader reader(p);
    planned.push_back({p, reader.total(), reader.zso() ? Format::zso : Format::cso});
    grand_total += reader.total();
  }
  work.plan(grand_total, planned.size());

  json::array done;
  std::uint64_t before = 0, after = 0;
  for (const Planned& image : planned) {
    work.check_stop();
    const std::string name = image.path.filename().string();
    work.item(name, image.total);
    const std::uint64_t old_size = file_size_of(image.path);
    CompressResult r = compress_image(
        image.path, image.path,
        {.format = image.format,
         .block = CONSOLE_BLOCK,
         .progress = [&](std::uint64_t bytes) { work.advance(static_cast<double>(bytes)); },
         .stop = work.stop_token()});
    before += old_size;
    after += r.out_size;
    work.item_done();
    work.log("re-compressed " + name + ": " + std::to_string(old_size) + " -> " +
             std::to_string(r.out_size) + " bytes");
    done.emplace_back(name);
    work.keep(json::object{{"images", done}});
  }
  return json::object{{"images", planned.size()}, {"before", before}, {"after", after}};
}

}  // namespace tess::psp::cso
