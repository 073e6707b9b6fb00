#include "cli/tab_writer.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace ferrolt::cli {
namespace {

constexpr size_t kPadding = 2;

using Line = std::vector<std::string>;  // cells; the last one is not tab-terminated

size_t Width(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += base::DecodeRune(s, i).size) ++n;
  return n;
}

class Formatter {
 public:
  // terminated: the text ended with a line break.
  Formatter(const std::vector<Line>& lines, bool terminated)
      : lines_(lines), terminated_(terminated) {}

  std::string Run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Lays out lines [line0, line1) given the widths of the columns to their
  // left: a column block is a maximal run of lines that have a cell in the
  // next column.
  void format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t self = line0; self < line1; ++self) {
      if (column + 1 >= lines_[self].size()) continue;
      writeLines(line0, self);
      line0 = self;
      size_t width = 0;
      for (; self < line1 && column + 1 < lines_[self].size(); ++self) {
        width = std::max(width, Width(lines_[self][column]) + kPadding);
      }
      widths_.push_back(width);
      format(line0, self);
      widths_.pop_back();
      line0 = self;
    }
    writeLines(line0, line1);
  }

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_ += line[j];
        if (j < widths_.size() && j + 1 < line.size()) {
          out_.append(widths_[j] - std::min(widths_[j], Width(line[j])), ' ');
        }
      }
      if (i + 1 < lines_.size() || terminated_) out_ += '\n';
    }
  }

 private:
  const std::vector<Line>& lines_;
  bool terminated_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string tabWriter::Flush() {
  std::vector<Line> lines;
  Line current(1);
  for (const char c : pending_) {
    if (c == '\t') {
      current.emplace_back();
    } else if (c == '\n') {
      lines.push_back(std::move(current));
      current = Line(1);
    } else {
      current.back() += c;
    }
  }
  const bool terminated = current.size() == 1 && current.front().empty();
  if (!terminated) lines.push_back(std::move(current));
  pending_.clear();
  return Formatter(lines, terminated).Run();
}

}  // namespace ferrolt::cli
