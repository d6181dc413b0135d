// Picture previews: the size rule, PNG out of PNG and JPEG, the cache that
// follows a changed picture, and the paths that are refused.
#include "preview.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "support/files_db.h"
#include "support/pictures.h"

namespace {

using zvtest::contains;

// The longer side becomes 128 and the other follows, cut to a whole number: 129 x 128 gives 128 *
// 128 / 129 = 127.007, so 127. For 1000 x 3 the short side would be 0.384 and is raised to 1.
TEST(FitImage, LongerSideFillsTheBoxAndTheAspectIsKept) {
  const struct {
    int w, h, want_w, want_h;
  } cases[] = {
      {4000, 3000, 128, 96}, {3000, 4000, 96, 128}, {500, 500, 128, 128},
      {100, 50, 128, 64},    // smaller pictures are scaled up
      {1000, 3, 128, 1},     // truncated, never 0
      {3, 1000, 1, 128},     {129, 128, 128, 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    int w = 0, h = 0;
    fit_size(c.w, c.h, 128, 128, &w, &h);
    EXPECT_EQ(w, c.want_w);
    EXPECT_EQ(h, c.want_h);
  }
}

TEST(FitImage, PngEncoderIsFound) {
  std::string format;
  // The result is an index, so 0 is a valid answer and -1 alone means that there is no such
  // encoder.
  EXPECT_GE(get_encoder_clsid("image/png", &format), 0);
  EXPECT_EQ(format, "png");
  EXPECT_EQ(get_encoder_clsid("image/x-none", &format), -1);
}

struct Previews : zvtest::FolderDbTest {
  void SetUp() override {
    FolderDbTest::SetUp();
    // write_file makes the folders above the file, so the account's folder exists before a test
    // starts.
    ASSERT_TRUE(zvtest::write_file(local("/.keep"), ""));
  }
  // Files of the preview cache (previews and anything half-written).
  std::vector<std::string> cached_files() {
    std::vector<std::string> names;
    const std::string root = get_cache_root();
    if (DIR* d = opendir(root.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
      closedir(d);
    }
    return names;
  }
};

TEST_F(Previews, PngAndJpegGiveA128PixelPngWithTheAspectKept) {
  const struct {
    const char* path;
    int w, h;
    const char* format;
    int want_w, want_h;
  } cases[] = {
      {"/pics/wide.png", 400, 300, "png", 128, 96},
      {"/pics/tall.jpg", 300, 400, "jpeg", 96, 128},
      {"/pics/small.jpeg", 100, 50, "jpeg", 128, 64},
      {"/Фото/снимок 1.png", 64, 64, "png", 128, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(zvtest::write_picture(local(c.path), c.w, c.h, c.format));
    const auto png = get_preview(*account, c.path, PREVIEW_SIZE);
    // Both forms of failure are ruled out here: no value, and an empty text.
    ASSERT_TRUE(png && !png->empty());
    const zvtest::PictureSize s = zvtest::picture_size(*png);
    EXPECT_EQ(s.format, "png");
    EXPECT_EQ(s.w, c.want_w);
    EXPECT_EQ(s.h, c.want_h);
  }
  // The full path of a picture in the folder is taken as well.
  const auto full = get_preview(*account, local("/pics/wide.png"), PREVIEW_SIZE);
  ASSERT_TRUE(full && !full->empty());
  EXPECT_EQ(zvtest::picture_size(*full).w, 128);
}

TEST_F(Previews, ServedFromTheCacheUntilThePictureChanges) {
  const std::string pic = local("/a.png");
  ASSERT_TRUE(zvtest::write_picture(pic, 400, 300, "png"));
  const auto first = get_preview(*account, "/a.png", PREVIEW_SIZE);
  ASSERT_TRUE(first && !first->empty());
  EXPECT_EQ(cached_files().size(), 1u);
  // The second request must return the same bytes without adding a file.
  EXPECT_EQ(get_preview(*account, "/a.png", PREVIEW_SIZE), first);
  EXPECT_EQ(cached_files().size(), 1u) << "made once";

  // Another picture under the same name: another preview.
  ASSERT_TRUE(zvtest::write_picture(pic, 300, 400, "png"));
  // The path is the same, so the new size must make the cache pass over the stored preview. 300 x
  // 400 gives a width of 96 where the first picture gave 128.
  const auto second = get_preview(*account, "/a.png", PREVIEW_SIZE);
  ASSERT_TRUE(second && !second->empty());
  EXPECT_EQ(zvtest::picture_size(*second).w, 96);
  // Two finished previews, nothing half-written beside them.
  const std::vector<std::string> files = cached_files();
  // The old preview stays beside the new one, so the name of a cache file depends on more than the
  // path of the picture.
  ASSERT_EQ(files.size(), 2u);
  // The last six characters are "_a.png"; a file still being written under a different ending
  // would fail here.
  for (const std::string& name : files) EXPECT_EQ(name.substr(name.size() - 6), "_a.png") << name;
}

// Requests on several worker threads may make one preview at once: each
// gets a whole PNG, and one file is left.
TEST_F(Previews, OnePictureAskedForOnManyThreadsAtOnce) {
  ASSERT_TRUE(zvtest::write_picture(local("/big.jpg"), 1600, 1200, "jpeg"));
  std::vector<std::thread> threads;
  // Counted from eight threads at once, hence atomic.
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      const auto png = get_preview(*account, "/big.jpg", PREVIEW_SIZE);
      if (png && zvtest::picture_size(*png).w == 128) ++good;
    });
  // All threads have to be done before the counter and the cache folder are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8);
  EXPECT_EQ(cached_files().size(), 1u);
}

TEST_F(Previews, PathsOutsideTheFolderAreRefused) {
  const std::string outside = home.path("outside/secret.png");
  ASSERT_TRUE(zvtest::write_picture(outside, 40, 30, "png"));
  ASSERT_TRUE(zvtest::write_picture(local("/in.png"), 40, 30, "png"));
  ASSERT_EQ(symlink(outside.c_str(), local("/link.png").c_str()), 0);
  // Through this link /dirlink/secret.png looks like a path inside the folder but leads out of it,
  // so comparing the text of paths is not enough.
  ASSERT_EQ(symlink(home.path("outside").c_str(), local("/dirlink").c_str()), 0);
  const std::string rel_out = "/../outside/secret.png";
  // The last three name or lead to /in.png, which exists inside the folder, and are refused for
  // their form: a "." part, a ".." part and a control character.
  for (const std::string& path : {outside, rel_out, std::string("/link.png"), std::string("/dirlink/secret.png"),
                                  std::string("/./in.png"), std::string("/sub/../in.png"), std::string("/in.png\n")}) {
    SCOPED_TRACE(path);
    std::string out = zvtest::captured_stdout([&] { EXPECT_EQ(get_preview(*account, path, PREVIEW_SIZE), std::nullopt); });
    EXPECT_TRUE(contains(out, "ERROR")) << out;
  }
  // A refused request leaves nothing in the cache, not even for a picture that could have been
  // read.
  EXPECT_TRUE(cached_files().empty());
}

TEST_F(Previews, MissingOrNotAPictureGivesNoPreviewAndNoCrash) {
  // The two failures differ: a missing picture gives no value, while a file that cannot be decoded
  // gives an empty text.
  std::string out = zvtest::captured_stdout(
      [&] { EXPECT_EQ(get_preview(*account, "/missing.png", PREVIEW_SIZE), std::nullopt); });
  EXPECT_TRUE(contains(out, "Original image doesn't exists (" + local("/missing.png") + ")")) << out;

  for (const std::string& bytes : {std::string("not a picture at all"), std::string()}) {
    ASSERT_TRUE(zvtest::write_file(local("/bad.png"), bytes));
    out = zvtest::captured_stdout([&] { EXPECT_EQ(get_preview(*account, "/bad.png", PREVIEW_SIZE), std::string()); });
    EXPECT_TRUE(contains(out, "Can't read image")) << out;
  }
  // Failures are not stored, so a good picture put under the same name later is not hidden by
  // them.
  EXPECT_TRUE(cached_files().empty());
}

TEST_F(Previews, DriveModeReadsTheCacheFolder) {
  const std::string cache = home.path("drive-cache");
  // In this mode paths are looked up below cache_dir. The picture exists only there, so getting a
  // preview proves which folder was read.
  account->mode = 1;
  account->cache_dir = cache;
  ASSERT_TRUE(zvtest::write_picture(cache + "/p/x.png", 20, 10, "png"));
  const auto png = get_preview(*account, "/p/x.png", PREVIEW_SIZE);
  ASSERT_TRUE(png && !png->empty());
  // 20 x 10 is scaled up to 128 x 64.
  EXPECT_EQ(zvtest::picture_size(*png).h, 64);
}

}  // namespace
