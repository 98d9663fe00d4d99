#include "platform/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "platform/errors.hpp"

namespace tess::platform {

// Owns the compiled pattern; compiling in its constructor leaves nothing to leak when the
// allocation around it fails.
struct Regex::Code {
  Code(std::string_view pattern, RegexOptions options) {
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP;
    if (options.allow_invalid_utf) flags |= PCRE2_MATCH_INVALID_UTF;
    int err = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err,
                         &offset, nullptr);
    if (!code) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(err, msg, sizeof msg);
      throw Error("bad pattern at offset " + std::to_string(offset) + ": " +
                  reinterpret_cast<const char*>(msg));
    }
  }
  ~Code() { pcre2_code_free(code); }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;

  pcre2_code* code = nullptr;
};

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

Regex::Regex(std::string_view pattern, RegexOptions options)
    : code_(std::make_unique<const Code>(pattern, options)) {}

Regex::~Regex() = default;

std::optional<RegexMatch> Regex::search(std::string_view text, std::size_t start) const {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr));
  if (!data) throw std::bad_alloc();
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                       0, data.get(), nullptr);
  if (rc < 0) return std::nullopt;
  // Match data made from the pattern has one pair per group, and PCRE2 marks every group
  // that took no part (trailing ones too) as unset, which stays npos here.
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  RegexMatch m;
  m.groups.resize(pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.groups[i] = {static_cast<std::size_t>(ov[2 * i]), static_cast<std::size_t>(ov[2 * i + 1])};
  }
  return m;
}

}  // namespace tess::platform
