#include "platform/process.hpp"

namespace tess::platform {

LineSplitter::LineSplitter(bool csi_ends_line, std::function<void(std::string_view)> on_line)
    : csi_ends_line_(csi_ends_line), on_line_(std::move(on_line)) {}

void LineSplitter::emit() {
  if (on_line_) on_line_(line_);
  line_.clear();
}

void LineSplitter::feed(std::string_view chunk) {
  for (char c : chunk) {
    const bool line_end = c == '\n' || c == '\r';
    if (esc_ == Esc::esc) {
      esc_ = c == '[' ? Esc::csi : Esc::none;
      if (esc_ == Esc::csi) continue;
      // A lone ESC: the byte after it is read as it stands.
    } else if (esc_ == Esc::csi) {
      // Parameter and intermediate bytes run from 0x20 to 0x3F; a final byte ends it. A line
      // end cannot be part of a sequence, so a broken one ends there and the line end counts.
      if (!line_end) {
        if (static_cast<unsigned char>(c) >= 0x40 && static_cast<unsigned char>(c) <= 0x7E) {
          esc_ = Esc::none;
        }
        continue;
      }
      esc_ = Esc::none;
    }
    if (c == '\n') {
      if (after_cr_) {
        after_cr_ = false;  // the LF of a CRLF: the line already ended at the CR
        continue;
      }
      emit();
      continue;
    }
    after_cr_ = false;
    if (c == '\r') {
      emit();
      after_cr_ = true;
      continue;
    }
    if (c == '\x1b' && csi_ends_line_) {
      if (!line_.empty()) emit();
      esc_ = Esc::esc;
      continue;
    }
    line_ += c;
  }
}

void LineSplitter::finish() {
  if (!line_.empty()) emit();
  after_cr_ = false;
  esc_ = Esc::none;
}

}  // namespace tess::platform
