/*
 * Runs the tests, with the configured death-test style overriding any command-line choice.
 */
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, YMALLOC_DEATH_TEST_STYLE);
    return RUN_ALL_TESTS();
}
