/*
 * Exercises the file helpers on real files in a temporary directory: opening only plain files,
 * reading with a limit, and rewriting a file privately. openRegular reports refusal as -1 with
 * errno set, and its result goes into a FileDescriptor that owns it. The readers do not fail on an
 * oversized file but return more than the limit, which is how a caller notices.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/files/FileDescriptor.hpp"
#include "platform/files/RegularFiles.hpp"
#include "support/TempDir.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the content is on file before the
// next line runs.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The link points to a plain file that would open, so ELOOP shows that the link itself is refused.
// EINVAL for the folder comes from a check of the file type, as a directory can be opened for
// reading.
TEST(RegularFilesTest, OpenRegularRefusesWhatIsNoPlainFile) {
    test::TempDir dir{"orv-files"};
    put(dir.path() / "plain", "x");
    fs::create_symlink(dir.path() / "plain", dir.path() / "link");
    fs::create_directory(dir.path() / "folder");
    struct Row {
        const char* name;
        int errnoExpected;  // 0: opens
    };
    for (const Row& row : {Row{"plain", 0}, Row{"link", ELOOP}, Row{"folder", EINVAL}, Row{"missing", ENOENT}}) {
        FileDescriptor fd(RegularFiles::openRegular(dir.path() / row.name));
        if (row.errnoExpected == 0) {
            EXPECT_GE(fd.get(), 0) << row.name;
        } else {
            EXPECT_EQ(fd.get(), -1) << row.name;
            // errno has to survive the wrapper's constructor and the check above; a failing system
            // call in between would replace it.
            EXPECT_EQ(errno, row.errnoExpected) << row.name;
        }
    }
}

TEST(RegularFilesTest, ReadsShowAFileLongerThanTheLimit) {
    test::TempDir dir{"orv-files"};
    const std::string text(20000, 'a');
    put(dir.path() / "f", text);
    for (std::size_t limit : {std::size_t{0}, std::size_t{10}, std::size_t{19999}, std::size_t{20000}, std::size_t{50000}}) {
        // Each reader gets its own descriptor, because reading moves the file position and a
        // second read would start where the first stopped.
        FileDescriptor a(RegularFiles::openRegular(dir.path() / "f"));
        const std::string read = RegularFiles::readUpTo(a.get(), limit, dir.path() / "f");
        if (text.size() <= limit) {
            EXPECT_EQ(read, text) << limit;
        } else {
            EXPECT_GT(read.size(), limit) << limit;
        }
        FileDescriptor b(RegularFiles::openRegular(dir.path() / "f"));
        std::vector<std::uint8_t> bytes;
        RegularFiles::readBytesUpTo(b.get(), limit, dir.path() / "f", bytes);
        // At most one byte beyond the limit is read: limit 10 gives 11 bytes and 19999 gives
        // 20000, both over the limit, while 20000 and 50000 give the whole 20000.
        EXPECT_EQ(bytes.size(), std::min(limit + 1, text.size())) << limit;
    }
}

TEST(RegularFilesTest, WriteNewReplacesTheContentPrivatelyAndNeverThroughALink) {
    test::TempDir dir{"orv-files"};
    const fs::path file = dir.path() / "meta.json";
    // Longer than the new text, so leftovers would show if the old content were not cut off.
    put(file, "an older and longer content");
    ::chmod(file.c_str(), 0644);
    RegularFiles::writeNew(file, "new");
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file existed with 0644, and a mode passed to open applies only to files it creates, so
    // the old permissions must be actively tightened.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    put(dir.path() / "target", "kept");
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    EXPECT_THROW(RegularFiles::writeNew(dir.path() / "link", "x"), std::runtime_error);
    std::ifstream target(dir.path() / "target");
    // The throw alone is not enough: the target must not have been emptied before the link was
    // noticed.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "kept");
}

TEST(RegularFilesTest, AClosedDescriptorIsGivenUpOnce) {
    test::TempDir dir{"orv-files"};
    put(dir.path() / "f", "x");
    FileDescriptor fd(RegularFiles::openRegular(dir.path() / "f"));
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(fd.close(), 0);
    EXPECT_EQ(fd.get(), -1);
    // Closing again is harmless and reports success. The stored number must not be closed twice,
    // since the system may already have given it to another file.
    EXPECT_EQ(fd.close(), 0);
}

}  // namespace
}  // namespace orv::platform
