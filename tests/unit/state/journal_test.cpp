// The operation journal: reading (missing or damaged reads empty), record and remove, and the
// start-up recovery's decisions and rewritten journal, with a fake catalogue and detector.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/disk.hpp"
#include "disk/tree_swap.hpp"
#include "framework/runtime.hpp"
#include "state/journal.hpp"
#include "state/schema.hpp"
#include "child_job.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace journal = tervalune_solmere_hub::state::journal;
namespace manifest = tervalune_solmere_hub::manifest;
namespace persistence = tervalune_solmere_hub::state::persistence;
namespace schema = tervalune_solmere_hub::state::schema;
using Kind = journal::RecoveryDecision::Kind;
using schema::InstallerKind;
using schema::PendingInstallPhase;
using state_test::read_file;
using state_test::TempFolder;
using state_test::write_file;

// Parses a UUID in any spelling the schema accepts. A text that does not parse fails the running
// test through EXPECT_TRUE but still returns a default-constructed Uuid, so the namespace-scope
// constants below can be built even then.
schema::Uuid uuid(std::string_view text) {
  auto parsed = schema::Uuid::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(schema::Uuid{});
}

// Three distinct ids shared by the tests. kThird also serves as an id that is absent from the
// journal in the remove test.
const schema::Uuid kFirst = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
const schema::Uuid kSecond = uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
const schema::Uuid kThird = uuid("16fd2706-8baf-433b-82eb-8c7fada847da");

// Builds an entry whose fields are all fixed apart from the arguments. Two calls with the same
// arguments therefore compare equal, which lets tests compare load_pending and the file text
// against freshly built expectations. The defaults are a MacApp install in phase
// DownloadedAndVerified, with no swap paths set.
schema::PendingInstallOperation operation(const schema::Uuid& id, std::string app_id,
                                          InstallerKind kind = InstallerKind::MacApp,
                                          PendingInstallPhase phase = PendingInstallPhase::DownloadedAndVerified) {
  schema::PendingInstallOperation op;
  op.operation_id = id;
  op.app_id = std::move(app_id);
  op.action = schema::InstallAction::Install;
  op.remote_version = "2.0.0";
  op.installer_kind = kind;
  op.artifact_url = "https://example.invalid/a.tar.gz";
  op.started_at = "2024-05-01T10:00:00Z";
  op.phase = phase;
  return op;
}

// The exact text the journal writers are expected to leave on disk for these entries. value()
// throws if serialization fails, which aborts the test rather than comparing against a wrong text.
std::string pretty(const std::vector<schema::PendingInstallOperation>& ops) { return schema::to_pretty_json(ops).value(); }

// An entry of an install whose swap of "/A/<bundle>.app" is under way (names of process 7).
schema::PendingInstallOperation swapping(const schema::Uuid& id, std::string app_id, const std::string& bundle) {
  // Staged phase, with only target and staging set and no aside. For bundle "Quennet" the target
  // is "/A/Quennet.app" and the staging is "/A/.Quennet.app.staging-7-0", the hidden sibling the
  // recovery tests below treat as valid.
  auto entry = operation(id, std::move(app_id), InstallerKind::MacApp, PendingInstallPhase::Staged);
  entry.target_path = "/A/" + bundle + ".app";
  entry.staging_path = "/A/." + bundle + ".app.staging-7-0";
  return entry;
}

// The pretty form of one entry with more keys after its own: `keys` is JSON object members
// ("\"bundleMode\": 365"), written as a hand would write them, invalid values and all.
std::string entry_with(const schema::PendingInstallOperation& op, const std::string& keys) {
  // Depends on the pretty form closing the single entry with a line break, two spaces and '}'.
  // rfind locates that closing brace, and the inserted text adds a comma, a new line and the extra
  // members after the entry's last member. The result is then stripped of its first and last
  // characters, the list's '[' and ']', so several entries can be joined with "," inside
  // hand-written brackets.
  std::string text = pretty({op});
  text.insert(text.rfind("\n  }"), ",\n    " + keys);
  return text.substr(1, text.size() - 2);  // without the list's brackets
}

// A catalogue and an installed-bundle detector the test controls; counts the detections.
struct FakeWorld {
  // The presence of a key means find_app knows the app. A mapped nullopt means the app is known
  // but nothing is installed, which the recovery tests read as an interrupted install.
  std::map<std::string, std::optional<journal::ObservedCopy>> catalogue;  // id -> what is installed
  // Ids passed to detect_installed, in call order. Tests use it to prove that detection was
  // skipped for an app the catalogue lacks.
  std::vector<std::string> detected;

  // Both lambdas capture this, so the FakeWorld must outlive the returned services. Catalogue
  // changes made after this call are seen by them, which the settle_swap stub in the swap test
  // relies on. settle_swap and mark_app_busy are left at their defaults here.
  journal::RecoveryServices services() {
    journal::RecoveryServices services;
    services.find_app = [this](std::string_view app_id) -> std::optional<manifest::AppEntry> {
      if (!catalogue.count(std::string(app_id))) return std::nullopt;
      manifest::AppEntry entry;
      entry.id = std::string(app_id);
      entry.display_name = "App " + entry.id;
      return entry;
    };
    // catalogue.at throws for an unknown id. It is only reached for ids that find_app returned an
    // entry for, and those always have a key.
    services.detect_installed = [this](const manifest::AppEntry& entry) {
      detected.push_back(entry.id);
      return catalogue.at(entry.id);
    };
    return services;
  }
};

// needs_repair defaults to false. Passing true makes a matching kind judged Indeterminate rather
// than Finalized.
journal::ObservedCopy installed(std::optional<InstallerKind> kind, bool needs_repair = false) {
  return journal::ObservedCopy{kind, needs_repair};
}

// Each test gets its own temporary folder as the data folder. SetUp turns on log capture so tests
// can assert on the WARN and DEBUG lines that recovery and the writers emit.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { state_test::ensure_log_capture(); }

  // Builds a DataDir from the temporary path. Tests also pass std::nullopt where a DataDir is
  // expected, to cover the case with no data folder.
  persistence::DataDir data() const { return temp_.path(); }
  // The location the tests expect. JournalLivesBesideTheInstallState checks that journal_path
  // derives the same one.
  fs::path journal_file() const { return temp_.path() / "Tervalune" / "Tervalune Solmere Hub" / "config" / "operations.json"; }

  TempFolder temp_;
};

// ---- reading ----

TEST_F(JournalTest, JournalLivesBesideTheInstallState) {
  // Without a data folder there is no journal path at all, rather than some default location.
  EXPECT_EQ(journal::journal_path(data()), journal_file());
  EXPECT_EQ(journal::journal_path(std::nullopt), std::nullopt);
}

TEST_F(JournalTest, MissingOrDamagedJournalReadsAsEmpty) {
  // Each text is one way the file can be unreadable. One bad entry, such as an unknown phase, an
  // unparsable id or missing required keys, makes the whole journal read as empty rather than
  // dropping just that entry.
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"empty", ""},
      {"blank", "  \n"},
      {"not JSON", "[{"},
      {"not an array", "{}"},
      {"not UTF-8", "[\"\xff\"]"},
      {"unknown phase", R"([{"operationId": "0f8fad5b-d9cb-469f-a165-70867728950e", "appId": "a", "action": "install",
          "remoteVersion": "1.0.0", "installerKind": "macapp", "artifactUrl": "u", "startedAt": "t", "phase": "done"}])"},
      {"bad uuid", R"([{"operationId": "not-a-uuid", "appId": "a", "action": "install",
          "remoteVersion": "1.0.0", "installerKind": "macapp", "artifactUrl": "u", "startedAt": "t", "phase": "staged"}])"},
      {"missing key", R"([{"operationId": "0f8fad5b-d9cb-469f-a165-70867728950e", "appId": "a"}])"},
  };
  // The missing-file case is checked first, before any write creates the file.
  EXPECT_TRUE(journal::load_ops_or_empty(journal_file()).empty());
  for (const auto& [name, bytes] : damaged) {
    write_file(journal_file(), bytes);
    EXPECT_TRUE(journal::load_ops_or_empty(journal_file()).empty()) << name;
    // load_pending, which takes the data folder, gives the same empty answer as load_ops_or_empty,
    // which takes the file path.
    EXPECT_TRUE(journal::load_pending(data()).empty()) << name;
  }
  fs::remove(journal_file());
  // The journal path is made into a folder. Reading it must still yield an empty list rather than
  // an error.
  fs::create_directories(journal_file());
  EXPECT_TRUE(journal::load_ops_or_empty(journal_file()).empty()) << "a folder in its place";
  EXPECT_TRUE(journal::load_pending(std::nullopt).empty());
}

TEST_F(JournalTest, OperationIdsReadInEveryUuidFormAndAreWrittenLowerCaseHyphenated) {
  const std::vector<std::string> spellings = {
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "0f8fad5bd9cb469fa16570867728950e",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    // Each iteration overwrites the file, so the kSecond entry recorded in the previous iteration
    // is gone before the next spelling is read.
    write_file(journal_file(), R"([{"operationId": ")" + spelling + R"(", "appId": "a", "action": "update",
        "remoteVersion": "1.0.0", "installerKind": "macapp", "artifactUrl": "u", "startedAt": "t", "phase": "staged"}])");
    const auto entries = journal::load_pending(data());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].operation_id, kFirst);

    // record rewrites the whole journal, including the entry already on disk. The text afterwards
    // therefore shows how the upper-case, brace, urn or unhyphenated spelling of kFirst is written
    // back: lower case and hyphenated.
    ASSERT_TRUE(journal::record(operation(kSecond, "b"), data()).has_value());
    const auto text = read_file(journal_file());
    EXPECT_NE(text.find("\"operationId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\""), std::string::npos) << text;
  }
}

// ---- record and remove ----

TEST_F(JournalTest, RecordAppendsNewOperationsInOrder) {
  ASSERT_TRUE(journal::record(operation(kFirst, "a"), data()).has_value());
  ASSERT_TRUE(journal::record(operation(kSecond, "b"), data()).has_value());
  const std::vector expected = {operation(kFirst, "a"), operation(kSecond, "b")};
  EXPECT_EQ(journal::load_pending(data()), expected);
  // The file holds exactly the pretty form, with no trailing line break.
  EXPECT_EQ(read_file(journal_file()), pretty(expected));
}

TEST_F(JournalTest, RecordingTheSameOperationAgainReplacesItInPlace) {
  ASSERT_TRUE(journal::record(operation(kFirst, "a"), data()).has_value());
  ASSERT_TRUE(journal::record(operation(kSecond, "b"), data()).has_value());
  // Recording kFirst again with phase Staged keeps its first position instead of moving it after
  // kSecond.
  ASSERT_TRUE(journal::record(operation(kFirst, "a", InstallerKind::MacApp, PendingInstallPhase::Staged), data()).has_value());
  const std::vector expected = {operation(kFirst, "a", InstallerKind::MacApp, PendingInstallPhase::Staged),
                                operation(kSecond, "b")};
  EXPECT_EQ(journal::load_pending(data()), expected);
}

TEST_F(JournalTest, RecordOnADamagedJournalKeepsOnlyTheNewEntry) {
  // The entry lacks required keys and has an unknown phase, so the journal reads as empty and
  // record writes a list with only the new entry. The unreadable text itself is kept aside, as a
  // later test shows.
  write_file(journal_file(), "[{\"operationId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\", \"phase\": \"finished\"}]");
  ASSERT_TRUE(journal::record(operation(kSecond, "b"), data()).has_value());
  EXPECT_EQ(read_file(journal_file()), pretty({operation(kSecond, "b")}));
}

TEST_F(JournalTest, RemoveDropsEveryEntryWithTheIdAndAlwaysRewrites) {
  // kFirst appears twice, for apps "a" and "c", so that one remove is seen to drop both entries.
  const std::vector<schema::PendingInstallOperation> entries = {operation(kFirst, "a"), operation(kSecond, "b"),
                                                                operation(kFirst, "c")};
  // Trailing line breaks on disk, so that the rewrite shows.
  write_file(journal_file(), pretty(entries) + "\n\n");

  // An id that matches nothing still rewrites the file. The trailing "\n\n" disappearing is what
  // shows that the rewrite happened.
  ASSERT_TRUE(journal::remove(kThird, data()).has_value());
  EXPECT_EQ(read_file(journal_file()), pretty(entries)) << "an unknown id rewrites the same entries";

  ASSERT_TRUE(journal::remove(kFirst, data()).has_value());
  EXPECT_EQ(read_file(journal_file()), pretty({operation(kSecond, "b")}));

  ASSERT_TRUE(journal::remove(kSecond, data()).has_value());
  // Removing the last entry leaves an empty list written as "[]", not an absent file.
  EXPECT_EQ(read_file(journal_file()), "[]");
}

// A journal that cannot be read at all may still name the swaps of installs cut short: before
// any write replaces it, it is moved beside itself, and an older one moved there before is
// never replaced.
TEST_F(JournalTest, AJournalThatCannotBeReadIsKeptBesideItBeforeItIsRewritten) {
  const fs::path folder = journal_file().parent_path();
  // Three forms that make the file unreadable. Each must be preserved byte for byte beside the
  // journal before any writer replaces it.
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"not JSON", "[{\"operationId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\", \"targetPath\": \"/A/Q"},
      {"a required key damaged", "[{\"operationId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\", \"phase\": \"finished\"}]"},
      {"not UTF-8", "[\"\xff\"]"},
  };
  struct Writer {
    const char* name;
    std::function<bool(const persistence::DataDir&)> write;
    std::string expected;  // the journal afterwards
  };
  FakeWorld world;
  // For each writer, the expected text is what that writer leaves after treating the unreadable
  // journal as empty. record leaves just its entry. remove and recovery, with an empty catalogue,
  // leave "[]".
  const std::vector<Writer> writers = {
      {"record", [](const persistence::DataDir& data) { return journal::record(operation(kSecond, "b"), data).has_value(); },
       pretty({operation(kSecond, "b")})},
      {"remove", [](const persistence::DataDir& data) { return journal::remove(kSecond, data).has_value(); }, "[]"},
      {"recovery",
       [&](const persistence::DataDir& data) { return journal::recover_on_startup(world.services(), data).has_value(); },
       "[]"},
  };
  for (const Writer& writer : writers) {
    for (const auto& [what, bytes] : damaged) {
      SCOPED_TRACE(std::string(writer.name) + " on a journal " + what);
      // Removing the whole folder also clears the .damaged copies of the previous iteration, so
      // the first aside always lands on the plain .damaged name.
      fs::remove_all(folder);
      write_file(journal_file(), bytes);
      (void)state_test::take_log_lines();
      ASSERT_TRUE(writer.write(data()));
      EXPECT_EQ(read_file(journal_file()), writer.expected);
      EXPECT_EQ(read_file(folder / "operations.json.damaged"), bytes);
      // Exactly one WARN line per aside, naming the full path the copy went to.
      const auto kept = state_test::lines_containing(state_test::take_log_lines(), "Kept a journal that cannot be read");
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_NE(kept[0].find(" WARN "), std::string::npos) << kept[0];
      EXPECT_NE(kept[0].find("path=" + (folder / "operations.json.damaged").string()), std::string::npos) << kept[0];

      // Damaged again: the older copy stays, the new one takes the next free name.
      write_file(journal_file(), "{}");
      // "{}" is not an array, so it counts as unreadable too. It takes .damaged-1, and the first
      // copy stays untouched.
      ASSERT_TRUE(writer.write(data()));
      EXPECT_EQ(read_file(folder / "operations.json.damaged"), bytes);
      EXPECT_EQ(read_file(folder / "operations.json.damaged-1"), "{}");
      EXPECT_EQ(read_file(journal_file()), writer.expected);
    }
  }

  // A folder in the journal's place goes aside as a whole.
  fs::remove_all(folder);
  // A folder holding a file stands where the journal belongs. It is moved aside whole, contents
  // included, and then the new journal is written.
  write_file(journal_file() / "inside", "kept");
  ASSERT_TRUE(journal::record(operation(kFirst, "a"), data()).has_value());
  EXPECT_EQ(read_file(folder / "operations.json.damaged" / "inside"), "kept");
  EXPECT_EQ(read_file(journal_file()), pretty({operation(kFirst, "a")}));

  // With every name taken, the damaged journal is not lost: it stays, and the write fails.
  fs::remove_all(folder);
  write_file(journal_file(), "{{{");
  write_file(folder / "operations.json.damaged", "older");
  // The loop fills .damaged-1 through .damaged-99, so together with .damaged every name this test
  // checks for is taken.
  for (int number = 1; number < 100; ++number) write_file(folder / ("operations.json.damaged-" + std::to_string(number)), "older");
  (void)state_test::take_log_lines();
  auto recorded = journal::record(operation(kFirst, "a"), data());
  ASSERT_FALSE(recorded.has_value());
  // The failure is reported with EEXIST's text. The unreadable journal stays in place, and one log
  // line records the failed aside.
  EXPECT_EQ(recorded.error().to_string(), "io error: File exists (os error 17)");
  EXPECT_EQ(read_file(journal_file()), "{{{");
  EXPECT_EQ(state_test::lines_containing(state_test::take_log_lines(), "Failed to keep a journal that cannot be read").size(),
            1u);
}

// A journal the system fails to read is no damaged one: it may hold whole entries (here of an
// install cut off mid-swap), so every write fails and leaves it where recovery reads it. Shown
// with a journal another user owns (a hub once run with sudo) in this user's state folder.
TEST_F(JournalTest, AJournalTheSystemFailsToReadStaysInPlaceAndEveryWriteFails) {
  // Giving the journal to another user needs chown, so without an effective uid of 0 the test is
  // skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the journal to another user";
  const fs::path folder = journal_file().parent_path();
  const std::string bytes = pretty({swapping(kFirst, "quennet", "Quennet")});
  write_file(journal_file(), bytes);
  ::chmod(journal_file().c_str(), 0600);
  // Every folder from the journal's folder up to and including the temporary folder goes to the
  // unprivileged user. Only the journal file stays root's, so the child's failure comes from
  // reading that one file.
  for (fs::path part = folder; part != temp_.path().parent_path(); part = part.parent_path())
    ASSERT_EQ(::chown(part.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId), 0) << part;

  // The calls run in a child that first drops to the unprivileged ids, so the parent keeps root to
  // read the file afterwards. The child returns one line per call, either "written" or the error
  // text.
  auto answer = test_support::run_in_child(test_support::drop_to_unprivileged, [&] {
    FakeWorld world;
    std::string text;
    const auto outcome = [&](const char* name, const auto& result) {
      // result is an expected-like value, so its bool conversion tells success apart from failure.
      text += std::string(name) + ": " + (result ? std::string("written") : result.error().to_string()) + "\n";
    };
    outcome("record", journal::record(operation(kSecond, "b"), data()));
    outcome("remove", journal::remove(kFirst, data()));
    outcome("recovery", journal::recover_on_startup(world.services(), data()));
    return text;
  });
  ASSERT_TRUE(answer) << answer.error().message();
  const std::string refused = "io error: Permission denied (os error 13)";
  // All three writers, recovery included, fail with EACCES's text. None of them treats an
  // unreadable file as a damaged one.
  EXPECT_EQ(*answer, "record: " + refused + "\nremove: " + refused + "\nrecovery: " + refused + "\n");
  EXPECT_EQ(read_file(journal_file()), bytes);
  // An aside would have moved a journal that holds a whole entry out of recovery's reach.
  EXPECT_FALSE(fs::exists(folder / "operations.json.damaged")) << "a journal that was only not read went aside";
}

// Each of the three entry points checks for a data folder first. The fixed message comes back, and
// the temporary folder staying empty shows that no folder or file was created.
TEST_F(JournalTest, WithoutDataFolderChangesFailBeforeTouchingAnyFile) {
  const std::string expected = "unable to determine data directory path";
  auto recorded = journal::record(operation(kFirst, "a"), std::nullopt);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().to_string(), expected);
  auto removed = journal::remove(kFirst, std::nullopt);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().to_string(), expected);
  FakeWorld world;
  auto recovered = journal::recover_on_startup(world.services(), std::nullopt);
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(recovered.error().to_string(), expected);
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

TEST_F(JournalTest, RecordFailsWithTheWritesError) {
  // A regular file named "Tervalune" occupies the first folder on the journal's path, so creating
  // the folders fails with ENOTDIR. That error is what record reports.
  write_file(temp_.path() / "Tervalune", "in the way");
  auto recorded = journal::record(operation(kFirst, "a"), data());
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().to_string(), "io error: Not a directory (os error 20)");
}

// ---- recovery ----

TEST(RecoveryDecisionTest, DebugFormIsTheVariantAndTheLowerCaseId) {
  EXPECT_EQ(journal::debug_string({Kind::Finalized, kFirst}), "Finalized(0f8fad5b-d9cb-469f-a165-70867728950e)");
  EXPECT_EQ(journal::debug_string({Kind::Interrupted, kSecond}), "Interrupted(7c9e6679-7425-40de-944b-e07fc1f90ae7)");
  // The id is given in upper case and printed in lower case, so the debug form does not depend on
  // how an id was spelled.
  EXPECT_EQ(journal::debug_string({Kind::Indeterminate, uuid("16FD2706-8BAF-433B-82EB-8C7FADA847DA")}),
            "Indeterminate(16fd2706-8baf-433b-82eb-8c7fada847da)");
}

TEST_F(JournalTest, NoJournalGivesNoDecisionsAndCreatesAnEmptyOne) {
  FakeWorld world;
  auto decisions = journal::recover_on_startup(world.services(), data());
  ASSERT_TRUE(decisions.has_value()) << decisions.error().to_string();
  EXPECT_TRUE(decisions->empty());
  // Recovery with no journal still writes one, as an empty list.
  EXPECT_EQ(read_file(journal_file()), "[]");
}

TEST_F(JournalTest, DamagedJournalGivesNoDecisionsAndIsRewrittenEmpty) {
  // Each literal is copied into a std::string. The forms are text that is not JSON, an empty file,
  // and an entry whose id has the wrong type.
  for (const std::string bytes : {"{{{", "", "[{\"operationId\": 1}]"}) {
    write_file(journal_file(), bytes);
    FakeWorld world;
    auto decisions = journal::recover_on_startup(world.services(), data());
    ASSERT_TRUE(decisions.has_value());
    EXPECT_TRUE(decisions->empty());
    EXPECT_EQ(read_file(journal_file()), "[]");
  }
}

TEST_F(JournalTest, EachEntryIsJudgedByWhatIsInstalledNow) {
  struct Case {
    const char* name;
    bool in_catalogue;
    std::optional<journal::ObservedCopy> observed;
    InstallerKind journalled;
    Kind expected;
  };
  // In summary, a matching kind with no repair needed is Finalized. An app that is unknown or has
  // nothing installed is Interrupted. A different kind, a copy with no kind, or a copy that needs
  // repair is Indeterminate.
  const std::vector<Case> cases = {
      {"same kind installed", true, installed(InstallerKind::MacApp), InstallerKind::MacApp, Kind::Finalized},
      {"unknown kind journalled and installed", true, installed(InstallerKind::Unknown), InstallerKind::Unknown,
       Kind::Finalized},
      {"not in the catalogue", false, std::nullopt, InstallerKind::MacApp, Kind::Interrupted},
      {"nothing installed", true, std::nullopt, InstallerKind::MacApp, Kind::Interrupted},
      {"other kind installed", true, installed(InstallerKind::MacApp), InstallerKind::Msi, Kind::Indeterminate},
      {"installed without a kind", true, installed(std::nullopt), InstallerKind::MacApp, Kind::Indeterminate},
      {"needs repair", true, installed(InstallerKind::MacApp, true), InstallerKind::MacApp, Kind::Indeterminate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh data folder per case, so the entry recorded by one case is not judged again in the
    // next.
    TempFolder folder;
    const persistence::DataDir data_dir = folder.path();
    FakeWorld world;
    // Leaving the key out, rather than mapping it to nullopt, is what makes find_app report the
    // app as unknown.
    if (c.in_catalogue) world.catalogue["app"] = c.observed;
    const auto entry = operation(kFirst, "app", c.journalled);
    ASSERT_TRUE(journal::record(entry, data_dir).has_value());

    auto decisions = journal::recover_on_startup(world.services(), data_dir);
    ASSERT_TRUE(decisions.has_value());
    EXPECT_EQ(decisions.value(), (std::vector<journal::RecoveryDecision>{{c.expected, kFirst}}));
    // Only an Indeterminate entry survives the rewrite. Finalized and Interrupted entries are
    // dropped from the journal.
    EXPECT_EQ(journal::load_pending(data_dir),
              c.expected == Kind::Indeterminate ? std::vector{entry} : std::vector<schema::PendingInstallOperation>{});
    EXPECT_EQ(world.detected.size(), c.in_catalogue ? 1u : 0u) << "detection is not tried for an unknown app";
  }
}

// An entry that names a bundle swap has it settled before it is judged, so the judgement sees
// the bundle that is there afterwards; entries without one (or with only part of the names)
// are judged as they are. Detection here reports what the settling put in place.
TEST_F(JournalTest, ASwapNamedByAnEntryIsSettledBeforeTheEntryIsJudged) {
  FakeWorld world;
  // With nothing installed, "swapped" would be judged Interrupted. It comes out Finalized only
  // because settle_swap runs first and puts a copy in the catalogue.
  world.catalogue["swapped"] = std::nullopt;
  world.catalogue["plain"] = installed(InstallerKind::MacApp);
  world.catalogue["half"] = installed(InstallerKind::MacApp);
  std::vector<std::string> settled;
  auto services = world.services();
  // Records target, staging and aside (or "-" when there is no aside) and reports success. The
  // catalogue change is visible to detect_installed because services() captured the world by
  // pointer.
  services.settle_swap = [&](const disk::tree_swap::SwapPaths& paths, const std::optional<schema::BundleMode>&) {
    settled.push_back(paths.target.string() + " " + paths.staging.string() + " " +
                      (paths.aside ? paths.aside->string() : "-"));
    world.catalogue["swapped"] = installed(InstallerKind::MacApp);  // the old bundle is back
    return true;
  };
  auto swapped = operation(kFirst, "swapped", InstallerKind::MacApp, PendingInstallPhase::Staged);
  swapped.target_path = "/A/Swapped.app";
  swapped.staging_path = "/A/.Swapped.app.staging-1-0";
  swapped.aside_path = "/A/.Swapped.app.previous-1-0";
  auto half = operation(kThird, "half", InstallerKind::MacApp, PendingInstallPhase::Staged);
  // half has a staging path but no target, so it is not settled. Its installed MacApp still makes
  // it Finalized.
  half.staging_path = "/A/.Half.app.staging-1-0";  // without its target nothing can be settled
  // record's result is used in a boolean context through ASSERT_TRUE, which fails on an error
  // value.
  for (const auto& entry : {swapped, operation(kSecond, "plain"), half}) ASSERT_TRUE(journal::record(entry, data()));

  auto decisions = journal::recover_on_startup(services, data());
  ASSERT_TRUE(decisions.has_value());
  // Exactly one settle call, for the only entry with both target and staging. plain and half never
  // reach settle_swap.
  EXPECT_EQ(settled,
            std::vector<std::string>{"/A/Swapped.app /A/.Swapped.app.staging-1-0 /A/.Swapped.app.previous-1-0"});
  EXPECT_EQ(decisions.value(), (std::vector<journal::RecoveryDecision>{
                                   {Kind::Finalized, kFirst}, {Kind::Finalized, kSecond}, {Kind::Finalized, kThird}}));
  EXPECT_EQ(read_file(journal_file()), "[]");
}

// The swap paths of a journal entry come from a file that anything may have damaged. For names
// that are not the target's own hidden siblings nothing is settled (so nothing is moved or
// removed for them), a WARN line says so, and the entry is judged as any other.
TEST_F(JournalTest, ADamagedSwapIsLeftAloneAndItsEntryJudgedWithoutIt) {
  struct Case {
    const char* what;
    std::optional<std::string> target, staging, aside;
  };
  const std::string nul(1, '\0');
  // Each case holds swap paths that must be refused before any settling. The paths cover NUL
  // bytes, the root or an ancestor used as staging or aside, relative or empty paths, another
  // app's or another folder's siblings, targets that are not ".app" bundles or are reached through
  // ".." or "/.", and incomplete sets of names.
  const std::vector<Case> cases = {
      {"NUL after the applications folder", "/A" + nul + "/Quennet.app", "/A" + nul + "/.Quennet.app.staging-7-0", {}},
      {"NUL after the root", "/" + nul + "/x/Quennet.app", "/" + nul + "/x/.Quennet.app.staging-7-0", {}},
      {"NUL in the aside only", "/A/Quennet.app", "/A/.Quennet.app.staging-7-0", "/A/.Quennet.app.previous-7-0" + nul},
      {"the root as staging", "/A/Quennet.app", "/", {}},
      {"an ancestor as staging", "/A/Quennet.app", "/A", {}},
      {"an ancestor as aside", "/A/Quennet.app", "/A/.Quennet.app.staging-7-0", "/A"},
      {"a relative target", "Quennet.app", ".Quennet.app.staging-7-0", {}},
      {"a relative staging", "/A/Quennet.app", ".Quennet.app.staging-7-0", {}},
      {"an empty staging", "/A/Quennet.app", "", {}},
      {"an empty target", "", "/A/.Quennet.app.staging-7-0", {}},
      {"another application's staging", "/A/Quennet.app", "/A/.Brassel.app.staging-7-0", {}},
      {"another application's aside", "/A/Quennet.app", "/A/.Quennet.app.staging-7-0", "/A/.Brassel.app.previous-7-0"},
      {"staging in another folder", "/A/Quennet.app", "/B/.Quennet.app.staging-7-0", {}},
      {"aside in another folder", "/A/Quennet.app", "/A/.Quennet.app.staging-7-0", "/B/.Quennet.app.previous-7-0"},
      {"a target that is no bundle", "/A/Quennet", "/A/.Quennet.staging-7-0", {}},
      {"a target named only .app", "/A/.app", "/A/..app.staging-7-0", {}},
      {"the applications folder as target", "/A", "/.A.staging-7-0", {}},
      {"a target reached through ..", "/A/x/../Quennet.app", "/A/x/../.Quennet.app.staging-7-0", {}},
      {"a target ending in /.", "/A/Quennet.app/.", "/A/.Quennet.app.staging-7-0", {}},
      {"staging without its target", {}, "/A/.Quennet.app.staging-7-0", {}},
      {"target and aside without staging", "/A/Quennet.app", {}, "/A/.Quennet.app.previous-7-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    const persistence::DataDir data_dir = folder.path();
    FakeWorld world;
    // An installed MacApp copy makes every case come out Finalized, so the test isolates the
    // refusal of the swap from the judgement.
    world.catalogue["quennet"] = installed(InstallerKind::MacApp);
    std::vector<std::string> settled;
    auto services = world.services();
    services.settle_swap = [&](const disk::tree_swap::SwapPaths& paths, const std::optional<schema::BundleMode>&) {
      settled.push_back(paths.staging.string());
      return true;
    };
    auto entry = operation(kFirst, "quennet", InstallerKind::MacApp, PendingInstallPhase::Staged);
    entry.target_path = c.target;
    entry.staging_path = c.staging;
    entry.aside_path = c.aside;
    ASSERT_TRUE(journal::record(entry, data_dir).has_value());
    (void)state_test::take_log_lines();

    auto decisions = journal::recover_on_startup(services, data_dir);
    ASSERT_TRUE(decisions.has_value());
    // The streamed front() is only evaluated when the expectation fails, that is when settled is
    // not empty.
    EXPECT_TRUE(settled.empty()) << settled.front();
    EXPECT_EQ(decisions.value(), (std::vector<journal::RecoveryDecision>{{Kind::Finalized, kFirst}}));
    EXPECT_EQ(journal::load_pending(data_dir), std::vector<schema::PendingInstallOperation>{});
    // Exactly one WARN line per refused swap, carrying the entry's operation id in lower case.
    const auto warned = state_test::lines_containing(state_test::take_log_lines(), "damaged bundle swap");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("operation_id=0f8fad5b-d9cb-469f-a165-70867728950e"), std::string::npos) << warned[0];
  }
}

// An invalid value of a key this hub adds to an entry costs that key only: the entry's swap is
// still settled with what is valid, the entry judged, and the other entries read, with a WARN
// that names the entry and the key. A mode goes to the settling only with the folder it was
// taken from; the mode of an older hub's entry, recorded without one, is left unused.
TEST_F(JournalTest, AnInvalidAddedValueCostsOnlyItsKey) {
  FakeWorld world;
  for (const char* app : {"quennet", "lumaro", "brassel"}) world.catalogue[app] = installed(InstallerKind::MacApp);
  std::vector<std::string> settled;
  auto services = world.services();
  // Records each target with its mode as "mode@device:inode", or "no mode" when recovery passes
  // none.
  services.settle_swap = [&](const disk::tree_swap::SwapPaths& paths, const std::optional<schema::BundleMode>& mode) {
    settled.push_back(paths.target.string() + " " +
                      (mode ? std::to_string(mode->mode) + "@" + std::to_string(mode->device) + ":" +
                                  std::to_string(mode->inode)
                            : "no mode"));
    return true;
  };
  // Three hand-written entries. The first has a bundleMode given as the string "493" rather than a
  // number, which is an invalid value. The second has a numeric mode but neither device nor inode.
  // The third has a negative inode, which is also invalid.
  write_file(journal_file(),
             "[" + entry_with(swapping(kFirst, "quennet", "Quennet"), "\"bundleMode\": \"493\", \"bundleDevice\": 7, \"bundleInode\": 9") +
                 "," + entry_with(swapping(kSecond, "lumaro", "Lumaro"), "\"bundleMode\": 365") + "," +
                 entry_with(swapping(kThird, "brassel", "Brassel"),
                            "\"bundleMode\": 365, \"bundleDevice\": 7, \"bundleInode\": -9") +
                 "]");
  (void)state_test::take_log_lines();

  auto decisions = journal::recover_on_startup(services, data());
  ASSERT_TRUE(decisions.has_value());
  EXPECT_EQ(decisions.value(), (std::vector<journal::RecoveryDecision>{
                                   {Kind::Finalized, kFirst}, {Kind::Finalized, kSecond}, {Kind::Finalized, kThird}}));
  // None of the three gets a mode: two lost a value to invalidity and one never had its folder
  // recorded. All three are still settled, in file order.
  EXPECT_EQ(settled, (std::vector<std::string>{"/A/Quennet.app no mode", "/A/Lumaro.app no mode", "/A/Brassel.app no mode"}));
  EXPECT_EQ(read_file(journal_file()), "[]");
  const auto lines = state_test::take_log_lines();
  const auto invalid = state_test::lines_containing(lines, "invalid value");
  // Two WARN lines, one for quennet's bundleMode and one for brassel's bundleInode. The lumaro
  // entry has no invalid value, only a missing folder.
  ASSERT_EQ(invalid.size(), 2u);
  EXPECT_NE(invalid[0].find(" WARN "), std::string::npos) << invalid[0];
  EXPECT_NE(invalid[0].find("operation_id=" + kFirst.to_string() + " app_id=\"quennet\" key=bundleMode"), std::string::npos)
      << invalid[0];
  EXPECT_NE(invalid[1].find("operation_id=" + kThird.to_string() + " app_id=\"brassel\" key=bundleInode"), std::string::npos)
      << invalid[1];
  const auto without_folder = state_test::lines_containing(lines, "mode without its folder");
  // Two lines report a mode without its folder. The first is lumaro's, whose mode came with
  // neither device nor inode.
  ASSERT_EQ(without_folder.size(), 2u) << "the entries whose mode has no folder recorded";
  EXPECT_NE(without_folder[0].find("app_id=\"lumaro\""), std::string::npos) << without_folder[0];

  // A valid mode with its folder is passed on whole.
  settled.clear();
  auto whole = swapping(kFirst, "quennet", "Quennet");
  // 0555 is an octal literal, which is 365 in decimal. Together with device 7 and inode 9 it gives
  // "365@7:9" in the settled line.
  whole.bundle_mode = 0555;
  whole.bundle_device = 7;
  whole.bundle_inode = 9;
  ASSERT_TRUE(journal::record(whole, data()).has_value());
  ASSERT_TRUE(journal::recover_on_startup(services, data()).has_value());
  EXPECT_EQ(settled, (std::vector<std::string>{"/A/Quennet.app 365@7:9"}));

  // Writers drop an unknown key too, and say so.
  write_file(journal_file(), "[" + entry_with(operation(kFirst, "quennet"), "\"asidePath\": 12") + "]");
  (void)state_test::take_log_lines();
  ASSERT_TRUE(journal::record(operation(kSecond, "lumaro"), data()).has_value());
  EXPECT_EQ(read_file(journal_file()), pretty({operation(kFirst, "quennet"), operation(kSecond, "lumaro")}));
  EXPECT_EQ(state_test::lines_containing(state_test::take_log_lines(), "key=asidePath").size(), 1u);
}

// A swap that settling could not finish (a folder that would not go) keeps its entry whatever
// the judgement, so that the next start tries again; the other entries are settled, judged
// and dropped as usual, and the kept one goes once its settling succeeds.
TEST_F(JournalTest, AnEntryWhoseSwapIsNotSettledStaysForTheNextStart) {
  FakeWorld world;
  world.catalogue["quennet"] = installed(InstallerKind::MacApp);
  world.catalogue["lumaro"] = std::nullopt;
  bool obstacle = true;
  auto services = world.services();
  // While obstacle is true, settling fails only for the Quennet target. Every other target
  // settles.
  services.settle_swap = [&](const disk::tree_swap::SwapPaths& paths, const std::optional<schema::BundleMode>&) {
    return !(obstacle && paths.target == "/A/Quennet.app");
  };
  const auto stuck = swapping(kFirst, "quennet", "Quennet");
  write_file(journal_file(), pretty({stuck, swapping(kSecond, "lumaro", "Lumaro")}));
  (void)state_test::take_log_lines();

  // Start one judges both entries, and lumaro is Interrupted and dropped. Start two sees only the
  // kept quennet entry, which is still judged Finalized each time but not dropped.
  const std::vector<std::vector<journal::RecoveryDecision>> judged = {
      {{Kind::Finalized, kFirst}, {Kind::Interrupted, kSecond}},
      {{Kind::Finalized, kFirst}},
  };
  for (std::size_t start = 0; start < judged.size(); ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1) + " with the obstacle");
    auto decisions = journal::recover_on_startup(services, data());
    ASSERT_TRUE(decisions.has_value());
    EXPECT_EQ(decisions.value(), judged[start]);
    // Whatever the judgement, the file keeps the unsettled entry unchanged until its swap settles.
    EXPECT_EQ(read_file(journal_file()), pretty({stuck}));
    const auto kept = state_test::lines_containing(state_test::take_log_lines(), "kept until its bundle swap is settled");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept[0].find("operation_id=" + kFirst.to_string()), std::string::npos) << kept[0];
  }

  // With the obstacle gone the settle succeeds, and the Finalized entry is dropped at last.
  obstacle = false;
  auto decisions = journal::recover_on_startup(services, data());
  ASSERT_TRUE(decisions.has_value());
  EXPECT_EQ(decisions.value(), (std::vector<journal::RecoveryDecision>{{Kind::Finalized, kFirst}}));
  EXPECT_EQ(read_file(journal_file()), "[]");
}

TEST_F(JournalTest, TheTargetsOwnSwapNamesAreSettled) {
  FakeWorld world;
  world.catalogue["quennet"] = installed(InstallerKind::MacApp);
  std::vector<std::string> settled;
  auto services = world.services();
  services.settle_swap = [&](const disk::tree_swap::SwapPaths& paths, const std::optional<schema::BundleMode>&) {
    settled.push_back(paths.staging.string());
    return true;
  };
  // 240 bytes of 'Q', five two-byte UTF-8 sequences (10 bytes) and ".APP" (4 bytes) give 254
  // bytes. The upper-case suffix also shows that the bundle check accepts it.
  const std::string long_name = std::string(240, 'Q') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.APP";  // 254 bytes
  // Builds the staging name the way the swap code builds it, so the entry names exactly the
  // sibling recovery must accept for this long target.
  const auto long_staging = disk::tree_swap::hidden_sibling_name(long_name, "staging", 4194304, 12);
  // Each iteration records and recovers again. Both entries are Finalized and dropped, so the next
  // record starts from an empty journal.
  for (const auto& [target, staging] : std::vector<std::pair<std::string, std::string>>{
           {"/A/Quennet.app", "/A/.Quennet.app.staging-7-0"}, {"/A/" + long_name, "/A/" + long_staging}}) {
    auto entry = operation(kFirst, "quennet", InstallerKind::MacApp, PendingInstallPhase::Staged);
    entry.target_path = target;
    entry.staging_path = staging;
    ASSERT_TRUE(journal::record(entry, data()).has_value());
    ASSERT_TRUE(journal::recover_on_startup(services, data()).has_value());
  }
  // Both staging names reached settle_swap, in order. Neither was refused as a damaged swap.
  EXPECT_EQ(settled, (std::vector<std::string>{"/A/.Quennet.app.staging-7-0", "/A/" + long_staging}));
}

// Another hub process holds the application's busy mark: the entry is its install under way.
// It stays in the journal exactly as it is, gets no decision and nothing is settled or detected
// for it. Every other entry is settled and judged while this process holds its mark.
TEST_F(JournalTest, AnEntryWhoseApplicationIsBusyElsewhereStaysUnjudged) {
  FakeWorld world;
  world.catalogue["quennet"] = std::nullopt;
  world.catalogue["lumaro"] = installed(InstallerKind::MacApp);
  const fs::path marks = temp_.path() / "marks";
  const auto mark_file = [&](std::string_view app_id) { return marks / (std::string(app_id) + ".lock"); };
  // Reports whether this process holds the mark by trying to take the same lock without waiting. A
  // refusal with EWOULDBLOCK means the mark is held. A successful take is released when the
  // temporary lock is destroyed.
  const auto held_here = [&](std::string_view app_id) {
    auto other = disk::ProcessLock::take(mark_file(app_id), /*wait=*/false, /*create_folder=*/true);
    return !other && other.error() == EWOULDBLOCK;
  };
  std::vector<std::string> events;
  auto services = world.services();
  // quennet is reported as held by another process and gets no lock. For any other app, recovery
  // holds the lock through the returned mark.
  services.mark_app_busy = [&](std::string_view app_id) {
    journal::AppMark mark;
    if (app_id == "quennet") {
      mark.held_elsewhere = true;
    } else if (auto taken = disk::ProcessLock::take(mark_file(app_id), false, true)) {
      mark.held = std::move(*taken);
    }
    return mark;
  };
  services.settle_swap = [&](const disk::tree_swap::SwapPaths& paths, const std::optional<schema::BundleMode>&) {
    // Only lumaro can reach settle_swap in this test, so its mark is the one checked.
    events.push_back("settle " + paths.target.filename().string() + (held_here("lumaro") ? " marked" : " unmarked"));
    return true;
  };
  // The original detector is kept so the wrapper can log the mark state and still answer from the
  // fake catalogue.
  const auto detect = services.detect_installed;
  services.detect_installed = [&](const manifest::AppEntry& entry) {
    events.push_back("detect " + entry.id + (held_here(entry.id) ? " marked" : " unmarked"));
    return detect(entry);
  };
  const auto busy = swapping(kFirst, "quennet", "Quennet");
  write_file(journal_file(), pretty({busy, swapping(kSecond, "lumaro", "Lumaro")}));
  (void)state_test::take_log_lines();

  auto decisions = journal::recover_on_startup(services, data());
  ASSERT_TRUE(decisions.has_value());
  // quennet gets no decision at all, not even Indeterminate. lumaro is settled and judged
  // normally.
  EXPECT_EQ(decisions.value(), (std::vector<journal::RecoveryDecision>{{Kind::Finalized, kSecond}}));
  EXPECT_EQ(read_file(journal_file()), pretty({busy}));
  // Both steps for lumaro ran while its mark was held. Nothing at all ran for quennet.
  EXPECT_EQ(events, (std::vector<std::string>{"settle Lumaro.app marked", "detect lumaro marked"}));
  EXPECT_FALSE(held_here("lumaro")) << "the mark is let go once the entry is judged";
  const auto left = state_test::lines_containing(state_test::take_log_lines(), "left to the hub process");
  ASSERT_EQ(left.size(), 1u);
  // The skipped entry is logged at DEBUG level, not as a warning.
  EXPECT_NE(left[0].find("DEBUG"), std::string::npos) << left[0];
  EXPECT_NE(left[0].find("app_id=\"quennet\""), std::string::npos) << left[0];
}

TEST_F(JournalTest, DecisionsComeInFileOrderAndOnlyDoubtfulEntriesStay) {
  FakeWorld world;
  world.catalogue["lumaro"] = installed(InstallerKind::MacApp);
  world.catalogue["vessen"] = std::nullopt;
  // An Unknown kind against an installed MacApp copy is Indeterminate, so this entry is kept.
  const auto kept_unknown = operation(kSecond, "lumaro", InstallerKind::Unknown, PendingInstallPhase::InstallerExited);
  const auto kept_msi = operation(uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"), "lumaro", InstallerKind::Msi);
  // Entries in file order: Finalized (matching kind), Indeterminate (Unknown kind), Interrupted
  // (app absent from the catalogue), Indeterminate (Msi kind), Interrupted (nothing installed).
  const std::vector<schema::PendingInstallOperation> entries = {
      operation(kFirst, "lumaro", InstallerKind::MacApp, PendingInstallPhase::AwaitingDetection),
      kept_unknown,
      operation(kThird, "gone-from-catalogue"),
      kept_msi,
      operation(uuid("11111111-2222-4333-8444-555555555555"), "vessen"),
  };
  write_file(journal_file(), pretty(entries));

  auto decisions = journal::recover_on_startup(world.services(), data());
  ASSERT_TRUE(decisions.has_value());
  std::vector<std::string> rendered;
  for (const auto& decision : decisions.value()) rendered.push_back(journal::debug_string(decision));
  EXPECT_EQ(rendered, (std::vector<std::string>{
                          "Finalized(0f8fad5b-d9cb-469f-a165-70867728950e)",
                          "Indeterminate(7c9e6679-7425-40de-944b-e07fc1f90ae7)",
                          "Interrupted(16fd2706-8baf-433b-82eb-8c7fada847da)",
                          "Indeterminate(aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee)",
                          "Interrupted(11111111-2222-4333-8444-555555555555)",
                      }));
  EXPECT_EQ(read_file(journal_file()), pretty({kept_unknown, kept_msi}));
  // lumaro is detected once per entry naming it, three times in all. gone-from-catalogue is never
  // detected.
  EXPECT_EQ(world.detected, (std::vector<std::string>{"lumaro", "lumaro", "lumaro", "vessen"}));

  // A kept entry is judged the same way at every later start.
  auto again = journal::recover_on_startup(world.services(), data());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again.value(), (std::vector<journal::RecoveryDecision>{{Kind::Indeterminate, kSecond},
                                                                    {Kind::Indeterminate, kept_msi.operation_id}}));
  EXPECT_EQ(read_file(journal_file()), pretty({kept_unknown, kept_msi}));
}

TEST_F(JournalTest, UpperCaseIdsAreWrittenBackLowerCaseByRecovery) {
  FakeWorld world;
  // A copy with no kind makes the entry Indeterminate, so it is kept and rewritten. That rewrite
  // is what shows the lower-case id.
  world.catalogue["a"] = installed(std::nullopt);
  write_file(journal_file(), R"([{"operationId": "0F8FAD5B-D9CB-469F-A165-70867728950E", "appId": "a", "action": "install",
      "remoteVersion": "1.0.0", "installerKind": "macapp", "artifactUrl": "u", "startedAt": "t", "phase": "staged"}])");
  auto decisions = journal::recover_on_startup(world.services(), data());
  ASSERT_TRUE(decisions.has_value());
  EXPECT_EQ(journal::debug_string(decisions->at(0)), "Indeterminate(0f8fad5b-d9cb-469f-a165-70867728950e)");
  EXPECT_NE(read_file(journal_file()).find("\"0f8fad5b-d9cb-469f-a165-70867728950e\""), std::string::npos);
}

TEST_F(JournalTest, FailedRewriteFailsRecoveryAndDropsTheDecisions) {
  FakeWorld world;
  world.catalogue["a"] = std::nullopt;
  ASSERT_TRUE(journal::record(operation(kFirst, "a"), data()).has_value());
  const auto before = read_file(journal_file());
  // A folder occupies the temporary name the atomic replacement uses, "operations.json.tmp-"
  // followed by the process id, so writing the new journal fails with EISDIR.
  fs::create_directories(journal_file().parent_path() / ("operations.json.tmp-" + std::to_string(::getpid())));

  auto decisions = journal::recover_on_startup(world.services(), data());
  ASSERT_FALSE(decisions.has_value());
  EXPECT_EQ(decisions.error().to_string(), "io error: Is a directory (os error 21)");
  // No decisions are returned when the rewrite fails, and the journal keeps its old text, so the
  // next start judges the same entry again.
  EXPECT_EQ(read_file(journal_file()), before);
}

TEST_F(JournalTest, WithoutCatalogueOrDetectionEveryEntryIsKept) {
  const std::vector entries = {operation(kFirst, "a"), operation(kSecond, "b")};
  write_file(journal_file(), pretty(entries));
  // RecoveryServices is default-constructed, with no catalogue lookup and no detector. Every entry
  // is judged Indeterminate and kept unchanged.
  auto decisions = journal::recover_on_startup(journal::RecoveryServices{}, data());
  ASSERT_TRUE(decisions.has_value());
  EXPECT_EQ(decisions.value(), (std::vector<journal::RecoveryDecision>{{Kind::Indeterminate, kFirst},
                                                                        {Kind::Indeterminate, kSecond}}));
  EXPECT_EQ(journal::load_pending(data()), entries);
}

TEST_F(JournalTest, RecoveryRunsToItsEndAsARuntimeTask) {
  FakeWorld world;
  world.catalogue["a"] = installed(InstallerKind::MacApp);
  ASSERT_TRUE(journal::record(operation(kFirst, "a"), data()).has_value());
  const auto services = world.services();
  const auto data_dir = data();
  // The services and data folder are copied into locals before block_on, and the lambda captures
  // those by reference. Recovery runs as a task on the runtime and is awaited to completion.
  auto decisions = framework::runtime::Runtime::get().block_on(
      [&] { return journal::recover_on_startup(services, data_dir); });
  ASSERT_TRUE(decisions.has_value());
  EXPECT_EQ(decisions.value(), (std::vector<journal::RecoveryDecision>{{Kind::Finalized, kFirst}}));
  EXPECT_EQ(read_file(journal_file()), "[]");
}

}  // namespace
