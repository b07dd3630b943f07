/*
 * Checks how a call site becomes a readable frame, and how a record's frame stack behaves when
 * scopes nest deeper than it can hold.
 */
#include <gtest/gtest.h>

#include "platform/threads/ThreadRecord.hpp"

namespace orv::platform_test {
namespace {

using platform::ThreadRecord;

TEST(ThreadRecordTest, FramesNameTheirUnitFunctionAndPlace) {
    struct Case {
        ThreadRecord::Site site;
        const char* className;
        const char* functionName;
        const char* text;
    };
    // The class and function come from the signature without return type and parameters, and only
    // the last part of the path is kept. A free function has an empty class. An explicit name, as
    // in the last case, takes the place of the signature.
    const Case cases[] = {
        {{nullptr, "void orv::core::AppConfig::update(const Edit&)", "/src/core/AppConfig.cpp", 120},
         "orv::core::AppConfig",
         "update",
         "orv::core::AppConfig::update(AppConfig.cpp:120)"},
        {{nullptr, "std::vector<std::pair<int, int> > orv::a::B<int>::get() const", "B.hpp", 7},
         "orv::a::B<int>",
         "get",
         "orv::a::B<int>::get(B.hpp:7)"},
        {{nullptr, "orv::platform::Executors::Executors(Sizes)", "x/Executors.cpp", 3},
         "orv::platform::Executors",
         "Executors",
         "orv::platform::Executors::Executors(Executors.cpp:3)"},
        {{nullptr, "int main()", "main.cpp", 1}, "", "main", "main(main.cpp:1)"},
        {{"boost::asio::thread_pool::attach", "void f()", "Executors.cpp", 30},
         "boost::asio::thread_pool",
         "attach",
         "boost::asio::thread_pool::attach(Executors.cpp:30)"},
    };
    for (const auto& c : cases) {
        const auto f = ThreadRecord::describe(c.site);
        EXPECT_EQ(f.className, c.className) << c.text;
        EXPECT_EQ(f.functionName, c.functionName) << c.text;
        EXPECT_EQ(f.text, c.text);
    }
}

TEST(ThreadRecordTest, KeepsTheOutermostFramesWhenTooDeepAndPopsBackToThem) {
    ThreadRecord r("deep", 1, false);
    const char* names[] = {"a::outer", "a::inner"};
    r.push({names[0], "", "A.cpp", 1});
    // One outer and kMaxFrames + 5 inner pushes exceed the limit by six. The surplus inner frames
    // are not kept but must still be counted, so that the same number of pops leaves exactly the
    // outer frame.
    for (int i = 0; i < ThreadRecord::kMaxFrames + 5; ++i) r.push({names[1], "", "A.cpp", 2});
    EXPECT_EQ(r.frames().size(), static_cast<std::size_t>(ThreadRecord::kMaxFrames));
    EXPECT_EQ(r.frames().back().text, "a::outer(A.cpp:1)");
    for (int i = 0; i < ThreadRecord::kMaxFrames + 5; ++i) r.pop();
    ASSERT_EQ(r.frames().size(), 1u);
    r.pop();
    EXPECT_TRUE(r.frames().empty());
}

}  // namespace
}  // namespace orv::platform_test
