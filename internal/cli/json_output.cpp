/*
 * Copies the finished JSON text, adds the line feed and sends both in one Write call; the builder
 * overload ends in the other one.
 */
#include "internal/cli/json_output.hpp"

namespace korvane::cli {

base::Result<void> WriteJSON(Writer& out, const base::JsonWriter& value) {
  std::string line = value.str();
  line += '\n';
  return out.Write(line);
}

base::Result<void> WriteJSON(Writer& out, const std::function<void(base::JsonWriter&)>& build) {
  base::JsonWriter w(base::JsonWriter::Mode::Compact);
  build(w);
  return WriteJSON(out, w);
}

}  // namespace korvane::cli
