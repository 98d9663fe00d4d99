#include "psp/cso.hpp"

#include <cerrno>
#include <charconv>

#include "platform/desktop_host.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "platform/utf16.hpp"
#include "psp/writers.hpp"

namespace tess::psp::cso {

namespace fs = std::filesystem;

namespace {

// Digits, an optional fraction, then any run of the Unicode white-space set before the sign.
constexpr char PERCENT_PATTERN[] =
    "([0-9]{1,3}(?:\\.[0-9]+)?)"
    "[\\x{9}-\\x{D}\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}]*%";

const platform::Regex& percent_pattern() {
  static const platform::Regex pattern(PERCENT_PATTERN);
  return pattern;
}

std::uint64_t size_of(const fs::path& p) { return platform::file_status(p).size; }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

namespace detail {

std::optional<double> find_percent(std::string_view line) {
  std::string text = platform::sanitize_utf8(line);
  auto m = percent_pattern().search(text);
  if (!m) return std::nullopt;
  const char* first = text.data() + m->groups[1].begin;
  const char* last = text.data() + m->groups[1].end;
  double value = 0.0;
  if (std::from_chars(first, last, value).ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace detail

std::optional<std::string> maxcso_path() { return platform::find_program("maxcso"); }

bool available() { return maxcso_path().has_value(); }

namespace {

std::string with_hint(std::string text, std::string_view lead) {
  if (auto hint = platform::desktop_host().install_hint("maxcso")) {
    text += lead;
    text += *hint;
  }
  return text;
}

}  // namespace

std::string not_installed_refusal() { return with_hint("maxcso not installed.", " Run: "); }

CompressResult compress(const fs::path& iso_path, const fs::path& cso_path,
                        const PercentProgress& progress_cb, std::stop_token stop) {
  return detail::compress(detail::Steps{}, iso_path, cso_path, progress_cb, std::move(stop));
}

CompressResult detail::compress(const Steps& steps, const fs::path& iso_path,
                                const fs::path& cso_path, const PercentProgress& progress_cb,
                                std::stop_token stop) {
  auto tool = maxcso_path();
  if (!tool) throw Error(with_hint("maxcso is not installed.", " Install it with: "));
  // The tool's arguments would end at a NUL, and name another file.
  for (const fs::path* p : {&iso_path, &cso_path}) {
    if (platform::path_has_nul(*p)) platform::throw_os_error(ENOENT, platform::utf8_of(*p));
  }
  // Held until the CSO is in place: a second job never shares the tool's temporary file.
  writers::Claim claim = writers::claim(cso_path);
  if (cso_path.has_parent_path()) platform::make_dirs(cso_path.parent_path());

  // The tool writes beside the target and its file takes the target's name only once the
  // tool has succeeded: what it leaves after a failure must never pass for a finished CSO.
  // A stale temporary file goes first, or a tool that writes nothing would promote it.
  fs::path tmp_path = cso_path;
  tmp_path += ".tstmp";
  remove_quietly(tmp_path);

  platform::ProcessOptions options;
  options.argv = {*tool, iso_path.string(), "-o", tmp_path.string()};
  options.output = platform::OutputMode::terminal;
  options.csi_ends_line = true;
  options.stop = std::move(stop);
  options.on_line = [&](std::string_view line) {
    auto pct = detail::find_percent(line);
    if (pct && progress_cb) progress_cb(*pct);
  };

  platform::ProcessResult run;
  try {
    // A throwing callback ends the tool, which is reaped before the failure arrives here.
    run = steps.run(options);
    if (run.status != 0) {
      throw Error("maxcso failed on " + iso_path.filename().string() + " (exit " +
                  std::to_string(run.status) + ")");
    }
    if (platform::exists(tmp_path, false)) {
      // The data reaches the medium before the name does, and the name before the job ends.
      steps.flush_file(tmp_path);
      steps.rename(tmp_path, cso_path);
      steps.flush_folder(cso_path.has_parent_path() ? cso_path.parent_path() : fs::path("."));
    }
  } catch (...) {
    remove_quietly(tmp_path);
    throw;
  }

  if (progress_cb) progress_cb(100.0);

  CompressResult result;
  result.cso = cso_path.string();
  result.in_size = size_of(iso_path);
  result.out_size = platform::exists(cso_path) ? size_of(cso_path) : 0;
  result.saved =
      static_cast<std::int64_t>(result.in_size) - static_cast<std::int64_t>(result.out_size);
  result.ratio = result.in_size > 0
                     ? static_cast<double>(result.out_size) / static_cast<double>(result.in_size)
                     : 0.0;
  return result;
}

}  // namespace tess::psp::cso
