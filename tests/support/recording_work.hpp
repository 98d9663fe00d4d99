// A work port that records every report, for tests of long operations without a job. A test
// may stop the work at an exact point: `on_report` runs after each report, on the
// operation's thread, and may call `request_stop`.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "psp/work.hpp"

namespace tess::test {

class RecordingWork final : public psp::Work {
 public:
  // One report, in the order made. `kind` is "plan", "phase", "item", "advance",
  // "item_done", "log" or "keep"; the other members hold what that report carried.
  struct Report {
    std::string kind;
    std::string text;         // phase, item name, log line
    double amount = 0.0;      // plan total, item size, advance done
    std::uint64_t items = 0;  // plan items
    bool estimated = false;   // advance
    boost::json::value kept;  // keep
  };

  std::stop_token stop_token() const override { return stop_.get_token(); }
  void request_stop() { stop_.request_stop(); }

  void plan(std::uint64_t total, std::uint64_t items) override {
    add({.kind = "plan", .amount = static_cast<double>(total), .items = items});
  }
  void phase(std::string text) override { add({.kind = "phase", .text = std::move(text)}); }
  void item(std::string name, std::uint64_t size) override {
    add({.kind = "item", .text = std::move(name), .amount = static_cast<double>(size)});
  }
  void advance(double done, bool estimated = false) override {
    add({.kind = "advance", .amount = done, .estimated = estimated});
  }
  void item_done() override { add({.kind = "item_done"}); }
  void log(std::string line) override { add({.kind = "log", .text = std::move(line)}); }
  void keep(boost::json::value what) override { add({.kind = "keep", .kept = std::move(what)}); }

  // Called after each report, on the operation's thread.
  std::function<void(const Report&)> on_report;

  std::vector<Report> reports() const {
    std::lock_guard guard(lock_);
    return reports_;
  }
  // The texts of the reports of one kind, in order ("log" gives the log's lines).
  std::vector<std::string> texts(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& r : reports()) {
      if (r.kind == kind) out.push_back(r.text);
    }
    return out;
  }
  // The last value kept, or null.
  boost::json::value kept() const {
    boost::json::value last = nullptr;
    for (const auto& r : reports()) {
      if (r.kind == "keep") last = r.kept;
    }
    return last;
  }

 private:
  void add(Report r) {
    {
      std::lock_guard guard(lock_);
      reports_.push_back(r);
    }
    if (on_report) on_report(r);
  }

  std::stop_source stop_;
  mutable std::mutex lock_;
  std::vector<Report> reports_;
};

}  // namespace tess::test
