// Build information and the version command.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace ferrolt::cli {

struct buildInfo {
  std::string Version;   // JSON key "version"
  std::string Platform;  // JSON key "platform"; "linux/amd64"

  // Version, a blank, Platform.
  std::string String() const { return Version + " " + Platform; }
  // Two-space-indented JSON object with "version" then "platform", no line break.
  std::string JSON() const;
};

// The target system and processor in Go's spelling ("linux/amd64").
std::string_view platformText();
// version, or "dev" when it is empty, on this platform.
buildInfo buildInfoFor(std::string_view version);
// This build. Every place that shows a version uses it.
buildInfo currentBuild();

[[nodiscard]] base::Result<std::unique_ptr<Command>> newVersionCmd();

}  // namespace ferrolt::cli
