// The retention where another local user can reach PDF_DIR: links among its entries, and a
// parent folder others can write to.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "orders/orders.hpp"
#include "orders/testing/orders_testing.hpp"
#include "orders/utc_time.hpp"
#include "support/testing/log_capture.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedRecord;
using testing::LogCapture;

class RetentionLinksTest : public ::testing::Test {
 protected:
  // A file last modified two days ago.
  static fs::path old_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "%PDF-1.4\n";
    // Two days back, well past the one-hour period run() uses.
    fs::last_write_time(path, fs::file_time_type::clock::now() - 48h);
    return path;
  }
  void run() { run_pdf_retention(pdf_dir_, 3600, utc_now()); }
  // True when any warning starts with the given text.
  bool warned(const std::string& start) const {
    for (const auto& record : log_.records()) {
      if (record.level == Level::Warn && record.message.starts_with(start)) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  testing::TempDir elsewhere_;
  // Two levels below dir_, so the test can change the permissions of the folder holding PDF_DIR.
  fs::path pdf_dir_ = dir_.path() / "practice" / "pdf";
  LogCapture log_;
};

TEST_F(RetentionLinksTest, LinksAreNeverDeletedNorWhatTheyPointAt) {
  const fs::path victim = old_file(elsewhere_.path() / "victim.pdf");
  const fs::path victim_dir = elsewhere_.path() / "folder.pdf";
  fs::create_directory(victim_dir);
  old_file(victim_dir / "inner.pdf");
  const fs::path own = old_file(pdf_dir_ / "own.pdf");
  // One link to a file and one to a directory, both named like PDFs, whose targets are old and lie
  // outside PDF_DIR.
  fs::create_symlink(victim, pdf_dir_ / "link.pdf");
  fs::create_symlink(victim_dir, pdf_dir_ / "folder.pdf");

  run();

  // The plain old file in PDF_DIR is still deleted in the same run.
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::is_symlink(pdf_dir_ / "link.pdf"));
  EXPECT_TRUE(fs::is_symlink(pdf_dir_ / "folder.pdf"));
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(victim_dir / "inner.pdf"));
  EXPECT_TRUE(warned("Not deleting " + (pdf_dir_ / "link.pdf").string()));
}

TEST_F(RetentionLinksTest, APdfDirOthersCanReplaceIsLeftWithAWarn) {
  const fs::path own = old_file(pdf_dir_ / "own.pdf");
  const fs::path parent = pdf_dir_.parent_path();
  struct Case {
    fs::perms mode;
    bool deleted;
  };
  // A parent writable by others or by the group stops the run; the sticky bit, or group read and
  // search only, lets it delete.
  const Case cases[] = {
      {fs::perms::owner_all | fs::perms::others_all, false},
      {fs::perms::owner_all | fs::perms::group_all, false},
      {fs::perms::all | fs::perms::sticky_bit, true},  // like /tmp: nobody renames another's
      {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    log_.clear();
    // Recreated each time, since a case that deletes it removes it.
    old_file(own);
    fs::permissions(parent, cases[i].mode);
    // The same through a relative spelling and a trailing separator.
    const fs::path previous = fs::current_path();
    fs::current_path(dir_.path());
    // PDF_DIR given relative to the working directory, with an empty last part that adds a
    // trailing separator.
    run_pdf_retention(fs::path("practice") / "pdf" / "", 3600, utc_now());
    fs::current_path(previous);
    EXPECT_EQ(!fs::exists(own), cases[i].deleted) << "case " << i;
    EXPECT_EQ(warned("PDF_DIR "), !cases[i].deleted) << "case " << i;
  }
  // Gives the parent owner-only access again after the last case.
  fs::permissions(parent, fs::perms::owner_all);
}

}  // namespace
}  // namespace viduvorori
