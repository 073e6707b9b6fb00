/*
 * Works out which version and platform this binary was built for and prints them as text or JSON.
 * The version comes from a build-time macro and the platform from compiler-defined macros, so
 * nothing is looked up on the running machine. The command obtains both through currentBuild.
 */
#include "cli/version.h"

#include <array>
#include <ostream>

#include "base/strings.h"
#include "cli/output.h"

#ifndef FERROLT_BUILD_VERSION
// A build that does not define the macro gets an empty version, which buildInfoFor turns into
// "dev".
#define FERROLT_BUILD_VERSION ""
#endif

namespace ferrolt::cli {
namespace {

constexpr std::string_view buildVersion = FERROLT_BUILD_VERSION;

// Chosen by the compilation target, not the build host; the first matching branch wins.
constexpr std::string_view kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(_WIN32)
    "windows";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

// The 32-bit RISC-V and big-endian 64-bit PowerPC targets match no branch and become "unknown".
constexpr std::string_view kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
        "ppc64le";
#elif defined(__s390x__)
        "s390x";
#else
        "unknown";
#endif

constexpr std::array<std::string_view, 2> kVersionOutputs{"text", "json"};

}  // namespace

// Written by hand to fix the layout; the values go through AppendJSONString so that quotes and
// backslashes in a version are escaped.
std::string buildInfo::JSON() const {
  std::string out = "{\n  \"version\": ";
  base::AppendJSONString(out, Version);
  out += ",\n  \"platform\": ";
  base::AppendJSONString(out, Platform);
  out += "\n}";
  return out;
}

std::string_view platformText() {
  // Static, because the returned view points into it and must stay valid after the call.
  static const std::string text = std::string(kOS) + "/" + std::string(kArch);
  return text;
}

// On 64-bit x86 Linux, an empty version gives "dev" and "linux/amd64".
buildInfo buildInfoFor(std::string_view version) {
  return {version.empty() ? "dev" : std::string(version), std::string(platformText())};
}

buildInfo currentBuild() { return buildInfoFor(buildVersion); }

base::Result<std::unique_ptr<Command>> newVersionCmd() {
  auto cmd = std::make_unique<Command>("version", "Print build information");
  // The flag writes to this string and the action reads it after this function has returned; the
  // lambda's copy of the pointer keeps it alive.
  auto output = std::make_shared<std::string>();
  if (auto s = cmd->LocalFlags().StringVar(output.get(), "output", "o", "text",
                                           "output format: text|json");
      !s) {
    return s.error();
  }
  // Works with nothing configured: no logging set-up, no Config.
  cmd->SetPersistentPreRun([](Command&) { return base::OkStatus(); });
  cmd->SetAction([output](Command& c) -> base::Status {
    // Checked before SilenceUsage, so a wrong format is reported while usage is not yet silenced.
    if (auto s = validateOutput(*output, kVersionOutputs); !s) return s;
    c.SilenceUsage();
    const buildInfo info = currentBuild();
    if (*output == "json") {
      c.Out() << info.JSON() << "\n";
    } else {
      c.Out() << "ferrolt " << info.Version << "\n"
              << "platform:   " << info.Platform << "\n";
    }
    return base::OkStatus();
  });
  return cmd;
}

}  // namespace ferrolt::cli
