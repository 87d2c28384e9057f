/*
 * Runs whole command lines through split_command_line and compares the complete argument list,
 * program name included, so a lost, extra or misplaced argument fails. The table pins down that a
 * backslash is plain text even before a quote, where the usual Windows rules would have it escape
 * the quote.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The name ends up in the test's own name, so it must be unique and hold only letters, digits and
// underscores.
struct Split {
  const char* name;
  std::u16string line;
  std::vector<std::u16string> arguments;
};

class CommandLine : public ::testing::TestWithParam<Split> {};

TEST_P(CommandLine, SplitsAsFoldersNeedIt) {
  EXPECT_EQ(split_command_line(GetParam().line.c_str()), GetParam().arguments);
}

// In the quoted_trailing_backslash row, the quote after "App\" closes the argument, so D:\media
// stays a separate one.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLine,
    ::testing::Values(
        Split{"plain", u"tool d a", {u"tool", u"d", u"a"}},
        Split{"quoted_trailing_backslash",
              u"tool \"C:\\My App\\\" \"D:\\media\"",
              {u"tool", u"C:\\My App\\", u"D:\\media"}},
        Split{"escaped_backslash_still_a_folder",
              u"tool \"C:\\My App\\\\\" x",
              {u"tool", u"C:\\My App\\\\", u"x"}},
        Split{"quotes_only_group", u"tool \"a b\"c", {u"tool", u"a bc"}},
        Split{"empty_argument", u"tool \"\" d", {u"tool", u"", u"d"}},
        Split{"tabs_and_runs_of_spaces", u"tool\td  \t a ", {u"tool", u"d", u"a"}},
        Split{"backslashes_before_a_quote", u"tool a\\\\\"b c\"", {u"tool", u"a\\\\b c"}},
        Split{"unclosed_quote_runs_to_the_end", u"tool \"a b", {u"tool", u"a b"}},
        Split{"quoted_program_name",
              u"\"C:\\Program Files\\t.exe\" d",
              {u"C:\\Program Files\\t.exe", u"d"}},
        Split{"outside_ascii",
              u"tool \"\u041c\u043e\u0439 \U0001F600\" d",
              {u"tool", u"\u041c\u043e\u0439 \U0001F600", u"d"}},
        Split{"nothing", u"", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
