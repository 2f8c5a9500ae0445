// The launch vector's size limit, and main's own refusals, which no process
// test can reach: the kernel neither starts a program with argc 0 nor carries
// 33 million arguments.
#include "molvane.h"

#include <climits>
#include <gtest/gtest.h>

int molvane_main(int argc, char **argv);

namespace {

// The limit is in bytes, so the most arguments it admits follow from the
// pointer size: 33,554,429 with 8-byte pointers, 67,108,861 with 4-byte ones.
constexpr long long pointer_size = static_cast<long long>(sizeof(char *));
constexpr int most_arguments = static_cast<int>(launch_vector_max_bytes / pointer_size - 2);
static_assert(pointer_size != 8 || most_arguments == 33554429);
static_assert(pointer_size != 4 || most_arguments == 67108861);
static_assert(launch_vector_fits(1) && launch_vector_fits(most_arguments));
static_assert(!launch_vector_fits(most_arguments + 1) && !launch_vector_fits(INT_MAX));

TEST(LaunchVector, SizeLimitBoundary)
{
    struct Case {
        int argc;
        bool fits;
    };
    const Case cases[] = {
        {1, true},
        {2, true},
        {1000000, true},
        {most_arguments, true},
        {most_arguments + 1, false},
        {most_arguments + 2, false},
        {INT_MAX - 2, false},
        {INT_MAX - 1, false},
        {INT_MAX, false},
        {-2, false},
        {INT_MIN, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(launch_vector_fits(c.argc), c.fits) << c.argc;
    }
}

TEST(LaunchVector, BytesDoNotWrap)
{
    EXPECT_EQ(launch_vector_bytes(1), 3 * pointer_size);
    EXPECT_EQ(launch_vector_bytes(most_arguments), (static_cast<long long>(most_arguments) + 2) * pointer_size);
    EXPECT_LE(launch_vector_bytes(most_arguments), launch_vector_max_bytes);
    EXPECT_GT(launch_vector_bytes(most_arguments + 1), launch_vector_max_bytes);
    EXPECT_EQ(launch_vector_bytes(INT_MAX), (static_cast<long long>(INT_MAX) + 2) * pointer_size);
}

using RunnerEntryDeathTest = testing::Test;

TEST_F(RunnerEntryDeathTest, MissingArgs)
{
    char program[] = "molvane";
    char *argv[] = {program, nullptr};
    EXPECT_EXIT(molvane_main(0, argv), testing::ExitedWithCode(1), "^missing args: Exec format error\n$");
    EXPECT_EXIT(molvane_main(1, nullptr), testing::ExitedWithCode(1), "^missing args: Exec format error\n$");
    EXPECT_EXIT(molvane_main(-1, argv), testing::ExitedWithCode(1), "^missing args: Exec format error\n$");
}

TEST_F(RunnerEntryDeathTest, TooManyArguments)
{
    // Only argv[0] is read before the size check refuses.
    char program[] = "/proc/self/exe";
    char *argv[] = {program, nullptr};
    for (const int argc : {most_arguments + 1, INT_MAX}) {
        EXPECT_EXIT(molvane_main(argc, argv), testing::ExitedWithCode(1),
                    "^incorrect number of arguments: Exec format error\n$");
    }
}

TEST_F(RunnerEntryDeathTest, LocationIsCheckedBeforeTheCount)
{
    char program[] = "/nonexistent/molvane";
    char *argv[] = {program, nullptr};
    EXPECT_EXIT(molvane_main(INT_MAX, argv), testing::ExitedWithCode(1),
                "^can't locate orvik: No such file or directory\n$");
}

}  // namespace
