#include "cli/command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <map>
#include <ostream>
#include <utility>

#include "base/strings.h"
#include "flags/setting.h"

namespace ferrolt::cli {
namespace {

constexpr size_t kMinNamePadding = 11;

bool IsTrue(const flags::FlagSet& fs, std::string_view name) {
  const auto f = fs.Lookup(name);
  if (!f) return false;
  const flags::Setting v = f->value->Get();
  return std::holds_alternative<bool>(v) && std::get<bool>(v);
}

// The help lines of some flags: names and value type in one column, the
// help text (with the default, unless it is the zero value) in the next.
std::string FlagUsages(const std::vector<const flags::CommandFlag*>& list) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const flags::CommandFlag* f : list) {
    std::string left =
        f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    if (const std::string_view type = f->value->Type(); !type.empty()) {
      left += ' ';
      left += type;
    }
    std::string right = f->usage;
    if (!flags::isUnset(f->default_value)) {
      const std::string def = std::holds_alternative<std::string>(f->default_value)
                                  ? base::Quote(std::get<std::string>(f->default_value))
                                  : flags::FormatSetting(f->default_value);
      right += " (default " + def + ")";
    }
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : rows) {
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

struct Node {
  CLI::App* app;
  Command* cmd;
};

// Returns the words of a "--name: 1 required ... missing" complaint in the
// wording operators know from other tools.
std::string ParseErrorText(const CLI::ParseError& e) {
  const std::string text = e.what();
  if (const size_t pos = text.find(": 1 required");
      pos != std::string::npos && text.starts_with("-")) {
    return "flag needs an argument: " + text.substr(0, pos);
  }
  return text;
}

bool FlagLike(std::string_view arg) { return arg.size() > 1 && arg.starts_with("-"); }

// What the parser left over, in the words of a command line tool: an unknown
// flag, or a word that is no subcommand (no command takes positional
// arguments).
base::Error ExtraArgument(const Command& cmd, const std::string& arg) {
  if (arg.starts_with("--")) return base::Errorf("unknown flag: {}", arg.substr(0, arg.find('=')));
  if (FlagLike(arg)) {
    return base::Errorf("unknown shorthand flag: '{}' in {}", arg[1], arg);
  }
  return base::Errorf("unknown command {} for {}", base::Quote(arg),
                      base::Quote(cmd.CommandPath()));
}

// A leading "=" on what a true/false flag's option receives marks a value
// that was written after "=" on the command line. CLI11 reads "--name=" and
// "--name={}" as the bare flag, which would make a typo mean true; passed
// this way, the text reaches our flag set exactly as written.
constexpr char kExplicitValue = '=';

// How a flag is written on the command line, by "--name" and by "-s".
struct FlagForm {
  std::string name;  // the long name, without dashes
  bool boolean;      // takes no separate value word
};

// Every flag name of the tree. The words are rewritten before the parser
// knows which command reads them, so a name must take a value everywhere or
// nowhere, and a true/false shorthand (rewritten to its long name) must
// stand for one flag.
base::Status FlagForms(const Command& cmd, std::map<std::string, FlagForm>& forms) {
  for (const auto& f : cmd.Flags().All()) {
    const FlagForm form{f->name, f->value->IsBoolFlag()};
    for (const std::string& key :
         {"--" + f->name, f->shorthand.empty() ? std::string() : "-" + f->shorthand}) {
      if (key.empty()) continue;
      const auto [it, added] = forms.emplace(key, form);
      if (!added &&
          (it->second.boolean != form.boolean || (form.boolean && it->second.name != form.name))) {
        return base::Errorf("command line set-up: {} means different flags in different commands",
                            key);
      }
    }
  }
  for (const auto& child : cmd.Commands()) {
    if (auto s = FlagForms(*child, forms); !s) return s;
  }
  return base::OkStatus();
}

// Rewrites the "=" forms CLI11 reads differently from what operators expect:
// a value flag's "--name=" becomes the name and an empty value (CLI11 would
// take the next word as the value) and "-o=json" the shorthand and json
// (CLI11 keeps the "="); a true/false flag's "--name=text" and "-s=text"
// become "--name" with the text marked as explicit.
base::Result<std::vector<std::string>> NormaliseArgs(const Command& root,
                                                     std::span<const std::string> args) {
  std::map<std::string, FlagForm> forms;
  if (auto s = FlagForms(root, forms); !s) return s.error();
  std::vector<std::string> out;
  bool options_end = false;
  for (const std::string& arg : args) {
    if (options_end || arg == "--") {
      options_end = true;
      out.push_back(arg);
      continue;
    }
    const size_t eq = arg.find('=');
    const bool long_form = arg.starts_with("--") && eq != std::string::npos;
    const bool short_form = arg.size() >= 3 && arg[0] == '-' && arg[1] != '-' && eq == 2;
    const auto form = (long_form || short_form) ? forms.find(arg.substr(0, eq)) : forms.end();
    if (form == forms.end()) {
      out.push_back(arg);
    } else if (form->second.boolean) {
      out.push_back("--" + form->second.name + "=" + kExplicitValue + arg.substr(eq + 1));
    } else if (short_form || eq == arg.size() - 1) {
      out.push_back(arg.substr(0, eq));
      out.push_back(arg.substr(eq + 1));
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

}  // namespace

Command::Command(std::string name, std::string short_help)
    : name_(std::move(name)), short_(std::move(short_help)) {}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::string Command::CommandPath() const {
  return parent_ == nullptr ? name_ : parent_->CommandPath() + " " + name_;
}

const Command::Action* Command::preRun() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->pre_run_) return &c->pre_run_;
  }
  return nullptr;
}

bool Command::isInherited(const flags::CommandFlag& flag) const {
  for (const auto& f : local_.All()) {
    if (f.get() == &flag) return false;
  }
  for (const auto& f : persistent_.All()) {
    if (f.get() == &flag) return false;
  }
  return flag.name != "help" && flag.name != "version";
}

base::Status Command::prepare(const base::Context& ctx, IO io) {
  ctx_ = ctx;
  io_ = io;
  silence_usage_ = false;
  all_ = flags::FlagSet();
  for (const auto& f : local_.All()) {
    if (auto s = all_.Adopt(f); !s) return s;
  }
  for (const auto& f : persistent_.All()) {
    if (auto s = all_.Adopt(f); !s) return s;
  }
  if (auto s = all_.BoolVar(nullptr, "help", "h", false, "help for " + name_); !s) return s;
  if (parent_ == nullptr && !version_.empty()) {
    if (auto s = all_.BoolVar(nullptr, "version", "v", false, "version for " + name_); !s) return s;
  }
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& f : p->persistent_.All()) {
      if (auto s = all_.Adopt(f); !s) return s;
    }
  }
  for (const auto& child : children_) {
    if (auto s = child->prepare(ctx, io); !s) return s;
  }
  return base::OkStatus();
}

std::string Command::UsageString() const {
  std::string out = "Usage:";
  if (action_) out += "\n  " + CommandPath() + " [flags]";
  if (!children_.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!children_.empty()) {
    size_t pad = kMinNamePadding;
    for (const auto& c : children_) pad = std::max(pad, c->name_.size());
    out += "\n\nAvailable Commands:";
    for (const auto& c : children_) {
      out += "\n  " + c->name_ + std::string(pad - c->name_.size() + 1, ' ') + c->short_;
    }
  }
  std::vector<const flags::CommandFlag*> own;
  std::vector<const flags::CommandFlag*> inherited;
  for (const auto& f : all_.All()) {
    if (f->hidden) continue;
    (isInherited(*f) ? inherited : own).push_back(f.get());
  }
  if (!own.empty()) out += "\n\nFlags:\n" + FlagUsages(own);
  if (!inherited.empty())
    out += (own.empty() ? "\n\n" : "\n") + ("Global Flags:\n" + FlagUsages(inherited));
  if (!out.ends_with('\n')) out += '\n';
  if (!children_.empty()) {
    out +=
        "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

std::string Command::HelpString() const {
  const std::string& text = long_.empty() ? short_ : long_;
  return text.empty() ? UsageString() : text + "\n\n" + UsageString();
}

base::Status Execute(Command& root, std::span<const std::string> args, const base::Context& ctx,
                     IO io) {
  if (auto s = root.prepare(ctx, io); !s) return s;

  CLI::App app(root.Short(), root.Name());
  std::vector<Node> nodes;
  try {
    // CLI11 only recognises the words and collects values; our flag sets
    // parse the values, so they read the same way as the environment does.
    std::function<void(CLI::App&, Command&)> build = [&](CLI::App& a, Command& cmd) {
      a.allow_extras();
      a.set_help_flag();
      a.require_subcommand(0, 1);
      for (const auto& f : cmd.all_.All()) {
        const std::string names =
            f->shorthand.empty() ? "--" + f->name : "-" + f->shorthand + ",--" + f->name;
        flags::FlagSet* fs = &cmd.all_;
        const std::string name = f->name;
        const bool boolean = f->value->IsBoolFlag();
        CLI::Option* opt = a.add_option(names, [fs, name, boolean](const CLI::results_t& results) {
          for (const std::string& r : results) {
            std::string_view text = r;
            if (boolean && text.starts_with(kExplicitValue)) text.remove_prefix(1);
            if (auto s = fs->Set(name, text); !s) {
              throw CLI::ConversionError(s.error().Text(), CLI::ExitCodes::ConversionError);
            }
          }
          return true;
        });
        opt->expected(boolean ? 0 : 1);
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        opt->type_name("");
      }
      nodes.push_back({&a, &cmd});
      for (const auto& child : cmd.children_) {
        build(*a.add_subcommand(child->Name(), child->Short()), *child);
      }
    };
    build(app, root);
  } catch (const std::exception& e) {
    return base::Errorf("command line set-up: {}", e.what());
  }

  // The command the words name: the deepest subcommand the parser entered.
  const auto executing = [&]() -> std::vector<Node> {
    std::vector<Node> chain;
    CLI::App* a = &app;
    while (true) {
      for (const Node& n : nodes) {
        if (n.app == a) chain.push_back(n);
      }
      const auto subs = a->get_subcommands();
      if (subs.empty()) return chain;
      a = subs.front();
    }
  };
  const auto fail = [](const Command& cmd, base::Error err) -> base::Status {
    if (!cmd.UsageSilenced()) cmd.Err() << cmd.UsageString() << "\n";
    return err;
  };

  const auto normalised = NormaliseArgs(root, args);
  if (!normalised) return normalised.error();
  std::vector<std::string> reversed(normalised->rbegin(), normalised->rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return fail(*executing().back().cmd, base::Error(ParseErrorText(e)));
  } catch (const std::exception& e) {
    return fail(*executing().back().cmd, base::Error(e.what()));
  }

  const std::vector<Node> chain = executing();
  Command& cmd = *chain.back().cmd;
  // What the parser left over, in the order a command line tool judges it:
  // an unknown flag fails the parse; a word where a subcommand should be
  // names no command; only then does --help print, ahead of the positional
  // words that no command takes.
  std::vector<std::string> words;
  for (const Node& n : chain) {
    for (const std::string& extra : n.app->remaining()) {
      if (FlagLike(extra)) return fail(cmd, ExtraArgument(cmd, extra));
      if (!n.cmd->Commands().empty()) return fail(cmd, ExtraArgument(cmd, extra));
      words.push_back(extra);
    }
  }
  for (const Node& n : chain) {
    if (IsTrue(n.cmd->all_, "help")) {
      cmd.Out() << cmd.HelpString();
      return base::OkStatus();
    }
  }
  if (!words.empty()) return fail(cmd, ExtraArgument(cmd, words.front()));
  if (IsTrue(root.all_, "version")) {
    root.Out() << root.Name() << " " << root.version_ << "\n";
    return base::OkStatus();
  }
  if (!cmd.action_) {
    cmd.Out() << cmd.HelpString();
    return base::OkStatus();
  }
  if (const Command::Action* pre_run = cmd.preRun()) {
    if (auto s = (*pre_run)(cmd); !s) return fail(cmd, s.error());
  }
  if (auto s = cmd.action_(cmd); !s) return fail(cmd, s.error());
  return base::OkStatus();
}

}  // namespace ferrolt::cli
