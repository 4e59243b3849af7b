// The shared text helpers: trimming, the line on standard error, and a trouble told once.
#include "Text.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(Trim, CutsOnlyTheGivenBlanksAtTheEnds) {
    struct Case {
        std::string_view in, blanks, out;
    };
    const Case cases[] = {
        {"", " \t", ""},
        {" \t ", " \t", ""},
        {"  a b\t", " \t", "a b"},
        {"x", " \t", "x"},
        {"\ra\r", " \t", "\ra\r"}, // a carriage return is no blank by default
        {"\r\v a \f", " \t\r\v\f", "a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sys::Trim(c.in, c.blanks), c.out) << '"' << c.in << '"';
    EXPECT_EQ(sys::Trim("\t 25,5 "), "25,5");
}

TEST(Say, WritesOneLineNamingTheProgram) {
    testing::internal::CaptureStderr();
    // A view into a longer text ends where the view does.
    sys::Say(std::string_view("cannot write /x: No space left on device; free some", 15));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pemla: cannot write /x\n");
}

TEST(ToldOnce, ATroubleIsToldOnceUntilItChangesOrIsForgotten) {
    std::vector<std::string> told;
    const sys::TToldOnce::TSink sink = [&](const std::string& text) { told.push_back(text); };
    sys::TToldOnce once;
    EXPECT_TRUE(once.Tell("disk full", sink));
    EXPECT_FALSE(once.Tell("disk full", sink));
    EXPECT_TRUE(once.Tell("folder gone", sink));
    EXPECT_EQ(once.Told(), "folder gone");
    once.Forget(); // it worked again: the same trouble is news next time
    EXPECT_EQ(once.Told(), "");
    EXPECT_TRUE(once.Tell("folder gone", sink));
    EXPECT_TRUE(once.Tell("", sink)); // all is well again, for a sink that wants to know
    EXPECT_FALSE(once.Tell("", sink));
    EXPECT_EQ(told, (std::vector<std::string>{"disk full", "folder gone", "folder gone", ""}));
}

TEST(ToldOnce, WithoutASinkATroubleGoesToStandardErrorOnceAndAllIsWellNowhere) {
    sys::TToldOnce once;
    testing::internal::CaptureStderr();
    once.Tell("port gone");
    once.Tell("port gone");
    once.Tell("");
    once.Tell("port gone");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pemla: port gone\npemla: port gone\n");
}
