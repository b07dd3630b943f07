/*
 * Binds a libc function and calls it, then checks that a missing symbol and a missing library each
 * leave a null pointer and an error naming what was not found.
 */
#include "platform/runtime/SharedLibrary.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace orv::platform {
namespace {

TEST(SharedLibraryTest, BindsWhatItFindsAndNamesWhatItDoesNot) {
    SharedLibrary libc("libc.so.6");
    decltype(&::strlen) length = nullptr;
    libc.bind(length, "strlen");
    ASSERT_TRUE(libc.error().empty()) << libc.error();
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("bridge"), 6u);

    void (*missing)() = nullptr;
    libc.bind(missing, "orv_no_such_function");
    EXPECT_EQ(missing, nullptr);
    EXPECT_NE(libc.error().find("orv_no_such_function"), std::string::npos) << libc.error();

    SharedLibrary absent("liborv-absent.so.1");
    // Starts out non-null, so the null check below proves that bind() clears the pointer on
    // failure.
    decltype(&::strlen) none = &::strlen;
    absent.bind(none, "strlen");
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(absent.error().find("liborv-absent.so.1"), std::string::npos) << absent.error();
}

}  // namespace
}  // namespace orv::platform
