#include "store/endpoint/xfer.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// ---- Transfer progress ----

TEST(Xfer, SafeFileNamesPerDirection) {
  TempDir tmp;
  const xfer::XferProgress p{"a/b c.d\u00e9-_Z9", "/src/f", 10, 20, "active"};
  ASSERT_TRUE(xfer::write_progress(tmp.path(), true, p));
  const fs::path file = tmp.path() / "a_b_c_d_-_Z9.recv.json";
  EXPECT_EQ(read_file(file),
            "{\"xfer_id\":\"a/b c.d\u00e9-_Z9\",\"path\":\"/src/f\",\"bytes_done\":10,\"bytes_total\":20,"
            "\"state\":\"active\"}");
  xfer::XferProgress done = p;
  done.bytes_done = 20;
  done.state = "done";
  ASSERT_TRUE(xfer::write_progress(tmp.path(), true, done));
  EXPECT_NE(read_file(file)->find("\"done\""), std::string::npos);
  ASSERT_TRUE(xfer::write_progress(tmp.path(), false, p));
  EXPECT_TRUE(fs::exists(tmp.path() / "a_b_c_d_-_Z9.send.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
  EXPECT_EQ(xfer::progress_path(tmp.path(), "plain-ID_1", false), tmp.path() / "plain-ID_1.send.json");
}

}  // namespace
}  // namespace kiv
