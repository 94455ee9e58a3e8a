#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <trace/trace.hpp>

namespace {

using trace::Filter;
using trace::Level;

struct FilterCase {
  const char* directives;
  const char* target;
  Level level;
  bool enabled;
};

constexpr const char* kInstall = "tervalune_solmere_hub::operations::install";

TEST(TraceFilter, DecidesByLevelAndMostSpecificTarget) {
  const FilterCase cases[] = {
      // A bare level applies to every target.
      {"warn", "anything", Level::Error, true},
      {"warn", "anything", Level::Warn, true},
      {"warn", "anything", Level::Info, false},
      {"INFO", "anything", Level::Info, true},
      {"Info", "anything", Level::Debug, false},
      {"debug", "Gtk", Level::Debug, true},
      {"debug", "Gtk", Level::Trace, false},
      {"trace", kInstall, Level::Trace, true},
      {"off", "anything", Level::Error, false},
      // A target covers itself and the paths below it, on `::` boundaries only.
      {"tervalune_solmere_hub::operations=debug", "tervalune_solmere_hub::operations", Level::Debug, true},
      {"tervalune_solmere_hub::operations=debug", kInstall, Level::Debug, true},
      {"tervalune_solmere_hub::operations=debug", kInstall, Level::Trace, false},
      {"tervalune_solmere_hub::operations=debug", "tervalune_solmere_hub::operationsx", Level::Error, false},
      {"tervalune_solmere_hub::operations=debug", "tervalune_solmere_hub", Level::Error, false},
      {"tervalune_solmere_hub::operations=debug", "other", Level::Error, false},
      // A bare target means everything of that target.
      {"tervalune_solmere_hub", kInstall, Level::Trace, true},
      {"tervalune_solmere_hub", "glib", Level::Error, false},
      // The most specific target wins, whatever the order of the directives.
      {"warn,tervalune_solmere_hub=info,tervalune_solmere_hub::manifest=off", "tervalune_solmere_hub::manifest::x",
       Level::Error, false},
      {"warn,tervalune_solmere_hub=info,tervalune_solmere_hub::manifest=off", "tervalune_solmere_hub::state",
       Level::Info, true},
      {"warn,tervalune_solmere_hub=info,tervalune_solmere_hub::manifest=off", "tervalune_solmere_hub::state",
       Level::Debug, false},
      {"warn,tervalune_solmere_hub=info,tervalune_solmere_hub::manifest=off", "Gtk", Level::Warn, true},
      {"warn,tervalune_solmere_hub=info,tervalune_solmere_hub::manifest=off", "Gtk", Level::Info, false},
      {"a::b=trace,a=error", "a::b::c", Level::Trace, true},
      {"a::b=trace,a=error", "a::c", Level::Warn, false},
      {"a=error,a::b=trace", "a::b", Level::Trace, true},
      {"trace,a=off", "a::b", Level::Error, false},
      // GLib log domains are targets too.
      {"warn,GLib-GObject=debug", "GLib-GObject", Level::Debug, true},
      {"warn,GLib-GObject=debug", "GLib", Level::Debug, false},
      // Blanks around items are ignored, and so are empty items; a repeated target or
      // bare level counts with its last value.
      {" info , Gtk = debug ", "Gtk", Level::Debug, true},
      {" info , Gtk = debug ", "WebKit", Level::Info, true},
      {"debug,,warn,", "x", Level::Info, false},
      {"debug,,warn,", "x", Level::Warn, true},
      {"a=trace,a=warn", "a", Level::Info, false},
      // The level "off" never passes, whatever the filter.
      {"trace", "x", Level::Off, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " / " + c.target);
    const auto filter = Filter::parse(c.directives);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled);
  }
}

TEST(TraceFilter, RejectsTheWholeValueWhenAnyDirectiveIsMalformed) {
  const char* const rejected[] = {
      "info,debug=",                 // level missing
      "info,x=verbose",              // unknown level
      "=info",                       // target missing
      "warn,a:b=info",               // single colon
      "a::=info",                    // empty last segment
      "::a",                         // empty first segment
      "a::::b",                      // empty middle segment
      "info,my target=debug",        // blank inside a target
      "a=info=debug",                // two equals signs
      "warn,target[span]=info",      // span filters are not supported
      "info,tervalune_solmere_hub=debug,bad/path",
  };
  for (const char* value : rejected) {
    EXPECT_FALSE(Filter::parse(value).has_value()) << value;
  }
}

TEST(TraceFilter, ValueWithoutAnyDirectiveIsNotAFilter) {
  for (const char* value : {"", "   ", ",", " , ,"}) {
    EXPECT_FALSE(Filter::parse(value).has_value()) << '"' << value << '"';
  }
}

TEST(TraceFilter, MaxLevelIsTheMostVerboseDirective) {
  struct Case {
    const char* directives;
    Level max;
  };
  const Case cases[] = {
      {"warn", Level::Warn}, {"warn,a=debug", Level::Debug}, {"off", Level::Off},
      {"a=off", Level::Off}, {"a", Level::Trace},           {"error,a::b=info,c=warn", Level::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.directives)->max_level(), c.max) << c.directives;
  }
}

TEST(TraceFilter, AtLevelAppliesToEveryTarget) {
  const auto filter = Filter::at(Level::Info);
  EXPECT_TRUE(filter.enabled(Level::Info, "a::b"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "a::b"));
  EXPECT_EQ(filter.max_level(), Level::Info);
  EXPECT_FALSE(Filter::at(Level::Off).enabled(Level::Error, "a"));
}

}  // namespace
