#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <memory>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "psp/disc_reader.hpp"
#include "psp/iso9660.hpp"
#include "psp/pbp.hpp"
#include "server/routes.hpp"

namespace tess::server {

namespace {

// The first "path" value of the query, decoded by the form rules ("+" is a space, escapes
// are UTF-8); empty when there is none or the query cannot be parsed.
std::string query_path(std::string_view query) {
  if (!boost::urls::parse_query(query)) return {};
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (const auto& param : boost::urls::params_view(query, form)) {
    if (param.key == "path") return platform::sanitize_utf8(param.value);
  }
  return {};
}

// The icon inside an EBOOT.PBP: `path` names the file or the game folder that holds it.
// nullopt when there is no such file or it has no icon.
std::optional<std::string> pbp_icon(std::string path) {
  if (platform::is_dir(path)) path += "/EBOOT.PBP";
  std::unique_ptr<psp::ImageFile> file;
  try {
    file = std::make_unique<psp::ImageFile>(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return psp::pbp::read_part(*file, psp::pbp::Part::icon0_png);
}

// Failures while reading an image that opened pass to the error mapping (500); an image
// that cannot be opened at all simply has no icon.
Answer get_icon(const Request& req) {
  std::string path = query_path(req.query);
  if (path.empty()) return plain_error(404);
  bool pbp = platform::is_dir(path) || platform::ascii_lower(path).ends_with(".pbp");
  std::optional<std::string> icon = pbp ? pbp_icon(path) : psp::iso9660::extract_icon(path);
  if (!icon || icon->empty()) return plain_error(404);
  Answer answer;
  answer.content_type = "image/png";
  answer.body = std::move(*icon);
  answer.headers.emplace_back("Cache-Control", "max-age=3600");
  return answer;
}

}  // namespace

void add_image_routes(RouteTable& table) { table.get.emplace_back("/api/icon", get_icon); }

}  // namespace tess::server
