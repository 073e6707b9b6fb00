/*
 * Drives Execute over a small in-memory command tree and compares what comes back: the returned
 * status, the text left on the two output streams, and counters bumped by the pre-run hook and the
 * action. Parsed values, Changed marks, counters and stream text all outlive a run and are read
 * afterwards from the same Tree, so a new command line gets a new Tree. Some tests change the tree
 * between construction and Run, to make the action fail, swap a hook or plant a set-up error that
 * Execute has to report.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ferrolt::cli {
namespace {

// A small tree: root with a persistent --level, and "go" with flags of each
// kind and an action that records what it saw.
struct Tree {
  // Owns the whole tree, including the child that go points into. The hooks installed below
  // capture this, so a Tree has to stay at the address where it was built.
  std::unique_ptr<Command> root = std::make_unique<Command>("tool", "A tool");
  Command* go = nullptr;
  int actions = 0;
  int pre_runs = 0;
  // Read when the action runs, as is action_result, so a test can set both after construction and
  // before Run.
  bool silence_in_action = false;
  base::Status action_result = base::OkStatus();
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;

  Tree() {
    root->SetVersion("1.2.3 linux/amd64");
    EXPECT_TRUE(
        root->PersistentFlags().Add("level", "", "log level", flags::NewStringValue("info")));
    root->SetPersistentPreRun([this](Command&) {
      ++pre_runs;
      return base::OkStatus();
    });
    auto child = std::make_unique<Command>("go", "Go somewhere");
    EXPECT_TRUE(child->LocalFlags().Add("count", "", "how many", flags::NewIntValue(3)));
    EXPECT_TRUE(child->LocalFlags().Add("name", "n", "who", flags::NewStringValue("")));
    EXPECT_TRUE(child->LocalFlags().Add("fast", "", "hurry", flags::NewBoolValue(false)));
    EXPECT_TRUE(child->LocalFlags().Add("tags", "", "labels", flags::NewStringSliceValue({})));
    // The last argument hides the flag: it still parses and can be looked up, but the help text
    // expected further down has no --secret line.
    EXPECT_TRUE(
        child->LocalFlags().Add("secret", "", "hidden one", flags::NewStringValue(""), true));
    child->SetAction([this](Command& c) {
      ++actions;
      // Happens before the status is returned, so by the time Execute sees an error the usage is
      // already switched off.
      if (silence_in_action) c.SilenceUsage();
      return action_result;
    });
    // child is empty after the move, so the pointer is taken from the reference that AddCommand
    // returns to the stored command.
    go = &root->AddCommand(std::move(child));
  }

  // Starts at the root, so args begins with the subcommand or a root flag, without the program
  // name. Output is appended to out and err and not cleared between calls.
  base::Status Run(std::vector<std::string> args) {
    return Execute(*root, args, base::Background(), {&in, &out, &err});
  }

  // The lookup result is dereferenced unchecked, so name must be a flag that go knows. The type
  // the caller passes to std::get must match the flag's kind, for example int64_t for a flag made
  // with NewIntValue.
  flags::Setting Value(const std::string& name) const {
    return go->Flags().Lookup(name)->value->Get();
  }
};

// Success gives an empty string, so comparing with an expected message also fails when a run
// succeeds by surprise.
std::string ErrText(const base::Status& s) { return s ? "" : s.error().Text(); }

TEST(Execute, RunsPreRunThenActionWithParsedFlags) {
  Tree t;
  ASSERT_TRUE(t.Run({"go", "--count", "0x10", "-n", "ann", "--fast", "--tags", "a,b", "--tags=c",
                     "--level=debug"}));
  EXPECT_EQ(t.pre_runs, 1);
  EXPECT_EQ(t.actions, 1);
  // Integer flags accept a base prefix: 0x10 is read as 16.
  EXPECT_EQ(std::get<int64_t>(t.Value("count")), 16);
  EXPECT_EQ(std::get<std::string>(t.Value("name")), "ann");
  EXPECT_TRUE(std::get<bool>(t.Value("fast")));
  // A list flag splits on commas and adds up over repeated uses: "a,b" followed by "c" gives three
  // entries.
  EXPECT_EQ(std::get<std::vector<std::string>>(t.Value("tags")),
            (std::vector<std::string>{"a", "b", "c"}));
  // --level was written after go, yet the change is visible through the root's own flag set.
  EXPECT_TRUE(t.root->PersistentFlags().Changed("level")) << "inherited flags share their state";
  EXPECT_FALSE(t.go->Flags().Changed("secret"));
  EXPECT_EQ(t.err.str(), "");
}

TEST(Execute, PersistentFlagAcceptedBeforeTheSubcommand) {
  Tree t;
  // The search for the subcommand has to know that --level takes a value. Otherwise "warn" would
  // be taken for the command name and rejected.
  ASSERT_TRUE(t.Run({"--level", "warn", "go"}));
  EXPECT_EQ(std::get<std::string>(t.root->PersistentFlags().Lookup("level")->value->Get()), "warn");
}

TEST(Execute, EqualsFormsAreSplitBeforeParsing) {
  Tree t;
  ASSERT_TRUE(t.Run({"go", "--name=", "--count", "5", "-n=bob"}));
  // The later use wins over the earlier empty --name=, and the shorthand's equals sign is not part
  // of the value.
  EXPECT_EQ(std::get<std::string>(t.Value("name")), "bob");
  EXPECT_EQ(std::get<int64_t>(t.Value("count")), 5);

  Tree empty;
  ASSERT_TRUE(empty.Run({"go", "--name=", "--count", "5"}));
  EXPECT_EQ(std::get<std::string>(empty.Value("name")), "");
  // Changed records that the flag was given, not that its value differs: the default is an empty
  // string too.
  EXPECT_TRUE(empty.go->Flags().Changed("name"));
  EXPECT_EQ(std::get<int64_t>(empty.Value("count")), 5) << "--count is not taken as the name";

  Tree boolean;
  ASSERT_TRUE(boolean.Run({"go", "--fast=false"}));
  EXPECT_FALSE(std::get<bool>(boolean.Value("fast")));
  EXPECT_TRUE(boolean.go->Flags().Changed("fast"));
}

struct BadLine {
  std::vector<std::string> args;
  std::string want;
};

TEST(Execute, BadCommandLinesFailWithUsageAndRunNothing) {
  // Several rows pin an order of checks. With "extra --nope" the unknown flag is reported, so
  // flags are parsed before leftover words are judged, and a bad flag also beats --help.
  // "--fast==true" is cut at the first equals sign, leaving "=true" as the value. A lone -n is
  // reported under its long name, and --version exists on the root only.
  const std::vector<BadLine> cases = {
      {{"go", "extra"}, "unknown command \"extra\" for \"tool go\""},
      {{"go", "--", "extra"}, "unknown command \"extra\" for \"tool go\""},
      {{"go", "go"}, "unknown command \"go\" for \"tool go\""},
      {{"go", "--nope", "1"}, "unknown flag: --nope"},
      {{"go", "--nope=1"}, "unknown flag: --nope"},
      {{"go", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"go", "--count", "many"},
       "invalid argument \"many\" for \"--count\" flag: parsing \"many\": invalid syntax"},
      {{"go", "--count", "1.5"},
       "invalid argument \"1.5\" for \"--count\" flag: parsing \"1.5\": invalid syntax"},
      {{"go", "--fast=maybe"},
       "invalid argument \"maybe\" for \"--fast\" flag: parsing \"maybe\": invalid syntax"},
      {{"go", "--fast="},
       "invalid argument \"\" for \"--fast\" flag: parsing \"\": invalid syntax"},
      {{"go", "--fast={}"},
       "invalid argument \"{}\" for \"--fast\" flag: parsing \"{}\": invalid syntax"},
      {{"go", "--fast= "},
       "invalid argument \" \" for \"--fast\" flag: parsing \" \": invalid syntax"},
      {{"go", "--fast==true"},
       "invalid argument \"=true\" for \"--fast\" flag: parsing \"=true\": invalid syntax"},
      {{"go", "--help="},
       "invalid argument \"\" for \"-h, --help\" flag: parsing \"\": invalid syntax"},
      {{"go", "-h="},
       "invalid argument \"\" for \"-h, --help\" flag: parsing \"\": invalid syntax"},
      {{"go", "extra", "--nope"}, "unknown flag: --nope"},
      {{"go", "--help", "--nope"}, "unknown flag: --nope"},
      {{"go", "--count"}, "flag needs an argument: --count"},
      {{"go", "-n"}, "flag needs an argument: --name"},
      {{"go", "--version"}, "unknown flag: --version"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    Tree t;
    EXPECT_EQ(ErrText(t.Run(tc.args)), tc.want);
    EXPECT_EQ(t.actions, 0);
    EXPECT_EQ(t.pre_runs, 0);
    // Exact equality shows that Execute prints the usage but not the error text, which it leaves
    // to its caller.
    EXPECT_EQ(t.err.str(), t.go->UsageString() + "\n");
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(Execute, UnknownWordAtTheRootNamesTheRoot) {
  // --help does not save a word that names no command.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"nowhere"}, {"nowhere", "--help"}}) {
    SCOPED_TRACE(args.size());
    Tree t;
    // Unlike a stray word after go, an unknown word at the root fails before help is considered,
    // and the message and usage are the root's.
    EXPECT_EQ(ErrText(t.Run(args)), "unknown command \"nowhere\" for \"tool\"");
    EXPECT_EQ(t.err.str(), t.root->UsageString() + "\n");
    EXPECT_EQ(t.out.str(), "");
  }
}

struct BoolLine {
  std::vector<std::string> args;
  bool fast;
};

// A bare --fast means true and never consumes the following word; only text joined by an equals
// sign is parsed. When the flag is repeated the last use decides, so "--fast --fast=F" ends as
// false.
TEST(Execute, TrueFalseFlagsTakeExactlyTheTextAfterTheirEquals) {
  const std::vector<BoolLine> cases = {
      {{"go"}, false},
      {{"go", "--fast"}, true},
      {{"go", "--fast=false"}, false},
      {{"go", "--fast=true"}, true},
      {{"go", "--fast=0"}, false},
      {{"go", "--fast=T"}, true},
      {{"go", "--fast", "--fast=F"}, false},
      {{"go", "--fast=1", "--name="}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    Tree t;
    ASSERT_TRUE(t.Run(tc.args)) << t.err.str();
    EXPECT_EQ(std::get<bool>(t.Value("fast")), tc.fast);
    // Works because each row longer than the lone "go" contains --fast. A new row with other flags
    // only would need its own expected value.
    EXPECT_EQ(t.go->Flags().Changed("fast"), tc.args.size() > 1);
    EXPECT_EQ(t.actions, 1);
  }
}

TEST(Execute, HelpOutranksPositionalWords) {
  // Help wins over stray words wherever it stands, and any spelling that parses as true counts,
  // such as -h=1.
  const std::vector<std::vector<std::string>> cases = {
      {"go", "extra", "--help"},      {"go", "--help", "extra"}, {"go", "-h", "one", "two"},
      {"go", "extra", "--help=true"}, {"go", "-h=1", "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Tree t;
    ASSERT_TRUE(t.Run(args)) << t.err.str();
    EXPECT_EQ(t.out.str(), t.go->HelpString());
    EXPECT_EQ(t.err.str(), "");
    EXPECT_EQ(t.actions, 0);
    EXPECT_EQ(t.pre_runs, 0);
  }
  // Giving --help with a false value does not ask for help, so the stray word is an error again.
  Tree off;
  EXPECT_EQ(ErrText(off.Run({"go", "extra", "--help=false"})),
            "unknown command \"extra\" for \"tool go\"");
}

TEST(Execute, UsagePrintedUntilTheCommandSilencesIt) {
  Tree t;
  t.action_result = base::Error("boom");
  EXPECT_EQ(ErrText(t.Run({"go"})), "boom");
  EXPECT_EQ(t.err.str(), t.go->UsageString() + "\n");

  // Same failure as above; only the printing of the usage differs, while the error still reaches
  // the caller.
  Tree silenced;
  silenced.action_result = base::Error("boom");
  silenced.silence_in_action = true;
  EXPECT_EQ(ErrText(silenced.Run({"go"})), "boom");
  EXPECT_EQ(silenced.err.str(), "");
}

TEST(Execute, PreRunErrorStopsTheActionAndShowsUsage) {
  Tree t;
  // Takes the place of the counting hook that the Tree constructor installed on the root.
  t.root->SetPersistentPreRun([](Command&) -> base::Status { return base::Error("bad option"); });
  EXPECT_EQ(ErrText(t.Run({"go"})), "bad option");
  EXPECT_EQ(t.actions, 0);
  EXPECT_EQ(t.err.str(), t.go->UsageString() + "\n");
}

TEST(Execute, OwnPreRunReplacesTheInheritedOne) {
  Tree t;
  int own = 0;
  // Only the hook nearest to the executed command runs; the root's is not chained after it, hence
  // the zero count below.
  t.go->SetPersistentPreRun([&own](Command&) {
    ++own;
    return base::OkStatus();
  });
  ASSERT_TRUE(t.Run({"go"}));
  EXPECT_EQ(own, 1);
  EXPECT_EQ(t.pre_runs, 0);
}

TEST(Execute, HelpAndVersionPrintAndRunNothing) {
  {
    SCOPED_TRACE("root alone");
    Tree t;
    // The root has no action, so running it without a command prints its help and counts as
    // success.
    ASSERT_TRUE(t.Run({}));
    EXPECT_EQ(t.out.str(), t.root->HelpString());
    EXPECT_EQ(t.pre_runs, 0);
  }
  {
    SCOPED_TRACE("--help on a subcommand");
    Tree t;
    ASSERT_TRUE(t.Run({"go", "--count", "9", "--help"}));
    EXPECT_EQ(t.out.str(), t.go->HelpString());
    EXPECT_EQ(t.actions, 0);
    EXPECT_EQ(t.pre_runs, 0);
  }
  {
    SCOPED_TRACE("-h");
    Tree t;
    ASSERT_TRUE(t.Run({"-h"}));
    EXPECT_EQ(t.out.str(), t.root->HelpString());
  }
  for (const std::string flag : {"--version", "-v"}) {
    SCOPED_TRACE(flag);
    Tree t;
    ASSERT_TRUE(t.Run({flag}));
    EXPECT_EQ(t.out.str(), "tool 1.2.3 linux/amd64\n");
    EXPECT_EQ(t.pre_runs, 0);
  }
}

TEST(Usage, ListsOwnThenInheritedFlagsWithDefaults) {
  Tree t;
  ASSERT_TRUE(t.Run({"go", "--help"}));
  // Own flags keep the order of registration, with the built-in help flag last. Defaults are shown
  // only when they say something: 3 and "info" appear, while an empty string, false and an empty
  // list do not.
  EXPECT_EQ(t.go->HelpString(),
            "Go somewhere\n"
            "\n"
            "Usage:\n"
            "  tool go [flags]\n"
            "\n"
            "Flags:\n"
            "      --count int      how many (default 3)\n"
            "  -n, --name string    who\n"
            "      --fast           hurry\n"
            "      --tags strings   labels\n"
            "  -h, --help           help for go\n"
            "\n"
            "Global Flags:\n"
            "      --level string   log level (default \"info\")\n");
}

TEST(Usage, RootListsCommands) {
  Tree t;
  ASSERT_TRUE(t.Run({"--help"}));
  // At the root its persistent flag is listed under "Flags", not "Global Flags", because nothing
  // is inherited there.
  EXPECT_EQ(t.root->UsageString(),
            "Usage:\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  go          Go somewhere\n"
            "\n"
            "Flags:\n"
            "      --level string   log level (default \"info\")\n"
            "  -h, --help           help for tool\n"
            "  -v, --version        version for tool\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
}

TEST(Execute, DuplicateFlagNamesAreASetUpError) {
  Tree t;
  // Adding succeeds because the child's local set does not see the root's persistent --level. The
  // clash surfaces only when Execute runs.
  ASSERT_TRUE(t.go->LocalFlags().Add("level", "", "again", flags::NewStringValue("")));
  EXPECT_EQ(ErrText(t.Run({"go"})), "flag --level registered twice");
  EXPECT_EQ(t.actions, 0);
}

TEST(Execute, ANameThatIsTrueFalseInOneCommandOnlyIsASetUpError) {
  Tree t;
  auto other = std::make_unique<Command>("stop", "Stop");
  // In go a bare --fast is complete, but here it needs a value, so whether the next word belongs
  // to the flag would depend on the command. Execute refuses such a tree even when the other
  // command is the one being run.
  ASSERT_TRUE(other->LocalFlags().Add("fast", "", "how fast", flags::NewIntValue(1)));
  t.root->AddCommand(std::move(other));
  EXPECT_EQ(ErrText(t.Run({"go"})),
            "command line set-up: --fast means different flags in different commands");
  EXPECT_EQ(t.actions, 0);
}

}  // namespace
}  // namespace ferrolt::cli
