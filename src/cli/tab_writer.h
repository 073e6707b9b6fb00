// Aligns tab-separated text into columns. Within a run of consecutive lines
// that all have a cell in a column, each tab-terminated cell is padded with
// blanks to the widest cell of that column plus two; the text after the
// last tab of a line is not padded. Widths count characters, not bytes.
#pragma once

#include <string>
#include <string_view>

namespace ferrolt::cli {

class tabWriter {
 public:
  void Write(std::string_view text) { pending_ += text; }
  // The aligned text of everything written since the last Flush.
  std::string Flush();

 private:
  std::string pending_;
};

}  // namespace ferrolt::cli
