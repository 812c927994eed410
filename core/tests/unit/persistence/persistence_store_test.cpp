/*
 * Tests the JSON store files of a data directory: what loads when nothing is stored, which
 * malformed contents are refused, the exact text and permissions that saving leaves, and how the
 * window layout treats missing or unknown keys. Each test has its own TempDir and goes through the
 * typed file objects or PersistenceStore's window layout functions. The last test sends sample
 * files from the source tree through load and save and compares bytes, which ties the record
 * formats to that stored text.
 */
#include "mcp/types/server_file.hpp"
#include "persistence/persistence_store.hpp"
#include "session/profile_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

using namespace quorvel::core::persistence;
using namespace quorvel::core::session;
using quorvel::test::read_text;
using quorvel::test::TempDir;
using quorvel::test::write_text;

namespace {

// Leaves gateway_id, last_connected and credential_stored unset, so the expected text further down
// shows their defaults: null, null and false. Two calls with the same id give equal records, which
// the round trip comparison relies on.
SessionProfile profile(std::string id) {
  SessionProfile p;
  p.id = std::move(id);
  p.name = "web";
  p.host = "10.0.0.5";
  p.port = 22;
  p.username = "deploy";
  p.auth_type = "key_file";
  p.key_path = "/home/d/.ssh/id";
  p.auto_forwards = {{3000, "localhost", 3000}};
  return p;
}

}  // namespace

TEST(PersistenceStore, EmptyDirectoryLoadsNothing) {
  TempDir tmp;
  EXPECT_TRUE(kProfilesFile.load(tmp.path()).value().empty());
  EXPECT_TRUE(kLocalProfilesFile.load(tmp.path()).value().empty());
  EXPECT_TRUE(kGatewaysFile.load(tmp.path()).value().empty());
  // A missing layout is a success that holds no value, whereas the list files give an empty list.
  // That keeps "never saved" apart from a saved layout without windows.
  EXPECT_EQ(PersistenceStore::load_window_layout(tmp.path()).value(), std::nullopt);
  // Not even the directory needs to exist.
  EXPECT_TRUE(kProfilesFile.load(tmp.path() / "missing").value().empty());
}

TEST(PersistenceStore, MalformedFilesAreDeserializationErrorsAndStayAsTheyAre) {
  TempDir tmp;
  // Three ways to be malformed: an empty file, which is not treated like a missing one, an object
  // where a list is expected, and extra text after a complete list.
  write_text(tmp.path() / "profiles.json", "");
  write_text(tmp.path() / "gateways.json", "{}");
  write_text(tmp.path() / "local-profiles.json", "[] x");
  auto p = kProfilesFile.load(tmp.path());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, PersistenceError::Kind::Deserialization);
  // With position 0, rfind can match only at the start, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(p.error().display().rfind("Deserialization error: ", 0), 0u) << p.error().display();
  auto g = kGatewaysFile.load(tmp.path());
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, PersistenceError::Kind::Deserialization);
  auto l = kLocalProfilesFile.load(tmp.path());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, PersistenceError::Kind::Deserialization);
  // A failed load neither rewrites nor removes the file.
  EXPECT_EQ(read_text(tmp.path() / "gateways.json"), "{}");
}

TEST(PersistenceStore, PrettyLayoutAndRoundTrip) {
  TempDir tmp;
  // Neither directory level exists yet, so the first save has to create both.
  const auto dir = tmp.path() / "new" / ".quorvel";
  ASSERT_TRUE(kGatewaysFile.save(dir, {}));
  EXPECT_EQ(read_text(dir / "gateways.json"), "[]");

  ASSERT_TRUE(kProfilesFile.save(dir, {profile("p1")}));
  // Compared as one string, so key order, the two-space indent, null for unset optionals and the
  // lack of a final newline are all fixed here.
  EXPECT_EQ(read_text(dir / "profiles.json"),
            "[\n"
            "  {\n"
            "    \"id\": \"p1\",\n"
            "    \"name\": \"web\",\n"
            "    \"host\": \"10.0.0.5\",\n"
            "    \"port\": 22,\n"
            "    \"username\": \"deploy\",\n"
            "    \"auth_type\": \"key_file\",\n"
            "    \"key_path\": \"/home/d/.ssh/id\",\n"
            "    \"credential_stored\": false,\n"
            "    \"auto_forwards\": [\n"
            "      {\n"
            "        \"local_port\": 3000,\n"
            "        \"remote_host\": \"localhost\",\n"
            "        \"remote_port\": 3000\n"
            "      }\n"
            "    ],\n"
            "    \"gateway_id\": null,\n"
            "    \"last_connected\": null\n"
            "  }\n"
            "]");
  EXPECT_EQ(kProfilesFile.load(dir).value(), std::vector<SessionProfile>{profile("p1")});
  struct stat st{};
  ASSERT_EQ(::stat((dir / "profiles.json").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits. Both the file
  // and its directory are closed to group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PersistenceStore, WindowLayoutRules) {
  TempDir tmp;
  // This window lacks active_tab_id and carries an unknown key, future. The first must load as
  // unset, the second must be ignored and so be gone after the save.
  const std::string window_without_tab =
      R"({"id":"main","window_type":"Main","position":{"x":10,"y":20.5},"size":{"width":800,"height":600},"tabs":["t1","t2"],"future":1})";
  write_text(tmp.path() / "window-layout.json",
             R"({"windows":[)" + window_without_tab + R"(],"active_window_id":"main","saved_at":"2026-01-02T03:04:05.678Z"})");
  auto layout = PersistenceStore::load_window_layout(tmp.path());
  ASSERT_TRUE(layout) << layout.error().display();
  ASSERT_TRUE(layout->has_value());
  ASSERT_EQ((*layout)->windows.size(), 1u);
  EXPECT_EQ((*layout)->windows[0].active_tab_id, std::nullopt);
  EXPECT_EQ((*layout)->windows[0].position, (Position{10, 20.5}));

  // The first star opens the Result, the second the optional inside it.
  ASSERT_TRUE(PersistenceStore::save_window_layout(tmp.path(), **layout));
  const std::string written = read_text(tmp.path() / "window-layout.json");
  EXPECT_NE(written.find("\"active_tab_id\": null"), std::string::npos) << written;
  EXPECT_EQ(written.find("future"), std::string::npos) << written;
  // The time comes from the layout passed in: saving keeps it and does not stamp the current time.
  EXPECT_NE(written.find("\"saved_at\": \"2026-01-02T03:04:05.678Z\""), std::string::npos) << written;

  struct Bad {
    std::string text, needle;
  };
  // Each text breaks one rule: the variant differs from Main in case, saved_at is absent, saved_at
  // occurs twice, or null stands in for the object. A file holding null is an error, not a layout
  // that was never saved.
  const Bad bad[] = {
      {R"({"windows":[{"id":"m","window_type":"main","position":{"x":0,"y":0},"size":{"width":1,"height":1},"tabs":[]}],"active_window_id":"m","saved_at":"t"})",
       "unknown variant `main`"},
      {R"({"windows":[],"active_window_id":"m"})", "missing field `saved_at`"},
      {R"({"windows":[],"active_window_id":"m","saved_at":"t","saved_at":"u"})", "duplicate field `saved_at`"},
      {"null", "Deserialization error"},
  };
  for (const auto& b : bad) {
    write_text(tmp.path() / "window-layout.json", b.text);
    auto r = PersistenceStore::load_window_layout(tmp.path());
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().kind, PersistenceError::Kind::Deserialization);
    EXPECT_NE(r.error().display().find(b.needle), std::string::npos) << r.error().display();
  }
}

// Files as earlier versions wrote them: each loads, and saving what it held writes the
// same bytes again, so a change to a record's form cannot slip past unnoticed.
TEST(PersistenceStore, StoredFilesReadAndWriteBackByteForByte) {
  using Copy = std::function<Result<std::size_t>(const std::filesystem::path&, const std::filesystem::path&)>;
  // Builds the load, save and reload step for one list file. The returned lambda keeps a reference
  // to the file object, not a copy, so that object must outlive the case table; the
  // namespace-scope objects passed below do.
  auto list_copy = [](const auto& file) -> Copy {
    return [&file](const std::filesystem::path& from, const std::filesystem::path& to) -> Result<std::size_t> {
      auto records = file.load(from);
      if (!records) return quorvel::core::util::unexpected(records.error());
      if (auto saved = file.save(to, *records); !saved) return quorvel::core::util::unexpected(saved.error());
      auto again = file.load(to);
      if (!again) return quorvel::core::util::unexpected(again.error());
      // ASSERT macros return without a value, which a lambda returning a Result does not allow, so
      // this check has to be an EXPECT.
      EXPECT_TRUE(*again == *records);
      return records->size();
    };
  };
  struct Case {
    const char* file;
    std::size_t count;
    Copy copy;
  };
  const Case cases[] = {
      {"profiles.json", 2, list_copy(kProfilesFile)},
      {"local-profiles.json", 2,
       list_copy(kLocalProfilesFile)},
      {"gateways.json", 2, list_copy(kGatewaysFile)},
      {"mcp-servers.json", 3, list_copy(quorvel::core::mcp::types::kServersFile)},
      {"window-layout.json", 2,
       [](const std::filesystem::path& from, const std::filesystem::path& to) -> Result<std::size_t> {
         auto layout = PersistenceStore::load_window_layout(from);
         if (!layout) return quorvel::core::util::unexpected(layout.error());
         // An absent layout counts as zero windows, which then fails against the expected count of
         // 2.
         if (!layout->has_value()) return std::size_t{0};
         if (auto saved = PersistenceStore::save_window_layout(to, **layout); !saved) {
           return quorvel::core::util::unexpected(saved.error());
         }
         return (*layout)->windows.size();
       }},
  };
  // QUORVEL_SOURCE_DIR has to be defined by the build and lead to the source tree.
  const std::filesystem::path golden = std::filesystem::path(QUORVEL_SOURCE_DIR) / "core/tests/unit/persistence/golden";
  for (const auto& c : cases) {
    // Two directories are needed: if the copy went over its source, a save that wrote nothing
    // would still compare equal.
    TempDir from, to;
    const std::string stored = read_text(golden / c.file);
    ASSERT_FALSE(stored.empty()) << c.file;
    write_text(from.path() / c.file, stored);
    auto copied = c.copy(from.path(), to.path());
    ASSERT_TRUE(copied) << c.file << ": " << copied.error().display();
    // The counts are fixed in the table, so adding a record to a golden file means changing its
    // number there too.
    EXPECT_EQ(*copied, c.count) << c.file;
    EXPECT_EQ(read_text(to.path() / c.file), stored) << c.file;
  }
}
